#!/usr/bin/env python3
"""volumeOps on a real 3-D scan: smoothing, local variance, Hessian eigenvalues,
a blob / tube / sheet structure measure and the vesselness with its directions,
drawn as orthogonal slices."""
import argparse
import contextlib
import importlib.util
import logging
import os
import sys
import time
from typing import Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

import volumeChunks
import volumeOps
from volumeChunks import elements, io

# The MNI152 T1 template (1 mm, 197 x 233 x 189) that nilearn ships as package
# data. Only the file is used: nilearn itself is never imported.
DEFAULT_SCAN = "mni_icbm152_t1_tal_nlin_sym_09a_converted.nii.gz"
DEFAULT_OUTPUT = os.path.join("out", "volume_demo.png")
STAGES = 8

# Colours of the structure measure: each voxel mixes them by its shape fractions.
SHAPE_COLOURS = (("sheet", (1.00, 0.55, 0.10)),
                 ("tube", (0.25, 0.90, 0.35)),
                 ("blob", (0.40, 0.60, 1.00)))
# Voxels whose Hessian norm lies in this top fraction count as structured.
STRONG_FRACTION = 0.10
# Colours of the vessel directions: red along x, green along y, blue along z.
DIRECTION_COLOURS = (("x", (1.0, 0.0, 0.0)), ("y", (0.0, 1.0, 0.0)), ("z", (0.0, 0.0, 1.0)))
# The summary's share of scales among the voxels with the strongest vesselness.
VESSEL_FRACTION = 0.01


class DemoError(Exception):
    """A problem with the input or output file, reported in one line."""


class Scan(NamedTuple):
    data: np.ndarray                       # axes (z, y, x)
    spacing: Tuple[float, float, float]    # voxel size along z, y, x
    name: str
    anatomical: bool                       # z runs inferior to superior, y posterior to anterior


class Fields(NamedTuple):
    volume: np.ndarray
    mean: np.ndarray
    variance: np.ndarray
    largest: np.ndarray       # largest Hessian eigenvalue per voxel
    smallest: np.ndarray      # smallest Hessian eigenvalue per voxel
    shapes: np.ndarray        # sheet, tube and blob fractions, shape (3, nz, ny, nx)
    strength: np.ndarray      # Frobenius norm of the Hessian
    vessels: volumeChunks.VesselnessResult    # bright tubes: response, scale, direction


class Progress:
    """Prints one line per stage: its number, name, time and what it did."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.done = 0

    @contextlib.contextmanager
    def stage(self, name: str) -> Iterator[List[str]]:
        notes = []  # type: List[str]
        start = time.perf_counter()
        yield notes
        self.done += 1
        print("[{}/{}] {:<10} {:7.2f} s  {}".format(
            self.done, self.total, name, time.perf_counter() - start, "; ".join(notes)),
            flush=True)


def one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def default_scan_path() -> str:
    # find_spec locates the package without importing it and its dependencies.
    nilearn_spec = importlib.util.find_spec("nilearn")
    for location in (nilearn_spec.submodule_search_locations or []) if nilearn_spec else []:
        path = os.path.join(location, "datasets", "data", DEFAULT_SCAN)
        if os.path.isfile(path):
            return path
    raise DemoError("{}: not found; it ships with the nilearn package "
                    "(pip install -r requirements/demo.txt)".format(DEFAULT_SCAN))


def read_scan(path: str) -> Scan:
    """Reads a volume through volumeChunks.io (NIfTI, TIFF, .npy or zarr, as the
    command line does); DemoError says what is wrong with it."""
    # tifffile logs a broken file's defects besides failing: the one error line is enough.
    logging.getLogger("tifffile").addHandler(logging.NullHandler())
    try:
        found = io.open_volume(path)
        data = np.asarray(found.source[:, :, :])
    except io.FileFormatError as error:
        raise DemoError(str(error))
    except io.MissingPackage as error:
        raise DemoError("{}: {}".format(path, error))
    except Exception as error:  # a file that changed or broke after its header was read
        raise DemoError("{}: cannot be read: {}".format(path, one_line(error)))
    spacing = found.spacing or (1.0, 1.0, 1.0)
    if found.nifti is not None:
        data, spacing = canonical(data, spacing, found.nifti.affine)
    if min(data.shape) < 3:
        raise DemoError("{}: has shape {}; every extent must be at least 3".format(
            path, data.shape))
    z, y, x = (float(s) for s in spacing)
    return Scan(data, (z, y, x), os.path.basename(path), anatomical=found.nifti is not None)


def canonical(data: np.ndarray, spacing: Sequence[float],
              affine: np.ndarray) -> Tuple[np.ndarray, Tuple[float, ...]]:
    """A NIfTI volume seen as (z, y, x) = (k, j, i), turned so that x runs to the
    right, y to the front and z up (the closest axes to RAS+), so that the slices
    come out the usual way up."""
    from nibabel import orientations

    # One row per stored axis i, j, k: the RAS axis it becomes and its sign.
    turn = orientations.io_orientation(affine)
    ras = orientations.apply_orientation(data.T, turn)
    zooms = [0.0, 0.0, 0.0]
    for stored, (axis, _) in zip(spacing[::-1], turn):
        zooms[int(axis)] = stored
    return ras.T, tuple(zooms[::-1])


def shrink(volume: np.ndarray, spacing: Tuple[float, float, float],
           max_size: Optional[int]) -> Tuple[np.ndarray, Tuple[float, float, float]]:
    """Block means over step^3 voxels so that no extent exceeds max_size."""
    if not max_size or max(volume.shape) <= max_size:
        return volume, spacing
    step = -(-max(volume.shape) // max_size)
    new_spacing = list(spacing)
    for axis in range(3):
        n = volume.shape[axis]
        size = min(step, n)
        cells = n // size
        kept = [slice(None)] * 3
        kept[axis] = slice(0, cells * size)
        blocks = volume[tuple(kept)]
        volume = blocks.reshape(
            blocks.shape[:axis] + (cells, size) + blocks.shape[axis + 1:]).mean(
                axis=axis + 1, dtype=np.float32)
        new_spacing[axis] *= size
    return volume, (new_spacing[0], new_spacing[1], new_spacing[2])


def shape_fractions(largest: np.ndarray, middle: np.ndarray,
                    smallest: np.ndarray) -> np.ndarray:
    """Sheet, tube and blob fractions from the eigenvalue magnitudes m1 <= m2 <= m3:
    (m3 - m2) / m3, (m2 - m1) / m3 and m1 / m3. They sum to 1; a flat spot
    (m3 = 0) gets 0 for all three. The sign is ignored: bright and dark
    structures count alike."""
    m1, m2, m3 = np.sort(np.abs(np.stack([largest, middle, smallest])), axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        fractions = np.stack([m3 - m2, m2 - m1, m1]) / m3
    fractions[:, ~(m3 > 0)] = 0.0
    return fractions


def hessian_sigma(radius: int, spacing: Sequence[float]) -> Tuple[float, float, float]:
    """The Gaussian of the mean's element (radius / 2 voxels) in physical units."""
    return (radius / 2.0 * spacing[0], radius / 2.0 * spacing[1], radius / 2.0 * spacing[2])


def vessel_scales(radius: int, spacing: Sequence[float]) -> List[float]:
    """Three vesselness scales, from half the element's radius to its radius, in
    physical units of the finest axis."""
    finest = min(spacing)
    return [radius / 2.0 * finest, 0.75 * radius * finest, radius * finest]


def analyse(volume: np.ndarray, radius: int, progress: Progress,
            spacing: Sequence[float] = (1.0, 1.0, 1.0)) -> Fields:
    """Runs the filters on a float32 C-contiguous volume, one progress line per stage."""
    with progress.stage("average") as notes:
        # The command line's ball:R (d^2 <= R^2), with Gaussian weights of sigma = R / 2.
        smoothing = elements.ball(radius, weights="gaussian")
        # The border, where the element does not fit, keeps the input's values.
        mean = volume.copy()
        volumeOps.average(volume, mean, smoothing)
        notes.append("mean under a Gaussian-weighted ball {}".format(shape_text(smoothing.shape)))
    with progress.stage("variance") as notes:
        # Weights of 1: with other weights the result is the variance of the
        # weighted values, not a weighted variance of the values.
        neighbourhood = elements.ball(radius)
        variance = np.zeros_like(volume)
        volumeOps.variance(volume, variance, neighbourhood)
        notes.append("variance over a ball of {} voxels; the border stays 0".format(
            int(neighbourhood.sum())))
    with progress.stage("hessian") as notes:
        sigma = hessian_sigma(radius, spacing)
        eigen = volumeChunks.hessian_eigen(volume, sigma, spacing=spacing, mode="nearest",
                                           vectors=False)
        notes.append("Hessian eigenvalues of {} voxels at Gaussian sigma = radius / 2".format(
            volume.size))
    with progress.stage("structure") as notes:
        largest, middle, smallest = eigen.valA, eigen.valB, eigen.valC
        shapes = shape_fractions(largest, middle, smallest)
        strength = np.sqrt(largest * largest + middle * middle + smallest * smallest)
        notes.append("sheet / tube / blob fractions of the eigenvalue magnitudes")
    with progress.stage("vesselness") as notes:
        scales = vessel_scales(radius, spacing)
        vessels = volumeChunks.vesselness(volume, scales, black_ridges=False, spacing=spacing,
                                          mode="nearest", directions=True)
        assert isinstance(vessels, volumeChunks.VesselnessResult)
        notes.append("bright tubes at scales {} with their directions".format(
            ", ".join("{:g}".format(s) for s in scales)))
    return Fields(volume, mean, variance, largest, smallest, shapes, strength, vessels)


def shape_text(shape: Sequence[int]) -> str:
    return " x ".join(str(n) for n in shape)


def strong_shares(fields: Fields) -> Tuple[float, float, float]:
    """How the voxels with the strongest Hessian split into sheet, tube and blob."""
    threshold = np.quantile(fields.strength, 1.0 - STRONG_FRACTION)
    strong = (fields.strength >= threshold) & (fields.strength > 0)
    if not strong.any():
        return 0.0, 0.0, 0.0
    labels = np.argmax(fields.shapes[:, strong], axis=0)
    counts = np.bincount(labels, minlength=3) / float(labels.size)
    return float(counts[0]), float(counts[1]), float(counts[2])


def display_range(values: np.ndarray, percentile: float, symmetric: bool = False,
                  skip_zeros: bool = False) -> Tuple[float, float]:
    """Colour limits that ignore the extreme voxels (and, if asked, the zeros of
    an empty background)."""
    sample = np.abs(values) if symmetric else values
    sample = sample[np.isfinite(sample)]
    if skip_zeros:
        sample = sample[sample != 0]
    if sample.size == 0:
        return (-1.0, 1.0) if symmetric else (0.0, 1.0)
    high = float(np.percentile(sample, percentile))
    low = -high if symmetric else float(np.percentile(sample, 100.0 - percentile))
    return (low, high) if high > low else (low, low + 1.0)


def structure_rgb(shapes: np.ndarray, strength: np.ndarray, ceiling: float) -> np.ndarray:
    """Mixes the shape colours by the fractions; brightness grows with the Hessian norm."""
    colours = np.array([colour for _, colour in SHAPE_COLOURS])
    rgb = np.tensordot(np.moveaxis(shapes, 0, -1), colours, axes=1)
    brightness = np.sqrt(np.clip(strength / ceiling, 0.0, 1.0))
    return np.clip(rgb * brightness[..., None], 0.0, 1.0)


def direction_rgb(vessels: List[np.ndarray], ceiling: float) -> np.ndarray:
    """Colours a slice of (vesselness, sigma, dz, dy, dx) by the direction's
    components (x red, y green, z blue); brightness grows with the response."""
    response, _, dz, dy, dx = vessels
    rgb = np.stack([np.abs(dx), np.abs(dy), np.abs(dz)], axis=-1)
    brightness = np.sqrt(np.clip(response / ceiling, 0.0, 1.0))
    return np.clip(rgb * brightness[..., None], 0.0, 1.0)


def draw_figure(scan: Scan, fields: Fields, spacing: Tuple[float, float, float],
                radius: int, output: str, dpi: int) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LinearSegmentedColormap
    from matplotlib.patches import Patch
    from matplotlib.ticker import MaxNLocator

    volume = fields.volume
    centre = [n // 2 for n in volume.shape]
    # Rows: the planes through the centre, as (name, axis normal to the plane).
    if scan.anatomical:
        planes = [("axial", 0), ("coronal", 1), ("sagittal", 2)]
    else:
        planes = [("", 0), ("", 1), ("", 2)]
    origin = "lower" if scan.anatomical else "upper"

    # Diverging through black, so that zero curvature blends into the background.
    signed = LinearSegmentedColormap.from_list(
        "signed", ["#9fd4ff", "#2f6fdc", "#000000", "#dc3f26", "#ffd08a"])
    grey = display_range(volume, 99.5)
    vessel_ceiling = display_range(fields.vessels.vesselness, 99.5, skip_zeros=True)[1]
    eigen = display_range(np.concatenate([fields.largest.ravel(), fields.smallest.ravel()]),
                          99.5, symmetric=True)
    columns = [
        ("input", volume, dict(cmap="gray", vmin=grey[0], vmax=grey[1])),
        ("mean (average)", fields.mean, dict(cmap="gray", vmin=grey[0], vmax=grey[1])),
        ("variance", fields.variance,
         dict(cmap="magma", vmin=0.0, vmax=display_range(fields.variance, 99.0, skip_zeros=True)[1])),
        ("largest eigenvalue", fields.largest, dict(cmap=signed, vmin=eigen[0], vmax=eigen[1])),
        ("smallest eigenvalue", fields.smallest, dict(cmap=signed, vmin=eigen[0], vmax=eigen[1])),
        ("structure", None, {}),
        ("vesselness", fields.vessels.vesselness,
         dict(cmap="magma", vmin=0.0, vmax=vessel_ceiling)),
        ("vessel direction", None, {}),
    ]
    strength_ceiling = display_range(fields.strength, 99.0, skip_zeros=True)[1]
    legends = {"structure": SHAPE_COLOURS, "vessel direction": DIRECTION_COLOURS}

    with plt.style.context("dark_background"):
        figure, grid = plt.subplots(3, len(columns), figsize=(2.3 * len(columns), 7.6),
                                    squeeze=False)
        figure.subplots_adjust(left=0.035, right=0.995, top=0.9, bottom=0.1,
                               hspace=0.04, wspace=0.03)
        for row, (anatomy, axis) in enumerate(planes):
            rows_axis, cols_axis = [a for a in range(3) if a != axis]
            aspect = spacing[rows_axis] / spacing[cols_axis]
            for column, (title, values, style) in enumerate(columns):
                ax = grid[row, column]
                if title == "structure":
                    picture = structure_rgb(np.stack([np.take(f, centre[axis], axis=axis)
                                                      for f in fields.shapes]),
                                            np.take(fields.strength, centre[axis], axis=axis),
                                            strength_ceiling)
                    ax.imshow(picture, origin=origin, aspect=aspect)
                elif values is None:
                    picture = direction_rgb([np.take(f, centre[axis], axis=axis)
                                             for f in fields.vessels], vessel_ceiling)
                    ax.imshow(picture, origin=origin, aspect=aspect)
                else:
                    ax.imshow(np.take(values, centre[axis], axis=axis), origin=origin,
                              aspect=aspect, **style)
                ax.set_xticks([])
                ax.set_yticks([])
                for spine in ax.spines.values():
                    spine.set_visible(False)
                if row == 0:
                    ax.set_title(title, fontsize=11)
                if column == 0:
                    label = "{} = {}".format("zyx"[axis], centre[axis])
                    ax.set_ylabel(anatomy + "\n" + label if anatomy else label, fontsize=10)
        # One colour scale under each column; the colours' meaning under the pictures.
        for column, (title, values, style) in enumerate(columns):
            box = grid[2, column].get_position()
            bar_axes = figure.add_axes((box.x0 + 0.1 * box.width, 0.065, 0.8 * box.width, 0.018))
            if values is None:
                bar_axes.axis("off")
                bar_axes.legend(handles=[Patch(color=colour, label=name)
                                         for name, colour in legends[title]],
                                loc="center", ncol=3, fontsize=9, frameon=False,
                                handlelength=1.0, columnspacing=0.8, handletextpad=0.4)
                continue
            bar = figure.colorbar(grid[2, column].images[0], cax=bar_axes,
                                  orientation="horizontal")
            bar.ax.tick_params(labelsize=8)
            bar.locator = MaxNLocator(4)
            bar.update_ticks()
        figure.suptitle("volumeOps on {}: {} voxels, element radius {}".format(
            scan.name, shape_text(volume.shape), radius), fontsize=12)
        directory = os.path.dirname(os.path.abspath(output))
        try:
            os.makedirs(directory, exist_ok=True)
            figure.savefig(output, dpi=dpi, facecolor=figure.get_facecolor())
        except OSError as error:
            raise DemoError("{}: cannot be written: {}".format(output, one_line(error)))
        finally:
            plt.close(figure)


def vessel_text(vessels: volumeChunks.VesselnessResult) -> str:
    """The largest response, and how the strongest responses split over the scales."""
    response = vessels.vesselness
    threshold = np.quantile(response, 1.0 - VESSEL_FRACTION)
    strong = (response >= threshold) & (response > 0)
    if not strong.any():
        return "no bright tube found"
    scales, counts = np.unique(vessels.sigma[strong], return_counts=True)
    shares = ", ".join("{:g}: {:.0%}".format(float(s), c / float(strong.sum()))
                       for s, c in zip(scales, counts))
    return "largest {:.3g}; best scale of the strongest {:.0%}: {}".format(
        float(response.max()), VESSEL_FRACTION, shares)


def print_summary(scan: Scan, fields: Fields, spacing: Tuple[float, float, float],
                  radius: int, elapsed: float) -> None:
    volume = fields.volume
    interior = [max(0, n - 2 * radius) for n in volume.shape]
    sheet, tube, blob = strong_shares(fields)

    def span(values: np.ndarray) -> str:
        return "{:.4g} .. {:.4g}".format(float(np.nanmin(values)), float(np.nanmax(values)))

    rows = [
        ("scan", "{}, {} as (z, y, x), {}".format(
            scan.name, shape_text(scan.data.shape), scan.data.dtype)),
        ("volume", "{} float32 voxels of {}".format(
            shape_text(volume.shape), " x ".join("{:g}".format(s) for s in spacing))),
        ("elements", "balls of radius {} voxels ({}), Gaussian-weighted for the mean".format(
            radius, shape_text([2 * radius + 1] * 3))),
        ("interior", "{} voxels written by average and variance".format(shape_text(interior))),
        ("input", span(volume)),
        ("mean", span(fields.mean)),
        ("variance", span(fields.variance)),
        ("largest", "eigenvalue " + span(fields.largest)),
        ("smallest", "eigenvalue " + span(fields.smallest)),
        ("structure", "strongest {:.0%} of the Hessian: {:.0%} sheet, {:.0%} tube, "
                      "{:.0%} blob".format(STRONG_FRACTION, sheet, tube, blob)),
        ("vesselness", vessel_text(fields.vessels)),
        ("total", "{:.2f} s".format(elapsed)),
    ]
    print("summary")
    for name, text in rows:
        print("  {:<10} {}".format(name, text))


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="volume_demo",
        description="Smooths a 3-D scan with volumeOps.average, maps its local variance, "
                    "computes Hessian eigenvalues with volumeChunks.hessian_eigen, the "
                    "vesselness and its directions with volumeChunks.vesselness, and a blob / tube / "
                    "sheet structure measure, and draws orthogonal slices of all of them.")
    parser.add_argument("volume", nargs="?",
                        help="a NIfTI (.nii, .nii.gz), TIFF (.tif, .tiff) or .npy volume, or a "
                             "zarr array, read as volumeops reads it; default: the MNI152 T1 "
                             "template that ships with nilearn")
    parser.add_argument("-o", "--output", default=DEFAULT_OUTPUT,
                        help="PNG file to write (default: %(default)s)")
    parser.add_argument("--max-size", type=int, metavar="N",
                        help="shrink the volume by block means until no extent exceeds N")
    parser.add_argument("--radius", type=int, default=2,
                        help="radius of the ball-shaped elements, in voxels (default: 2)")
    parser.add_argument("--dpi", type=int, default=100, help="figure resolution (default: 100)")
    arguments = parser.parse_args(argv)
    if arguments.radius < 1:
        parser.error("--radius must be at least 1")
    if arguments.max_size is not None and arguments.max_size < 3:
        parser.error("--max-size must be at least 3")
    return arguments


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = parse_arguments(argv)
    progress = Progress(STAGES)
    start = time.perf_counter()
    try:
        with progress.stage("read") as notes:
            path = arguments.volume or default_scan_path()
            scan = read_scan(path)
            notes.append("{}, {} {}".format(scan.name, shape_text(scan.data.shape),
                                            scan.data.dtype))
        with progress.stage("prepare") as notes:
            volume = np.ascontiguousarray(scan.data, dtype=np.float32)
            volume, spacing = shrink(volume, scan.spacing, arguments.max_size)
            volume = np.ascontiguousarray(volume, dtype=np.float32)
            notes.append("float32 C-contiguous, {}".format(shape_text(volume.shape)))
        fields = analyse(volume, arguments.radius, progress, spacing)
        with progress.stage("figure") as notes:
            draw_figure(scan, fields, spacing, arguments.radius, arguments.output, arguments.dpi)
            notes.append(arguments.output)
    except DemoError as error:
        print("volume_demo: error: {}".format(error), file=sys.stderr)
        return 1
    print_summary(scan, fields, spacing, arguments.radius, time.perf_counter() - start)
    print("figure: {}".format(os.path.abspath(arguments.output)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
