"""volumeOps for whole volumes, on all cores: moving average and variance with
boundary modes, and the Hessian eigen-analysis, as functions that take NumPy
arrays (computed at once, on threads over slabs) or dask arrays (lazy, block
by block), with results equal bit for bit to one whole-volume volumeOps call.
"""
from ._filters import average, hessian, variance
from ._hessian_eigen import hessian_eigen
from ._npyfile import NpyFile
from ._results import HessianEigenvalues, HessianResult, VesselnessResult
from ._vesselness import vesselness

__all__ = ["average", "variance", "hessian", "HessianResult", "NpyFile",
           "hessian_eigen", "HessianEigenvalues", "vesselness", "VesselnessResult"]
