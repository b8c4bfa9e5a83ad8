"""Benchmark: volumeops on a .npy volume larger than its memory budget, against
the in-memory companion call on the same cores.

    python benchmarks/bench_cli.py [--gigabytes 8] [--memory 2G] [--element box:1]
                                   [--dir out/bench_cli] [--keep]

Writes a random float32 volume of --gigabytes GiB (planes of 1024 x 1024),
runs ``python -m volumeChunks average IN OUT --memory ... --quiet`` as a child
process while sampling its anonymous resident memory (RssAnon: not the file
pages of the memory maps), then times volumeChunks.average on a NumPy volume
of the first --in-memory GiB of the same data, in this process, and prints
both throughputs and their ratio. The result is checked bit for bit on that
first part. The big files are deleted at the end unless --keep.
Needs about twice --gigabytes of free disk.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import volumeChunks
from volumeChunks.cli import progress
import volumeOps

PLANE = (1024, 1024)


def make_volume(path, planes):
    volume = np.lib.format.open_memmap(path, mode="w+", dtype=np.float32,
                                       shape=(planes,) + PLANE)
    rng = np.random.default_rng(0)
    for z in range(0, planes, 64):
        volume[z:z + 64] = rng.random((min(64, planes - z),) + PLANE, dtype=np.float32)
    volume.flush()
    del volume


def run_cli(argv):
    paths = [os.path.dirname(os.path.dirname(volumeChunks.__file__)),
             os.path.dirname(volumeOps.__file__)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]))
    start = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-m", "volumeChunks"] + argv, env=env)
    peak = 0
    while process.poll() is None:
        peak = max(peak, progress.rss_anon(process.pid) or 0)
        time.sleep(0.01)
    if process.returncode != 0:
        sys.exit("volumeops failed with status {}".format(process.returncode))
    return time.perf_counter() - start, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gigabytes", type=float, default=8.0)
    parser.add_argument("--memory", default="2G")
    parser.add_argument("--element", default="box:1")
    parser.add_argument("--in-memory", type=float, default=1.0,
                        help="GiB of the volume for the in-memory call (default 1)")
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--dir", default=os.path.join("out", "bench_cli"))
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    source = os.path.join(args.dir, "volume.npy")
    target = os.path.join(args.dir, "average.npy")
    planes = int(args.gigabytes * 2 ** 30 // (PLANE[0] * PLANE[1] * 4))
    voxels = planes * PLANE[0] * PLANE[1]
    try:
        started = time.perf_counter()
        make_volume(source, planes)
        print("volume {} x {} x {} float32, {:.2f} GiB, written in {:.1f} s".format(
            planes, *PLANE, voxels * 4 / 2 ** 30, time.perf_counter() - started), flush=True)

        seconds, peak = run_cli(["average", source, target, "--element", args.element,
                                 "--memory", args.memory, "--workers", str(args.workers),
                                 "--overwrite", "--quiet"])
        with open(target + ".manifest.json") as handle:
            manifest = json.load(handle)
        timings = manifest["timings_s"]

        # The in-memory call on the first part of the same data, same cores.
        from volumeChunks.cli import options
        element = options.make_element(args.element)
        part = min(planes, int(args.in_memory * 2 ** 30 // (PLANE[0] * PLANE[1] * 4)))
        volume = np.array(np.load(source, mmap_mode="r")[:part])
        import dask
        with dask.config.set(scheduler="threads", num_workers=args.workers):
            start = time.perf_counter()
            result = np.asarray(volumeChunks.average(volume, element, fill=np.nan))
            in_memory = time.perf_counter() - start
        whole = np.full(volume.shape, np.nan, np.float32)
        start = time.perf_counter()
        volumeOps.average(volume, whole, element)
        module = time.perf_counter() - start
        written = np.load(target, mmap_mode="r")[:part]
        # Voxels at the part's last planes see planes beyond it in the file.
        inner = part - element.shape[0] // 2
        same = np.array_equal(result[:inner].view(np.uint32), written[:inner].view(np.uint32)) \
            and np.array_equal(whole[:inner].view(np.uint32), written[:inner].view(np.uint32))

        rate_cli = voxels / seconds / 1e6
        rate_compute = voxels / timings["compute"] / 1e6
        rate_memory = volume.size / in_memory / 1e6
        print("volumeops average --element {} --memory {} --workers {}".format(
            args.element, args.memory, args.workers))
        print("  whole run        {:8.1f} s  {:8.1f} Mvoxel/s".format(seconds, rate_cli))
        print("    compute+write  {:8.1f} s  {:8.1f} Mvoxel/s".format(timings["compute"],
                                                                   rate_compute))
        print("    finish+hashes  {:8.1f} s  (fsync, SHA-256 of input and output)".format(
            timings["finish_and_hash"]))
        print("  peak RssAnon     {:8.2f} GiB (goal < 2.5 GiB: {})".format(
            peak / 2 ** 30, "met" if peak < 2.5 * 2 ** 30 else "NOT met"))
        print("in-memory volumeChunks.average on {} planes ({:.2f} GiB): {:.2f} s, {:.1f} Mvoxel/s".format(
            part, volume.nbytes / 2 ** 30, in_memory, rate_memory))
        print("one volumeOps.average call on those planes, one core: {:.2f} s, {:.1f} Mvoxel/s".format(
            module, volume.size / module / 1e6))
        print("throughput ratio, volumeops / in-memory: whole run {:.2f}, compute+write {:.2f} "
              "(goal >= 0.80)".format(rate_cli / rate_memory, rate_compute / rate_memory))
        print("same bits as the in-memory call on those planes: {}".format("yes" if same else "NO"))
    finally:
        if not args.keep:
            print("removing {} and {}".format(source, target))
            for path in (source, target, target + ".manifest.json"):
                if os.path.exists(path):
                    os.remove(path)


if __name__ == "__main__":
    main()
