"""The module's namespace, its docstrings and the call contract of its three functions."""
import numpy as np
import pytest

import volumeOps

ARRAY = "numpy.ndarray[numpy.float32]"


def signature_line(name, count):
    params = ", ".join("arg{}: {}".format(n, ARRAY) for n in range(count))
    return "{}({}) -> None".format(name, params)


def test_registers_exactly_the_three_operations_in_order():
    public = [name for name in vars(volumeOps) if not name.startswith("__")]
    assert public == ["average", "variance", "hessian"]
    assert volumeOps.__doc__ is None
    for name in public:
        assert type(getattr(volumeOps, name)).__name__ == "builtin_function_or_method"
        assert getattr(volumeOps, name).__name__ == name


@pytest.mark.parametrize("name, count, doc", [
    ("average", 3, "average c++ function moving filters"),
    ("variance", 3, "variance c++ function moving filters"),
    ("hessian", 21, "hessian c++ function not moving filters"),
])
def test_docstring_is_signature_line_blank_line_docstring(name, count, doc):
    assert getattr(volumeOps, name).__doc__ == signature_line(name, count) + "\n\n" + doc + "\n"


def valid_call(name):
    """(function, arguments, outputs) of a valid call whose outputs are all NaN."""
    if name == "hessian":
        inputs = [np.ones((2, 2, 2), np.float32) for _ in range(9)]
        outputs = [np.full((2, 2, 2), np.nan, np.float32) for _ in range(12)]
        return volumeOps.hessian, inputs + outputs, outputs
    volume = np.arange(27, dtype=np.float32).reshape(3, 3, 3)
    output = np.full((3, 3, 3), np.nan, np.float32)
    return getattr(volumeOps, name), [volume, output, np.ones((3, 3, 3), np.float32)], [output]


def untouched(outputs):
    return all(np.isnan(output).all() for output in outputs)


@pytest.mark.parametrize("name", ["average", "variance", "hessian"])
def test_valid_call_returns_none_and_writes_every_output(name):
    function, args, outputs = valid_call(name)
    assert function(*args) is None
    assert not any(untouched([output]) for output in outputs)


ARGUMENT_COUNT_CASES = [
    pytest.param(name, delta, id="{}{:+d}".format(name, delta))
    for name in ("average", "variance", "hessian") for delta in (-1, +1)]


@pytest.mark.parametrize("name, delta", ARGUMENT_COUNT_CASES)
def test_wrong_argument_count_is_a_type_error(name, delta):
    function, args, outputs = valid_call(name)
    args = args[:-1] if delta < 0 else args + [np.zeros((3, 3, 3), np.float32)]
    with pytest.raises(TypeError, match=r"^{}\(\): incompatible function arguments".format(name)):
        function(*args)
    assert untouched(outputs)


@pytest.mark.parametrize("name", ["average", "variance", "hessian"])
@pytest.mark.parametrize("last_as_keyword", [False, True], ids=["extra-keyword", "last-as-keyword"])
def test_any_keyword_argument_is_a_type_error(name, last_as_keyword):
    function, args, outputs = valid_call(name)
    if last_as_keyword:
        positional, keywords = args[:-1], {"arg{}".format(len(args) - 1): args[-1]}
    else:
        positional, keywords = args, {"arg0": args[0]}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(*positional, **keywords)
    assert untouched(outputs)


DICT_POSITIONS = [
    pytest.param(name, position, id="{}-arg{}".format(name, position))
    for name, positions in (("average", (0, 1, 2)), ("variance", (0, 1, 2)),
                            ("hessian", (0, 1, 8, 9, 20)))
    for position in positions]


@pytest.mark.parametrize("name, position", DICT_POSITIONS)
def test_unconvertible_argument_is_a_type_error_even_when_the_others_are_valid(name, position):
    function, args, outputs = valid_call(name)
    args[position] = {}
    with pytest.raises(TypeError, match=r"^{}\W".format(name)):
        function(*args)
    assert untouched(outputs)
