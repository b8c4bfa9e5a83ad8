"""The plugin's dock widgets: vesselness and ridges, Hessian eigenvalues, and
moving mean and variance. Each runs its job on a worker thread with a
progress bar and a Cancel button, and adds the results as layers placed
where the input is."""
import contextlib
import functools
import gc
import warnings
from typing import Any, Iterator, List

from magicgui import widgets

from . import _compute

# The pause between the steps that add a run's layers, in ms.
STEP_PAUSE_MS = 20


@contextlib.contextmanager
def _unselected(layers: Any) -> Iterator[None]:
    """Layers inserted here are not selected (napari's list selects each
    layer inserted, where its flag for that exists). napari answers each use
    of the flag with a FutureWarning that it is private: silenced here, as it
    would otherwise reach the user's console."""
    flag = "_activate_on_insert"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        if not hasattr(layers, flag):
            yield
            return
        before = getattr(layers, flag)
        setattr(layers, flag, False)
        try:
            yield
        finally:
            setattr(layers, flag, before)


class FilterWidget(widgets.Container):
    """An image layer chooser, the filter's options, Run, Cancel and progress.
    Subclasses add their options and make the job."""

    title = ""

    def __init__(self, napari_viewer: Any) -> None:
        super().__init__(labels=True)
        self.viewer = napari_viewer
        self.image = widgets.ComboBox(label="image", choices=self._images, nullable=True)
        self.append(self.image)
        for widget in self.options():
            self.append(widget)
        self.run_button = widgets.PushButton(text="Run")
        self.cancel_button = widgets.PushButton(text="Cancel", enabled=False)
        self.progress = widgets.ProgressBar(value=0, min=0, max=1, label="progress")
        self.status = widgets.Label(value="")
        self.extend([widgets.Container(widgets=[self.run_button, self.cancel_button],
                                       layout="horizontal", labels=False),
                     self.progress, self.status])
        self.run_button.changed.connect(self.run)
        self.cancel_button.changed.connect(self.cancel)
        self.job = None  # type: Optional[_compute.Job]
        self.worker = None  # type: Any
        self._steps = []  # type: List[Callable[[], None]]
        self._frozen = False
        events = self.viewer.layers.events
        for event in (events.inserted, events.removed, events.reordered):
            event.connect(self._layers_changed)
        self._layers_changed()

    def options(self) -> List[widgets.Widget]:
        return []

    def make_job(self, source: _compute.Source) -> _compute.Job:
        raise NotImplementedError

    def _images(self, _widget: Any = None) -> List[Any]:
        from napari.layers import Image
        return [layer for layer in self.viewer.layers if isinstance(layer, Image)]

    def _layers_changed(self, _event: Any = None) -> None:
        self.image.reset_choices()
        if self.image.value is None and self.image.choices[1:]:
            self.image.value = self.image.choices[-1]

    def run(self) -> Any:
        """Starts the job on the chosen layer; returns the worker (None if the
        options were refused, with the reason in the status line)."""
        from napari.qt.threading import create_worker

        layer = self.image.value
        if layer is None:
            self.status.value = "choose an image layer"
            return None
        try:
            self.job = self.make_job(_compute.Source.of_layer(layer))
        except (ValueError, TypeError, MemoryError) as error:
            self.status.value = str(error)
            return None
        self._steps = []
        # Python's full garbage collection scans every object of the process:
        # with napari's, it holds the interpreter a tenth of a second or more,
        # on whichever thread allocates, and a run's graph and layers set it
        # off. The objects already there are held out of it (frozen) for the
        # run, so that its passes scan only the run's own; they go back at
        # the end (_thaw), to the oldest generation, whose next pass comes
        # when Python's own thresholds call it. Not where something else
        # froze objects.
        if not gc.get_freeze_count():
            gc.freeze()
            self._frozen = True
        self.worker = create_worker(self.job.steps)
        self.worker.yielded.connect(self._progress)
        self.worker.returned.connect(self._add_layers)
        self.worker.errored.connect(self._failed)
        self.worker.finished.connect(self._finished)
        self.run_button.enabled = False
        self.cancel_button.enabled = True
        self.progress.value = 0
        self.status.value = "running on {}".format(layer.name)
        self.worker.start()
        return self.worker

    def cancel(self) -> None:
        if self.job is not None:
            self.job.cancel()
            self.status.value = "cancelling"

    def _progress(self, counts: Any) -> None:
        done, total = counts
        self.progress.max = total
        self.progress.value = done

    def _add_layers(self, layers: Any) -> None:
        """Adds the results in steps, each its own turn of the event loop:
        inserting a layer is napari's own work on the GUI thread (its canvas
        visual and its controls, a tenth to a third of a second), and so is
        selecting one. Steps are STEP_PAUSE_MS apart rather than queued at
        once, so that paints, input and other timers get their turn between."""
        from qtpy.QtCore import QTimer

        if layers is None:
            self.status.value = "cancelled"
            return
        self.progress.value = self.progress.max
        placed = []  # type: List[Any]
        self._steps = [functools.partial(self._place, layer, placed) for layer in layers]
        self._steps += [functools.partial(self._select, placed),
                        functools.partial(self._done, placed)]
        QTimer.singleShot(STEP_PAUSE_MS, self._next_step)

    def _next_step(self) -> None:
        from qtpy.QtCore import QTimer

        step = self._steps.pop(0)
        try:
            step()
        except BaseException as error:
            self._steps = []
            self._thaw()
            self._failed(error)
            self._idle()
            raise
        if self._steps:
            QTimer.singleShot(STEP_PAUSE_MS, self._next_step)

    def _place(self, layer: Any, placed: List[Any]) -> None:
        layers = self.viewer.layers
        existing = layers[layer.name] if layer.name in layers else None
        if existing is not None and type(existing) is type(layer):
            # A rerun replaces the data of its earlier layer, keeping its place and display.
            existing.data = layer.data
            existing.scale, existing.translate = layer.scale, layer.translate
            layer = existing
        else:
            with _unselected(layers):
                self.viewer.add_layer(layer)
        placed.append(layer)

    def _select(self, placed: List[Any]) -> None:
        """napari selects each layer as it is added; here only the first
        result (the response), once."""
        if placed and placed[0] in self.viewer.layers:
            self.viewer.layers.selection.active = placed[0]

    def _thaw(self) -> None:
        """Puts the objects frozen for the run back under the garbage collection."""
        if self._frozen:
            self._frozen = False
            gc.unfreeze()

    def _done(self, placed: List[Any]) -> None:
        self.status.value = "done: {} layer{}".format(len(placed),
                                                      "s" if len(placed) != 1 else "")
        self._thaw()
        self._idle()

    def _failed(self, error: BaseException) -> None:
        self.status.value = "failed: {}".format(error)

    def _finished(self) -> None:
        if not self._steps:     # cancelled or failed: no layers to add
            self._thaw()
            self._idle()

    def _idle(self) -> None:
        self.run_button.enabled = True
        self.cancel_button.enabled = False

    @property
    def busy(self) -> bool:
        """True from Run until the last result layer is in the viewer."""
        return self.cancel_button.enabled


class VesselnessWidget(FilterWidget):
    """Multiscale ridges: the response, its best scale and its direction."""

    def options(self) -> List[widgets.Widget]:
        self.measure = widgets.ComboBox(label="measure", choices=_compute.measures())
        self.sigma_min = widgets.FloatSpinBox(label="σ from", value=1.0, min=0.01, max=1e4,
                                              step=0.5)
        self.sigma_max = widgets.FloatSpinBox(label="σ to", value=3.0, min=0.01, max=1e4,
                                              step=0.5)
        self.sigma_count = widgets.SpinBox(label="σ count", value=3, min=1, max=32)
        self.sigma_list = widgets.LineEdit(label="or σ list", value="",
                                           tooltip="scales separated by commas, in the layer's "
                                                   "units; replaces the range when given")
        self.ridges = widgets.RadioButtons(label="ridges", choices=["bright", "dark"],
                                           value="bright", orientation="horizontal")
        self.mode = widgets.ComboBox(label="mode", choices=list(_compute.PADDING_MODES),
                                     value="reflect")
        self.directions = widgets.CheckBox(label="directions", value=True)
        self.vector_step = widgets.SpinBox(label="vector grid", value=8, min=1, max=256,
                                           tooltip="one direction vector every this many voxels")
        return [self.measure, self.sigma_min, self.sigma_max, self.sigma_count, self.sigma_list,
                self.ridges, self.mode, self.directions, self.vector_step]

    def make_job(self, source: _compute.Source) -> _compute.Job:
        sigmas = _compute.sigma_list(self.sigma_min.value, self.sigma_max.value,
                                     self.sigma_count.value, self.sigma_list.value)
        return _compute.vesselness_job(source, sigmas, bright=self.ridges.value == "bright",
                                       directions=self.directions.value, mode=self.mode.value,
                                       measure=self.measure.value,
                                       vector_step=self.vector_step.value)


class HessianWidget(FilterWidget):
    """The Hessian's eigenvalues at one scale, and its sheet, tube and blob fractions."""

    def options(self) -> List[widgets.Widget]:
        self.sigma = widgets.FloatSpinBox(label="σ", value=2.0, min=0.01, max=1e4, step=0.5)
        self.mode = widgets.ComboBox(label="mode", choices=list(_compute.MODES), value="reflect")
        self.fractions = widgets.CheckBox(label="sheet / tube / blob", value=True)
        return [self.sigma, self.mode, self.fractions]

    def make_job(self, source: _compute.Source) -> _compute.Job:
        return _compute.hessian_job(source, self.sigma.value, mode=self.mode.value,
                                    fractions=self.fractions.value)


class MovingWidget(FilterWidget):
    """Moving mean and variance under a ball or a box."""

    def options(self) -> List[widgets.Widget]:
        self.statistic = widgets.ComboBox(label="statistic", choices=["mean", "variance", "both"],
                                          value="both")
        self.element = widgets.RadioButtons(label="element", choices=["ball", "box"],
                                            value="ball", orientation="horizontal")
        self.radius = widgets.SpinBox(label="radius (voxels)", value=2, min=0, max=100)
        self.mode = widgets.ComboBox(label="mode", choices=list(_compute.MODES), value="reflect")
        return [self.statistic, self.element, self.radius, self.mode]

    def make_job(self, source: _compute.Source) -> _compute.Job:
        return _compute.moving_job(source, self.statistic.value, self.element.value,
                                   self.radius.value, mode=self.mode.value)
