"""volumeOps for whole volumes, on all cores: moving average and variance with
boundary modes, and the Hessian eigen-analysis, as functions that take NumPy
arrays (computed at once, on threads over slabs) or dask arrays (lazy, block
by block), with results equal bit for bit to one whole-volume volumeOps call.

Importing the package and calling it on NumPy arrays needs NumPy and the
compiled module only; dask is imported when a dask array comes in.
"""
import importlib
import sys

# Where each public name lives. They are imported on first use, so that the
# volumeops command line starts (and installs its signal handlers) before
# NumPy and the kernels load; type checkers read them in __init__.pyi. No
# typing here: its import alone would delay those handlers.
_HOMES = {"elements": ".elements", "NpyFile": ".io.npy", "HessianEigenvalues": "._results",
          "HessianResult": "._results", "VesselnessResult": "._results",
          "average": ".ops", "hessian": ".ops", "hessian_eigen": ".ops", "variance": ".ops",
          "vesselness": ".ops", "store": ".storing"}


def _version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - CPython 3.7
        return "0+unknown"
    try:
        return version("volumeOps")
    except PackageNotFoundError:  # a source tree on sys.path, not installed
        return "0+unknown"


def __getattr__(name: str) -> object:
    if name == "__version__":
        value = _version()
    elif name in _HOMES:
        home = importlib.import_module(_HOMES[name], __name__)
        value = home if home.__name__ == __name__ + "." + name else getattr(home, name)
    else:
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(set(globals()) | set(__all__))


__all__ = ["average", "variance", "hessian", "HessianResult", "NpyFile",
           "hessian_eigen", "HessianEigenvalues", "vesselness", "VesselnessResult",
           "elements", "store", "__version__"]


if sys.version_info < (3, 7):  # pragma: no cover - no module __getattr__ before 3.7
    for _name in __all__:
        __getattr__(_name)
