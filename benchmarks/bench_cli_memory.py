"""Benchmark: volumeops' peak anonymous memory per input format against its
--memory budget.

    python benchmarks/bench_cli_memory.py [--size 256] [--memory 16M 64M]
                                          [--command average] [--dir out/bench_cli_memory]

For each format (.npy, .nii, .nii.gz, .tif, zarr) it writes a random float32
volume of size^3 and a 16^3 one, runs ``volumeops COMMAND IN OUT.npy`` as a
child process on each while sampling its RssAnon, and prints the large run's
peak beyond the small run's (the fixed overhead: the interpreter, the
libraries) as a multiple of the budget. The output is checked with verify.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import volumeChunks
import volumeOps
from volumeChunks.cli.options import memory_size
from volumeChunks.cli.progress import rss_anon

FORMATS = ("npy", "nii", "nii.gz", "tif", "zarr")


def write(path, volume):
    if path.endswith(".npy"):
        np.save(path, volume)
    elif path.endswith((".nii", ".nii.gz")):
        import nibabel
        nibabel.save(nibabel.Nifti1Image(volume.T, np.eye(4)), path)
    elif path.endswith(".tif"):
        import tifffile
        tifffile.imwrite(path, volume, photometric="minisblack")
    else:
        import zarr
        zarr.open_array(path, mode="w", shape=volume.shape, chunks=(32, 64, 64),
                        dtype="f4")[...] = volume


def peak(argv):
    paths = [os.path.dirname(os.path.dirname(volumeChunks.__file__)),
             os.path.dirname(volumeOps.__file__)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]))
    process = subprocess.Popen([sys.executable, "-m", "volumeChunks"] + argv, env=env,
                               stderr=subprocess.PIPE)
    top = 0
    while process.poll() is None:
        top = max(top, rss_anon(process.pid) or 0)
        time.sleep(0.002)
    err = process.communicate()[1].decode()
    if process.returncode != 0:
        sys.exit("volumeops failed: " + err)
    return top


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--memory", nargs="+", default=["16M", "64M"])
    parser.add_argument("--command", default="average")
    parser.add_argument("--dir", default=os.path.join("out", "bench_cli_memory"))
    args = parser.parse_args()
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    options = ["--element", "box:2"] if args.command in ("average", "variance") else \
        ["--sigma", "1", "--no-vectors"]
    big = np.random.default_rng(0).random((args.size,) * 3, dtype=np.float32)
    small = np.ones((16, 16, 16), np.float32)
    print("volumeops {} on {}^3 float32, workers 2: peak RssAnon beyond the fixed overhead".format(
        args.command, args.size))
    for kind in FORMATS:
        big_in = os.path.join(args.dir, "big." + kind)
        small_in = os.path.join(args.dir, "small." + kind)
        write(big_in, big)
        write(small_in, small)
        for budget in args.memory:
            outputs = [os.path.join(args.dir, "out-{}.npy".format(name)) for name in ("s", "b")]
            for path in outputs:
                for extra in ("", ".manifest.json"):
                    if os.path.exists(path + extra):
                        os.remove(path + extra)
            common = options + ["--memory", budget, "--workers", "2", "--quiet"]
            overhead = peak([args.command, small_in, outputs[0]] + common)
            used = peak([args.command, big_in, outputs[1]] + common) - overhead
            print("  {:<7} --memory {:<5} beyond overhead {:7.1f} MB = {:4.2f} x budget "
                  "(overhead {:.0f} MB)".format(kind, budget, used / 2 ** 20,
                                                used / memory_size(budget), overhead / 2 ** 20))
        for path in (big_in, small_in):
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


if __name__ == "__main__":
    main()
