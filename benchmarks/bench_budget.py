"""Benchmark: the peak anonymous memory of every volumeops command against its
--memory budget plus the fixed overhead, both measured in this run.

    python benchmarks/bench_budget.py [--shape 256 256 256] [--memory 256M 2G]
                                      [--workers 2] [--dir out/bench_budget]

The overhead is the peak of the same command on a 16^3 volume (the
interpreter, NumPy, the compiled module and the formats' libraries). Each
command then runs on a random float32 volume of --shape at each budget, as a
child process whose RssAnon (anonymous memory, not the file pages of memory
maps) is sampled every 2 ms. Prints one line per run and whether
peak <= budget + overhead.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import volumeChunks
from volumeChunks.cli import progress
import volumeOps

COMMANDS = {
    "average": ["--element", "ball:3"],
    "variance": ["--element", "box:2"],
    "hessian": ["--sigma", "2"],
    "vesselness": ["--sigmas", "1", "2", "--directions"],
}


def parse_size(text):
    from volumeChunks.cli.options import memory_size
    return memory_size(text)


def peak_of(argv):
    paths = [os.path.dirname(os.path.dirname(volumeChunks.__file__)),
             os.path.dirname(volumeOps.__file__)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]))
    start = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-m", "volumeChunks"] + argv, env=env,
                               stderr=subprocess.PIPE)
    peak = 0
    while process.poll() is None:
        peak = max(peak, progress.rss_anon(process.pid) or 0)
        time.sleep(0.002)
    err = process.stderr.read().decode()
    if process.returncode != 0:
        sys.exit("volumeops failed ({}): {}".format(process.returncode, err))
    return peak, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", type=int, nargs=3, default=[256, 256, 256])
    parser.add_argument("--memory", nargs="+", default=["256M", "2G"])
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--commands", nargs="+", default=list(COMMANDS))
    parser.add_argument("--dir", default=os.path.join("out", "bench_budget"))
    args = parser.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    small, big = os.path.join(args.dir, "small.npy"), os.path.join(args.dir, "big.npy")
    np.save(small, np.random.default_rng(1).random((16, 16, 16), dtype=np.float32))
    volume = np.lib.format.open_memmap(big, mode="w+", dtype=np.float32, shape=tuple(args.shape))
    rng = np.random.default_rng(0)
    for z in range(0, args.shape[0], 16):
        volume[z:z + 16] = rng.random(volume[z:z + 16].shape, dtype=np.float32)
    volume.flush()
    del volume
    print("volume {} x {} x {} float32 ({:.0f} MB), {} workers".format(
        *args.shape, np.prod(args.shape) * 4 / 2 ** 20, args.workers))
    print("{:<11} {:>6} {:>10} {:>10} {:>12} {:>8}  {}".format(
        "command", "memory", "overhead", "peak", "peak-budget", "seconds", "held"))
    failures = 0
    try:
        for command in args.commands:
            common = COMMANDS[command] + ["--workers", str(args.workers), "--quiet",
                                          "--overwrite"]
            overhead, _ = peak_of([command, small, os.path.join(args.dir, "o-small.zarr")]
                                  + common)
            for budget in args.memory:
                out = os.path.join(args.dir, "o-{}-{}.zarr".format(command, budget))
                peak, seconds = peak_of([command, big, out, "--memory", budget] + common)
                held = peak <= parse_size(budget) + overhead
                failures += not held
                print("{:<11} {:>6} {:>8.0f}MB {:>8.0f}MB {:>10.0f}MB {:>8.1f}  {}".format(
                    command, budget, overhead / 2 ** 20, peak / 2 ** 20,
                    (peak - parse_size(budget)) / 2 ** 20, seconds, "yes" if held else "NO"),
                    flush=True)
                shutil.rmtree(out, ignore_errors=True)
                if os.path.exists(out + ".manifest.json"):
                    os.remove(out + ".manifest.json")
    finally:
        shutil.rmtree(args.dir, ignore_errors=True)
    print("budget + overhead held on {} of {} runs".format(
        len(args.commands) * len(args.memory) - failures, len(args.commands) * len(args.memory)))


if __name__ == "__main__":
    main()
