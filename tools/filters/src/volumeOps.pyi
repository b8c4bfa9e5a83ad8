# Type stubs for the volumeOps extension module: three operations on 3-D float32
# volumes. Every argument is positional; results go into the output arrays.
import numpy as np
import numpy.typing as npt

# Inputs may be anything NumPy converts to float32 (a converted copy is read);
# outputs must already be native float32, C-contiguous and writable.
_Input = npt.ArrayLike
_Output = npt.NDArray[np.float32]

def average(imIn: _Input, imOu: _Output, stEl: _Input, /) -> None:
    """Moving weighted mean of imIn under the odd-sized element stEl, written
    into the interior region of imOu."""

def variance(imIn: _Input, imOu: _Output, stEl: _Input, /) -> None:
    """Moving weighted variance of imIn under the odd-sized element stEl,
    written into the interior region of imOu."""

def hessian(
    hzz: _Input, hzy: _Input, hzx: _Input,
    hyz: _Input, hyy: _Input, hyx: _Input,
    hxz: _Input, hxy: _Input, hxx: _Input,
    valA: _Output, valB: _Output, valC: _Output,
    valAz: _Output, valAy: _Output, valAx: _Output,
    valBz: _Output, valBy: _Output, valBx: _Output,
    valCz: _Output, valCy: _Output, valCx: _Output,
    /,
) -> None:
    """Per voxel, the eigenvalues valA >= valB >= valC of the symmetric matrix
    built from hzz, hyz, hyy, hxz, hxy, hxx (hzy, hzx, hyx are not read) and
    the (z, y, x) components of their unit eigenvectors."""
