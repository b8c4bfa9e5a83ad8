"""Where a volume's voxels are: their size and unit along (z, y, x), the
position of the first voxel, and NIfTI's affine, as each format stores them;
and the record of an output's geometry that the manifest keeps and verify
compares."""
import collections
import math

import numpy as np

from ..checks import LARGEST_STEP, SMALLEST_STEP
from .base import FileFormatError

# Units by their NGFF (UDUNITS-2) names, and the spellings other formats use.
UNIT_NAMES = {
    "micrometer": ("micrometer", "micron", "microns", "um", "\u00b5m", "\u03bcm", "\\u00b5m"),
    "nanometer": ("nanometer", "nm"),
    "millimeter": ("millimeter", "mm"),
    "centimeter": ("centimeter", "cm"),
    "meter": ("meter", "m"),
    "angstrom": ("angstrom", "\u00c5", "a"),
}
UNIT_OF = {spelling: name for name, spellings in UNIT_NAMES.items() for spelling in spellings}
# The spelling each writer uses.
IMAGEJ_UNITS = {"micrometer": "micron", "nanometer": "nm", "millimeter": "mm",
                "centimeter": "cm", "meter": "m", "angstrom": "\u00c5"}
OME_UNITS = {"micrometer": "\u00b5m", "nanometer": "nm", "millimeter": "mm", "centimeter": "cm",
             "meter": "m", "angstrom": "\u00c5"}
NIFTI_UNITS = {"micrometer": "micron", "millimeter": "mm", "meter": "meter"}




def step_problem(value):
    """Why value cannot be a voxel size (a short text), or None if it can."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        return "{!r} is not a number".format(value)
    value = float(value)
    if SMALLEST_STEP <= value <= LARGEST_STEP:
        return None
    return "{:.12g} is not a positive finite number from {:g} to {:g}".format(
        value, SMALLEST_STEP, LARGEST_STEP)


def check_steps(path, steps, what="voxel size"):
    """Refuses (FileFormatError naming path, the axis and the value) a voxel
    size (z, y, x) that step_problem rejects along any axis."""
    for axis, step in zip("zyx", steps):
        problem = step_problem(step)
        if problem:
            raise FileFormatError(path, "its {} along {} is {}".format(what, axis, problem.replace(
                " is not", ", not", 1)))


def check_geometry(path, geometry):
    """geometry, refused (FileFormatError naming path and the value) when its
    voxel size is not positive, finite and within SMALLEST_STEP to
    LARGEST_STEP, or its origin or affine holds a value that is not finite:
    nothing derived from it, written back or computed, may be NaN or
    infinite."""
    if geometry.spacing is not None:
        check_steps(path, geometry.spacing)
    if geometry.origin is not None:
        for axis, value in zip("zyx", geometry.origin):
            if not math.isfinite(value):
                raise FileFormatError(path, "its origin along {} is {:.12g}, not a finite "
                                            "number".format(axis, float(value)))
    if geometry.affine is not None and not np.all(np.isfinite(geometry.affine)):
        raise FileFormatError(path, "its affine holds values that are not finite: {}".format(
            [[float(v) for v in row] for row in np.asarray(geometry.affine)[:3]]))
    return geometry


def unit_name(text):
    """The NGFF name of a unit as a format spells it; None if unknown or absent."""
    if not text:
        return None
    return UNIT_OF.get(str(text).strip().lower(), UNIT_OF.get(str(text).strip()))


class Geometry(collections.namedtuple("Geometry", ["spacing", "unit", "origin", "affine"])):
    """spacing: voxel size (z, y, x), or None when the file holds none.
    unit: its NGFF unit name or None. origin: the position (z, y, x) of voxel
    (0, 0, 0) or None. affine: a NIfTI input's 4x4 affine (i, j, k to x, y,
    z) or None."""
    __slots__ = ()

    def with_spacing(self, spacing):
        """This geometry with another voxel size; an affine's columns are
        rescaled so that it agrees with the new size."""
        spacing = tuple(float(step) for step in spacing)
        affine = self.affine
        if affine is not None and self.spacing is not None and \
                not same_spacing(spacing, self.spacing):
            affine = np.array(affine, dtype=np.float64)
            for column, (new, old) in enumerate(zip(reversed(spacing), reversed(self.spacing))):
                affine[:3, column] *= new / old
        return Geometry(spacing, self.unit, self.origin, affine)


NONE = Geometry(None, None, None, None)


def same_spacing(a, b, tolerance=1e-6):
    """Whether two voxel sizes agree to what the formats store (NIfTI keeps
    float32, TIFF a rational)."""
    return a is not None and b is not None and len(a) == len(b) and all(
        math.isclose(x, y, rel_tol=tolerance, abs_tol=0.0) for x, y in zip(a, b))


def record(source, spacing, unit):
    """What the manifest keeps of an output's geometry: read back from the
    written file where it holds it, else (a .npy) the run's spacing and unit."""
    found = getattr(source, "geometry", NONE)
    entry = {"shape": [int(n) for n in source.shape],
             "spacing": [float(step) for step in (found.spacing or spacing)],
             "unit": found.unit if found.spacing is not None else unit}
    if found.affine is not None:
        entry["affine"] = [[float(value) for value in row] for row in found.affine]
    transformations = getattr(source, "transformations", None)
    if transformations is not None:
        entry["transformations"] = transformations
    if found.origin is not None and transformations is None and found.affine is None:
        entry["origin"] = [float(value) for value in found.origin]
    return entry


def changes(entry, source):
    """How the file's geometry differs from the manifest's record of it: a
    list of short texts, empty when it matches. Fields a format cannot hold
    (a .npy's spacing) and fields the manifest lacks are not compared."""
    found = record(source, entry.get("spacing") or (1.0, 1.0, 1.0), entry.get("unit"))
    differences = []
    if "shape" in entry and list(entry["shape"]) != found["shape"]:
        differences.append("shape {}, manifest has {}".format(found["shape"], entry["shape"]))
    held = getattr(source, "geometry", NONE).spacing is not None
    if held and "spacing" in entry and not same_spacing(found["spacing"], entry["spacing"]):
        differences.append("spacing {}, manifest has {}".format(found["spacing"], entry["spacing"]))
    if held and "unit" in entry and entry["unit"] != found["unit"]:
        differences.append("unit {}, manifest has {}".format(found["unit"], entry.get("unit")))
    for key in ("affine", "origin", "transformations"):
        if key in entry:
            if not _close(entry.get(key), found.get(key)):
                differences.append("{} {}, manifest has {}".format(
                    key, _short(found.get(key)), _short(entry.get(key))))
    return differences


def _close(a, b):
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_close(a[key], b[key]) for key in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_close(x, y) for x, y in zip(a, b))
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and \
            not isinstance(a, bool) and not isinstance(b, bool):
        return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-9)
    return a == b


def _short(value):
    if isinstance(value, list) and value and isinstance(value[0], list) and \
            all(isinstance(item, (int, float)) for row in value for item in row):
        return [[round(item, 6) for item in row] for row in value]
    return value
