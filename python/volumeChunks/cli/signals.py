"""SIGINT, SIGTERM and SIGHUP as exceptions in the main thread, held back
while a commit is under way so that it finishes.

Imported before the handlers are installed, so it reads only built-in
modules: _signal is what the signal module wraps (whose import, with enum,
took tens of milliseconds on a busy machine), and threading is looked at
only once something has imported it."""
import sys

import _signal

from .errors import Interrupted

NAMES = {_signal.SIGINT: "SIGINT", _signal.SIGTERM: "SIGTERM", _signal.SIGHUP: "SIGHUP"}
_state = {"deferring": False, "pending": None, "raised": None}


def _handler(number, frame):
    name = NAMES.get(number, "SIGTERM")
    if _state["deferring"]:
        _state["pending"] = _state["pending"] or name
        return
    _state["raised"] = name
    raise Interrupted(name)


def _unraisable(info):
    """An interrupt raised where Python only prints and drops exceptions (a
    weakref callback, a __del__) is lost: dropped without the traceback, and
    the next signal interrupts the run."""
    if isinstance(info.exc_value, KeyboardInterrupt):
        _state["raised"] = None
        return
    _state["hook"](info)


def _main_thread():
    # Before threading is imported no other thread can have been started here.
    threading = sys.modules.get("threading")
    return threading is None or threading.current_thread() is threading.main_thread()


def install():
    """Installs the handlers, except for signals the parent left ignored
    (nohup's SIGHUP, SIGINT in a background job); returns the previous ones
    (None off the main thread)."""
    if not _main_thread():
        return None
    previous = {number: _signal.getsignal(number) for number in NAMES}
    for number, handler in previous.items():
        if handler != _signal.SIG_IGN:
            _signal.signal(number, _handler)
    if any(handler is not _handler for handler in previous.values()):
        _state["raised"] = None  # a new run, not one nested in a run
    # CPython 3.6 and 3.7 have no hook: an interrupt in a finalizer prints there.
    hook = getattr(sys, "unraisablehook", _unraisable)
    if hook is not _unraisable:
        _state["hook"], sys.unraisablehook = hook, _unraisable
        previous["unraisable"] = hook
    return previous


def raised():
    """The name of the interrupt raised in this run, or None."""
    return _state["raised"]


def restore(previous):
    if previous:
        for number, handler in previous.items():
            if number == "unraisable":
                sys.unraisablehook = handler
            else:
                _signal.signal(number, handler)


def ignore():
    """No interrupt from here on: the clean-up must not stop half way."""
    if _main_thread():
        for number in NAMES:
            _signal.signal(number, _signal.SIG_IGN)


class deferred(object):
    """Signals arriving inside (a with block) are remembered, not raised."""

    def __enter__(self):
        _state["deferring"], _state["pending"] = True, None
        return self

    def __exit__(self, *exception):
        _state["deferring"] = False
        return False


def pending():
    """The signal that arrived during the last deferred block, or None."""
    return _state["pending"]
