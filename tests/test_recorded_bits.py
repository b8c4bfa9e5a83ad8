"""The companion's results against SHA-256 hashes recorded from a fixed table
of calls: every row on NumPy input with 1 and 3 threads and on dask input in
three chunkings must give the recorded bits, the exact and the fast solver's. The hashes were taken before the
companion moved onto its one engine, so they hold the results to the bits
they had then; variance's rows are those of formula "module" (then its only
formula), and its default rows were recorded when the centred formula became
the default. The vesselness rows (solver="exact") were recorded when its
response moved into the kernels, with their own exp in place of NumPy's.

The Gaussian elements and the vesselness response use NumPy's exp, whose
last bit may differ between CPUs; the rows that use it are skipped, with a
reason, on a machine whose exp differs from the recording machine's on a
probe.
"""
import hashlib
import json
import os

import numpy as np
import pytest

import volumeChunks

RECORD = os.path.join(os.path.dirname(__file__), "recorded_bits.json")
SHAPE = (20, 22, 24)
# Whole volume; blocks of a few planes (thinner than most halos); uneven blocks.
CHUNKINGS = [SHAPE, (3, 22, 5), (7, 9, 11)]


def volume():
    """Integers over 64 (exact in float32) plus a bright tube along z: the same
    bits on every machine, with structure for the ridge filters to find."""
    rng = np.random.default_rng(20261216)
    noise = rng.integers(-512, 512, SHAPE).astype(np.float32) / np.float32(64)
    _, y, x = np.indices(SHAPE, np.float32)
    tube = np.maximum(np.float32(0), np.float32(36) - (y - 11) ** 2 - (x - 12) ** 2)
    return noise + tube


def ball(radius):
    z, y, x = np.indices((2 * radius + 1,) * 3) - radius
    return (z * z + y * y + x * x <= radius * radius).astype(np.float32)


ELEMENTS = {
    "box3": np.ones((3, 3, 3), np.float32),
    "ball2": ball(2),
    "weights1x3x5": (np.arange(15, dtype=np.float32).reshape(1, 3, 5) % 4 + 1) / 4,
    "line3x1x1": np.ones((3, 1, 1), np.float32),
}


def moving_rows():
    rows = []
    for name, formula in (("average", {}), ("variance", {}),
                          ("variance", {"formula": "module"})):
        for element in ELEMENTS:
            for mode, extra in (("valid", {}), ("valid", {"fill": -1.0}), ("reflect", {}),
                                ("nearest", {}), ("mirror", {}), ("wrap", {}),
                                ("constant", {"cval": 2.5})):
                rows.append((name, element, dict(mode=mode, **formula, **extra)))
    return rows


def eigen_rows():
    rows = []
    for sigma, spacing in ((1.0, 1), (1.5, 1), ((1.0, 2.0, 1.5), 1), (2.0, (2.0, 1.0, 1.0))):
        for mode, extra in (("valid", {}), ("valid", {"fill": 0.0}), ("reflect", {}),
                            ("nearest", {}), ("constant", {}), ("wrap", {}), ("mirror", {})):
            for vectors in (True, False):
                rows.append(("hessian_eigen", None, dict(sigma=sigma, spacing=spacing, mode=mode,
                                                          vectors=vectors, **extra)))
    return rows


def vesselness_rows():
    rows = []
    for sigmas in ([1.0], [1.0, 2.0], [1.5, 3.0]):
        for gamma in (None, 2.0):
            for black, directions, mode in ((False, True, "reflect"), (True, False, "nearest"),
                                            (False, False, "wrap"), (True, True, "constant")):
                rows.append(("vesselness", None, dict(sigmas=sigmas, gamma=gamma,
                                                      black_ridges=black, directions=directions,
                                                      mode=mode)))
    rows.append(("vesselness", None, dict(sigmas=[1.0, 2.0], spacing=(2.0, 1.0, 1.0),
                                          black_ridges=False, alpha=0.3, beta=0.8,
                                          mode="mirror")))
    return rows


def fast_rows():
    """The fast solver: hessian_eigen, and every measure with and without
    directions (Jerman's on NumPy input runs in stages, each scale's smoothed
    box kept between its two passes)."""
    rows = []
    for sigma, spacing, mode in ((1.0, 1, "reflect"), ((1.0, 2.0, 1.5), 1, "valid"),
                                 (2.0, (2.0, 1.0, 1.0), "wrap")):
        for vectors in (True, False):
            rows.append(("hessian_eigen", None, dict(sigma=sigma, spacing=spacing, mode=mode,
                                                      vectors=vectors, solver="fast")))
    measures = (("frangi", {}), ("frangi", {"gamma": 2.0, "alpha": 0.3}),
                ("sato", {}), ("sato", {"alpha": 0.25, "gamma12": 1.0, "gamma23": 0.0}),
                ("jerman", {}), ("jerman", {"tau": 0.75}))
    for (measure, extra), (sigmas, black, mode) in zip(
            measures, [([1.0, 2.0], False, "reflect"), ([1.5], True, "nearest")] * 3):
        for directions in (False, True):
            rows.append(("vesselness", None, dict(sigmas=sigmas, black_ridges=black, mode=mode,
                                                  directions=directions, measure=measure,
                                                  solver="fast", **extra)))
    rows.append(("vesselness", None, dict(sigmas=[1.0, 2.0, 3.0], spacing=(2.0, 1.0, 1.0),
                                          black_ridges=False, measure="jerman", mode="mirror",
                                          directions=True, solver="fast")))
    return rows


ROWS = (moving_rows() + [("hessian", None, {})] + eigen_rows() + vesselness_rows() +
        fast_rows())


def row_id(row):
    name, element, options = row
    return "-".join([name] + ([element] if element else []) +
                    ["{}={}".format(k, options[k]) for k in sorted(options)])


def inputs():
    """(label, threads, chunks) for every input the rows run on."""
    return [("numpy-1", 1, None), ("numpy-3", 3, None)] + [
        ("dask-" + "x".join(map(str, c)), None, c) for c in CHUNKINGS]


def call(row, source, threads):
    """The row's call on source (NumPy or dask), as a list of NumPy arrays."""
    name, element, options = row
    function = getattr(volumeChunks, name)
    kwargs = dict(options)
    if name == "vesselness":  # rows without a solver are the exact solver's
        kwargs.setdefault("solver", "exact")
    if threads is not None:
        kwargs["threads"] = threads
    if name in ("average", "variance"):
        result = function(source, ELEMENTS[element], **kwargs)
    elif name == "hessian":
        # Nine components made from the volume by cheap exact transforms.
        hzz, hyz, hyy, hxz, hxy, hxx = (source, source * 0.5, source - 1, source[::-1],
                                        source * -2, source + 3)
        result = function(hzz, hyz, hxz, hyz, hyy, hxy, hxz, hxy, hxx, **kwargs)
    elif name == "hessian_eigen":
        sigma = kwargs.pop("sigma")
        result = function(source, sigma, **kwargs)
    else:
        sigmas = kwargs.pop("sigmas")
        result = function(source, sigmas, **kwargs)
    arrays = list(result) if isinstance(result, tuple) else [result]
    if hasattr(arrays[0], "dask"):
        import dask
        arrays = dask.compute(*arrays, scheduler="threads", num_workers=2)
    return [np.asarray(a) for a in arrays]


def digest(arrays):
    hasher = hashlib.sha256()
    for array in arrays:
        assert array.dtype == np.float32
        hasher.update(repr(array.shape).encode())
        hasher.update(np.ascontiguousarray(array).view(np.uint32).tobytes())
    return hasher.hexdigest()


def exp_probe():
    """The hash of NumPy's exp where the rows use it: float64 for the Gaussian
    weights, float32 for the vesselness response."""
    ramp = np.linspace(-40.0, 0.0, 4099)
    return digest([np.exp(ramp).astype(np.float32), np.exp(ramp.astype(np.float32))])


def uses_exp(row):
    return row[0] in ("hessian_eigen", "vesselness")


def source_for(chunks):
    data = volume()
    if chunks is None:
        return data
    import dask.array as da
    return da.from_array(data, chunks=chunks)


def record(path=RECORD):
    """Writes the hashes of every row (run as a script, on the code to hold to)."""
    table = {}
    for row in ROWS:
        hashes = {label: digest(call(row, source_for(chunks), threads))
                  for label, threads, chunks in inputs()}
        assert len(set(hashes.values())) == 1, (row_id(row), hashes)
        table[row_id(row)] = hashes["numpy-1"]
    with open(path, "w") as stream:
        json.dump({"exp_probe": exp_probe(), "rows": table}, stream, indent=0, sort_keys=True)
        stream.write("\n")


@pytest.fixture(scope="module")
def recorded():
    with open(RECORD) as stream:
        return json.load(stream)


@pytest.mark.parametrize("label,threads,chunks", inputs(), ids=[i[0] for i in inputs()])
@pytest.mark.parametrize("row", ROWS, ids=[row_id(r) for r in ROWS])
def test_results_keep_their_recorded_bits(recorded, row, label, threads, chunks):
    if chunks is not None:
        pytest.importorskip("dask.array")
    if uses_exp(row) and recorded["exp_probe"] != exp_probe():
        pytest.skip("NumPy's exp on this CPU differs from the recording machine's")
    assert digest(call(row, source_for(chunks), threads)) == recorded["rows"][row_id(row)]


if __name__ == "__main__":
    record()
