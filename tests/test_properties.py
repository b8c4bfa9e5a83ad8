"""Property-based tests over the whole argument space of the three operations.

Every array argument is a view into a byte pool (or a plain Python object), so
arguments can share memory, sit at odd addresses and have any layout. A call
must either raise TypeError or ValueError having changed no byte of any pool,
or return None having written exactly the reference results and nothing else:
after every call each byte of every pool is compared with the expectation.
"""
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference
import volumeOps
from callcounts import COUNTS, SOAK

NATIVE_FLOAT32 = np.dtype(np.float32)
COMPLEX_WARNING = getattr(np, "exceptions", np).ComplexWarning
DTYPES = {
    "float32": NATIVE_FLOAT32,
    "float32-swapped": NATIVE_FLOAT32.newbyteorder(),
    "float16": np.dtype(np.float16),
    "float64": np.dtype(np.float64),
    "int8": np.dtype(np.int8),
    "uint16": np.dtype(np.uint16),
    "int32": np.dtype(np.int32),
    "int64": np.dtype(np.int64),
    "bool": np.dtype(np.bool_),
    "complex64": np.dtype(np.complex64),
    "complex128": np.dtype(np.complex128),
}
LAYOUTS = ["C", "F", "strided", "negative", "unaligned"]
# hessian reads these positions; 1, 2 and 5 (hzy, hzx, hyx) are only converted.
HESSIAN_READS = (0, 3, 4, 6, 7, 8)
HESSIAN_OUTPUTS = tuple(range(9, 21))

# Any numeric warning (ComplexWarning is one) not expected below is a failure.
pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")

PROPERTIES = settings(
    max_examples=10000 if SOAK else 300,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


class Recipe(object):
    """How to make one argument.

    kind "view": an ndarray over a byte pool (pool 0 is shared by every
    argument that asks for it, any other pool belongs to one argument; a
    read-only "memory" pool is backed by a bytes object). The other kinds are
    Python objects: an object-dtype array, a nested list, a float, None, and a
    dict, which NumPy cannot convert.
    """

    def __init__(self, kind="view", shape=(), dtype="float32", layout="C", axis=0,
                 shared=False, offset=0, readonly=None):
        self.kind, self.shape, self.dtype, self.layout, self.axis = kind, shape, dtype, layout, axis
        self.shared, self.offset, self.readonly = shared, offset, readonly

    def __repr__(self):
        if self.kind != "view":
            return "Recipe({!r}, shape={})".format(self.kind, self.shape)
        return ("Recipe(shape={}, dtype={}, layout={}, axis={}, shared={}, offset={}, "
                "readonly={})".format(self.shape, self.dtype, self.layout, self.axis, self.shared,
                                      self.offset, self.readonly))


class Call(object):
    """One call: an argument recipe per position, positions that repeat an
    earlier argument object, and the seed of all values."""

    def __init__(self, operation, recipes, aliases, seed):
        self.operation, self.recipes, self.aliases, self.seed = operation, recipes, aliases, seed

    def __repr__(self):
        return "Call({!r}, recipes={!r}, aliases={!r}, seed={})".format(
            self.operation, self.recipes, self.aliases, self.seed)


def view_geometry(shape, itemsize, layout, axis):
    """Strides of a view and the byte range [low, high) it spans around its first element."""
    extents = list(shape)
    if layout == "strided" and shape:
        extents[axis] *= 2
    order = range(len(shape)) if layout == "F" else reversed(range(len(shape)))
    strides, step = [0] * len(shape), itemsize
    for a in order:
        strides[a] = step
        step *= max(extents[a], 1)
    if shape and layout == "strided":
        strides[axis] *= 2
    if shape and layout == "negative":
        strides[axis] = -strides[axis]
    if 0 in shape:
        return tuple(strides), 0, 0
    low = sum(min(0, (n - 1) * s) for n, s in zip(shape, strides))
    high = sum(max(0, (n - 1) * s) for n, s in zip(shape, strides)) + itemsize
    return tuple(strides), low, high


def pool_values(rng, count):
    """float32 values over many powers of two, both signs, with zeros and rare infinities."""
    values = np.ldexp(rng.uniform(1, 2, count), rng.randint(-12, 13, count))
    values *= rng.choice([-1.0, 1.0], count)
    values[rng.rand(count) < 0.05] = 0.0
    values[rng.rand(count) < 0.03] = -0.0
    values[rng.rand(count) < 0.01] = np.inf
    return values.astype(np.float32)


class Arguments(object):
    """The argument objects of a call, built from its recipes, and the pools behind them."""

    GUARD = 16  # bytes of every pool before and after its views

    def __init__(self, call):
        rng = np.random.RandomState(call.seed)
        # Byte positions of every view: shared views at their offset in pool 0,
        # every other view at GUARD in a pool of its own.
        self.places, sizes, shared_size = [], [], 0
        for recipe in call.recipes:
            if recipe.kind != "view":
                self.places.append(None)
                continue
            dtype = DTYPES[recipe.dtype]
            strides, low, high = view_geometry(recipe.shape, dtype.itemsize, recipe.layout,
                                               recipe.axis)
            start = self.GUARD + recipe.offset
            if recipe.layout == "unaligned":
                start += 1 + recipe.axis % 3
            end = start + high - low
            if recipe.shared:
                pool = 0
                shared_size = max(shared_size, end + self.GUARD)
            else:
                pool = len(sizes) + 1
                sizes.append(end + self.GUARD)
            self.places.append((pool, start - low, strides))
        sizes.insert(0, shared_size)
        contents = [np.frombuffer(pool_values(rng, (size + 3) // 4).tobytes()[:size],
                                  np.uint8).copy() for size in sizes]
        # Python objects first, bools made valid (0 or 1) while every pool is writable.
        self.objects = [None if place is not None else python_object(recipe, rng)
                        for recipe, place in zip(call.recipes, self.places)]
        for recipe, place in zip(call.recipes, self.places):
            if place is not None and recipe.dtype == "bool":
                self.view(recipe, place, contents)[...] = rng.rand(*recipe.shape) < 0.5
        # Pools of read-only memory are frozen into bytes once filled.
        frozen = set(place[0] for recipe, place in zip(call.recipes, self.places)
                     if place is not None and recipe.readonly == "memory" and place[0] != 0)
        self.pools = [np.frombuffer(c.tobytes(), np.uint8) if p in frozen else c
                      for p, c in enumerate(contents)]
        for position, (recipe, place) in enumerate(zip(call.recipes, self.places)):
            if place is not None:
                self.objects[position] = self.view(recipe, place, self.pools)
                if recipe.readonly == "flag":
                    self.objects[position].flags.writeable = False
        for position, original in call.aliases:
            self.objects[position] = self.objects[original]
            self.places[position] = self.places[original]

    @staticmethod
    def view(recipe, place, pools):
        pool, offset, strides = place
        return np.ndarray(recipe.shape, DTYPES[recipe.dtype], buffer=pools[pool], offset=offset,
                          strides=strides)

    def snapshot(self):
        return [pool.copy() for pool in self.pools]

    def linear(self, position, pools):
        """The floats that a C-contiguous float32 argument holds, in memory order,
        as a writable view into `pools` (a copy of the call's pools)."""
        pool, offset, _ = self.places[position]
        return np.ndarray((self.objects[position].size,), NATIVE_FLOAT32, buffer=pools[pool],
                          offset=offset)


def python_object(recipe, rng):
    values = pool_values(rng, int(np.prod(recipe.shape)))
    if recipe.kind == "object-array":
        array = np.array([float(v) for v in values], dtype=object).reshape(recipe.shape)
        return np.asfortranarray(array) if recipe.layout == "F" else array
    return {"list": lambda: values.reshape(recipe.shape).tolist(),
            "float": lambda: 2.5,
            "none": lambda: None,
            "dict": lambda: {"shape": recipe.shape}}[recipe.kind]()


def converted(obj):
    """What the binding layer hands to an operation for an input argument: a
    native float32 ndarray itself, anything else as a float32 copy in NumPy's
    keep-order layout, or None when NumPy cannot convert it."""
    if isinstance(obj, np.ndarray) and obj.dtype == NATIVE_FLOAT32:
        return obj
    try:
        return np.array(obj, dtype=np.float32, order="K")
    except (TypeError, ValueError):
        return None


def readable(array, count):
    return (array is not None and array.flags.c_contiguous
            and array.size >= count)


def writable_output(obj, count):
    return (isinstance(obj, np.ndarray) and obj.dtype == NATIVE_FLOAT32 and obj.flags.writeable
            and obj.flags.c_contiguous and obj.size >= count)


def first_three(shape):
    return int(np.prod(shape[:3]))


def moving_accepts(volume, output, element):
    if volume is None or element is None or volume.ndim < 3 or element.ndim < 3:
        return False
    count = first_three(volume.shape)
    return (all(extent % 2 == 1 for extent in element.shape[:3])
            and readable(volume, count) and readable(element, first_three(element.shape))
            and writable_output(output, count))


def hessian_accepts(inputs, outputs):
    if any(array is None for array in inputs) or inputs[0].ndim < 3:
        return False
    count = first_three(inputs[0].shape)
    return (all(readable(inputs[p], count) for p in HESSIAN_READS)
            and all(writable_output(output, count) for output in outputs))


def input_floats(arguments, position, array, pools):
    """An input's floats in memory order: live in `pools` when the argument
    was passed through unchanged, else the converted copy."""
    if array is arguments.objects[position]:
        return arguments.linear(position, pools)
    return array.reshape(-1)


def sequential_moving(variance, volume, output, element, volume_shape, element_shape):
    """The moving filter as plain sequential float32 loops over flat memory that
    may be shared: each window reads whatever the memory holds at that moment."""
    nz, ny, nx = volume_shape
    ez, ey, ex = element_shape
    total = np.float32(0.0)
    for weight in element[:ez * ey * ex]:
        total = np.float32(total + weight)
    plane = ny * nx
    bounds = reference.interior_slices(volume_shape, element_shape)
    for z in range(bounds[0].start, bounds[0].stop):
        for y in range(bounds[1].start, bounds[1].stop):
            for x in range(bounds[2].start, bounds[2].stop):
                first = (z - ez // 2) * plane + (y - ey // 2) * nx + (x - ex // 2)
                im_sum = im_sum2 = np.float32(0.0)
                weight_index = 0
                for k in range(ez):
                    for j in range(ey):
                        for i in range(ex):
                            c = np.float32(volume[first + k * plane + j * nx + i] *
                                           element[weight_index])
                            im_sum = np.float32(im_sum + c)
                            im_sum2 = np.float32(im_sum2 + np.float32(c * c))
                            weight_index += 1
                if variance:
                    p = np.float32(im_sum * im_sum)
                    result = np.float32(np.float32(im_sum2 - np.float32(p / total)) / total)
                else:
                    result = np.float32(im_sum / total)
                output[z * plane + y * nx + x] = result


def expected_moving(operation, arguments, volume, element, pools):
    """Writes into `pools` what the moving filter call must write."""
    volume_shape = tuple(volume.shape[:3])
    element_shape = tuple(element.shape[:3])
    count = first_three(volume_shape)
    volume_floats = input_floats(arguments, 0, volume, pools)
    element_floats = input_floats(arguments, 2, element, pools)
    output_floats = arguments.linear(1, pools)
    output = arguments.objects[1]
    if np.may_share_memory(output, volume) or np.may_share_memory(output, element):
        sequential_moving(operation == "variance", volume_floats, output_floats, element_floats,
                          volume_shape, element_shape)
        return
    compute = {"average": reference.average_reference,
               "variance": reference.variance_reference}[operation]
    result = compute(volume_floats[:count].reshape(volume_shape),
                     element_floats[:first_three(element_shape)].reshape(element_shape),
                     out=output_floats[:count].reshape(volume_shape))
    output_floats[:count] = result.reshape(-1)


def solve_fresh(reads):
    """hessian on fresh contiguous copies of six read arrays of equal length:
    the twelve results, each of that length."""
    count = len(reads[0])
    fresh = [np.array(r, dtype=np.float32).reshape(count, 1, 1) for r in reads]
    unread = np.empty(0, np.float32)
    outputs = [np.zeros((count, 1, 1), np.float32) for _ in range(12)]
    volumeOps.hessian(fresh[0], unread, unread, fresh[1], fresh[2], unread, fresh[3],
                      fresh[4], fresh[5], *outputs)
    check_against_eigh(reads, outputs)
    return [output.reshape(-1) for output in outputs]


def check_against_eigh(reads, outputs):
    """The eigen-pairs of every finite, moderately scaled voxel, checked
    against numpy.linalg.eigh: same eigenvalues, orthonormal eigenvectors."""
    hzz, hyz, hyy, hxz, hxy, hxx = [np.asarray(r, np.float64) for r in reads]
    matrices = np.stack([np.stack([hzz, hyz, hxz], -1), np.stack([hyz, hyy, hxy], -1),
                         np.stack([hxz, hxy, hxx], -1)], -2)
    norms = np.abs(matrices).max(axis=(-2, -1)) if len(hzz) else np.zeros(0)
    usable = np.isfinite(norms) & (norms > 1e-20) & (norms < 1e30)
    if not usable.any():
        return
    matrices, norms = matrices[usable], norms[usable]
    values = np.stack([o.reshape(-1)[usable] for o in outputs[:3]], -1).astype(np.float64)
    vectors = np.stack([np.stack([o.reshape(-1)[usable] for o in outputs[3 + 3 * e:6 + 3 * e]],
                                 -1) for e in range(3)], -1).astype(np.float64)  # columns A, B, C
    exact = np.linalg.eigh(matrices)[0][:, ::-1]
    # float32 rounding of the results dominates the solver's own error
    tolerance = 1e-6 * norms[:, None]
    assert np.all(np.abs(values - exact) <= tolerance), "eigenvalues differ from numpy.linalg.eigh"
    residual = np.einsum("nij,njk->nik", matrices, vectors) - vectors * values[:, None, :]
    assert np.all(np.abs(residual) <= 1e-5 * norms[:, None, None]), "not eigenvectors"
    gram = np.einsum("nji,njk->nik", vectors, vectors)
    assert np.allclose(gram, np.eye(3), atol=1e-5), "eigenvectors not orthonormal"


def expected_hessian(arguments, inputs, pools):
    """Writes into `pools` what the hessian call must write: per voxel in index
    order, all six reads before the twelve writes, in output order."""
    count = first_three(inputs[0].shape)
    reads = [input_floats(arguments, p, inputs[p], pools) for p in HESSIAN_READS]
    outputs = [arguments.linear(p, pools) for p in HESSIAN_OUTPUTS]
    live_outputs = [arguments.objects[p] for p in HESSIAN_OUTPUTS]
    live_reads = [inputs[p] for p in HESSIAN_READS]
    shared = any(np.may_share_memory(o, other) for i, o in enumerate(live_outputs)
                 for other in live_reads + live_outputs[i + 1:])
    if not shared:
        results = solve_fresh([r[:count] for r in reads])
        for output, result in zip(outputs, results):
            output[:count] = result
        return
    for n in range(count):
        results = solve_fresh([r[n:n + 1] for r in reads])
        for output, result in zip(outputs, results):
            output[n] = result[0]


def float_slots(arguments, positions):
    """(pool, byte offset, float count) of each float32 output, where two NaNs
    of different payloads count as equal."""
    slots = []
    for p in positions:
        obj = arguments.objects[p]
        if isinstance(obj, np.ndarray) and obj.dtype == NATIVE_FLOAT32 and arguments.places[p]:
            pool, offset, _ = arguments.places[p]
            slots.append((pool, offset, obj.size))
    return slots


def assert_pools_equal(actual, expected, slots, arguments):
    for index, (got, want) in enumerate(zip(actual, expected)):
        differing = got != want
        for pool, offset, count in slots:
            if pool != index or not differing.any():
                continue
            # IEEE leaves the payload of a NaN made from two NaNs open.
            a = np.ndarray((count,), NATIVE_FLOAT32, buffer=got, offset=offset)
            b = np.ndarray((count,), NATIVE_FLOAT32, buffer=want, offset=offset)
            both_nan = np.repeat(np.isnan(a) & np.isnan(b), 4)
            differing[offset:offset + 4 * count] &= ~both_nan
        if differing.any():
            first = int(np.flatnonzero(differing)[0])
            owners = [p for p, place in enumerate(arguments.places)
                      if place is not None and place[0] == index]
            raise AssertionError(
                "pool {} differs from the expectation at {} of its {} bytes, first at byte {} "
                "(arguments in this pool: {})".format(index, int(differing.sum()), len(got),
                                                      first, owners))


def check_call(call):
    """Makes the call and checks its outcome against the argument rules and the references."""
    arguments = Arguments(call)
    objects = arguments.objects
    # A complex input loses its imaginary part in NumPy's cast (ComplexWarning),
    # and float64 or int64 values beyond the float32 range become infinities
    # (RuntimeWarning): the binding layer's conversion and `converted` both
    # cast that way, so neither is an error here.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", COMPLEX_WARNING)
        if call.operation == "hessian":
            inputs = [converted(obj) for obj in objects[:9]]
            accepts = hessian_accepts(inputs, objects[9:])
            written = HESSIAN_OUTPUTS
        else:
            volume, element = converted(objects[0]), converted(objects[2])
            accepts = moving_accepts(volume, objects[1], element)
            written = (1,)
        before = arguments.snapshot()
        error = None
        COUNTS["calls"] += 1
        try:
            result = getattr(volumeOps, call.operation)(*objects)
        except (TypeError, ValueError) as raised:
            error = raised
    if not accepts:
        COUNTS["rejected"] += 1
        assert error is not None, "bad arguments were accepted"
        assert_pools_equal(arguments.pools, before, [], arguments)
        return
    assert error is None, "good arguments were rejected: {}".format(error)
    assert result is None
    expected = [pool.copy() for pool in before]
    with np.errstate(all="ignore"):  # the references follow IEEE: infinities, NaNs
        if call.operation == "hessian":
            expected_hessian(arguments, inputs, expected)
        else:
            expected_moving(call.operation, arguments, volume, element, expected)
    assert_pools_equal(arguments.pools, expected, float_slots(arguments, written), arguments)


# ---------------------------------------------------------------- strategies

def volume_shapes(max_extent):
    """ndim 0 to 5, mostly 3; zero and one extents; small trailing extents."""
    def shape(ndim):
        leading = st.integers(0, max_extent)
        trailing = st.integers(0, 2)
        return st.tuples(*([leading] * min(ndim, 3) + [trailing] * max(ndim - 3, 0)))
    return st.sampled_from([3, 3, 3, 3, 3, 3, 4, 5, 0, 1, 2]).flatmap(shape)


def element_shapes():
    """Mostly odd extents; even and zero ones too."""
    extent = st.sampled_from([1, 1, 3, 3, 3, 5, 0, 2, 4])
    return st.sampled_from([3, 3, 3, 3, 4, 2]).flatmap(
        lambda ndim: st.tuples(*([extent] * min(ndim, 3)
                                 + [st.integers(0, 2)] * max(ndim - 3, 0))))


TWISTS = ["shape", "dtype", "layout", "shared", "read-only", "python"]


@st.composite
def twisted_recipes(draw, shape):
    """A good float32 argument of the given shape with one to three of its
    aspects changed: shape, dtype, layout, place in the shared pool,
    writability, or not an ndarray at all."""
    twists = draw(st.sets(st.sampled_from(TWISTS), min_size=1, max_size=3))
    if "shape" in twists:
        shape = draw(volume_shapes(4))
    if "python" in twists:
        kind = draw(st.sampled_from(["object-array", "list", "float", "none", "dict"]))
        return Recipe(kind, shape=shape, layout=draw(st.sampled_from(["C", "F"])))
    recipe = Recipe(shape=shape)
    if "dtype" in twists:
        recipe.dtype = draw(st.sampled_from(sorted(DTYPES)))
    if "layout" in twists:
        recipe.layout = draw(st.sampled_from(LAYOUTS[1:]))
        recipe.axis = draw(st.integers(0, max(len(shape) - 1, 0)))
    if "shared" in twists:
        recipe.shared, recipe.offset = True, 4 * draw(st.integers(0, 40))
    if "read-only" in twists:
        recipe.readonly = draw(st.sampled_from(["flag"] + ([] if recipe.shared else ["memory"])))
    return recipe


@st.composite
def moving_calls(draw, operation):
    volume_shape = draw(volume_shapes(6))
    shapes = {0: volume_shape, 1: volume_shape, 2: draw(element_shapes())}
    # hypothesis draws mostly empty sets from st.sets: pick the twisted positions
    # from a list instead, mostly one of them.
    twisted = draw(st.sampled_from([(), (0,), (0,), (1,), (1,), (2,), (2,), (0, 1), (0, 2), (1, 2),
                                    (0, 1, 2)]))
    recipes = [draw(twisted_recipes(shapes[p])) if p in twisted else Recipe(shape=shapes[p])
               for p in range(3)]
    aliases = draw(st.sampled_from([[], [], [], [(1, 0)], [(2, 0)], [(2, 1)], [(1, 0), (2, 0)]]))
    return Call(operation, recipes, aliases, draw(st.integers(0, 2 ** 32 - 1)))


@st.composite
def hessian_calls(draw):
    shape = draw(volume_shapes(4))
    count = draw(st.sampled_from([0, 1, 1, 1, 2, 2, 3]))
    twisted = draw(st.lists(st.integers(0, 20), min_size=count, max_size=count, unique=True))
    recipes = [draw(twisted_recipes(shape)) if p in twisted else Recipe(shape=shape)
               for p in range(21)]
    aliases = draw(st.lists(st.tuples(st.integers(1, 20), st.integers(0, 20)), max_size=3))
    return Call("hessian", recipes, [(p, o) for p, o in aliases if o < p],
                draw(st.integers(0, 2 ** 32 - 1)))


# --------------------------------------------------------------------- tests

@pytest.mark.parametrize("operation", ["average", "variance"])
@PROPERTIES
@given(data=st.data())
def test_moving_filter_calls_raise_untouched_or_write_exactly_the_reference(operation, data):
    check_call(data.draw(moving_calls(operation), label="call"))


@PROPERTIES
@given(call=hessian_calls())
def test_hessian_calls_raise_untouched_or_write_exactly_the_reference(call):
    check_call(call)


def shared(shape, offset, **options):
    return Recipe(shape=shape, shared=True, offset=offset, **options)


def moving(operation, *recipes, **options):
    return Call(operation, list(recipes), options.get("aliases", []), seed=7)


def hessian(changes, aliases=(), shape=(2, 3, 4)):
    recipes = [Recipe(shape=shape) for _ in range(21)]
    for position, recipe in changes.items():
        recipes[position] = recipe
    return Call("hessian", recipes, list(aliases), seed=11)


GOOD_SHAPES = {"average": [(5, 4, 6), (5, 4, 6), (3, 3, 3)],
               "variance": [(5, 4, 6), (5, 4, 6), (3, 3, 3)],
               "hessian": [(2, 3, 4)] * 21}
SINGLE_TWISTS = dict(
    [("dtype " + name, {"dtype": name}) for name in sorted(DTYPES) if name != "float32"]
    + [("layout " + name, {"layout": name, "axis": 1}) for name in LAYOUTS[1:]]
    + [("read-only " + name, {"readonly": name}) for name in ("flag", "memory")]
    + [(kind, {"kind": kind}) for kind in ("object-array", "list", "float", "none", "dict")]
    + [("shape " + name, {"shape": change}) for name, change in [
        ("2-D", lambda s: s[:2]),
        ("4-D", lambda s: s + (2,)),
        ("trailing zero", lambda s: s + (0,)),
        ("zero first extent", lambda s: (0,) + s[1:]),
        ("one shorter", lambda s: (s[0] - 1,) + s[1:])]]
    + [("overlaps its neighbour", {"overlap": True}), ("is its neighbour", {"alias": True})])


def twisted_call(operation, position, twist):
    """A good call with one argument changed; `overlap` and `alias` tie it to a
    neighbour: the first output, or the first argument when it is the first output."""
    shapes = GOOD_SHAPES[operation]
    recipes = [Recipe(shape=shape) for shape in shapes]
    first_output = 9 if operation == "hessian" else 1
    neighbour = first_output if position != first_output else 0
    changed = recipes[position]
    for key, value in twist.items():
        if key == "shape":
            changed.shape = value(changed.shape)
        elif key == "overlap":  # one row of x apart in the shared pool
            changed.shared, changed.offset = True, 4 * shapes[position][2]
            recipes[neighbour].shared = True
        elif key != "alias":
            setattr(changed, key, value)
    aliases = [(position, neighbour)] if twist.get("alias") else []
    return Call(operation, recipes, aliases, seed=position)


@pytest.mark.parametrize("twist", list(SINGLE_TWISTS), ids=list(SINGLE_TWISTS))
@pytest.mark.parametrize("operation", ["average", "variance", "hessian"])
def test_every_single_twist_at_every_position(operation, twist):
    for position in range(len(GOOD_SHAPES[operation])):
        check_call(twisted_call(operation, position, SINGLE_TWISTS[twist]))


V, E = (5, 5, 6), (3, 3, 3)
COMBINED = {
    "unaligned views everywhere": moving(
        "variance", *[Recipe(shape=s, layout="unaligned", axis=a)
                      for a, s in enumerate((V, V, E))]),
    "unaligned hessian": hessian({p: Recipe(shape=(2, 3, 4), layout="unaligned", axis=p)
                                  for p in range(21)}),
    "output one row ahead of the input": moving(
        "variance", shared(V, 0), shared(V, 24), Recipe(shape=E)),
    "output one row behind the input": moving(
        "average", shared(V, 24), shared(V, 0), Recipe(shape=E)),
    "output overlapping the element": moving(
        "average", Recipe(shape=V), shared(V, 0), shared(E, 40)),
    "5-D volume, 4-D element": moving("variance", Recipe(shape=(4, 3, 5, 2, 1)),
                                      Recipe(shape=(4, 3, 5)), Recipe(shape=(3, 1, 3, 2))),
    "valB and valC one array": hessian({}, aliases=[(11, 10)]),
    "hessian outputs one voxel apart": hessian({9: shared((2, 3, 4), 0), 10: shared((2, 3, 4), 4)}),
}


@pytest.mark.parametrize("call", list(COMBINED.values()), ids=list(COMBINED))
def test_combined_twists(call):
    check_call(call)


@pytest.mark.parametrize("operation, position", [("average", 0), ("variance", 2), ("hessian", 4)])
def test_complex_input_is_rejected_untouched_when_its_warning_is_an_error(operation, position):
    # The cast drops the imaginary part with a ComplexWarning; as an error the
    # conversion fails, and the binding layer reports a TypeError.
    count = 21 if operation == "hessian" else 3
    arrays = [np.ones((3, 3, 3), np.float32) for _ in range(count)]
    arrays[position] = np.ones((3, 3, 3), np.complex64)
    outputs = arrays[9:] if operation == "hessian" else arrays[1:2]
    with warnings.catch_warnings():
        warnings.simplefilter("error", COMPLEX_WARNING)
        with pytest.raises(TypeError):
            getattr(volumeOps, operation)(*arrays)
    assert all((output == 1).all() for output in outputs)
