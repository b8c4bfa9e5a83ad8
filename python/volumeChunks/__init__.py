"""volumeOps for whole volumes, on all cores: moving average and variance with
boundary modes, and the Hessian eigen-analysis, as functions that take NumPy
arrays (computed at once, on threads over slabs) or dask arrays (lazy, block
by block), with results equal bit for bit to one whole-volume volumeOps call.

Importing the package and calling it on NumPy arrays needs NumPy and the
compiled module only; dask is imported when a dask array comes in.
"""
from . import elements
from ._npyfile import NpyFile
from ._results import HessianEigenvalues, HessianResult, VesselnessResult
from .ops import average, hessian, hessian_eigen, variance, vesselness


def _version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - CPython 3.7
        return "0+unknown"
    try:
        return version("volumeOps")
    except PackageNotFoundError:  # a source tree on sys.path, not installed
        return "0+unknown"


__version__ = _version()

__all__ = ["average", "variance", "hessian", "HessianResult", "NpyFile",
           "hessian_eigen", "HessianEigenvalues", "vesselness", "VesselnessResult",
           "elements", "__version__"]
