"""The napari plugin, headless under Xvfb (scripts/napari_tests.sh): each
widget's layers, placed like the input and equal bit for bit to the
volumeChunks call; Cancel; the event loop kept free during a 256^3
vesselness; the reader of volumeops results; the documentation's screenshot."""
import functools
import gc
import os
import subprocess
import sys
import time

import numpy as np
import pytest

napari = pytest.importorskip("napari", reason="the plugin's tests need napari: "
                                              "scripts/napari_tests.sh sets them up")
da = pytest.importorskip("dask.array")

from dask.callbacks import Callback  # noqa: E402

import volumeChunks  # noqa: E402
from volumeChunks.napari_plugin import _compute, _reader, _widgets  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCREENSHOT = os.path.join(REPO, "build", "docs", "screens", "napari.png")
SCALE = (2.0, 1.0, 0.75)
TRANSLATE = (5.0, -3.0, 10.0)


def same_bits(a, b):
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


# A process apart whose main thread wakes every 10 ms, beside threads that
# run Python without pause (as many as a run's block threads and scheduler),
# until its standard input closes; then it prints its longest wait: how long
# this machine, with its load, keeps a thread waiting for a core and the
# interpreter lock.
TICKER = """
import select, sys, threading, time
def busy():
    while True:
        sum(range(1000))
for _ in range(int(sys.argv[1])):
    threading.Thread(target=busy, daemon=True).start()
last, longest = time.perf_counter(), 0.0
while not select.select([sys.stdin], [], [], 0.01)[0]:
    now = time.perf_counter()
    longest, last = max(longest, now - last), now
print(longest)
"""


def tubes(shape, rng=None, noise=0.05):
    """Bright tubes along x, along z, on a diagonal and on a helix about z,
    with a little noise."""
    z, y, x = np.meshgrid(*(np.arange(n, dtype=np.float32) for n in shape), indexing="ij")
    nz, ny, nx = shape
    radius = max(1.5, min(shape) / 24.0)
    volume = np.exp(-((z - nz * 0.3) ** 2 + (y - ny * 0.35) ** 2) / (2 * radius ** 2))
    volume += np.exp(-((y - ny * 0.7) ** 2 + (x - nx * 0.6) ** 2) / (2 * radius ** 2))
    volume += np.exp(-((z - nz * 0.6) ** 2 + (y + x - (ny + nx) * 0.45) ** 2 / 2)
                     / (2 * (radius * 1.5) ** 2))
    turn = 2 * np.pi / nz * 1.5
    volume += np.exp(-((y - ny * (0.5 + 0.25 * np.cos(turn * z))) ** 2
                       + (x - nx * (0.5 + 0.25 * np.sin(turn * z))) ** 2) / (2 * radius ** 2))
    if rng is not None:
        volume += noise * rng.standard_normal(shape).astype(np.float32)
    return volume.astype(np.float32)


def start(widget, layer):
    widget.image.value = layer
    worker = widget.run()
    assert worker is not None, widget.status.value
    return worker


def wait(qtbot, widget, seconds=120):
    qtbot.waitUntil(lambda: not widget.busy, timeout=int(seconds * 1000))


# (widget, options, the reference call on the NumPy volume, the layers it gives)
# The widget's first measure, which names its layers.
MEASURE = _compute.measures()[0]


def vesselness_reference(volume):
    found = volumeChunks.vesselness(volume, [1.0, 2.0], black_ridges=False, spacing=SCALE,
                                    mode="nearest", directions=True)
    return {MEASURE: found.vesselness, MEASURE + " best sigma": found.sigma}, found


def hessian_reference(volume):
    eigen = volumeChunks.hessian_eigen(volume, 1.5, spacing=SCALE, mode="valid",
                                       vectors=False)
    fractions = _compute.shape_fractions(*eigen)
    return dict({"{} (sigma 1.5)".format(name): values for name, values
                 in zip(("valA", "valB", "valC"), eigen)},
                **{"{} fraction".format(name): part for name, part
                   in zip(("sheet", "tube", "blob"), fractions)}), None


def moving_reference(volume):
    ball = _compute.ball(2)
    return {"mean (ball 2)": volumeChunks.average(volume, ball, mode="mirror"),
            "variance (ball 2)": volumeChunks.variance(volume, ball, mode="mirror")}, None


CASES = {
    "vesselness": (_widgets.VesselnessWidget,
                   dict(sigma_min=1.0, sigma_max=2.0, sigma_count=2, ridges="bright",
                        mode="nearest", directions=True, vector_step=4),
                   vesselness_reference),
    "hessian": (_widgets.HessianWidget, dict(sigma=1.5, mode="valid", fractions=True),
                hessian_reference),
    "moving": (_widgets.MovingWidget,
               dict(statistic="both", element="ball", radius=2, mode="mirror"),
               moving_reference),
}


def as_layer_data(volume, kind):
    """The volume as a layer holds it: NumPy, dask with uneven chunks, or multiscale."""
    if kind == "numpy":
        return volume, False
    lazy = da.from_array(volume, chunks=(7, 11, 30))
    if kind == "dask":
        return lazy, False
    return [lazy, lazy[::2, ::2, ::2]], True


@pytest.mark.parametrize("name, kind", [("vesselness", "numpy"), ("vesselness", "dask"),
                                        ("vesselness", "multiscale"), ("hessian", "numpy"),
                                        ("moving", "dask")])
def test_widget_layers_equal_the_functions(make_napari_viewer, qtbot, rng, monkeypatch,
                                           recwarn, name, kind):
    # Small blocks, so that even this volume runs in many of them, of
    # uneven sizes.
    monkeypatch.setattr(_compute, "BLOCK_WORK", 1 if kind == "numpy" else 40000)
    volume = tubes((21, 26, 30), rng)
    data, multiscale = as_layer_data(volume, kind)
    viewer = make_napari_viewer()
    layer = viewer.add_image(data, name="scan", scale=SCALE, translate=TRANSLATE,
                             multiscale=multiscale)
    widget_type, options, reference = CASES[name]
    widget = widget_type(viewer)
    for key, value in options.items():
        getattr(widget, key).value = value
    start(widget, layer)
    wait(qtbot, widget)
    assert widget.status.value.startswith("done"), widget.status.value

    expected, found = reference(volume)
    # The objects held out of the garbage collection for the run are back in
    # it, and the first result is the one selected.
    assert gc.get_freeze_count() == 0
    assert viewer.layers.selection.active is viewer.layers["scan " + next(iter(expected))]
    for suffix, values in expected.items():
        added = viewer.layers["scan " + suffix]
        assert tuple(added.scale) == SCALE and tuple(added.translate) == TRANSLATE
        assert same_bits(added.data, values), suffix
    if found is not None:      # the directions, as vectors and as colours
        step = options["vector_step"]
        vectors = viewer.layers["scan {} directions".format(MEASURE)]
        expected_vectors = _compute.direction_vectors(found.vesselness, found.dz, found.dy,
                                                      found.dx, SCALE, step)
        assert len(expected_vectors) > 0
        np.testing.assert_array_equal(vectors.data, expected_vectors)
        assert tuple(vectors.scale) == SCALE and tuple(vectors.translate) == TRANSLATE
        colours = viewer.layers["scan {} direction colours".format(MEASURE)]
        assert colours.rgb and colours.data.shape == volume.shape + (3,)
    made = [added.name for added in viewer.layers if added is not layer]
    assert len(made) == len(expected) + (2 if found is not None else 0)

    # A second run replaces its layers' data instead of adding layers.
    start(widget, layer)
    wait(qtbot, widget)
    assert [added.name for added in viewer.layers if added is not layer] == made
    # napari's warning about its private selection flag never reaches the user.
    assert not [w for w in recwarn if "_activate_on_insert" in str(w.message)]


class TaskTimes(Callback):
    """The longest time a dask task of the runs in the with-block took, from
    its start to its end: how long one block takes on this machine now."""

    def __init__(self):
        super().__init__()
        self.started, self.longest = {}, 0.0

    def _pretask(self, key, dsk, state):
        self.started[key] = time.perf_counter()

    def _posttask(self, key, result, dsk, state, worker_id):
        self.longest = max(self.longest, time.perf_counter() - self.started.pop(key))


@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
def test_cancel_stops_the_run(lazy, make_napari_viewer, qtbot):
    """Cancel stops the run within a second where a block (or, for a NumPy
    layer, a slab of the in-memory path) takes under half a second
    (BLOCK_WORK is sized for that); on a slower or busier machine, within
    two of its blocks as measured in this run."""
    volume = tubes((160, 160, 160))
    if lazy:
        import dask.array as da
        volume = da.from_array(volume, chunks=80)
    viewer = make_napari_viewer()
    layer = viewer.add_image(volume, name="big")
    widget = _widgets.VesselnessWidget(viewer)
    widget.sigma_list.value = "1, 2, 3, 4, 5"
    with TaskTimes() as tasks:
        start(widget, layer)
        # A twentieth of the tasks done: some whole blocks among them.
        qtbot.waitUntil(lambda: widget.progress.value >= max(1, widget.progress.max // 20),
                        timeout=300000)
        assert widget.progress.value < widget.progress.max / 2
        run = widget.job.run
        pressed = time.perf_counter()
        widget.cancel_button.clicked.emit()
        wait(qtbot, widget, seconds=300)
        stopped = time.perf_counter() - pressed
    assert isinstance(run, _compute.EngineRun) != lazy
    longest = max(tasks.longest, getattr(run, "longest", 0.0))
    assert widget.status.value == "cancelled"
    assert [added.name for added in viewer.layers] == ["big"]
    assert gc.get_freeze_count() == 0
    assert stopped < max(1.0, 2 * longest), \
        "the run stopped {:.2f} s after Cancel; its longest block took {:.2f} s".format(
            stopped, longest)


def test_event_loop_stays_free_and_screenshot(make_napari_viewer, qtbot):
    """A 256^3 vesselness with directions from the widget. While it computes, a
    timer on the GUI thread never waits more than 200 ms longer than a thread
    of a process apart waits beside as many busy Python threads as the run
    has (on an idle machine, a few ms). While its layers are added, one at a
    turn of the event loop (a tick between each two), no wait is longer than
    the larger of 200 ms and twice napari's own insert of one layer, measured
    here the same way before and after the run (the larger), plus that
    process's wait (each insert builds the layer's canvas visual and
    controls: about a quarter of a second on a slow core, whatever the data).
    Then the documentation's screenshot."""
    from qtpy.QtCore import QTimer

    volume = tubes((256, 256, 256), np.random.default_rng(23), noise=0.02)
    viewer = make_napari_viewer(show=True)
    layer = viewer.add_image(volume, name="tubes", colormap="gray", opacity=0.6)
    widget = _widgets.VesselnessWidget(viewer)
    viewer.window.add_dock_widget(widget, name="Vesselness and ridges")
    widget.sigma_list.value = "1.5, 3"
    widget.vector_step.value = 8
    qtbot.wait(200)
    ticks = []
    computed = []
    timer = QTimer()
    timer.setInterval(10)
    timer.timeout.connect(lambda: ticks.append(time.perf_counter()))

    # napari's own insert of layers of the kinds the run adds (an image's
    # costs the same at any size), one at a turn of the event loop and
    # unselected, as the widget adds them; the second round, as the first
    # imports what each kind needs.
    arrows = np.random.default_rng(5).uniform(0, 256, (4000, 2, 3)).astype(np.float32)
    arrows[:, 1] = arrows[:, 1] / 64 - 2       # directions at most a few voxels long

    def own_insert():
        own = _compute.as_layers([
            (np.zeros((4, 4, 4), np.float32), {}, "image"),
            (np.zeros((4, 4, 4, 3), np.uint8), dict(rgb=True), "image"),
            (arrows, {}, "vectors")])

        def insert(made):
            with _widgets._unselected(viewer.layers):
                viewer.add_layer(made)

        timer.start()
        for made in own:
            QTimer.singleShot(_widgets.STEP_PAUSE_MS, functools.partial(insert, made))
            qtbot.wait(_widgets.STEP_PAUSE_MS + 80)
        qtbot.wait(100)
        timer.stop()
        longest = np.diff(ticks).max()
        for made in own:
            viewer.layers.remove(made)
        del ticks[:]
        qtbot.wait(200)
        return longest

    own_insert()
    napari_insert = own_insert()

    inserted = []
    viewer.layers.events.inserted.connect(lambda event: inserted.append(time.perf_counter()))
    timer.start()
    busy = _compute.BlockRun([]).threads + 1
    ticker = subprocess.Popen([sys.executable, "-c", TICKER, str(busy)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    started = time.perf_counter()
    worker = start(widget, layer)
    worker.returned.connect(lambda _: computed.append(time.perf_counter()))
    worker.returned.connect(lambda _: ticker.stdin.close())
    wait(qtbot, widget, seconds=600)
    # At least a dozen ticks after the computation: a busy machine gives the
    # timer fewer turns while the layers are added (a tick missed is not queued).
    qtbot.waitUntil(lambda: sum(tick > computed[0] for tick in ticks) > 12, timeout=60000)
    timer.stop()
    assert widget.status.value.startswith("done"), widget.status.value
    run_ticks, run_inserted = np.array(ticks), list(inserted)
    del ticks[:]
    gaps = np.diff(run_ticks)
    computing = run_ticks[1:] <= computed[0]
    machine = float(ticker.stdout.read())
    ticker.wait()
    # napari's own insert again, after the run: the larger of the two, as the
    # machine's load may have grown meanwhile.
    napari_insert = max(napari_insert, own_insert())
    print("\n256^3 vesselness (2 scales, directions) from the widget: computed in {:.1f} s, "
          "layers added in {:.1f} s; longest wait of the event loop {:.0f} ms while computing "
          "(of a process apart {:.0f} ms), {:.0f} ms while adding layers (napari's own insert "
          "{:.0f} ms)".format(computed[0] - started, run_ticks[-1] - computed[0],
                              gaps[computing].max() * 1000, machine * 1000,
                              gaps[~computing].max() * 1000, napari_insert * 1000))
    # The event loop turned between each two of the run's inserts (a timer
    # tick between them): one insert at a turn, on a machine of any speed.
    assert len(run_inserted) >= 2
    assert all(np.any((run_ticks > before) & (run_ticks < after))
               for before, after in zip(run_inserted, run_inserted[1:]))

    # The response as a maximum projection in 3-D, under its directions.
    viewer.window._qt_window.resize(1400, 860)
    layer.visible = False
    response = viewer.layers["tubes " + MEASURE]
    response.rendering = "mip"
    viewer.dims.ndisplay = 3
    viewer.camera.angles = (0.0, 35.0, 60.0)
    viewer.camera.zoom = 1.6
    qtbot.wait(200)
    os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
    viewer.screenshot(SCREENSHOT, canvas_only=False)
    assert os.path.getsize(SCREENSHOT) > 10000
    assert computing.sum() > 10 and (~computing).sum() > 10
    assert gaps[computing].max() < 0.2 + machine
    # Each step is one insert; the margin is the spread of napari's own from
    # one insert to the next on a busy machine, which the steps add nothing to.
    assert gaps[~computing].max() < max(0.2, 2 * napari_insert) + machine


@pytest.mark.parametrize("output, options, names", [
    ("out.zarr", ["vesselness", "--sigmas", "1", "2", "--bright-ridges", "--directions"],
     ["vesselness", "sigma", "dz", "dy", "dx"]),
    ("out.npy", ["average", "--element", "ball:1", "--mode", "nearest"], ["average"]),
    ("out.ome.zarr", ["average", "--element", "ball:1", "--mode", "nearest"], ["average"]),
    ("out.ome.zarr", ["vesselness", "--sigmas", "1", "2", "--directions", "--pyramid", "1"],
     ["vesselness", "sigma", "dz", "dy", "dx"]),
    ("out.tif", ["hessian", "--sigma", "1", "--mode", "nearest", "--no-vectors"],
     ["valA", "valB", "valC"]),
])
def test_reader_opens_results_with_their_spacing(make_napari_viewer, tmp_path, rng, output,
                                                 options, names):
    volume = tubes((16, 20, 24), rng)
    source = str(tmp_path / "in.npy")
    np.save(source, volume)
    target = str(tmp_path / output)
    command = [sys.executable, "-m", "volumeChunks", options[0], source, target] + options[1:]
    if options[0] != "average":
        command += ["--spacing", "2", "1", "1"]
    subprocess.run(command + ["--quiet"], check=True)
    spacing = (2.0, 1.0, 1.0) if options[0] != "average" else (1.0, 1.0, 1.0)

    assert _reader.get_reader(str(tmp_path / "in.npy")) is None
    viewer = make_napari_viewer()
    # Several outputs to .tif go to one file each: only their manifest opens them.
    for opened in [target + ".manifest.json"] + ([target] if os.path.exists(target) else []):
        layers = viewer.open(opened, plugin="volumeOps")
        assert [added.name for added in layers] == ["{} {}".format(output, name)
                                                    for name in names]
        for added in layers:
            assert tuple(added.scale) == spacing and added.data.shape == volume.shape
        viewer.layers.clear()
    if options[0] == "average":
        expected = volumeChunks.average(volume, _compute.ball(1), mode="nearest")
        assert same_bits(np.asarray(layers[0].data), expected)


@pytest.mark.parametrize("low, high, count, listed, expected", [
    (1, 3, 3, "", [1.0, 2.0, 3.0]),
    (2, 9, 1, "", [2.0]),
    (1, 3, 3, "0.5, 4 ;8", [0.5, 4.0, 8.0]),
])
def test_sigma_choices(low, high, count, listed, expected):
    assert _compute.sigma_list(low, high, count, listed) == expected


def test_refusals_name_the_layer(make_napari_viewer):
    viewer = make_napari_viewer()
    widget = _widgets.HessianWidget(viewer)
    for data, rgb, reason in [(np.zeros((4, 5), np.float32), False, "3-D"),
                              (np.zeros((4, 5, 6, 3), np.uint8), True, "RGB")]:
        viewer.layers.clear()
        layer = viewer.add_image(data, name="flat", rgb=rgb)
        widget.image.value = layer
        assert widget.run() is None
        assert "flat" in widget.status.value and reason in widget.status.value
