"""SHA-256 of volumes (their float32 values) and of files or directories."""
import hashlib
import os

import numpy as np


def array_sha256(source, step=1 << 18, progress=None):
    """SHA-256 of a volume's values as little-endian float32 in C order, read
    a few planes (or rows) at a time; closes the source. progress(done, total)
    is called with the planes read."""
    try:
        return _array_sha256(source, step, progress)
    finally:
        source.close()


def _array_sha256(source, step, progress):
    digest = hashlib.sha256()
    nz, ny, nx = source.shape
    plane = ny * nx * 4
    if plane <= step:
        planes = max(1, step // max(plane, 1))
        blocks = ((slice(z, z + planes), slice(None)) for z in range(0, nz, planes))
    else:
        rows = max(1, step // (nx * 4))
        blocks = ((slice(z, z + 1), slice(y, y + rows))
                  for z in range(nz) for y in range(0, ny, rows))
    for z_range, y_range in blocks:
        values = np.ascontiguousarray(source[z_range, y_range, :], dtype="<f4")
        digest.update(memoryview(values).cast("B"))
        if progress is not None and (y_range.stop is None or y_range.stop >= ny):
            progress(min(z_range.stop, nz), nz)
    return digest.hexdigest()


def file_sha256(path, stop=None):
    """SHA-256 of a file's bytes; of a directory (a zarr store), of each file's
    relative path, a zero byte, and its bytes, in sorted path order.

    stop: an optional threading.Event that abandons the hashing (returns None)."""
    digest = hashlib.sha256()
    if os.path.isdir(path):
        files = []
        for root, _, names in os.walk(path):
            files.extend(os.path.join(root, name) for name in names)
        for name in sorted(files, key=lambda f: os.path.relpath(f, path).replace(os.sep, "/")):
            digest.update(os.path.relpath(name, path).replace(os.sep, "/").encode() + b"\0")
            if not _hash_into(digest, name, stop):
                return None
    elif not _hash_into(digest, path, stop):
        return None
    return digest.hexdigest()


def _hash_into(digest, path, stop):
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as handle:
        while True:
            if stop is not None and stop.is_set():
                return False
            size = handle.readinto(buffer)
            if not size:
                return True
            digest.update(view[:size])
