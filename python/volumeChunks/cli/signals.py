"""SIGINT, SIGTERM and SIGHUP as exceptions in the main thread, held back
while a commit is under way so that it finishes."""
import contextlib
import signal
import sys
import threading

from .errors import Interrupted

NAMES = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}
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


def install():
    """Installs the handlers, except for signals the parent left ignored
    (nohup's SIGHUP, SIGINT in a background job); returns the previous ones
    (None off the main thread)."""
    if threading.current_thread() is not threading.main_thread():
        return None
    previous = {number: signal.getsignal(number) for number in NAMES}
    for number, handler in previous.items():
        if handler is not signal.SIG_IGN:
            signal.signal(number, _handler)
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
                signal.signal(number, handler)


def ignore():
    """No interrupt from here on: the clean-up must not stop half way."""
    if threading.current_thread() is threading.main_thread():
        for number in NAMES:
            signal.signal(number, signal.SIG_IGN)


@contextlib.contextmanager
def deferred():
    """Signals arriving inside are remembered, not raised."""
    _state["deferring"], _state["pending"] = True, None
    try:
        yield
    finally:
        _state["deferring"] = False


def pending():
    """The signal that arrived during the last deferred block, or None."""
    return _state["pending"]
