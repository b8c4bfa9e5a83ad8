# The package's names for type checkers: __init__.py imports them on first use.
from . import elements as elements
from .io.npy import NpyFile as NpyFile
from ._results import HessianEigenvalues as HessianEigenvalues
from ._results import HessianResult as HessianResult
from ._results import VesselnessResult as VesselnessResult
from .ops import average as average
from .ops import hessian as hessian
from .ops import hessian_eigen as hessian_eigen
from .ops import variance as variance
from .ops import vesselness as vesselness
from .storing import store as store

__version__: str

__all__ = ["average", "variance", "hessian", "HessianResult", "NpyFile",
           "hessian_eigen", "HessianEigenvalues", "vesselness", "VesselnessResult",
           "elements", "store", "__version__"]
