"""The package's operations, one module each: an `engine.Operation` that
describes it to the engine, and the user function that checks its arguments
and runs it. A new operation is one more module here and one more entry in
OPERATIONS."""
from .average import AVERAGE, average
from .hessian import HESSIAN, hessian
from .hessian_eigen import HESSIAN_EIGEN, hessian_eigen
from .variance import VARIANCE, variance
from .vesselness import VESSELNESS, vesselness

# By name: the command line's table and tasks shipped to other processes find
# their operation here.
OPERATIONS = {op.name: op for op in (AVERAGE, VARIANCE, HESSIAN, HESSIAN_EIGEN, VESSELNESS)}

__all__ = ["OPERATIONS", "average", "variance", "hessian", "hessian_eigen", "vesselness"]
