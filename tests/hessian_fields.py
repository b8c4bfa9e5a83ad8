"""Fields of symmetric 3x3 matrices for the kernels that read six of them
(hzz, hyz, hyy, hxz, hxy, hxx), and a runner of such kernels under every
instruction-set path."""
import inspect
import textwrap

import numpy as np

from targets import target_runner

LOWER = ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))  # hzz, hyz, hyy, hxz, hxy, hxx


def fields_of(matrices):
    """(n, 3, 3) float32 symmetric matrices -> the six lower-triangle fields (1, 1, n)."""
    return [np.ascontiguousarray(matrices[:, i, j]).reshape(1, 1, -1) for i, j in LOWER]


def with_nans(matrices, rng, every):
    """The six fields of matrices stacked (6, n), with a NaN in about one
    matrix of every `every`."""
    n = len(matrices)
    data = np.stack([matrices[:, i, j] for i, j in LOWER])
    data[rng.integers(0, 6, n // every), rng.integers(0, n, n // every)] = np.nan
    return data


# Each case's six fields are read from the saved inputs; run_case, shipped by
# its source, returns the arrays to save.
FIELD_RUNNER = r"""
import json, sys
import numpy as np
from volumeChunks import _kernels

{run_case}

cases = json.load(open(sys.argv[1]))
arrays = np.load(sys.argv[2])
results = {{"target": np.array(_kernels.kernel_target())}}
for case in cases:
    flat = arrays[case["id"]]
    results.update(run_case(case, [flat[i].reshape(1, 1, case["n"]).copy() for i in range(6)]))
np.savez(sys.argv[3], **results)
"""


def field_runner(folder, run_case, cases, arrays):
    """target_runner for cases whose inputs are six stacked fields (6, n):
    run_case(case, reads) -> {key: array}, a module-level function that
    imports what it needs beyond np, runs by its source in each target's
    process."""
    source = textwrap.dedent(inspect.getsource(run_case))
    return target_runner(folder, FIELD_RUNNER.format(run_case=source), cases, arrays)
