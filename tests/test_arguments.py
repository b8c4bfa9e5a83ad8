"""How arguments are converted, and every malformed argument rejected before anything is written."""
import copy
import sys

import numpy as np
import pytest

import volumeOps
from reference import average_reference, same_bits


class Plain(np.ndarray):
    """A trivial ndarray subclass."""


def memmap(tmp_path, array, mode):
    path = str(tmp_path / "array{}.dat".format(len(list(tmp_path.iterdir()))))
    np.ascontiguousarray(array, np.float32).tofile(path)
    return np.memmap(path, np.float32, mode, shape=array.shape)


# Objects that hold the values of a float32 array; the moving filters must see the same floats.
INPUT_FORMS = {
    "float64-rounded": lambda a, tmp_path: a.astype(np.float64) * (1 + 2.0 ** -30),
    "big-endian": lambda a, tmp_path: a.astype(">f4"),
    "nested-list": lambda a, tmp_path: a.tolist(),
    "memmap-read-only": lambda a, tmp_path: memmap(tmp_path, a, "r"),
    "subclass": lambda a, tmp_path: a.view(Plain),
}


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("form", sorted(INPUT_FORMS))
def test_inputs_are_converted_to_their_float32_values(name, form, spread, tmp_path):
    function = getattr(volumeOps, name)
    volume, element = spread((5, 6, 7)), spread((3, 1, 3))
    expected = np.zeros(volume.shape, np.float32)
    function(volume, expected, element)
    make = INPUT_FORMS[form]
    output = np.zeros(volume.shape, np.float32)
    assert function(make(volume, tmp_path), output, make(element, tmp_path)) is None
    assert same_bits(output, expected)


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("form", ["memmap", "subclass"])
def test_ndarray_subclass_output_is_written_in_place(name, form, spread, tmp_path):
    function = getattr(volumeOps, name)
    volume, element, initial = spread((4, 5, 6)), spread((3, 3, 3)), spread((4, 5, 6))
    expected = initial.copy()
    function(volume, expected, element)
    output = memmap(tmp_path, initial, "r+") if form == "memmap" else initial.copy().view(Plain)
    function(volume, output, element)
    assert same_bits(np.asarray(output), expected)


def test_more_than_three_dimensions_use_the_first_three_extents_and_leading_floats(spread):
    volume, element, output = spread((4, 5, 6, 2)), spread((3, 3, 3, 2)), spread((4, 5, 6, 2))
    initial = output.copy()
    volumeOps.average(volume, output, element)
    head = 4 * 5 * 6
    expected = average_reference(volume.reshape(-1)[:head].reshape(4, 5, 6),
                                 element.reshape(-1)[:27].reshape(3, 3, 3),
                                 initial.reshape(-1)[:head].reshape(4, 5, 6))
    assert same_bits(output.reshape(-1)[:head], expected.reshape(-1))
    assert same_bits(output.reshape(-1)[head:], initial.reshape(-1)[head:])


@pytest.mark.parametrize("shape", [(5, 6, 7), (210,), (6, 35), (2, 3, 5, 7)],
                         ids=["3d-larger", "flat", "2d", "4d"])
def test_output_is_addressed_with_the_input_extents_whatever_its_shape(spread, shape):
    volume, element, output = spread((4, 5, 6)), spread((3, 3, 3)), spread(shape)
    initial = output.copy()
    volumeOps.average(volume, output, element)
    expected = average_reference(volume, element, initial.reshape(-1)[:120].reshape(4, 5, 6))
    assert same_bits(output.reshape(-1)[:120], expected.reshape(-1))
    assert same_bits(output.reshape(-1)[120:], initial.reshape(-1)[120:])


def test_hessian_converts_its_inputs(spread):
    fields = [spread((2, 3, 4)) for _ in range(9)]
    expected = [np.zeros((2, 3, 4), np.float32) for _ in range(12)]
    volumeOps.hessian(*(fields + expected))
    outputs = [np.zeros((2, 3, 4), np.float32) for _ in range(12)]
    converted = [f.tolist() if n % 2 else f.astype(np.float64) for n, f in enumerate(fields)]
    volumeOps.hessian(*(converted + outputs))
    for result, reference in zip(outputs, expected):
        assert same_bits(result, reference)


# Bad input: every case must raise before anything is written.

def snapshot(args):
    """Everything a call could write to, with a copy of its contents: each array
    argument, the array it is a view of, and each list."""
    held = []
    for arg in args:
        if isinstance(arg, np.ndarray):
            held.append((arg, arg.tobytes()))
            if isinstance(arg.base, np.ndarray):
                held.append((arg.base, arg.base.tobytes()))
        elif isinstance(arg, list):
            held.append((arg, copy.deepcopy(arg)))
    return held


def unchanged(held):
    return all((arg.tobytes() if isinstance(arg, np.ndarray) else arg) == before
               for arg, before in held)


def strided(shape):
    """A view with the given shape that is not C-contiguous (every other float of its base)."""
    return np.full(shape[:-1] + (2 * shape[-1],), 7.0, np.float32)[..., ::2]


def read_only(shape):
    array = np.full(shape, 5.0, np.float32)
    array.flags.writeable = False
    return array


SWAPPED = ">f4" if sys.byteorder == "little" else "<f4"

# (id, argument, make(tmp_path), exception, message after "<function>: ")
MOVING_BAD_CASES = [
    ("input-2d", "volume", lambda t: np.zeros((5, 6), np.float32), ValueError,
     r"input volume \(argument 1\) must have at least 3 dimensions .*got 2 with shape \(5, 6\)"),
    ("input-0d", "volume", lambda t: 5.0, ValueError,
     r"input volume \(argument 1\) must have at least 3 dimensions"),
    ("element-2d", "element", lambda t: np.ones((3, 3), np.float32), ValueError,
     r"structuring element \(argument 3\) must have at least 3 dimensions"),
    ("element-even-z", "element", lambda t: np.ones((2, 3, 3), np.float32), ValueError,
     r"structuring element \(argument 3\) must have odd extents .*got 2 x 3 x 3"),
    ("element-even-y", "element", lambda t: np.ones((3, 4, 3), np.float32), ValueError,
     r"structuring element \(argument 3\) must have odd extents .*got 3 x 4 x 3"),
    ("element-even-x", "element", lambda t: np.ones((1, 1, 2), np.float32), ValueError,
     r"structuring element \(argument 3\) must have odd extents .*got 1 x 1 x 2"),
    ("element-zero-extent", "element", lambda t: np.ones((3, 0, 3), np.float32), ValueError,
     r"structuring element \(argument 3\) must have odd extents"),
    ("output-too-small", "output", lambda t: np.zeros((4, 5, 5), np.float32), ValueError,
     r"output volume \(argument 2\) must hold at least 120 float32 values, got 100"),
    ("output-flat-one-short", "output", lambda t: np.zeros(119, np.float32), ValueError,
     r"output volume \(argument 2\) must hold at least 120 .*got 119"),
    ("output-read-only-flag", "output", lambda t: read_only((4, 5, 6)), ValueError,
     r"output volume \(argument 2\) is read-only"),
    ("output-read-only-memmap", "output", lambda t: memmap(t, np.ones((4, 5, 6)), "r"),
     ValueError, r"output volume \(argument 2\) is read-only"),
    ("output-strided", "output", lambda t: strided((4, 5, 6)), ValueError,
     r"output volume \(argument 2\) must be C-contiguous"),
    ("output-fortran-order", "output", lambda t: np.asfortranarray(np.ones((4, 5, 6), np.float32)),
     ValueError, r"output volume \(argument 2\) must be C-contiguous"),
    ("input-strided", "volume", lambda t: strided((4, 5, 6)), ValueError,
     r"input volume \(argument 1\) must be C-contiguous"),
    ("input-reversed", "volume", lambda t: np.ones((4, 5, 6), np.float32)[::-1], ValueError,
     r"input volume \(argument 1\) must be C-contiguous"),
    ("element-strided", "element", lambda t: strided((3, 3, 3)), ValueError,
     r"structuring element \(argument 3\) must be C-contiguous"),
    ("output-float64", "output", lambda t: np.ones((4, 5, 6)), TypeError,
     r"output volume \(argument 2\) must be a float32 numpy.ndarray .*dtype float64"),
    ("output-int32", "output", lambda t: np.ones((4, 5, 6), np.int32), TypeError,
     r"output volume \(argument 2\) must be a float32 numpy.ndarray .*dtype int32"),
    ("output-byte-swapped", "output", lambda t: np.ones((4, 5, 6), SWAPPED), TypeError,
     r"output volume \(argument 2\) must be a float32 numpy.ndarray in native byte order"),
    ("output-list", "output", lambda t: np.ones((4, 5, 6)).tolist(), TypeError,
     r"output volume \(argument 2\) must be a float32 numpy.ndarray .*got list"),
]


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("argument, make, error, pattern",
                         [pytest.param(*case[1:], id=case[0]) for case in MOVING_BAD_CASES])
def test_moving_filter_rejects_bad_arguments_before_writing(name, argument, make, error, pattern,
                                                            tmp_path):
    args = {"volume": np.arange(120, dtype=np.float32).reshape(4, 5, 6),
            "output": np.full((4, 5, 6), -1.0, np.float32),
            "element": np.ones((3, 3, 3), np.float32)}
    args[argument] = make(tmp_path)
    call = [args["volume"], args["output"], args["element"]]
    held = snapshot(call)
    with pytest.raises(error, match="^{}: {}".format(name, pattern)):
        getattr(volumeOps, name)(*call)
    assert unchanged(held)


SHAPE = (2, 3, 4)
# (name, 1-based position) of the arrays hessian reads, then of its twelve outputs
HESSIAN_READ = [("hzz", 1), ("hyz", 4), ("hyy", 5), ("hxz", 7), ("hxy", 8), ("hxx", 9)]
HESSIAN_OUTPUTS = [(name, 10 + n) for n, name in enumerate(
    ["valA", "valB", "valC"] + ["val" + pair + axis for pair in "ABC" for axis in "zyx"])]

READ_FAULTS = [
    ("too-small", lambda t: np.zeros((2, 3, 3), np.float32), ValueError,
     "must hold at least 24 float32 values, got 18"),
    ("strided", lambda t: strided(SHAPE), ValueError, "must be C-contiguous"),
]
OUTPUT_FAULTS = READ_FAULTS + [
    ("read-only-flag", lambda t: read_only(SHAPE), ValueError, "is read-only"),
    ("read-only-memmap", lambda t: memmap(t, np.ones(SHAPE), "r"), ValueError, "is read-only"),
    ("float64", lambda t: np.ones(SHAPE), TypeError, "must be a float32 numpy.ndarray"),
    ("byte-swapped", lambda t: np.ones(SHAPE, SWAPPED), TypeError,
     "must be a float32 numpy.ndarray in native byte order"),
]
HESSIAN_BAD_CASES = (
    [pytest.param(1, lambda t: np.ones((6, 4), np.float32), ValueError,
                  "must have at least 3 dimensions", id="hzz-2d")] +
    [pytest.param(position, make, error, text, id="{}-{}".format(name, fault))
     for name, position in HESSIAN_READ for fault, make, error, text in READ_FAULTS
     if (name, fault) != ("hzz", "too-small")] +
    [pytest.param(position, make, error, text, id="{}-{}".format(name, fault))
     for name, position in HESSIAN_OUTPUTS for fault, make, error, text in OUTPUT_FAULTS])


@pytest.mark.parametrize("position, make, error, pattern", HESSIAN_BAD_CASES)
def test_hessian_rejects_bad_arguments_before_writing(position, make, error, pattern, rng,
                                                      tmp_path):
    args = [rng.standard_normal(SHAPE).astype(np.float32) for _ in range(9)]
    args += [np.full(SHAPE, -1.0, np.float32) for _ in range(12)]
    args[position - 1] = make(tmp_path)
    name = dict((p, n) for n, p in HESSIAN_READ + HESSIAN_OUTPUTS)[position]
    held = snapshot(args)
    message = r"^hessian: {} \(argument {}\) {}".format(name, position, pattern)
    with pytest.raises(error, match=message):
        volumeOps.hessian(*args)
    assert unchanged(held)
