# Type stubs for the companion's private extension module: volumeOps' three
# operations with the same arrays and checks, releasing the interpreter lock
# while they compute.
from typing import Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

_Input = npt.ArrayLike
_Output = npt.NDArray[np.float32]

def average(imIn: _Input, imOu: _Output, stEl: _Input, /) -> None: ...
def variance(imIn: _Input, imOu: _Output, stEl: _Input, /) -> None: ...
def variance_centred(imIn: _Input, imOu: _Output, stEl: _Input, /) -> None: ...
def hessian(
    hzz: _Input, hzy: _Input, hzx: _Input,
    hyz: _Input, hyy: _Input, hyx: _Input,
    hxz: _Input, hxy: _Input, hxx: _Input,
    valA: _Output, valB: _Output, valC: _Output,
    valAz: _Output, valAy: _Output, valAx: _Output,
    valBz: _Output, valBy: _Output, valBx: _Output,
    valCz: _Output, valCy: _Output, valCx: _Output,
    /,
) -> None: ...
def eigen_fast(fields: Sequence[_Input], outputs: Sequence[_Output]) -> None:
    """The fast eigen-solver: fields hzz, hyz, hyy, hxz, hxy, hxx; outputs valA,
    valB, valC, or all twelve of hessian's outputs."""
def ridge_scale(fields: Sequence[_Input], outputs: Sequence[_Output], measure: str,
                black_ridges: bool, parameters: Tuple[float, float, float], scale: float,
                sigma: float, first: bool, largest_only: bool = ...) -> Optional[float]:
    """One scale of a ridge measure ('frangi', 'sato', 'jerman') folded into the
    running outputs [response] or [response, sigma, dz, dy, dx]; with
    largest_only, the scale's largest S^2 (frangi) or ridge-signed eigenvalue
    (jerman), nothing written."""
def hessian_tile(source: _Input, offset: Sequence[int], weights: Sequence[_Input],
                 divisors: Sequence[float], outputs: Sequence[_Output], measure: str = ...,
                 black_ridges: bool = ..., parameters: Tuple[float, float, float] = ...,
                 scale: float = ..., sigma: float = ..., first: bool = ...,
                 largest_only: bool = ..., keep: Optional[_Output] = ...,
                 solver: str = ...) -> Optional[float]:
    """The Hessian of a Gaussian-smoothed block, plane by plane, into the fast
    eigen-solver (measure '') or one scale of a ridge measure; the bits of
    average along each axis, the float32 differences, then eigen_fast or
    ridge_scale. solver 'exact': the module's eigen-solver (hessian's bits)
    and Frangi's float32 response instead. keep: also the smoothed values
    (the outputs' extents + 2)."""
def hessian_kept(smoothed: _Input, divisors: Sequence[float], outputs: Sequence[_Output],
                 measure: str = ..., black_ridges: bool = ...,
                 parameters: Tuple[float, float, float] = ..., scale: float = ...,
                 sigma: float = ..., first: bool = ...,
                 largest_only: bool = ..., solver: str = ...) -> Optional[float]:
    """hessian_tile from the smoothed values it kept, with the same bits."""
def kernel_target() -> str:
    """The instruction-set target the kernels run on this CPU."""
def targets() -> List[Dict[str, Union[str, bool]]]:
    """Every instruction-set target this build has, from the slowest to the
    fastest: name, feature (the CPU flag it needs, '' for none), runs (on this
    CPU) and hessian_lanes (hessian has vectorised loops)."""
def path_counts() -> Dict[str, int]:
    """How many calls each kernel path has run in this process, by name."""
