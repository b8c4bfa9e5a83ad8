"""Benchmark: hashing an output (its values as little-endian float32 in C
order) by the stored bytes, streamed once, against the general way, slices of
a few planes through the format's reader, in the same run.

    python benchmarks/bench_hashing.py [--sizes 128 256] [--slow-limit 60]
                                       [--dir out/bench_hashing]

Each format holds a random float32 volume of each size, written by the
command line's own writers (a zarr array in chunks of 32 planes). The general
way is skipped (shown as a dash) for a size after it took more than
--slow-limit seconds at a smaller one. Both hashes must agree.
"""
import argparse
import os
import shutil
import time

import numpy as np

from volumeChunks import io as formats
from volumeChunks.io.geometry import NONE

FORMATS = (".npy", ".nii", ".nii.gz", ".tif", ".zarr", ".ome.zarr")


def write(path, volume):
    shape = volume.shape
    if path.endswith(".zarr") and not path.endswith(".ome.zarr"):
        zarr = formats.need("zarr", "zarr outputs")
        zarr.open_array(path, mode="w", shape=shape, chunks=(32,) + shape[1:],
                        dtype="<f4")[...] = volume
        return
    if path.endswith(".ome.zarr"):
        target = formats.omezarr_target(path, shape, (32,) + shape[1:], NONE)
    elif path.endswith(".npy"):
        target = formats.npy_target(path, shape)
    elif path.endswith(".tif"):
        target = formats.tiff_target(path, shape, NONE)
    else:
        target = formats.nifti_target(path[:-3] if path.endswith(".gz") else path, shape, None,
                                      NONE)
    target[:, :, :] = volume
    target.close()
    if path.endswith(".gz"):
        import gzip
        with open(path[:-3], "rb") as source, gzip.open(path, "wb", compresslevel=6) as packed:
            shutil.copyfileobj(source, packed, 1 << 22)
        os.remove(path[:-3])


def timed(function, path):
    start = time.perf_counter()
    digest = function(formats.open_output_array(path))
    return digest, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[128, 256])
    parser.add_argument("--slow-limit", type=float, default=60.0)
    parser.add_argument("--dir", default=os.path.join("out", "bench_hashing"))
    args = parser.parse_args()
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    slow = set()
    print("{:<10} {:>6} {:>10} {:>12} {:>12} {:>9}".format(
        "format", "size", "MB", "general s", "streamed s", "speed-up"))
    for size in args.sizes:
        volume = np.random.default_rng(size).random((size,) * 3, np.float32)
        for suffix in FORMATS:
            path = os.path.join(args.dir, "v{}{}".format(size, suffix))
            write(path, volume)
            digest, fast = timed(formats.array_sha256, path)
            general = None
            if suffix not in slow:
                check, general = timed(formats.values_sha256, path)
                assert check == digest, path
                if general > args.slow_limit:
                    slow.add(suffix)
            print("{:<10} {:>6} {:>10.0f} {:>12} {:>12.2f} {:>9}".format(
                suffix, size, volume.nbytes / 2 ** 20,
                "-" if general is None else "{:.2f}".format(general), fast,
                "-" if general is None else "{:.1f}x".format(general / fast)))
            formats.remove(path)


if __name__ == "__main__":
    main()
