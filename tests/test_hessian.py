"""hessian: per-voxel eigenvalues and unit eigenvectors of a symmetric 3x3 field."""
import numpy as np
import pytest

import volumeOps
from reference import same_bits

# Call order of the nine components and the twelve results.
COMPONENTS = ["hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx"]
RESULTS = ["valA", "valB", "valC"] + ["val" + pair + axis for pair in "ABC" for axis in "zyx"]
NEVER_READ = ("hzy", "hzx", "hyx")
EPS = 2.0 ** -23  # float32 machine epsilon


def run(fields, shape=None, fill=-1.0):
    """Calls hessian on a dict of nine components; returns the dict of twelve fresh outputs."""
    shape = fields["hzz"].shape if shape is None else shape
    outputs = {name: np.full(shape, fill, np.float32) for name in RESULTS}
    assert volumeOps.hessian(*([fields[name] for name in COMPONENTS] +
                               [outputs[name] for name in RESULTS])) is None
    return outputs


def constant_field(shape=(2, 3, 4), **values):
    return {name: np.full(shape, values.get(name, 0.0), np.float32) for name in COMPONENTS}


def random_field(rng, shape):
    """Symmetric matrices of standard normal entries, each voxel scaled by its own power of
    two, a few of them with repeated eigenvalues; the upper triangle holds garbage."""
    count = int(np.prod(shape))
    m = rng.standard_normal((count, 3, 3))
    m = (m + m.transpose(0, 2, 1)) * 2.0 ** rng.integers(-10, 11, (count, 1, 1))
    for n, spectrum in enumerate(([1, 1, 2], [-3, 5, 5], [7, 7, 7], [0, 0, 1])):
        q = np.linalg.qr(rng.standard_normal((3, 3)))[0]
        m[n] = q @ np.diag(spectrum) @ q.T
    fields = {}
    for name in COMPONENTS:
        row, column = "zyx".index(name[1]), "zyx".index(name[2])
        fields[name] = m[:, row, column].astype(np.float32).reshape(shape)
    for name in NEVER_READ:
        fields[name] = rng.standard_normal(shape).astype(np.float32) * 1e3
    return fields


def matrices(fields):
    """The symmetric float64 matrices the module decomposes: lower triangle mirrored."""
    lower = {name: fields[name].reshape(-1).astype(np.float64) for name in COMPONENTS}
    rows = [[lower["hzz"], lower["hyz"], lower["hxz"]],
            [lower["hyz"], lower["hyy"], lower["hxy"]],
            [lower["hxz"], lower["hxy"], lower["hxx"]]]
    return np.stack([np.stack(row, axis=-1) for row in rows], axis=-2)


def eigenpairs(outputs):
    """(values ascending C, B, A; vectors as columns C, B, A) per voxel, in float64."""
    flat = {name: outputs[name].reshape(-1).astype(np.float64) for name in RESULTS}
    values = np.stack([flat["valC"], flat["valB"], flat["valA"]], axis=-1)
    vectors = np.stack([np.stack([flat["val" + pair + axis] for axis in "zyx"], axis=-1)
                        for pair in "CBA"], axis=-1)
    return values, vectors


def test_diagonal_matrix_gives_exact_results():
    out = run(constant_field(hzz=3.0, hyy=1.0, hxx=2.0))
    expected = {"valA": 3, "valB": 2, "valC": 1, "valAz": 1, "valAy": 0, "valAx": 0,
                "valBz": 0, "valBy": 0, "valBx": 1, "valCz": 0, "valCy": 1, "valCx": 0}
    for name in RESULTS:
        assert (out[name] == expected[name]).all(), name


def test_zero_matrix_gives_zero_values_and_the_axes_in_reverse():
    out = run(constant_field())
    expected = {"valA": 0, "valB": 0, "valC": 0, "valAz": 0, "valAy": 0, "valAx": 1,
                "valBz": 0, "valBy": 1, "valBx": 0, "valCz": 1, "valCy": 0, "valCx": 0}
    for name in RESULTS:
        assert (out[name] == expected[name]).all(), name


def test_coupled_matrix_with_garbage_upper_triangle():
    out = run(constant_field(hzz=2.0, hyy=2.0, hyz=1.0, hxx=5.0, hzy=7.0, hzx=-4.0, hyx=9.0))
    r = np.float32(0.70710677)
    assert (out["valA"] == 5).all() and (out["valB"] == 3).all() and (out["valC"] == 1).all()
    for pair, expected in (("A", (0, 0, 1)), ("B", (r, r, 0)), ("C", (r, -r, 0))):
        vector = np.stack([out["val" + pair + axis] for axis in "zyx"], axis=-1)
        sign = np.sign(vector[..., np.argmax(np.abs(expected))])[..., None]
        assert (vector * sign == np.array(expected, np.float32)).all(), pair


UPPER_TRIANGLES = {
    "other-values": lambda f, rng: rng.standard_normal(f["hzz"].shape).astype(np.float32),
    "non-finite": lambda f, rng: np.resize(np.array([np.nan, np.inf, -np.inf], np.float32),
                                           f["hzz"].shape),
    "empty": lambda f, rng: np.zeros(0, np.float32),
    "empty-3d": lambda f, rng: np.zeros((0, 0, 0), np.float32),
    "other-shape-strided": lambda f, rng: np.ones((5, 8), np.float32)[:, ::3],
    "nested-list": lambda f, rng: [[[1.0]]],
}


@pytest.mark.parametrize("form", sorted(UPPER_TRIANGLES))
def test_upper_triangle_is_never_read(form, rng):
    fields = random_field(rng, (3, 4, 5))
    expected = run(fields)
    for name in NEVER_READ:
        fields[name] = UPPER_TRIANGLES[form](fields, rng)
    out = run(fields)
    for name in RESULTS:
        assert same_bits(out[name], expected[name]), name


def test_random_fields_agree_with_numpy_eigh(rng):
    fields = random_field(rng, (6, 7, 8))
    h = matrices(fields)
    values, vectors = eigenpairs(run(fields))
    reference_values, reference_vectors = np.linalg.eigh(h)
    norm = np.abs(reference_values).max(axis=1, keepdims=True)

    assert (np.abs(values - reference_values) <= EPS * norm).all()
    assert (np.diff(values, axis=1) >= 0).all()  # C <= B <= A
    gram = np.einsum("nki,nkj->nij", vectors, vectors)
    assert (np.abs(gram - np.eye(3)) <= 4 * EPS).all()
    residual = np.einsum("nij,njk->nik", h, vectors) - vectors * values[:, None, :]
    assert (np.linalg.norm(residual, axis=1) <= 4 * EPS * norm).all()
    # Where eigenvalues are apart, each vector is eigh's up to sign; near a repeated
    # eigenvalue the vector may turn within the eigenspace, bounded by norm / gap.
    gaps = np.stack([np.min(np.abs(np.delete(reference_values, k, axis=1) -
                                   reference_values[:, k:k + 1]), axis=1)
                     for k in range(3)], axis=1)
    with np.errstate(divide="ignore"):
        tolerance = 4 * EPS + 1e-13 * norm / gaps
    sign = np.sign(np.einsum("nki,nki->ni", vectors, reference_vectors))[:, None, :]
    difference = np.abs(vectors - sign * reference_vectors).max(axis=1)
    assert (difference <= tolerance).all()
    assert np.isfinite(tolerance[4:]).all()  # only voxels built with repeated eigenvalues excused


def test_four_dimensional_hzz_counts_its_first_three_extents_only(rng):
    fields = random_field(rng, (2, 3, 4))
    expected = run(fields)
    # Same data at the front of longer flat arrays; NaNs behind index 24 must never be read.
    flat = {}
    for name in COMPONENTS:
        flat[name] = np.full(2 * 3 * 4 * 5, np.nan, np.float32)
        flat[name][:24] = fields[name].reshape(-1)
    flat["hzz"] = flat["hzz"].reshape(2, 3, 4, 5)
    out = run(flat, shape=(120,), fill=-1.0)
    for name in RESULTS:
        assert same_bits(out[name][:24], expected[name].reshape(-1)), name
        assert (out[name][24:] == -1.0).all(), name


def test_no_voxels_writes_nothing():
    fields = constant_field((0, 3, 4))
    out = run(fields, shape=(5,))
    for name in RESULTS:
        assert (out[name] == -1.0).all()


def test_outputs_may_alias_the_inputs(rng):
    fields = random_field(rng, (3, 4, 5))
    expected = run(fields)
    read = [name for name in COMPONENTS if name not in NEVER_READ]
    copies = {name: fields[name].copy() for name in COMPONENTS}
    # Each read component also receives one of the results, written over it voxel by voxel.
    aliased = dict(zip(RESULTS, [copies[name] for name in read]))
    outputs = [aliased.get(name, np.zeros((3, 4, 5), np.float32)) for name in RESULTS]
    volumeOps.hessian(*([copies[name] for name in COMPONENTS] + outputs))
    for name, output in zip(RESULTS, outputs):
        assert same_bits(output, expected[name]), name


@pytest.mark.parametrize("first, second", [("valA", "valB"), ("valB", "valAz"),
                                            ("valA", "valCx"), ("valAx", "valBz")])
def test_one_array_in_two_output_positions_keeps_the_later_result(first, second, rng):
    fields = random_field(rng, (3, 4, 5))
    expected = run(fields)
    shared = np.zeros((3, 4, 5), np.float32)
    outputs = [shared if name in (first, second) else np.zeros((3, 4, 5), np.float32)
               for name in RESULTS]
    volumeOps.hessian(*([fields[name] for name in COMPONENTS] + outputs))
    later = max(first, second, key=RESULTS.index)
    assert same_bits(shared, expected[later])
