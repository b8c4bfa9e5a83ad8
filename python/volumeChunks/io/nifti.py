"""NIfTI volumes (.nii, .nii.gz), seen with axes (z, y, x): the stored
(i, j, k) transposed, so a slab of consecutive k is one run of bytes."""
import gzip
import zlib

import numpy as np

from .base import (FileFormatError, FileTarget, MissingPackage, Source, check_volume, file_size,
                   need, out_of_range, preallocate)
from .geometry import NIFTI_UNITS, Geometry, check_steps, same_spacing, unit_name

# No deflate stream expands more than this: a header claiming more data per
# byte of a .nii.gz file is false.
GZIP_RATIO = 1032


def stored_zooms(path):
    """The voxel size (i, j, k) as the header stores it, before the reader
    turns a negative size positive and a zero one into 1; None where the
    header is not NIfTI-1 or NIfTI-2 (the reader then says why)."""
    opener = gzip.open if path.lower().endswith(".gz") else open
    try:
        with opener(path, "rb") as handle:
            head = handle.read(540)
    except (OSError, EOFError, zlib.error):
        return None
    for order in "<>":
        if len(head) >= 348 and np.frombuffer(head, order + "i4", 1)[0] == 348:
            ndim = int(np.frombuffer(head, order + "i2", 1, 40)[0])
            zooms = np.frombuffer(head, order + "f4", 8, 76)
        elif len(head) >= 540 and np.frombuffer(head, order + "i4", 1)[0] == 540:
            ndim = int(np.frombuffer(head, order + "i8", 1, 16)[0])
            zooms = np.frombuffer(head, order + "f8", 8, 104)
        else:
            continue
        return tuple(float(str(z)) for z in zooms[1:1 + min(3, max(0, ndim))])
    return None


class NiftiSource(Source):
    """volume: which volume of a 4-D file (its fourth axis, counted from 0);
    None for a 3-D file, or a 4-D one whose fourth axis has one element."""

    def __init__(self, path, volume=None):
        super().__init__(path)
        self.volume = volume
        zooms = stored_zooms(path)
        if zooms is not None:
            check_steps(path, tuple(reversed(zooms)))
        try:
            image = self.opened()
            shape = chosen_volume(path, image.shape, volume)
            check_volume(path, shape, image.get_data_dtype())
            self._extra = len(image.shape) - 3
            self.shape = tuple(reversed(shape))
            # Scale factors in the header turn stored integers into floats.
            self.dtype = np.asarray(self[0:1, 0:1, 0:1]).dtype
        except (FileFormatError, MissingPackage):
            raise
        except Exception as error:  # nibabel raises many types for bad files
            raise FileFormatError(path, "cannot be read as NIfTI: {}".format(
                str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__))
        header = image.header
        self.compressed = path.lower().endswith(".gz")
        stored = int(np.prod(image.shape, dtype=np.int64)) * image.get_data_dtype().itemsize
        offset = int(header.get_data_offset())
        size = file_size(path)
        if not self.compressed and size < offset + stored:
            raise FileFormatError(path, "its header claims {} bytes of data but the file holds {}; "
                                        "truncated?".format(stored, max(0, size - offset)))
        if self.compressed and stored > GZIP_RATIO * size:
            raise FileFormatError(path, "its header claims {} bytes of data, more than a {}-byte "
                                        "gzip file can hold".format(stored, size))
        self.header = header
        self.stored_dtype = image.get_data_dtype()
        # nibabel keeps the header's scaling with the data, not in image.header.
        proxy = image.dataobj
        self.scaled = float(getattr(proxy, "slope", 1.0)) != 1.0 or \
            float(getattr(proxy, "inter", 0.0)) != 0.0
        self._offset = int(getattr(proxy, "offset", offset))
        self.affine = image.affine
        self.spacing = tuple(float(zoom) for zoom in reversed(header.get_zooms()[:3]))
        affine = np.asarray(self.affine, dtype=np.float64)
        self.geometry = Geometry(self.spacing, unit_name(header.get_xyzt_units()[0]),
                                 axis_aligned_origin(affine), affine)

    def stored_run(self):
        if self.scaled:
            return None
        # Volume N of a 4-D file follows the N volumes before it, each one run.
        skipped = (self.volume or 0) * int(np.prod(self.shape, dtype=np.int64))
        return (self._offset + skipped * self.stored_dtype.itemsize, self.stored_dtype,
                self.compressed)

    def _open(self):
        nibabel = need("nibabel", "NIfTI files")
        # Plain reads, not a memory map: a file truncated under us is an error, not a crash.
        image = nibabel.load(self.path, mmap=False)
        if not isinstance(image, (nibabel.Nifti1Image, nibabel.Nifti2Image)):
            raise FileFormatError(self.path, "is not a NIfTI image")
        return image

    def __getitem__(self, index):
        if not isinstance(index, tuple):
            index = (index,)
        index = index + (slice(None),) * (3 - len(index))
        stored = tuple(reversed(index)) + ((self.volume or 0,) + (0,) * (self._extra - 1)
                                           if self._extra else ())
        return np.asarray(self.opened().dataobj[stored]).T


def chosen_volume(path, shape, volume):
    """The spatial shape (i, j, k) of the volume chosen from a NIfTI array of
    shape; FileFormatError where the choice does not fit the file."""
    shape = tuple(shape)
    if volume is None:
        if len(shape) > 3 and any(n != 1 for n in shape[3:]):
            if len(shape) == 4 or all(n == 1 for n in shape[4:]):
                raise FileFormatError(path, "holds {} volumes of shape {} (a 4-D array); pass "
                                            "--volume N to choose one".format(shape[3], shape[:3]))
            raise FileFormatError(path, "holds a {}-D array of shape {}; expected one 3-D volume "
                                        "or a 4-D series of volumes".format(len(shape), shape))
        return shape[:3]
    if len(shape) < 4:
        raise FileFormatError(path, "--volume {}: holds one 3-D volume of shape {}, without a "
                                    "fourth axis to choose from".format(volume, shape))
    if any(n != 1 for n in shape[4:]):
        raise FileFormatError(path, "holds a {}-D array of shape {}; --volume chooses along the "
                                    "fourth axis of a 4-D one".format(len(shape), shape))
    if not 0 <= volume < shape[3]:
        raise out_of_range(path, "--volume", volume, shape[3], "volume")
    return shape[:3]


def axis_aligned_origin(affine):
    """The position (z, y, x) of voxel (0, 0, 0) where the affine only scales
    (positive zooms) and shifts, as other formats can say; else None."""
    linear = affine[:3, :3]
    if np.count_nonzero(linear - np.diag(np.diagonal(linear))) or np.any(np.diagonal(linear) <= 0):
        return None
    return tuple(float(value) for value in reversed(affine[:3, 3]))


def nifti_header(shape, template, geometry):
    """A NIfTI-1 header for a float32 volume of shape (z, y, x).

    template: the input's NiftiSource, whose affine and spatial fields are
    kept (the affine's columns rescaled if geometry's spacing differs from
    its zooms), or None for a header made from geometry: its spacing, unit
    and origin (z, y, x).
    """
    header = need("nibabel", "NIfTI files").Nifti1Header()
    spacing = geometry.spacing or (1.0, 1.0, 1.0)
    zooms = tuple(reversed(spacing))
    if template is not None:
        source = template.header
        header.set_xyzt_units(*source.get_xyzt_units())
        header["dim_info"] = source["dim_info"]
        if same_spacing(spacing, template.spacing):
            header.set_qform(*source.get_qform(coded=True))
            header.set_sform(*source.get_sform(coded=True))
            zooms = source.get_zooms()[:3]
        else:
            affine = template.geometry.with_spacing(spacing).affine
            header.set_qform(affine, code=int(source["qform_code"]) or 1)
            header.set_sform(affine, code=int(source["sform_code"]) or 1)
    else:
        affine = np.diag(tuple(zooms) + (1.0,))
        if geometry.origin is not None:
            affine[:3, 3] = tuple(reversed(geometry.origin))
        header.set_qform(affine, code=1)
        header.set_sform(affine, code=1)
        header.set_xyzt_units(NIFTI_UNITS.get(geometry.unit, "unknown"))
    header.set_data_dtype(np.float32)
    header.set_data_shape(tuple(reversed(shape)))
    header.set_zooms(zooms)
    header.set_data_offset(352)
    return header


def nifti_target(path, shape, template, geometry):
    """A new .nii file of float32 (z, y, x), its space reserved; its target."""
    header = nifti_header(shape, template, geometry)
    with open(path, "xb") as handle:
        header.write_to(handle)
        handle.write(bytes(352 - handle.tell()))
        preallocate(path, handle, 352 + int(np.prod(shape)) * 4)
    return FileTarget(path, 352, shape)
