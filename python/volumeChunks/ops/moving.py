"""What the moving filters (average, variance) share: the per-block kernel
call and the checks of their arguments."""
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from .. import _kernels, checks, engine


def halo(params: Dict[str, Any]) -> Tuple[int, int, int]:
    z, y, x = (m // 2 for m in params["element"].shape)
    return z, y, x


def compute(params: Dict[str, Any], sources: List[np.ndarray],
            targets: List[np.ndarray]) -> None:
    """The kernel writes the interior of an array of its source's shape:
    the voxels around which the element fits, the block itself."""
    source = sources[0]
    written = np.empty(source.shape, np.float32)
    getattr(_kernels, params["kernel"])(source, written, params["element"])
    hz, hy, hx = halo(params)
    nz, ny, nx = targets[0].shape
    targets[0][...] = written[hz:hz + nz, hy:hy + ny, hx:hx + nx]


def bytes_per_voxel(params: Dict[str, Any]) -> int:
    # The source, the kernel's output and the block's result, in float32,
    # and the source as read before its conversion.
    return 16


def operation(kernel: str, home: str) -> engine.Operation:
    return engine.Operation(kernel, outputs=lambda params: (kernel,), halo=halo, compute=compute,
                            bytes_per_voxel=bytes_per_voxel, block_voxels=1 << 21,
                            stencil=lambda params: "the element", home=home)


def call(op: engine.Operation, volume: Any, element: Any, mode: str, fill: Any, cval: Any,
         threads: Any, dtype: Any, rechunk: bool, check_element: Any = None,
         kernel: Optional[str] = None) -> Any:
    """The checked arguments of average or variance, run by the engine with the
    kernel named (the operation's own by default); check_element(function,
    element) checks the float32 element further."""
    function = "volumeChunks." + op.name
    checks.check_dtype(function, dtype)
    lazy = checks.is_dask(volume)
    volume = (checks.dask_volume if lazy else checks.numpy_volume)(function, "volume", volume)
    params = {"kernel": kernel or op.name, "element": checks.element_array(function, element)}
    if check_element is not None:
        check_element(function, params["element"])
    mode = checks.check_mode(function, mode)
    fill = checks.real_number(function, "fill", fill)
    cval = checks.real_number(function, "cval", cval)
    threads = checks.thread_count(function, threads)
    return engine.run(op, params, volume, mode=mode, cval=cval, fill=fill, threads=threads,
                      rechunk=rechunk)[0]
