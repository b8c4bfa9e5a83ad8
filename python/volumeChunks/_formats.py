"""Volumes in files: readers that slice lazily and writers that take one block
at a time, for NIfTI, TIFF, .npy and zarr.

Every volume is seen with axes (z, y, x). NIfTI stores (i, j, k) with i
fastest on disk, so its array is seen transposed, (k, j, i): a slab of
consecutive k is then one contiguous run of bytes, as it is for the other
formats. Readers and writers pickle as their paths and reopen the file in the
process that uses them, so a dask.distributed worker reads and writes the file
itself.
"""
import collections
import gzip
import hashlib
import os
import shutil
import threading

import numpy as np

KINDS = ("nifti", "tiff", "npy", "zarr")
SUFFIXES = ((".nii.gz", "nifti"), (".nii", "nifti"), (".tiff", "tiff"), (".tif", "tiff"),
            (".npy", "npy"), (".zarr", "zarr"))
# Bytes read at a time when hashing a file or an array, or compressing a file.
HASH_STEP = 1 << 22


class FileFormatError(Exception):
    """A file that cannot be read or written as a volume; the message is one
    line naming the file and the reason."""

    def __init__(self, path, reason):
        super().__init__("{}: {}".format(path, reason))
        self.path = path


def split_suffix(path):
    """(stem, suffix, kind) of a volume file name; kind is None for an unknown suffix."""
    lower = path.lower()
    for suffix, kind in SUFFIXES:
        if lower.endswith(suffix) and len(path) > len(suffix):
            return path[:-len(suffix)], path[-len(suffix):], kind
    return path, "", None


def input_kind(path):
    if not os.path.exists(path):
        raise FileFormatError(path, "no such file or directory")
    kind = split_suffix(path.rstrip(os.sep))[2]
    if os.path.isdir(path):
        if kind not in (None, "zarr"):
            raise FileFormatError(path, "is a directory")
        return "zarr"
    if kind is None or kind == "zarr":
        raise FileFormatError(path, "unknown file type; expected .nii, .nii.gz, .tif, .tiff, "
                                    ".npy or a zarr directory")
    return kind


def _check_volume(path, shape, dtype):
    if len(shape) != 3:
        raise FileFormatError(path, "holds a {}-D array of shape {}; expected one 3-D volume".format(
            len(shape), tuple(shape)))
    if np.dtype(dtype).kind not in "biuf":
        raise FileFormatError(path, "holds {} values; expected real numbers".format(np.dtype(dtype)))


class _Source(object):
    """A 3-D volume in a file, sliced with the (z, y, x) index dask gives.

    The opened file is kept per process and per object, never pickled.
    """
    # Whether slices may be read from several threads at once.
    thread_safe = True

    def __init__(self, path):
        self.path = path
        self._opened = None
        self._lock = threading.Lock()

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_opened"] = None
        del state["_lock"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()

    def opened(self):
        with self._lock:
            if self._opened is None:
                self._opened = self._open()
            return self._opened

    @property
    def ndim(self):
        return len(self.shape)

    def __repr__(self):
        return "{}({!r}, shape={}, dtype={})".format(type(self).__name__, self.path, self.shape,
                                                     self.dtype)


class NpySource(_Source):
    def __init__(self, path):
        super().__init__(path)
        try:
            array = self.opened()
        except (OSError, ValueError) as error:
            raise FileFormatError(path, "cannot be read as .npy: {}".format(error))
        _check_volume(path, array.shape, array.dtype)
        self.shape, self.dtype = array.shape, array.dtype

    def _open(self):
        return np.load(self.path, mmap_mode="r", allow_pickle=False)

    def __getitem__(self, index):
        # A view of the map: file pages, not process memory, until a block uses it.
        return self.opened()[index]


class NiftiSource(_Source):
    def __init__(self, path):
        super().__init__(path)
        try:
            image = self.opened()
            shape = image.shape
            if len(shape) > 3 and all(n == 1 for n in shape[3:]):
                shape = shape[:3]
            _check_volume(path, shape, image.get_data_dtype())
            self._extra = len(image.shape) - 3
            self.shape = tuple(reversed(shape))
            # Scale factors in the header turn stored integers into floats.
            self.dtype = np.asarray(self[0:1, 0:1, 0:1]).dtype
        except FileFormatError:
            raise
        except Exception as error:  # nibabel raises many types for bad files
            raise FileFormatError(path, "cannot be read as NIfTI: {}".format(error))
        header = image.header
        self.header = header
        self.affine = image.affine
        self.spacing = tuple(float(zoom) for zoom in reversed(header.get_zooms()[:3]))

    def _open(self):
        import nibabel
        image = nibabel.load(self.path)
        if not isinstance(image, (nibabel.Nifti1Image, nibabel.Nifti2Image)):
            raise FileFormatError(self.path, "is not a NIfTI image")
        return image

    def __getitem__(self, index):
        if not isinstance(index, tuple):
            index = (index,)
        index = index + (slice(None),) * (3 - len(index))
        stored = tuple(reversed(index)) + (0,) * self._extra
        return np.asarray(self.opened().dataobj[stored]).T


class TiffSource(_Source):
    # tifffile's store reads through one file handle.
    thread_safe = False

    def __init__(self, path):
        super().__init__(path)
        try:
            array = self.opened()[1]
        except Exception as error:
            raise FileFormatError(path, "cannot be read as TIFF: {}".format(error))
        _check_volume(path, array.shape, array.dtype)
        self.shape, self.dtype = array.shape, array.dtype

    def _open(self):
        import tifffile
        import zarr
        store = tifffile.imread(self.path, aszarr=True)
        array = zarr.open(store, mode="r")
        if not hasattr(array, "shape"):
            # A pyramid: its full-resolution level.
            array = array["0"]
        return store, array

    def __getitem__(self, index):
        return np.asarray(self.opened()[1][index])


class ZarrSource(_Source):
    def __init__(self, path):
        super().__init__(path)
        try:
            array = self.opened()
        except FileFormatError:
            raise
        except Exception as error:
            raise FileFormatError(path, "cannot be read as zarr: {}".format(error))
        _check_volume(path, array.shape, array.dtype)
        self.shape, self.dtype = array.shape, array.dtype
        self.chunks = array.chunks

    def _open(self):
        import zarr
        opened = zarr.open(self.path, mode="r")
        if not hasattr(opened, "shape"):
            names = sorted(opened.array_keys())
            raise FileFormatError(self.path, "is a zarr group; name one of its arrays, e.g. {}".format(
                os.path.join(self.path, names[0]) if names else "GROUP/ARRAY"))
        return opened

    def __getitem__(self, index):
        return self.opened()[index]


VolumeFile = collections.namedtuple("VolumeFile", ["path", "kind", "source", "spacing", "nifti"])


def open_volume(path):
    """The volume in path, to be sliced lazily; FileFormatError if it is not one."""
    kind = input_kind(path)
    source = {"nifti": NiftiSource, "tiff": TiffSource, "npy": NpySource,
              "zarr": ZarrSource}[kind](path)
    nifti = source if kind == "nifti" else None
    return VolumeFile(path, kind, source, getattr(source, "spacing", None), nifti)


class _MappedTarget(object):
    """float32 (z, y, x) data at a byte offset in a file, written block by block.

    Dirty pages go to the file through the page cache; close() makes them
    durable. Nothing is flushed per block: that would wait for the disk.
    """

    def __init__(self, path, offset, shape):
        self.path, self.offset, self.shape = path, offset, tuple(shape)
        self.dtype = np.dtype("<f4")
        self.ndim = 3
        self._map = None
        self._lock = threading.Lock()

    def __getstate__(self):
        return {"path": self.path, "offset": self.offset, "shape": self.shape}

    def __setstate__(self, state):
        self.__init__(state["path"], state["offset"], state["shape"])

    def _mapped(self):
        with self._lock:
            if self._map is None:
                self._map = np.memmap(self.path, dtype=self.dtype, mode="r+", offset=self.offset,
                                      shape=self.shape)
            return self._map

    def __setitem__(self, index, value):
        self._mapped()[index] = value

    def close(self):
        if self._map is not None:
            self._map.flush()
            self._map = None
        with open(self.path, "rb+") as handle:
            os.fsync(handle.fileno())


def _npy_target(path, shape):
    from numpy.lib import format as npy_format
    array = npy_format.open_memmap(path, mode="w+", dtype="<f4", shape=tuple(shape))
    offset = array.offset
    del array
    return _MappedTarget(path, offset, shape)


def _tiff_target(path, shape):
    import tifffile
    big = int(np.prod(shape)) * 4 > 2 ** 32 - 2 ** 25
    array = tifffile.memmap(path, shape=tuple(shape), dtype="float32", photometric="minisblack",
                            bigtiff=big)
    offset = array.offset
    del array
    return _MappedTarget(path, offset, shape)


def nifti_header(shape, template, spacing):
    """A NIfTI-1 header for a float32 volume of shape (z, y, x).

    template: the input's NiftiSource, whose affine and spatial fields are
    kept, or None for a header with the given voxel spacing (z, y, x).
    """
    import nibabel
    header = nibabel.Nifti1Header()
    if template is not None:
        source = template.header
        header.set_qform(*source.get_qform(coded=True))
        header.set_sform(*source.get_sform(coded=True))
        header.set_xyzt_units(*source.get_xyzt_units())
        header["dim_info"] = source["dim_info"]
        zooms = source.get_zooms()[:3]
    else:
        zooms = tuple(reversed(spacing or (1.0, 1.0, 1.0)))
        affine = np.diag(tuple(zooms) + (1.0,))
        header.set_qform(affine, code=1)
        header.set_sform(affine, code=1)
    header.set_data_dtype(np.float32)
    header.set_data_shape(tuple(reversed(shape)))
    header.set_zooms(zooms)
    header.set_data_offset(352)
    return header


def _nifti_target(path, shape, template, spacing):
    header = nifti_header(shape, template, spacing)
    with open(path, "wb") as handle:
        header.write_to(handle)
        handle.seek(352)
        handle.truncate(352 + int(np.prod(shape)) * 4)
    return _MappedTarget(path, 352, shape)


class _ZarrTarget(object):
    """A zarr array (alone or in a group) whose chunks follow the write blocks."""

    def __init__(self, array):
        self.array = array
        self.shape, self.dtype, self.ndim = array.shape, array.dtype, array.ndim

    def __setitem__(self, index, value):
        self.array[index] = value

    def close(self):
        pass


def zarr_chunks(shape, block):
    """Chunks of an output zarr array written in blocks of shape block.

    Along an axis the blocks split, the chunks are the blocks, so that no two
    blocks ever write one chunk; along an axis a block spans, at most 512.
    """
    return tuple(b if b < n else min(n, 512) for n, b in zip(shape, block))


class Output(object):
    """The files of one result, written under temporary names beside their
    final paths and renamed by commit().

    path: the output path given by the user. names: the arrays. With one
    array it goes to path; with several, to a zarr group at path, or for
    the other formats to one file per array with _NAME before the suffix.
    """

    def __init__(self, path, names):
        stem, suffix, kind = split_suffix(path)
        if kind is None:
            raise FileFormatError(path, "unknown output type; expected .zarr, .npy, .nii, "
                                        ".nii.gz, .tif or .tiff")
        self.path, self.kind, self.names = path, kind, list(names)
        self.gzip = suffix.lower() == ".nii.gz"
        if len(self.names) == 1 or kind == "zarr":
            self.files = {name: path for name in self.names}
        else:
            self.files = {name: "{}_{}{}".format(stem, name, suffix) for name in self.names}
        self.manifest = path + ".manifest.json"
        self._temporary = {}
        self._targets = {}
        self._committed = []

    def final_paths(self):
        return sorted(set(self.files.values())) + [self.manifest]

    def temporary(self, final):
        """A hidden name beside final, with its suffix, that no finished output has."""
        if final not in self._temporary:
            directory, base = os.path.split(final)
            stem, suffix, _ = split_suffix(base)
            self._temporary[final] = os.path.join(directory, ".{}.partial-{}{}".format(
                stem, os.getpid(), suffix))
        return self._temporary[final]

    def create(self, shape, block, template=None, spacing=None):
        """Targets for dask.array.store, one per name, all of shape (z, y, x);
        block: the shape of the blocks that will be stored."""
        if self.kind == "zarr":
            import zarr
            chunks = zarr_chunks(shape, block)
            where = self.temporary(self.path)
            if len(self.names) == 1:
                arrays = {self.names[0]: zarr.open_array(
                    where, mode="w", shape=shape, chunks=chunks, dtype="<f4")}
            else:
                group = zarr.open_group(where, mode="w")
                arrays = {name: group.create_array(name, shape=shape, chunks=chunks, dtype="<f4")
                          for name in self.names}
            self._targets = {name: _ZarrTarget(array) for name, array in arrays.items()}
        else:
            for name in self.names:
                where = self.temporary(self.files[name])
                if self.gzip:
                    # Written raw first, compressed in one stream at commit.
                    where = self.temporary(self.files[name][:-3])
                if self.kind == "npy":
                    target = _npy_target(where, shape)
                elif self.kind == "tiff":
                    target = _tiff_target(where, shape)
                else:
                    target = _nifti_target(where, shape, template, spacing)
                self._targets[name] = target
        return [self._targets[name] for name in self.names]

    def finish(self):
        """Makes the temporary files complete and durable; returns
        {name: (temporary path, array name in a zarr group or None)} to hash."""
        for target in self._targets.values():
            target.close()
        written = {}
        for name in self.names:
            final = self.files[name]
            if self.gzip:
                raw = self.temporary(final[:-3])
                with open(raw, "rb") as source, open(self.temporary(final), "wb") as handle:
                    with gzip.GzipFile(filename="", mode="wb", fileobj=handle, compresslevel=6,
                                       mtime=0) as packed:
                        shutil.copyfileobj(source, packed, HASH_STEP)
                    handle.flush()
                    os.fsync(handle.fileno())
                os.remove(raw)
            inner = name if self.kind == "zarr" and len(self.names) > 1 else None
            written[name] = (self.temporary(final), inner)
        return written

    def commit(self, overwrite):
        """Renames every temporary file to its final path; an old manifest goes
        first so that no manifest describes files being replaced."""
        if overwrite:
            remove(self.manifest)
        for final in sorted(set(self.files.values())):
            if os.path.isdir(final) and overwrite:
                aside = self.temporary(final) + "-old"
                os.replace(final, aside)
                os.replace(self.temporary(final), final)
                remove(aside)
            else:
                os.replace(self.temporary(final), final)
            self._committed.append(final)

    def discard(self):
        """Removes every temporary file, and the final files of an unfinished commit."""
        for path in self._temporary.values():
            remove(path)
            remove(path + "-old")
        for path in self._committed:
            remove(path)
        self._committed = []


def gunzip(path, where):
    """Decompresses path into where, a piece at a time."""
    with gzip.open(path, "rb") as packed, open(where, "wb") as handle:
        shutil.copyfileobj(packed, handle, HASH_STEP)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def open_output_array(path, inner=None):
    """An output written by Output, for hashing: a source of shape (z, y, x)."""
    if inner is not None:
        return ZarrSource(os.path.join(path, inner))
    kind = split_suffix(path.rstrip(os.sep))[2]
    return {"nifti": NiftiSource, "tiff": TiffSource, "npy": NpySource, "zarr": ZarrSource}[
        kind](path)


def array_sha256(source, step=HASH_STEP):
    """SHA-256 of a volume's values as little-endian float32 in C order, read
    a few planes (or rows) at a time."""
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
