"""The files of one result, written under temporary names and committed."""
import gzip
import os
import shutil

from .base import HASH_STEP, FileFormatError, remove, split_suffix
from .geometry import NONE
from .nifti import nifti_target
from .npy import npy_target
from .omezarr import omezarr_target
from .tiff import tiff_target
from .zarr_store import ZarrTarget, write_geometry, zarr_chunks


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

    def create(self, shape, block, template=None, geometry=NONE, levels=0, budget=256 << 20):
        """Targets for dask.array.store, one per name, all of shape (z, y, x);
        block: the shape of the blocks that will be stored. geometry: the
        voxel size etc. written where the format holds it; levels: further
        OME-Zarr levels, built within budget bytes."""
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
            for array in arrays.values():
                write_geometry(array, geometry)
            self._targets = {name: ZarrTarget(array) for name, array in arrays.items()}
        else:
            for name in self.names:
                where = self.temporary(self.files[name])
                if self.gzip:
                    # Written raw first, compressed in one stream at commit.
                    where = self.temporary(self.files[name][:-3])
                if self.kind == "npy":
                    target = npy_target(where, shape)
                elif self.kind == "tiff":
                    target = tiff_target(where, shape, geometry)
                elif self.kind == "omezarr":
                    target = omezarr_target(where, shape, zarr_chunks(shape, block), geometry,
                                            name, levels, budget, os.path.basename(self.manifest))
                else:
                    target = nifti_target(where, shape, template, geometry)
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


