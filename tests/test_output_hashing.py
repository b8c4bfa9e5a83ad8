"""The hash of a stored volume (its values as little-endian float32 in C
order) in every stored form, reading each stored byte once."""
import hashlib
import os

import numpy as np
import pytest

nibabel = pytest.importorskip("nibabel", reason="NIfTI files need nibabel")
tifffile = pytest.importorskip("tifffile", reason="TIFF files need tifffile")
zarr = pytest.importorskip("zarr", reason="zarr stores need zarr")

from volumeChunks import io as formats  # noqa: E402
from volumeChunks.io import hashing  # noqa: E402

SHAPE = (13, 21, 17)


def nifti(path, values, dtype="<f4"):
    image = nibabel.Nifti1Image(values.T.astype(dtype), np.eye(4))
    image.header.set_data_dtype(dtype)
    nibabel.save(image, path)


STORED = {
    "npy": lambda path, v: np.save(path, v),
    "npy in Fortran order": lambda path, v: np.save(path, np.asfortranarray(v)),
    "npy big-endian": lambda path, v: np.save(path, v.astype(">f4")),
    "npy float64": lambda path, v: np.save(path, v.astype(np.float64)),
    "nii": nifti,
    "nii.gz": nifti,
    "nii big-endian": lambda path, v: nifti(path, v, ">f4"),
    "nii.gz float64": lambda path, v: nifti(path, v, "<f8"),
    "tif": lambda path, v: tifffile.imwrite(path, v, imagej=True, metadata={"axes": "ZYX"}),
    "tif big-endian": lambda path, v: tifffile.imwrite(path, v, byteorder=">",
                                                       photometric="minisblack"),
    "zarr": lambda path, v: zarr.open_array(path, mode="w", shape=v.shape, chunks=(4, 8, 5),
                                            dtype="f4").__setitem__(Ellipsis, v),
}
SUFFIX = {"npy": ".npy", "nii": ".nii", "nii.gz": ".nii.gz", "tif": ".tif", "zarr": ".zarr"}


@pytest.mark.parametrize("stored", sorted(STORED))
def test_the_hash_is_that_of_the_float32_values_in_every_stored_form(tmp_path, stored):
    values = np.random.default_rng(8).standard_normal(SHAPE).astype(np.float32)
    path = str(tmp_path / ("v" + SUFFIX[stored.split()[0]]))
    STORED[stored](path, values)
    expected = hashlib.sha256(values.astype("<f4").tobytes()).hexdigest()
    assert formats.array_sha256(formats.open_output_array(path)) == expected
    assert formats.values_sha256(formats.open_output_array(path)) == expected


class Counted(object):
    """A file whose reads are counted."""

    def __init__(self, path, counts):
        self.handle, self.counts = open(path, "rb"), counts

    def read(self, size=-1):
        data = self.handle.read(size)
        self.counts.append(len(data))
        return data

    def __getattr__(self, name):
        return getattr(self.handle, name)


def test_a_gzip_stream_is_decompressed_once(tmp_path, monkeypatch):
    values = np.random.default_rng(9).random((40, 64, 64), np.float32)
    path = str(tmp_path / "v.nii.gz")
    nifti(path, values)
    counts = []
    real = hashing.gzip.open
    monkeypatch.setattr(hashing.gzip, "open",
                        lambda where, mode: real(Counted(where, counts), mode))
    progress = []
    digest = formats.array_sha256(formats.open_output_array(path),
                                  progress=lambda done, total: progress.append(done))
    assert digest == hashlib.sha256(values.tobytes()).hexdigest() and progress[-1] == 40
    # Each compressed byte once, but for one read buffer that opening the file
    # may take twice (its header); a stream read from its start at every slab
    # would take the file many times over.
    assert os.path.getsize(path) <= sum(counts) <= os.path.getsize(path) + (64 << 10)


PLANE = 21 * 17 * 4


@pytest.mark.parametrize("chunks, memory", [((4, 8, 5), 64 << 20), ((13, 21, 17), 64 << 20),
                                            ((4, 8, 5), 3 * PLANE), ((4, 8, 5), PLANE // 2)])
def test_a_zarr_array_decodes_each_chunk_once(tmp_path, chunks, memory):
    """Each chunk lies in one read where a slab of chunks' depth fits memory;
    in at most one read per plane of it where it does not."""
    values = np.random.default_rng(10).random(SHAPE, np.float32)
    path = str(tmp_path / "v.zarr")
    zarr.open_array(path, mode="w", shape=SHAPE, chunks=chunks, dtype="f4")[...] = values
    source = formats.open_output_array(path)
    reads = []
    real = source.__getitem__
    source.__class__ = type("Counted", (type(source),), {
        "__getitem__": lambda self, index: reads.append(index) or real(index)})
    digest = formats.array_sha256(source, memory=memory)
    assert digest == hashlib.sha256(values.tobytes()).hexdigest()
    touched = np.zeros([-(-n // c) for n, c in zip(SHAPE, chunks)], int)
    for index in reads:
        touched[tuple(slice(s.start // c, -(-s.stop // c)) if s.stop is not None else
                      slice(None) for s, c in zip(index, chunks))] += 1
    assert touched.min() >= 1
    assert touched.max() == 1 if memory >= chunks[0] * PLANE else touched.max() <= chunks[0]
