"""SHA-256 of volumes (their float32 values) and of files or directories.

A volume's hash is that of its values as little-endian float32 in C order
(z, y, x), however it is stored. Each stored byte is read once: a file whose
values lie in one run of bytes (.npy, .nii, .nii.gz, an uncompressed TIFF)
is streamed from its offset, a gzip stream decompressed once; a zarr array
is read in slabs of whole chunks, each chunk decoded once where a slab of
its depth fits the memory given.

A chunked volume (zarr, OME-Zarr) has a hash tree too (tree_sha256): the
SHA-256 of each block of a grid (the stored chunks) read once, in any order
and on several threads, combined in the grid's C order into one root. A
damaged block is then named by its leaf.
"""
import concurrent.futures
import gzip
import hashlib
import itertools
import json
import os
import stat

import numpy as np

from .base import FileFormatError

# Bytes read at a time from a file.
READ_STEP = 1 << 20


def array_sha256(source, step=1 << 18, progress=None, memory=64 << 20):
    """SHA-256 of a volume's values as little-endian float32 in C order; closes
    the source. progress(done, total) is called with the planes read. step:
    the bytes read at a time where no better way is known; memory: the most
    bytes a slab of zarr chunks may take."""
    try:
        run = source.stored_run()
        if run is not None:
            return _stream_sha256(source, run, progress)
        chunks = getattr(source, "chunks", None)
        if chunks is not None:
            return _blocks_sha256(source, _chunk_blocks(source.shape, chunks, memory), progress)
        return values_sha256(source, step, progress, close=False)
    finally:
        source.close()


def values_sha256(source, step=1 << 18, progress=None, close=True):
    """array_sha256 by slices of a few planes (or rows) through the source's
    reader, whatever its storage: the general way, slow where a slice decodes
    more than it returns (a gzip stream, a zarr chunk)."""
    try:
        nz, ny, nx = source.shape
        plane = ny * nx * 4
        if plane <= step:
            planes = max(1, step // max(plane, 1))
            blocks = [(z, min(z + planes, nz), 0, ny) for z in range(0, nz, planes)]
        else:
            rows = max(1, step // (nx * 4))
            blocks = [(z, z + 1, y, min(y + rows, ny)) for z in range(nz) for y in range(0, ny, rows)]
        return _blocks_sha256(source, blocks, progress)
    finally:
        if close:
            source.close()


def _blocks_sha256(source, blocks, progress):
    """Hashes source's blocks (z0, z1, y0, y1), which cover it in C order."""
    digest = hashlib.sha256()
    nz, ny, _ = source.shape
    for z0, z1, y0, y1 in blocks:
        values = np.ascontiguousarray(source[z0:z1, y0:y1, :], dtype="<f4")
        digest.update(memoryview(values).cast("B"))
        if progress is not None and y1 >= ny:
            progress(z1, nz)
    return digest.hexdigest()


def _chunk_blocks(shape, chunks, memory):
    """Blocks of whole chunk slabs (chunk depth times whole planes, several at
    once) within memory bytes; past that, rows a multiple of the chunk's
    height, one plane at a time."""
    nz, ny, nx = shape
    depth, height = max(1, int(chunks[0])), max(1, int(chunks[1]))
    plane = ny * nx * 4
    if plane * depth <= memory:
        planes = depth * max(1, memory // (plane * depth))
        return [(z, min(z + planes, nz), 0, ny) for z in range(0, nz, planes)]
    if plane <= memory:
        planes = max(1, memory // plane)
        return [(z, min(z + planes, nz), 0, ny) for z in range(0, nz, planes)]
    rows = height * max(1, memory // (nx * 4 * height))
    return [(z, z + 1, y, min(y + rows, ny)) for z in range(nz) for y in range(0, ny, rows)]


TREE_TEXT = ("SHA-256 tree: a leaf per block of the grid of the given shape (the last along an "
             "axis may be shorter), the SHA-256 of its values as little-endian float32 in C "
             "order; the root, SHA-256 of the header 'volumeops-tree' + JSON [shape, block] + "
             "a zero byte, then the leaves' 32-byte digests in the grid's C order")


def grid_boxes(shape, block):
    """The boxes ((z0, z1), (y0, y1), (x0, x1)) of a regular grid over shape, in C order."""
    starts = [range(0, n, b) for n, b in zip(shape, block)]
    return [tuple((a, min(a + b, n)) for a, b, n in zip(corner, block, shape))
            for corner in itertools.product(*starts)]


def tree_root(shape, block, leaves):
    """The root of a hash tree over a grid, from its leaves (hex digests in C order)."""
    digest = hashlib.sha256(b"volumeops-tree" + json.dumps(
        [[int(n) for n in shape], [int(b) for b in block]]).encode() + b"\0")
    for leaf in leaves:
        digest.update(bytes.fromhex(leaf))
    return digest.hexdigest()


def tree_sha256(source, block=None, threads=1, progress=None):
    """(root, leaves) of source's hash tree over the grid of block (default
    its chunks): each block read once, up to threads at a time (about two
    blocks each in memory); closes the source. progress(done, total) is
    called with the blocks hashed."""
    try:
        shape = tuple(int(n) for n in source.shape)
        block = tuple(max(1, min(int(b), n)) if n else 1
                      for b, n in zip(block or source.chunks, shape))
        boxes = grid_boxes(shape, block) if all(shape) else []

        def leaf(box):
            values = np.ascontiguousarray(source[tuple(slice(a, b) for a, b in box)], "<f4")
            return hashlib.sha256(memoryview(values).cast("B")).hexdigest()
        leaves = []
        with concurrent.futures.ThreadPoolExecutor(max(1, threads)) as pool:
            # A window of blocks in flight: the memory stays a few blocks.
            window = max(1, 2 * threads)
            for start in range(0, len(boxes), window):
                leaves.extend(pool.map(leaf, boxes[start:start + window]))
                if progress is not None:
                    progress(len(leaves), len(boxes))
        return tree_root(shape, block, leaves), leaves
    finally:
        source.close()


def _stream_sha256(source, run, progress):
    """Hashes the values stored as one C-order run of bytes: run is (offset,
    dtype, gzip), read once from the start of the file (or of its gzip stream)."""
    offset, dtype, packed = run
    dtype = np.dtype(dtype)
    nz, ny, nx = source.shape
    total = nz * ny * nx * dtype.itemsize
    plane = ny * nx * dtype.itemsize
    digest = hashlib.sha256()
    step = max(dtype.itemsize, READ_STEP - READ_STEP % dtype.itemsize)
    buffer = bytearray(step)
    view = memoryview(buffer)
    opener = gzip.open if packed else open
    with opener(source.path, "rb") as handle:
        _skip(handle, offset, packed, source.path)
        done = 0
        while done < total:
            size = handle.readinto(view[:min(step, total - done)])
            if not size:
                raise FileFormatError(source.path, "ended {} bytes early while reading; was it "
                                                   "truncated?".format(total - done))
            if size % dtype.itemsize:
                size += _fill(handle, view[size:size + dtype.itemsize - size % dtype.itemsize])
            piece = view[:size]
            if dtype != np.dtype("<f4"):
                piece = memoryview(np.frombuffer(piece, dtype).astype("<f4")).cast("B")
            digest.update(piece)
            before, done = done, done + size
            if progress is not None and done // plane != before // plane:
                progress(done // plane, nz)
    return digest.hexdigest()


def _skip(handle, offset, packed, path):
    if not packed:
        handle.seek(offset)
        return
    while offset:
        got = len(handle.read(min(offset, READ_STEP)))
        if not got:
            raise FileFormatError(path, "ends before its data")
        offset -= got


def _fill(handle, view):
    """Reads exactly len(view) bytes into view (the rest of a value)."""
    got = 0
    while got < len(view):
        size = handle.readinto(view[got:])
        if not size:
            break
        got += size
    return got


def stored_type(source):
    """The type of the values as stored: a dtype's name, with " scaled" where
    the file's header scales them."""
    dtype = np.dtype(getattr(source, "stored_dtype", source.dtype))
    return dtype.name + (" scaled" if getattr(source, "scaled", False) else "")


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
