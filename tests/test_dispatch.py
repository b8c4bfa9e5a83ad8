"""Every instruction-set path of the moving filters gives the bits of the sequential loops:
the module's average and variance, and the companion's centred variance.

Each path is forced with the private VOLUMEOPS_SIMD switch, read once per
process, so each one runs every case in a subprocess of its own; the parent
compares the results bit for bit.
"""
import collections
import json
import os
import subprocess
import sys
import zlib

import numpy as np
import pytest

from reference import (average_reference, centred_variance_reference, same_bits, same_values,
                       sequential_filter, variance_reference)
from targets import TARGETS, cpu_flags, target_param, target_runner

# Runs every case with the path that VOLUMEOPS_SIMD names and saves the results.
# "separate" cases get arrays of their own; "buffer" cases place the volume, the
# output and perhaps the element as views into one flat buffer, at float offsets.
RUNNER = r"""
import json, sys
import numpy as np
import volumeOps
from volumeChunks import _kernels

cases = json.load(open(sys.argv[1]))
arrays = np.load(sys.argv[2])
results = {}
for case in cases:
    name = case["id"]
    function = getattr(volumeOps, case["function"], None) or getattr(_kernels, case["function"])
    volume_shape = tuple(case["volume"])
    element_shape = tuple(case["element"])
    count = int(np.prod(volume_shape))
    if case["layout"] == "separate":
        out = arrays[name + "__initial"].copy()
        function(arrays[name + "__volume"], out, arrays[name + "__element"])
        results[name] = out
    else:
        buffer = arrays[name + "__buffer"].copy()
        volume = buffer[case["volume_at"]:case["volume_at"] + count].reshape(volume_shape)
        out = buffer[case["output_at"]:case["output_at"] + count].reshape(volume_shape)
        element = arrays[name + "__element"]
        if case["element_at"] is not None:
            size = element.size
            element = buffer[case["element_at"]:case["element_at"] + size].reshape(element_shape)
        function(volume, out, element)
        results[name] = buffer
np.savez(sys.argv[3], **results)
"""

Case = collections.namedtuple(
    "Case", "id function volume element values weights layout volume_at output_at element_at")


def case(id, function, volume, element, values="spread", weights="mixed", layout="separate",
         volume_at=0, output_at=0, element_at=None):
    return Case(id, function, volume, element, values, weights, layout, volume_at, output_at,
                element_at)


def both(id, volume, element, **kwargs):
    """The module's two filters, and the companion's variance on separate arrays
    with weights of its own domain (>= 0, some 0, a positive sum)."""
    functions = ["average", "variance"]
    if kwargs.get("layout", "separate") == "separate" and kwargs.get("weights") != "zero-sum":
        functions.append("variance_centred")
    return [case(function + "-" + id, function, volume, element, **kwargs)
            for function in functions]


CASES = (
    # Interior widths around every vector width (4, 8, 16) and group of vectors
    # (24 to 128 voxels): full groups, last groups of every length, narrower vectors.
    [c for n in (1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 33, 47, 48, 49, 63, 64,
                 65, 81, 97, 113, 127, 128, 129, 150, 170, 190, 210, 230, 250, 257)
     for c in both("x{}".format(n), (4, 4, n + 2), (3, 3, 3))]
    # The same with an element of 5 rows, which some paths compute several rows at a time.
    + [c for n in (1, 3, 5, 9, 17, 33, 65, 100)
       for c in both("tall-x{}".format(n), (2, 9, n + 2), (1, 5, 3))]
    # Interior heights around the blocks of rows computed together (up to 5).
    + [c for n in (1, 2, 3, 4, 5, 6, 7, 8, 9, 13)
       for c in both("y{}".format(n), (3, n + 4, 37), (3, 5, 3))]
    # Elements one row tall and several planes deep, which some paths compute several
    # planes at a time: interior depths around those blocks, with narrow and wide rows.
    + [c for n in (1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13)
       for c in both("planes-z{}".format(n), (n + 4, 3, 37), (5, 1, 3))]
    + [c for shape, volume in (((17, 1, 1), (23, 2, 40)), ((9, 1, 1), (30, 3, 21)),
                               ((3, 1, 5), (12, 4, 70)), ((7, 1, 1), (9, 2, 5)))
       for c in both("deep{}x{}x{}".format(*shape), volume, shape)]
    # Elements taller than a block of rows, and blocks taller than the element.
    + [c for shape, volume in (((1, 9, 1), (2, 23, 33)), ((3, 7, 5), (5, 17, 40)),
                               ((1, 3, 1), (1, 14, 70)), ((1, 1, 17), (2, 9, 90)))
       for c in both("rows{}x{}x{}".format(*shape), volume, shape)]
    # Every class of element shape.
    + [c for shape in ((1, 1, 1), (1, 5, 1), (5, 1, 1), (1, 1, 7), (3, 5, 1), (5, 1, 3),
                       (1, 3, 7), (3, 3, 3), (7, 7, 7))
       for c in both("element{}x{}x{}".format(*shape), (9, 10, 37), shape)]
    # One voxel wide, element as large as the volume, volume shorter than the element.
    + both("width1-z-y", (9, 8, 1), (3, 3, 1))
    + both("row-along-x", (1, 1, 40), (1, 1, 3))
    + both("column-along-y", (1, 30, 1), (1, 5, 1))
    + both("width2", (5, 6, 2), (3, 3, 1))
    + both("element-fills-volume", (3, 3, 19), (3, 3, 19))
    + both("empty-interior", (2, 5, 20), (3, 3, 3))
    # Values and weights.
    + both("nan-and-infinity", (6, 7, 45), (3, 3, 3), values="nonfinite")
    + both("overflow", (6, 7, 45), (3, 3, 3), values="huge")
    + both("zero-weight-sum", (6, 7, 45), (3, 3, 3), weights="zero-sum")
    + both("unit-weights", (6, 7, 45), (3, 3, 3), weights="ones")
    # The centred variance on offset 16-bit data, and with a shift tap off the centre.
    + [case("variance_centred-offset", "variance_centred", (6, 7, 45), (3, 3, 3),
            values="offset", weights="ones"),
       case("variance_centred-off-centre-shift", "variance_centred", (7, 9, 45), (3, 5, 3),
            values="offset", weights="off-centre")]
    # The centred variance over box elements (every weight the same), by separable sums:
    # cubes of 3 and 5 and other shapes, rows around the double vectors (2, 4, 8), strips
    # of rows (a wide volume takes strips of 4 rows), a weight other than 1, non-finite values.
    + [case("variance_centred-box{}x{}x{}-x{}".format(*(shape + (n,))), "variance_centred",
            (shape[0] + 2, shape[1] + 3, shape[2] + n - 1), shape, weights="ones")
       for shape in ((3, 3, 3), (5, 5, 5), (1, 3, 5), (3, 1, 1), (7, 5, 3))
       for n in (1, 2, 3, 5, 8, 9, 17, 33)]
    + [case("variance_centred-box-strips", "variance_centred", (4, 13, 2004), (3, 3, 5),
            values="offset", weights="ones"),
       case("variance_centred-box-uniform", "variance_centred", (6, 7, 45), (3, 3, 3),
            weights="uniform"),
       case("variance_centred-box-nan-and-infinity", "variance_centred", (6, 7, 45), (3, 3, 3),
            values="nonfinite", weights="ones")]
    # Output sharing memory with what is read: the sequential read-after-write results.
    + both("in-place", (5, 6, 23), (3, 3, 3), layout="buffer")
    + both("output-ahead-of-volume", (5, 6, 23), (3, 3, 3), layout="buffer", output_at=29)
    + both("output-behind-volume", (5, 6, 23), (3, 3, 3), layout="buffer", volume_at=29)
    + both("element-inside-output", (5, 6, 23), (3, 3, 3), layout="buffer", volume_at=690,
           element_at=200)
    + both("output-touching-volume", (5, 6, 23), (3, 3, 3), layout="buffer", output_at=690)
)


def values(rng, shape, kind):
    """float32 values of both signs spread from 2^-12 to 2^12, and the odd special value;
    or 16-bit intensities around 30000 ("offset")."""
    if kind == "offset":
        return np.round(30000 + 10 * rng.standard_normal(shape)).astype(np.float32)
    data = rng.standard_normal(shape) * 2.0 ** rng.integers(-12, 13, shape)
    if kind == "huge":
        data *= 2.0 ** 100
    data = data.astype(np.float32)
    if kind == "nonfinite":
        flat = data.reshape(-1)
        spots = rng.choice(flat.size, 12, replace=False)
        flat[spots[:4]] = np.nan
        flat[spots[4:8]] = np.inf
        flat[spots[8:]] = -np.inf
    return data


def weights(rng, shape, kind):
    if kind == "ones":
        return np.ones(shape, np.float32)
    if kind == "uniform":
        return np.full(shape, 0.75, np.float32)
    data = values(rng, shape, "spread")
    if kind == "zero-sum":
        flat = data.reshape(-1)
        flat[:] = np.float32(2.0) ** rng.integers(-6, 7)
        flat[1::2] *= -1
        flat[-1] = 0  # an odd count of weights: the sum is exactly 0
    return data


def sequential(function, buffer, c):
    """The sequential loops on one flat buffer: later windows read what earlier
    voxels wrote wherever the output overlaps."""
    buffer = buffer.copy()
    count, element_count = int(np.prod(c.volume)), int(np.prod(c.element))
    volume = buffer[c.volume_at:c.volume_at + count].reshape(c.volume)
    out = buffer[c.output_at:c.output_at + count].reshape(c.volume)
    if c.element_at is not None:
        element = buffer[c.element_at:c.element_at + element_count].reshape(c.element)
    else:
        element = data_of(c)[1]
    sequential_filter("mean" if function == "average" else "variance", volume, element, out)
    return buffer


def data_of(c):
    """The case's input volume and element, the same on every run and interpreter."""
    rng = np.random.default_rng(zlib.crc32(c.id.encode()))
    volume, element = values(rng, c.volume, c.values), weights(rng, c.element, c.weights)
    if c.function == "variance_centred" and c.weights == "off-centre":
        element = np.abs(element)
        element.reshape(-1)[3] = 2 * element.max()
    elif c.function == "variance_centred" and c.weights not in ("ones", "uniform"):
        element = np.abs(element)
        element.reshape(-1)[1::4] = 0
    return volume, element


def buffer_of(c):
    """The flat buffer of a "buffer" case: the volume (and element) at their offsets."""
    volume, element = data_of(c)
    size = max(c.volume_at, c.output_at) + volume.size
    buffer = values(np.random.default_rng(len(c.id)), (size,), "spread")
    buffer[c.volume_at:c.volume_at + volume.size] = volume.reshape(-1)
    if c.element_at is not None:
        buffer[c.element_at:c.element_at + element.size] = element.reshape(-1)
    return buffer


def initial_of(c):
    return np.full(c.volume, -7.25, np.float32)


@pytest.fixture(scope="module")
def run_target(tmp_path_factory):
    """run_target(name) -> {case id: result}, one subprocess per target, run once."""
    folder = tmp_path_factory.mktemp("dispatch")
    arrays = {}
    for c in CASES:
        volume, arrays[c.id + "__element"] = data_of(c)
        if c.layout == "separate":
            arrays[c.id + "__volume"] = volume
            arrays[c.id + "__initial"] = initial_of(c)
        else:
            arrays[c.id + "__buffer"] = buffer_of(c)
    return target_runner(folder, RUNNER, CASES, arrays)


@pytest.fixture(scope="module")
def expected():
    """The sequential results of every case, computed without the module."""
    cache = {}

    def get(c):
        if c.id not in cache:
            if c.layout == "separate":
                reference = {"average": average_reference, "variance": variance_reference,
                             "variance_centred": centred_variance_reference}[c.function]
                cache[c.id] = reference(*data_of(c), out=initial_of(c))
            else:
                cache[c.id] = sequential(c.function, buffer_of(c), c)
        return cache[c.id]
    return get


@pytest.mark.parametrize("target", [target_param(*t) for t in TARGETS])
@pytest.mark.parametrize("c", CASES, ids=[c.id for c in CASES])
def test_every_path_gives_the_sequential_bits(run_target, expected, c, target):
    found = run_target(target)[c.id]
    if c.function == "variance_centred":
        # Where a window holds both a NaN and an infinity, which NaN comes out
        # follows the compiler's order of operands (a sanitizer build differs):
        # the reference fixes the numbers and the NaN places, the sequential
        # path of the same build every bit.
        assert same_values(found, expected(c))
        assert same_bits(found, run_target("sequential")[c.id])
    else:
        assert same_bits(found, expected(c))


@pytest.mark.parametrize("c", [c for c in CASES if c.layout == "buffer" and "touching" not in c.id],
                         ids=lambda c: c.id)
def test_overlap_cases_read_earlier_results(c):
    # Guards the cases above: sharing memory must change the results.
    reference = average_reference if c.function == "average" else variance_reference
    out_of_place = reference(*data_of(c))
    shared = sequential(c.function, buffer_of(c), c)
    shared = shared[c.output_at:c.output_at + out_of_place.size].reshape(c.volume)
    assert not same_bits(shared, out_of_place)


@pytest.mark.parametrize("value, message", [
    ("sse3", "VOLUMEOPS_SIMD=sse3 is not a known target; use one of "
     + ", ".join(name for name, _, _ in TARGETS if name) + " or leave it unset"),
    ("AVX2", "VOLUMEOPS_SIMD=AVX2 is not a known target"),
])
def test_unknown_target_is_a_clear_error_at_every_call(value, message):
    script = ("import numpy as np, volumeOps\n"
              "v = np.ones((3, 3, 3), np.float32)\n"
              "for _ in range(2):\n"
              "    try:\n"
              "        volumeOps.average(v, np.zeros_like(v), v)\n"
              "    except RuntimeError as error:\n"
              "        print(error)\n")
    env = dict(os.environ, VOLUMEOPS_SIMD=value)
    printed = subprocess.run([sys.executable, "-c", script], env=env, check=True,
                             stdout=subprocess.PIPE, universal_newlines=True).stdout
    lines = printed.splitlines()
    assert len(lines) == 2 and all(message in line for line in lines), printed


def test_the_targets_this_cpu_runs_are_those_its_flags_name():
    flags = cpu_flags()
    if flags is None:
        pytest.skip("no /proc/cpuinfo to read the CPU's flags from")
    listed = [(name, feature, runs) for name, feature, runs in TARGETS if name]
    assert listed[0] == ("sequential", "", True)
    assert [(name, runs) for name, feature, runs in listed] == \
        [(name, not feature or feature in flags) for name, feature, _ in listed]


# A plain call counts one run of the chosen target's loops, and none of the others:
# equal bits alone would not show a dispatch that always falls back to the
# sequential loops. The counters read are those of the companion's private module,
# which runs the same kernel layer and dispatch as volumeOps.
COUNTER = r"""
import json
import numpy as np
from volumeChunks import _kernels

volume = np.arange(6 * 7 * 40, dtype=np.float32).reshape(6, 7, 40)
element = np.ones((3, 3, 3), np.float32)
before = _kernels.path_counts()
_kernels.average(volume, np.zeros_like(volume), element)
_kernels.variance(volume, np.zeros_like(volume), element)
_kernels.variance(volume, np.zeros_like(volume), element)
_kernels.variance_centred(volume, np.zeros_like(volume), element)
after = _kernels.path_counts()
print(json.dumps({"target": _kernels.kernel_target(),
                  "ran": {name: after[name] - before[name] for name in after}}))
"""


@pytest.mark.parametrize("target", [target_param(*t) for t in TARGETS])
def test_a_plain_call_runs_the_targets_vectorised_loops(target):
    env = dict(os.environ)
    env.pop("VOLUMEOPS_SIMD", None)
    if target:
        env["VOLUMEOPS_SIMD"] = target
    printed = subprocess.run([sys.executable, "-c", COUNTER], env=env, check=True,
                             stdout=subprocess.PIPE, universal_newlines=True).stdout
    report = json.loads(printed)
    chosen = report["target"]
    # The automatic choice is the fastest target this CPU runs.
    assert chosen == (target or [name for name, _, runs in TARGETS if runs and name][-1])
    ran = {name: count for name, count in report["ran"].items() if count}
    assert ran == {"average." + chosen: 1, "variance." + chosen: 2,
                   "variance_centred." + chosen: 1}
