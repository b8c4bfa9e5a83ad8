"""Benchmark: how a .nii.gz input is best read by slabs, measured in one run.

    python benchmarks/bench_gzip_input.py [--size 256] [--slabs 4 16 64]
                                          [--memory 8M 32M 128M 1G] [--dir out/bench_gzip_input]

A gzip stream cannot seek: a reader that asks for planes z0 to z1 decodes the
stream from its start up to z1. The strategies, each reading every slab of
--slabs planes (plus one plane of halo on each side) in order:

- stream: each slab through the NIfTI reader on the .nii.gz itself;
- temporary .nii: the stream decompressed once into a file, slabs read from it;
- in memory: the stream decoded whole into memory (the volume's bytes on top
  of any budget), slabs sliced from it.

Then `volumeops average --element box:1` on the same file at each --memory
budget, as a child process, with each time as a multiple of the fastest.
The volume is size^3 float32 of whole numbers from a smooth field plus
noise, which gzip compresses about as well as a scan.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

from volumeChunks import io as formats


def make(path, size):
    import nibabel
    rng = np.random.default_rng(1)
    axis = np.linspace(0.0, 6.0, size, dtype=np.float32)
    field = (np.sin(axis)[:, None, None] * np.cos(axis)[None, :, None] +
             np.sin(2 * axis)[None, None, :])
    volume = np.round(300 * field + rng.normal(0, 20, (size,) * 3)).astype(np.float32)
    nibabel.save(nibabel.Nifti1Image(volume.T, np.eye(4)), path)


def read_slabs(source, thickness):
    nz = source.shape[0]
    for z0 in range(0, nz, thickness):
        np.asarray(source[max(0, z0 - 1):min(nz, z0 + thickness + 1)])


def timed(work):
    started = time.perf_counter()
    work()
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--slabs", type=int, nargs="+", default=[4, 16, 64])
    parser.add_argument("--memory", nargs="+", default=["8M", "32M", "128M", "1G"])
    parser.add_argument("--dir", default=os.path.join("out", "bench_gzip_input"))
    args = parser.parse_args()
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    packed = os.path.join(args.dir, "in.nii.gz")
    make(packed, args.size)
    print("{}^3 float32 .nii.gz: {:.1f} MB in {:.1f} MB of gzip; load average {}".format(
        args.size, args.size ** 3 * 4 / 1e6, os.path.getsize(packed) / 1e6,
        " ".join(open("/proc/loadavg").read().split()[:3])))

    plain = os.path.join(args.dir, "in.nii")
    for thickness in args.slabs:
        stream = timed(lambda: read_slabs(formats.NiftiSource(packed), thickness))

        def temporary():
            formats.gunzip(packed, plain)
            read_slabs(formats.NiftiSource(plain), thickness)
            os.remove(plain)

        def in_memory():
            read_slabs(np.asarray(formats.NiftiSource(packed)[:, :, :]), thickness)
        spent = {"stream": stream, "temporary .nii": timed(temporary), "in memory": timed(in_memory)}
        best = min(spent.values())
        print("slabs of {:3d} planes: ".format(thickness) + ", ".join(
            "{} {:.2f} s ({:.1f}x)".format(name, value, value / best) for name, value in spent.items()))

    spent = {}
    for memory in args.memory:
        out = os.path.join(args.dir, "out.npy")
        argv = [sys.executable, "-m", "volumeChunks", "average", packed, out, "--element", "box:1",
                "--memory", memory, "--overwrite"]
        started = time.perf_counter()
        run = subprocess.run(argv, stderr=subprocess.PIPE, universal_newlines=True)
        spent[memory] = time.perf_counter() - started
        if run.returncode != 0:
            sys.exit("volumeops failed at --memory {}: {}".format(memory, run.stderr.strip()))
        said = [line.split(": ", 1)[1] for line in run.stderr.splitlines()
                if "decompressing" in line or "larger --memory" in line]
        print("volumeops average --memory {:>5}: {:.2f} s{}".format(
            memory, spent[memory], "".join("; said: " + line[:60] for line in said)))
    best = min(spent.values())
    print("volumeops average, time / fastest: " + ", ".join(
        "{} {:.1f}x".format(memory, value / best) for memory, value in spent.items()))
    shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
