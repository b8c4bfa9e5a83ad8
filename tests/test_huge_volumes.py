"""Volumes of more than 2^31 voxels: the far end gets the sequential results.

Index arithmetic that overflows 32 bits would write the far end of such a volume
wrongly (or elsewhere). Opt-in, not part of CI: about 9 GB of memory and several
minutes per path. Run with

    VOLUMEOPS_HUGE=1 python -m pytest -q tests/test_huge_volumes.py

Each path runs in a process of its own (VOLUMEOPS_SIMD is read once per
process). Most of each volume is zero, which costs no memory until written;
random values fill the planes around voxel 2^31 and at the end, where the
results are checked: the moving filters against the NumPy references, hessian
against the sequential solver on a small copy of the same voxels.
"""
import os
import subprocess
import sys

import numpy as np
import pytest

from reference import average_reference, same_bits, variance_reference
from targets import TARGETS, target_param

pytestmark = pytest.mark.skipif(os.environ.get("VOLUMEOPS_HUGE") != "1",
                                reason="needs about 9 GB and minutes: set VOLUMEOPS_HUGE=1")

# 1040 planes of 1024 x 2049: 2,182,103,040 voxels; plane 1023 holds voxel 2^31.
SHAPE = (1040, 1024, 2049)
CHECKED_PLANES = (slice(1021, 1026), slice(SHAPE[0] - 5, SHAPE[0]))
# hessian on one row of 2^31 + 2^20 + 4099 voxels, one array in all 21 positions.
HESSIAN_COUNT = 2 ** 31 + 2 ** 20 + 4099
HESSIAN_WINDOWS = (slice(2 ** 31 - 5000, 2 ** 31 + 5000), slice(HESSIAN_COUNT - 9000, HESSIAN_COUNT))

RUNNER = r"""
import sys
import numpy as np
import volumeOps
from test_huge_volumes import SHAPE, CHECKED_PLANES, HESSIAN_COUNT, HESSIAN_WINDOWS, planes_of

saved = {}
element = np.random.default_rng(7).uniform(0.5, 1.5, (3, 3, 3)).astype(np.float32)
volume = np.zeros(SHAPE, np.float32)
for index, planes in enumerate(CHECKED_PLANES):
    volume[planes] = planes_of(index)
for operation in ("average", "variance"):
    out = np.zeros(SHAPE, np.float32)
    getattr(volumeOps, operation)(volume, out, element)
    for index, planes in enumerate(CHECKED_PLANES):
        saved["{}{}".format(operation, index)] = out[planes].copy()
    del out
del volume

field = np.zeros((1, 1, HESSIAN_COUNT), np.float32)
rng = np.random.default_rng(8)
for index, window in enumerate(HESSIAN_WINDOWS):
    values = rng.standard_normal(window.stop - window.start).astype(np.float32)
    field[0, 0, window] = values
    saved["hessian_in{}".format(index)] = values
volumeOps.hessian(*([field] * 21))
for index, window in enumerate(HESSIAN_WINDOWS):
    saved["hessian{}".format(index)] = field[0, 0, window].copy()
np.savez(sys.argv[1], **saved)
"""


def planes_of(index):
    """The random planes placed at CHECKED_PLANES[index]."""
    planes = CHECKED_PLANES[index]
    shape = (planes.stop - planes.start,) + SHAPE[1:]
    return np.random.default_rng(index).standard_normal(shape).astype(np.float32)


# hessian on a small copy of the same voxels, one array in all positions.
SMALL_HESSIAN = ("import sys, numpy as np, volumeOps\n"
                 "a = np.load(sys.argv[1]).reshape(1, 1, -1)\n"
                 "volumeOps.hessian(*([a] * 21))\n"
                 "np.save(sys.argv[1], a)\n")


@pytest.mark.parametrize("target", [target_param(*t) for t in TARGETS if t[0] in ("sequential", "")])
def test_far_end_of_huge_volumes(target, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__))] + sys.path))
    env.pop("VOLUMEOPS_SIMD", None)
    if target:
        env["VOLUMEOPS_SIMD"] = target
    results = tmp_path / "far-end.npz"
    subprocess.run([sys.executable, "-c", RUNNER, str(results)], env=env, check=True)
    saved = np.load(str(results))

    element = np.random.default_rng(7).uniform(0.5, 1.5, (3, 3, 3)).astype(np.float32)
    for index in range(len(CHECKED_PLANES)):
        slab = planes_of(index)
        for operation, reference in (("average", average_reference),
                                     ("variance", variance_reference)):
            # The slab's middle planes: their windows lie inside the slab.
            expected = reference(slab, element)[1:-1]
            assert same_bits(saved["{}{}".format(operation, index)][1:-1], expected), operation

    for index in range(len(HESSIAN_WINDOWS)):
        copy = tmp_path / "window.npy"
        np.save(str(copy), saved["hessian_in{}".format(index)])
        subprocess.run([sys.executable, "-c", SMALL_HESSIAN, str(copy)],
                       env=dict(env, VOLUMEOPS_SIMD="sequential"), check=True)
        assert same_bits(saved["hessian{}".format(index)], np.load(str(copy)).reshape(-1))
