"""What the widgets compute, without Qt: the volumeChunks calls on a layer's
level-0 volume, run so that they can be cancelled, and the layers made of
the results.

A NumPy layer is computed by the package's in-memory path on threads, which
reports its progress and stops between slabs through the engine's hooks
(engine.watched). Any other layer data (dask, zarr, a memory map) goes as
dask blocks on a pool of threads that can be cancelled between blocks; the
results have the same bits either way.
"""
import concurrent.futures
import os
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

import volumeChunks
from .. import checks, engine, elements
from ..ops.gaussian import Plan
from ..ops.vesselness import MEASURES

# The work of one block, in voxels read (the block with its halo) times the
# scales computed: about half a second on one core, so that Cancel stops a run
# within a second (blocks already running finish) and progress moves often.
BLOCK_WORK = 1 << 21
# Blocks are never thinner than this, however large the halo.
MIN_EDGE = 8
# Results larger than this share of the machine's memory are refused: they
# are meant for the volumeops command line, which writes them block by block.
MEMORY_SHARE = 0.5
MODES, PADDING_MODES = checks.MODES, checks.PADDING_MODES

LayerData = Tuple[Any, Dict[str, Any], str]     # napari's (data, keywords, layer type)


Cancelled = engine.Cancelled


class Source(object):
    """A 3-D image layer's level-0 data with its placement in the world."""

    def __init__(self, name: str, data: Any, scale: Sequence[float], translate: Sequence[float],
                 multiscale: bool = False, rgb: bool = False) -> None:
        if rgb:
            raise ValueError("{}: an RGB layer has no single intensity to filter".format(name))
        if multiscale:
            data = data[0]              # the full resolution; the others are previews
        if len(data.shape) != 3:
            raise ValueError("{}: the filters take 3-D (z, y, x) layers, got {} dimensions "
                             "{}".format(name, len(data.shape), tuple(data.shape)))
        if np.dtype(data.dtype).kind not in "biuf":
            raise ValueError("{}: the filters take real numbers, got dtype {}".format(
                name, data.dtype))
        self.name = name
        self.data = data
        self.shape = tuple(int(n) for n in data.shape)
        self.scale = tuple(float(s) for s in scale)
        self.translate = tuple(float(t) for t in translate)

    @classmethod
    def of_layer(cls, layer: Any) -> "Source":
        return cls(layer.name, layer.data, layer.scale, layer.translate,
                   getattr(layer, "multiscale", False), getattr(layer, "rgb", False))

    @property
    def in_memory(self) -> bool:
        """Whether the data is a NumPy array, computed by the in-memory path."""
        return type(self.data) is np.ndarray

    @property
    def spacing(self) -> Tuple[float, float, float]:
        """The voxel size along z, y and x: the layer's scale."""
        return tuple(abs(s) for s in self.scale)  # type: ignore[return-value]

    def blocks(self, halo: Sequence[int] = (0, 0, 0), scales: int = 1) -> Any:
        """The volume as a dask array of blocks whose work, read with halo
        voxels on each side at each of scales scales, is about BLOCK_WORK."""
        import dask.array as da
        block = block_shape(self.shape, halo, scales)
        if isinstance(self.data, da.Array):
            return self.data.rechunk(block)
        # name=False: a random name, so that the volume is not hashed.
        return da.from_array(self.data, chunks=block, name=False)

    def placed(self, **keywords: Any) -> Dict[str, Any]:
        """Layer keywords that put a result where the input is."""
        keywords.update(scale=self.scale, translate=self.translate)
        return keywords


def block_shape(shape: Sequence[int], halo: Sequence[int], scales: int = 1
                ) -> Tuple[int, int, int]:
    """Near-cubic blocks that split each axis evenly: the largest edge e whose
    block with its halo, (e + 2 h) per axis, times scales stays within BLOCK_WORK."""
    edge = MIN_EDGE
    largest = max(int(n) for n in shape)
    while edge < largest and scales * np.prod([min(edge + 1, n) + 2 * h for n, h
                                               in zip(shape, halo)]) <= BLOCK_WORK:
        edge += 1
    return tuple(int(-(-n // -(-n // min(edge, n)))) for n in shape)  # type: ignore[return-value]


def gaussian_halo(sigma: float, spacing: Sequence[float]) -> Tuple[int, ...]:
    """The voxels a Gaussian of sigma and its differences read beyond a block, per axis."""
    return tuple(Plan.halo_of(sigma, tuple(spacing)))


def check_memory(source: Source, arrays: int, extra_bytes: int = 0) -> None:
    """Refuses results that would not fit in memory, before any work starts."""
    needed = arrays * 4 * int(np.prod(source.shape)) + extra_bytes
    try:
        physical = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return
    if needed > MEMORY_SHARE * physical:
        raise MemoryError(
            "{}: the results would take {:.1f} GB of this machine's {:.1f} GB; run the "
            "volumeops command line on the file instead, which writes them block by "
            "block".format(source.name, needed / 1e9, physical / 1e9))


# --- elements --------------------------------------------------------------------

ball = elements.ball
box = elements.box


# --- running blocks ----------------------------------------------------------------

class BlockRun(object):
    """Computes lazy arrays into NumPy arrays, block by block on a pool of
    threads. run() is a generator of (done, total) task counts, for a worker
    thread; cancel() from any thread makes it stop before the next block and
    return None once the blocks already started have ended."""

    def __init__(self, arrays: Sequence[Any], threads: Optional[int] = None) -> None:
        self.arrays = list(arrays)
        # One core is left to napari's event loop where there are several.
        self.threads = threads or max(1, (os.cpu_count() or 1) - 1)
        self._cancel = threading.Event()
        self._changed = threading.Event()
        self._counts = (0, 1)
        self._outcome = {}  # type: Dict[str, Any]

    def cancel(self) -> None:
        self._cancel.set()
        self._changed.set()

    @property
    def cancelled(self) -> bool:
        return self._cancel.is_set()

    def _compute(self) -> None:
        import dask
        import dask.array as da
        from dask.callbacks import Callback

        run = self

        class Watch(Callback):
            def _start_state(self, dsk: Any, state: Any) -> None:
                self.total = max(1, len(dsk))
                self.done = 0

            def _pretask(self, key: Any, dsk: Any, state: Any) -> None:
                if run._cancel.is_set():
                    raise Cancelled()

            def _posttask(self, key: Any, result: Any, dsk: Any, state: Any, worker: Any) -> None:
                self.done += 1
                run._counts = (self.done, self.total)
                run._changed.set()
                if run._cancel.is_set():
                    raise Cancelled()

        targets = [np.empty(array.shape, array.dtype) for array in self.arrays]
        pool = concurrent.futures.ThreadPoolExecutor(self.threads, "volumeOps-block")
        try:
            stored = da.store(self.arrays, targets, lock=False, compute=False)
            with Watch():
                dask.compute(stored, scheduler="threads", pool=pool)
            self._outcome["value"] = targets
        except BaseException as error:  # handed to the worker thread, raised there
            self._outcome["error"] = error
        finally:
            # Blocks already running end before the run counts as stopped.
            pool.shutdown(wait=True)
            self._changed.set()

    def run(self) -> Iterator[Tuple[int, int]]:
        thread = threading.Thread(target=self._compute, name="volumeOps-run", daemon=True)
        thread.start()
        shown = None
        while thread.is_alive():
            self._changed.wait(0.1)
            self._changed.clear()
            if self._counts != shown:
                shown = self._counts
                yield shown
        thread.join()
        error = self._outcome.get("error")
        if isinstance(error, Cancelled) or (error is not None and self.cancelled):
            return None
        if error is not None:
            raise error
        return self._outcome["value"]

    def result(self) -> Optional[List[np.ndarray]]:
        """Runs to the end in this thread: the NumPy results, or None if cancelled."""
        steps = self.run()
        while True:
            try:
                next(steps)
            except StopIteration as stop:
                return stop.value


class EngineRun(BlockRun):
    """BlockRun for a call on NumPy input: call(threads) runs in the
    package's in-memory path, its slabs counted and cancelled through the
    engine's hooks."""

    def __init__(self, call: Callable[[int], List[np.ndarray]], scales: int = 1,
                 threads: Optional[int] = None) -> None:
        super().__init__([], threads)
        self.call = call
        # Slabs of about BLOCK_WORK, as the blocks: Cancel is heard as often.
        self.tile_voxels = max(1, BLOCK_WORK // max(1, scales))
        # The longest wait between two progress reports: about one slab.
        self.longest = 0.0

    def _compute(self) -> None:
        last = [time.perf_counter()]

        def progress(stage: str, done: int, total: int) -> None:
            now = time.perf_counter()
            self.longest = max(self.longest, now - last[0])
            last[0] = now
            self._counts = (done, max(1, total))
            self._changed.set()
        try:
            with engine.watched(progress, self._cancel.is_set, self.tile_voxels):
                self._outcome["value"] = [np.asarray(a) for a in self.call(self.threads)]
        except BaseException as error:  # handed to the worker thread, raised there
            self._outcome["error"] = error
        finally:
            self._changed.set()


# --- the jobs --------------------------------------------------------------------

class Job(object):
    """One widget's call. make() builds the lazy results (the dask graph), or
    for a NumPy layer the call on it, a function of the threads; and
    layers(results) turns the computed arrays into napari layer data; both
    run on the worker thread, as the graph of a large volume takes a while."""

    def __init__(self, source: Source, make: Callable[[], Any],
                 layers: Callable[[List[np.ndarray]], List[LayerData]], scales: int = 1) -> None:
        self.source = source
        self.scales = scales
        self._make = make
        self._layers = layers
        self._cancel = threading.Event()
        self.run = None  # type: Optional[BlockRun]

    def cancel(self) -> None:
        self._cancel.set()
        if self.run is not None:
            self.run.cancel()

    def steps(self) -> Iterator[Tuple[int, int]]:
        """The worker's generator: progress, then the layers (None if cancelled)."""
        made = self._make()
        run = EngineRun(made, self.scales) if callable(made) else BlockRun(made)
        self.run = run
        if self._cancel.is_set():
            run.cancel()
        results = yield from run.run()
        if results is None:
            return None
        return as_layers(self._layers(results))


def as_layers(layer_data: Sequence[LayerData]) -> List[Any]:
    """napari layers made off the GUI thread: creating a layer can import
    modules and compute its thumbnail, too slow for the event loop."""
    from napari.layers import Layer
    return [Layer.create(data, keywords, kind) for data, keywords, kind in layer_data]


def sigma_list(low: float, high: float, count: int, listed: str = "") -> List[float]:
    """The scales: listed ("1, 2, 4") if given, else count values from low to
    high spaced evenly (one value: low)."""
    if listed.strip():
        try:
            values = [float(part) for part in listed.replace(";", ",").replace(" ", ",").split(",")
                      if part.strip()]
        except ValueError:
            values = []
        if not values:
            raise ValueError("sigmas: expected numbers separated by commas, got {!r}".format(
                listed))
        return values
    count = int(count)
    if count < 1:
        raise ValueError("sigmas: the count must be at least 1, got {}".format(count))
    if count == 1:
        return [float(low)]
    return [float(v) for v in np.linspace(float(low), float(high), count)]


def display_limits(values: np.ndarray, symmetric: bool = False) -> Tuple[float, float]:
    """Contrast limits from a sample of the finite values, computed off the GUI
    thread so that adding the layer does not scan the volume."""
    sample = values[tuple(slice(None, None, max(1, n // 64)) for n in values.shape)]
    sample = sample[np.isfinite(sample)]
    if sample.size == 0:
        return (0.0, 1.0)
    if symmetric:
        high = float(np.percentile(np.abs(sample), 99.5))
        return (-high, high) if high > 0 else (-1.0, 1.0)
    low, high = float(sample.min()), float(np.percentile(sample, 99.9))
    return (low, high) if high > low else (low, low + 1.0)


def measures() -> List[str]:
    """The response measures vesselness offers."""
    return list(MEASURES)


def vesselness_keywords(sigmas: Sequence[float], bright: bool, spacing: Sequence[float],
                        mode: str, directions: bool, measure: str = "frangi"
                        ) -> Dict[str, Any]:
    """The keywords of the volumeChunks.vesselness call a widget makes."""
    return dict(black_ridges=not bright, spacing=tuple(spacing), mode=mode,
                directions=directions, measure=measure)


def vesselness_job(source: Source, sigmas: Sequence[float], bright: bool = True,
                   directions: bool = True, mode: str = "reflect", measure: str = "frangi",
                   vector_step: int = 8) -> Job:
    keywords = vesselness_keywords(sigmas, bright, source.spacing, mode, directions, measure)
    check_memory(source, 5 if directions else 1, 3 * int(np.prod(source.shape)))

    def call(volume: Any, threads: Optional[int] = None) -> List[Any]:
        found = volumeChunks.vesselness(volume, list(sigmas), threads=threads, **keywords)
        return list(found) if directions else [found]

    def make() -> Any:
        if source.in_memory:
            return lambda threads: call(source.data, threads)
        return call(source.blocks(gaussian_halo(max(sigmas), source.spacing), len(sigmas)))

    label = "{} {}".format(source.name, measure)

    def layers(results: List[np.ndarray]) -> List[LayerData]:
        response = results[0]
        made = [(response, source.placed(name=label, colormap="magma",
                                         contrast_limits=display_limits(response)), "image")]
        if not directions:
            return made
        sigma, dz, dy, dx = results[1:]
        low, high = min(sigmas), max(sigmas)
        made.append((sigma, source.placed(name=label + " best sigma", colormap="viridis",
                                          contrast_limits=(low, high if high > low else low + 1),
                                          visible=False), "image"))
        ceiling = display_limits(response)[1]
        made.append((direction_rgb(response, dz, dy, dx, ceiling),
                     source.placed(name=label + " direction colours", rgb=True,
                                   visible=False), "image"))
        made.append((direction_vectors(response, dz, dy, dx, source.spacing, vector_step),
                     source.placed(name=label + " directions", edge_width=1.0,
                                   edge_color="cyan", vector_style="line", length=1.0),
                     "vectors"))
        return made

    return Job(source, make, layers, len(sigmas))


def direction_rgb(response: np.ndarray, dz: np.ndarray, dy: np.ndarray, dx: np.ndarray,
                  ceiling: float) -> np.ndarray:
    """The direction as colours, x red, y green, z blue, brighter where the
    response is stronger; uint8 (z, y, x, 3)."""
    out = np.empty(response.shape + (3,), np.uint8)
    for z in range(response.shape[0]):         # a plane at a time: no full-size temporaries
        brightness = np.sqrt(np.clip(response[z] / max(ceiling, 1e-30), 0.0, 1.0)) * 255.0
        for channel, component in enumerate((dx, dy, dz)):
            out[z, ..., channel] = np.abs(component[z]) * brightness
    return out


def direction_vectors(response: np.ndarray, dz: np.ndarray, dy: np.ndarray, dx: np.ndarray,
                      spacing: Sequence[float], step: int, share: float = 0.1) -> np.ndarray:
    """Vectors (n, 2, 3) on a grid of every step-th voxel, centred on the voxels
    whose response is at least share of the grid's largest. Positions are in
    voxels (the layer's scale places them); the directions, unit vectors in
    physical space, are drawn step voxels long along the finest axis."""
    step = max(1, int(step))
    grid = (slice(step // 2, None, step),) * 3
    values = response[grid]
    largest = float(values.max()) if values.size else 0.0
    if not largest > 0:
        return np.zeros((0, 2, 3), np.float32)
    picked = np.nonzero(values >= share * largest)
    positions = np.stack([index * step + step // 2 for index in picked], axis=1).astype(np.float32)
    finest = min(spacing)
    vectors = np.stack([component[grid][picked] * (finest / d)
                        for component, d in zip((dz, dy, dx), spacing)], axis=1)
    vectors *= 0.9 * step
    return np.stack([positions - 0.5 * vectors, vectors], axis=1).astype(np.float32)


def shape_fractions(a: np.ndarray, b: np.ndarray, c: np.ndarray) -> List[np.ndarray]:
    """Sheet, tube and blob fractions of the eigenvalue magnitudes m1 <= m2 <= m3:
    (m3 - m2) / m3, (m2 - m1) / m3 and m1 / m3; all 0 where m3 is 0 or not finite."""
    fractions = [np.zeros(a.shape, np.float32) for _ in range(3)]
    for z in range(a.shape[0]):
        m1, m2, m3 = np.sort(np.abs(np.stack([a[z], b[z], c[z]])), axis=0)
        good = m3 > 0
        with np.errstate(divide="ignore", invalid="ignore"):
            for target, part in zip(fractions, (m3 - m2, m2 - m1, m1)):
                target[z] = np.where(good, part / m3, 0.0)
    return fractions


SHAPE_COLOURMAPS = (("sheet", "bop orange"), ("tube", "green"), ("blob", "bop blue"))


def hessian_job(source: Source, sigma: float, mode: str = "reflect",
                fractions: bool = True) -> Job:
    check_memory(source, 6 if fractions else 3)

    def call(volume: Any, threads: Optional[int] = None) -> List[Any]:
        return list(volumeChunks.hessian_eigen(volume, sigma, spacing=source.spacing, mode=mode,
                                               vectors=False, threads=threads))

    def make() -> Any:
        if source.in_memory:
            return lambda threads: call(source.data, threads)
        return call(source.blocks(gaussian_halo(sigma, source.spacing)))

    def layers(results: List[np.ndarray]) -> List[LayerData]:
        limits = display_limits(results[0], symmetric=True)
        made = [(values, source.placed(name="{} {} (sigma {:g})".format(source.name, name, sigma),
                                       colormap="twilight_shifted", contrast_limits=limits,
                                       visible=name == "valC"), "image")
                for name, values in zip(("valA", "valB", "valC"), results)]
        if fractions:
            for (name, colormap), part in zip(SHAPE_COLOURMAPS, shape_fractions(*results)):
                made.append((part, source.placed(name="{} {} fraction".format(source.name, name),
                                                 colormap=colormap, blending="additive",
                                                 contrast_limits=(0.0, 1.0), visible=False),
                             "image"))
        return made

    return Job(source, make, layers)


def moving_job(source: Source, statistic: str, element: str, radius: float,
               mode: str = "reflect") -> Job:
    weights = ball(radius) if element == "ball" else box(int(radius))
    names = ["mean", "variance"] if statistic == "both" else [statistic]
    functions = {"mean": volumeChunks.average, "variance": volumeChunks.variance}
    check_memory(source, len(names))

    def call(volume: Any, threads: Optional[int] = None) -> List[Any]:
        return [functions[name](volume, weights, mode=mode, threads=threads) for name in names]

    def make() -> Any:
        if source.in_memory:
            return lambda threads: call(source.data, threads)
        return call(source.blocks(tuple(n // 2 for n in weights.shape), len(names)))

    def layers(results: List[np.ndarray]) -> List[LayerData]:
        return [(values, source.placed(
            name="{} {} ({} {:g})".format(source.name, name, element, radius),
            colormap="gray" if name == "mean" else "inferno",
            contrast_limits=display_limits(values)), "image")
            for name, values in zip(names, results)]

    return Job(source, make, layers, len(names))
