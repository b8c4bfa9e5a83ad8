"""SHA-256 of volumes (their float32 values) and of files or directories."""
import hashlib
import os
import stat

import numpy as np

from .base import FileFormatError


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

    Only regular files are read (tree_files): FileFormatError for anything
    else. stop: an optional threading.Event that abandons the hashing
    (returns None)."""
    digest = hashlib.sha256()
    if os.path.isdir(path):
        for name in tree_files(path):
            digest.update(name.encode() + b"\0")
            if not _hash_into(digest, os.path.join(path, name), stop):
                return None
    elif not _hash_into(digest, path, stop):
        return None
    return digest.hexdigest()


def regular_file(path):
    """Refuses a path that is not a regular file once symbolic links are
    followed: a FIFO would block a read, a device never end it."""
    try:
        found = os.stat(path)
    except OSError as error:
        raise FileFormatError(path, os.strerror(error.errno) if error.errno else str(error))
    if not stat.S_ISREG(found.st_mode):
        raise FileFormatError(path, "is {}, not a regular file; only regular files are "
                                    "read".format(_kind(found.st_mode)))


def tree_files(path):
    """The relative paths ('/'-separated, sorted) of the regular files in the
    directory tree at path. FileFormatError for a FIFO, a device or a socket
    in it, and for a symbolic link that leads out of the tree or nowhere."""
    root = os.path.realpath(path)
    files = []
    for folder, directories, names in os.walk(path):
        for name in directories + names:
            where = os.path.join(folder, name)
            shown = os.path.relpath(where, path).replace(os.sep, "/")
            if os.path.islink(where):
                target = os.path.realpath(where)
                if os.path.commonpath([root, target]) != root:
                    raise FileFormatError(path, "holds {}, a symbolic link out of the "
                                                "directory (to {})".format(shown, target))
                if not os.path.exists(target):
                    raise FileFormatError(path, "holds {}, a symbolic link to nothing".format(
                        shown))
            if name in directories:
                continue
            mode = os.stat(where).st_mode
            if not stat.S_ISREG(mode):
                raise FileFormatError(path, "holds {}, {}; only regular files are read".format(
                    shown, _kind(mode)))
            files.append(shown)
    return sorted(files)


def _kind(mode):
    for test, text in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return text
    return "a special file"


def _hash_into(digest, path, stop):
    # Opened without blocking (a FIFO put in place since the check would
    # block the open) and checked again on the open file.
    handle = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0))
    with open(handle, "rb", buffering=0) as opened:
        if not stat.S_ISREG(os.fstat(handle).st_mode):
            raise FileFormatError(path, "is {}, not a regular file; only regular files are "
                                        "read".format(_kind(os.fstat(handle).st_mode)))
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        while True:
            if stop is not None and stop.is_set():
                return False
            size = opened.readinto(buffer)
            if not size:
                return True
            digest.update(view[:size])
