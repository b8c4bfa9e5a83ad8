"""Speed of average, variance and hessian against what users would otherwise call.

Prints a table of Mvoxel/s and speed-ups (the peer's time over ours, measured
in one run on the same arrays) and writes a PNG chart of it. Every row first
checks its result against the peer: closeness for SciPy and LAPACK, which work
in double precision, and identical bits for the module's sequential reference
path, which runs in a subprocess with VOLUMEOPS_SIMD=sequential. A last table
shows how much memory one call adds to the process's peak.

    python benchmarks/bench_filters.py [--quick] [--chart PATH] [--peak-share-only]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy
import scipy.ndimage as ndimage

import volumeOps

HESSIAN_READ = ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")


# --- inputs ---------------------------------------------------------------------------

def volume(n, seed=0):
    return np.random.default_rng(seed).random((n, n, n), dtype=np.float32)


def weights(m, seed=1):
    """Arbitrary positive weights, so that the mean is well conditioned."""
    return (np.random.default_rng(seed).random((m, m, m)) + 0.5).astype(np.float32)


def hessian_field(n, seed=2):
    """Nine float32 components of a symmetric field; the upper triangle repeats the lower."""
    rng = np.random.default_rng(seed)
    c = {name: rng.standard_normal((n, n, n)).astype(np.float32) for name in HESSIAN_READ}
    return [c["hzz"], c["hyz"], c["hxz"], c["hyz"], c["hyy"], c["hxy"], c["hxz"], c["hxy"],
            c["hxx"]]


def stacked_matrices(components):
    hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx = (c.reshape(-1) for c in components)
    m = np.empty((hzz.size, 3, 3))
    for row, entries in enumerate(((hzz, hyz, hxz), (hyz, hyy, hxy), (hxz, hxy, hxx))):
        for column, entry in enumerate(entries):
            m[:, row, column] = entry
    return m


def hessian_outputs(n):
    return [np.ones((n, n, n), np.float32) for _ in range(12)]


# --- timing ---------------------------------------------------------------------------

def best_times(functions, repeats):
    """Best wall time of each function, calls interleaved so that noise hits all alike."""
    for function in functions:
        function()  # warm-up: page faults, first-call set-up
    best = [float("inf")] * len(functions)
    for _ in range(repeats):
        for index, function in enumerate(functions):
            start = time.perf_counter()
            function()
            best[index] = min(best[index], time.perf_counter() - start)
    return best


# --- one operation on a forced target, in a subprocess of its own ---------------------

# One operation timed with the loops that VOLUMEOPS_SIMD names, in a process of
# its own (the target is chosen once per process).
WORKER = r"""
import sys, time
import numpy as np
import volumeOps
arrays = dict(np.load(sys.argv[1]))
operation, repeats = sys.argv[2], int(sys.argv[3])
if operation == "hessian":
    outputs = [np.zeros_like(arrays["c0"]) for _ in range(12)]
    arguments = [arrays["c%d" % i] for i in range(9)] + outputs
else:
    outputs = [np.zeros_like(arrays["volume"])]
    arguments = [arrays["volume"], outputs[0], arrays["element"]]
function = getattr(volumeOps, operation)
call = lambda: function(*arguments)
call()
best = float("inf")
for _ in range(repeats):
    start = time.perf_counter()
    call()
    best = min(best, time.perf_counter() - start)
np.savez(sys.argv[4], best=best, **{"out%d" % i: o for i, o in enumerate(outputs)})
"""


def run_on_target(target, operation, arrays, repeats):
    """(best time, outputs) of one operation with VOLUMEOPS_SIMD=target. arrays:
    volume and element for the moving filters, c0 ... c8 for hessian."""
    with tempfile.TemporaryDirectory() as folder:
        inputs, results = os.path.join(folder, "in.npz"), os.path.join(folder, "out.npz")
        np.savez(inputs, **arrays)
        env = dict(os.environ, VOLUMEOPS_SIMD=target)
        subprocess.run([sys.executable, "-c", WORKER, inputs, operation, str(repeats), results],
                       env=env, check=True)
        with np.load(results) as saved:
            count = len([key for key in saved.files if key.startswith("out")])
            return float(saved["best"]), [saved["out%d" % i] for i in range(count)]


def run_reference(operation, arrays, repeats):
    """(best time, outputs) of the sequential path on the same inputs."""
    return run_on_target("sequential", operation, arrays, repeats)


# --- checks ---------------------------------------------------------------------------

def interior(array, m):
    h = m // 2
    return array[h:array.shape[0] - h, h:array.shape[1] - h, h:array.shape[2] - h]


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def require(condition, what):
    if not condition:
        raise SystemExit("result check failed: " + what)


def check_close(ours, theirs, m, what, scale=None):
    ours, theirs = interior(ours, m), interior(theirs, m)
    scale = np.abs(theirs).max() if scale is None else scale
    require(np.allclose(ours, theirs, rtol=1e-4, atol=1e-5 * scale), what)
    return "close"


def check_hessian(outputs, components):
    """Eigenvalues close to LAPACK's; eigenvectors parallel where the eigenvalues are apart."""
    values, vectors = np.linalg.eigh(stacked_matrices(components))
    ours_values = np.stack([o.reshape(-1) for o in outputs[2::-1]], axis=1)
    scale = np.abs(values).max(axis=1, keepdims=True)
    require(np.allclose(ours_values, values, rtol=0, atol=1e-5 * scale.max()), "hessian eigenvalues")
    gaps = np.diff(values, axis=1)
    for pair, column in ((0, 2), (1, 1), (2, 0)):
        ours_vector = np.stack([o.reshape(-1) for o in outputs[3 + 3 * pair:6 + 3 * pair]], axis=1)
        dot = np.abs(np.einsum("ij,ij->i", ours_vector, vectors[:, :, column]))
        apart = np.ones(len(dot), bool)
        if column > 0:
            apart &= gaps[:, column - 1] > 1e-3 * scale[:, 0]
        if column < 2:
            apart &= gaps[:, column] > 1e-3 * scale[:, 0]
        require(np.allclose(dot[apart], 1, atol=1e-4), "hessian eigenvectors")
    return "close"


# --- the rows -------------------------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, operation, element, n, ours, peer, theirs, check, goal=None):
        """ours and theirs are best times in seconds on the same n^3 volume."""
        voxels = float(n) ** 3
        self.rows.append({
            "operation": operation, "element": element, "volume": "{}^3".format(n),
            "ours": voxels / ours / 1e6, "peer": peer, "theirs": voxels / theirs / 1e6,
            "speedup": theirs / ours, "goal": goal, "check": check})
        row = self.rows[-1]
        print(self.format(row), flush=True)

    @staticmethod
    def header():
        return "{:<9} {:<11} {:<6} {:>11}  {:<28} {:>11} {:>9} {:>6} {:>4}  {}".format(
            "operation", "element", "volume", "ours Mvox/s", "peer", "peer Mvox/s", "speed-up",
            "goal", "met", "check")

    @staticmethod
    def format(row):
        goal = row["goal"]
        met = "" if goal is None else ("yes" if row["speedup"] >= goal else "NO")
        return "{:<9} {:<11} {:<6} {:>11.1f}  {:<28} {:>11.1f} {:>8.2f}x {:>6} {:>4}  {}".format(
            row["operation"], row["element"], row["volume"], row["ours"], row["peer"],
            row["theirs"], row["speedup"], "" if goal is None else ">={:g}".format(goal), met,
            row["check"])


def bench_average(table, n, m, repeats, slow_repeats, goals):
    vol, w = volume(n), weights(m)
    out = np.zeros_like(vol)
    element = "{0}x{0}x{0}".format(m)
    call = lambda: volumeOps.average(vol, out, w)

    peer = lambda: ndimage.correlate(vol, w) / w.sum()
    ours_time, peer_time = best_times([call, peer], slow_repeats)
    check = check_close(out, peer(), m, "average vs correlate")
    table.add("average", element, n, ours_time, "scipy correlate / w.sum()", peer_time, check,
              goals.get("correlate"))

    if "uniform" in goals:
        ones = np.ones((m, m, m), np.float32)
        ours_ones = np.zeros_like(vol)
        call_ones = lambda: volumeOps.average(vol, ours_ones, ones)
        uniform_out = np.zeros_like(vol)
        peer = lambda: ndimage.uniform_filter(vol, m, output=uniform_out)
        ours_time, peer_time = best_times([call_ones, peer], repeats)
        check = check_close(ours_ones, uniform_out, m, "average vs uniform_filter")
        table.add("average", element + " ones", n, ours_time, "scipy uniform_filter", peer_time,
                  check, goals["uniform"])

    if "copy" in goals:
        copy = np.empty_like(vol)
        peer = lambda: np.copyto(copy, vol)
        ours_time, peer_time = best_times([call, peer], repeats)
        require(same_bits(copy, vol), "copyto")
        table.add("average", element, n, ours_time, "numpy.copyto (memory floor)", peer_time,
                  "equal", goals["copy"])

    if "reference" in goals:
        ours_time, = best_times([call], repeats)
        reference_time, (reference_out,) = run_reference(
            "average", {"volume": vol, "element": w}, 2)
        require(same_bits(out, reference_out), "average vs reference path")
        table.add("average", element, n, ours_time, "volumeOps sequential path", reference_time,
                  "bits", goals["reference"])


def bench_variance(table, n, m, repeats, slow_repeats, goals):
    vol, w = volume(n), weights(m)
    out, mean = np.zeros_like(vol), np.zeros_like(vol)
    element = "{0}x{0}x{0}".format(m)
    call = lambda: volumeOps.variance(vol, out, w)
    total = np.float32(w.sum())

    def peer():
        first = ndimage.correlate(vol, w)
        return (ndimage.correlate(vol * vol, w * w) - first * first / total) / total
    ours_time, peer_time = best_times([call, peer], slow_repeats)
    expected = peer()
    scale = np.abs(ndimage.correlate(vol * vol, w * w) / total).max()
    check = check_close(out, expected, m, "variance vs two correlations", scale)
    table.add("variance", element, n, ours_time, "scipy two correlations", peer_time, check,
              goals.get("correlate"))

    if "average" in goals:
        average = lambda: volumeOps.average(vol, mean, w)
        ours_time, average_time = best_times([call, average], repeats)
        table.add("variance", element, n, ours_time, "volumeOps average", average_time, "-",
                  goals["average"])

    if "reference" in goals:
        ours_time, = best_times([call], repeats)
        reference_time, (reference_out,) = run_reference(
            "variance", {"volume": vol, "element": w}, 2)
        require(same_bits(out, reference_out), "variance vs reference path")
        table.add("variance", element, n, ours_time, "volumeOps sequential path",
                  reference_time, "bits", goals["reference"])


def bench_hessian(table, n, slow_repeats, goals):
    components = hessian_field(n)
    outputs = hessian_outputs(n)
    call = lambda: volumeOps.hessian(*(components + outputs))
    stacked = stacked_matrices(components)  # built once, outside the timing
    peer = lambda: np.linalg.eigh(stacked)
    ours_time, peer_time = best_times([call, peer], slow_repeats)
    check = check_hessian(outputs, components)
    table.add("hessian", "-", n, ours_time, "numpy.linalg.eigh (N,3,3) f8", peer_time, check,
              goals.get("eigh"))


def hessian_on_target(target, components, repeats):
    """(best time, outputs) of hessian with VOLUMEOPS_SIMD=target."""
    return run_on_target(target, "hessian", {"c%d" % i: c for i, c in enumerate(components)},
                         repeats)


def cpu_targets():
    """The targets this CPU runs whose hessian has vectorised loops, as the module lists them."""
    from volumeChunks import _kernels
    return [t["name"] for t in _kernels.targets() if t["runs"] and t["hessian_lanes"]]


def bench_hessian_targets(table, n, slow_repeats, goals):
    """hessian per target against LAPACK and against the module's sequential solver."""
    components = hessian_field(n)
    stacked = stacked_matrices(components)
    eigh_time, = best_times([lambda: np.linalg.eigh(stacked)], slow_repeats)
    sequential_time, sequential_out = hessian_on_target("sequential", components, slow_repeats)
    table.add("hessian", "sequential", n, sequential_time, "numpy.linalg.eigh (N,3,3) f8",
              eigh_time, check_hessian(sequential_out, components))
    for target in cpu_targets():
        ours_time, ours_out = hessian_on_target(target, components, slow_repeats)
        require(all(same_bits(a, b) for a, b in zip(ours_out, sequential_out)),
                "hessian {} vs sequential path".format(target))
        table.add("hessian", target, n, ours_time, "numpy.linalg.eigh (N,3,3) f8", eigh_time,
                  "bits", goals.get("eigh"))
        table.add("hessian", target, n, ours_time, "volumeOps sequential path", sequential_time,
                  "bits", goals.get("sequential"))


# --- share of the multiply+add peak -----------------------------------------------------

class PeakShare:
    """The moving filters' arithmetic rate as a share of this core's multiply+add peak.

    The peak is the best rate of a loop of independent vector multiplies and separate
    adds (no FMA) at the kernels' vector width, from volumeChunks._kernels; it is
    measured again before every row and the highest value of the run is used. A
    kernel's multiply+add pairs are interior voxels x element size for average, and
    twice that for variance, which per tap forms c = value * weight, adds it, and adds
    c * c (two multiplies and two adds). Kernel times are the calling thread's CPU time
    (the call runs on it alone), best of several calls, so that other work on a shared
    machine does not count; the peak's timed runs are short for the same reason.
    """

    def __init__(self):
        from volumeChunks import _kernels
        self.kernels = _kernels
        self.peak = 0.0
        for _ in range(3):
            self.measure_peak()
        self.rows = []

    def measure_peak(self):
        self.peak = max(self.peak, self.kernels._peak_multiply_add(0.2))

    @staticmethod
    def header():
        return "{:<9} {:<9} {:<6} {:>9} {:>10} {:>9} {:>6} {:>4}  {}".format(
            "operation", "element", "volume", "ms", "G pairs/s", "% of peak", "goal", "met",
            "check")

    def add(self, operation, shape, n, repeats, goal):
        vol = volume(n)
        w = (np.random.default_rng(3).random(shape) + 0.5).astype(np.float32)
        out = np.zeros_like(vol)
        function = getattr(volumeOps, operation)
        function(vol, out, w)  # warm-up: page faults, first-call set-up
        self.measure_peak()
        best = float("inf")
        for _ in range(repeats):
            start = time.thread_time()
            function(vol, out, w)
            best = min(best, time.thread_time() - start)
        self.measure_peak()
        check = self.check_bits(operation, vol, w, out)
        interior_voxels = np.prod([n - m + 1 for m in shape], dtype=np.float64)
        pairs = interior_voxels * w.size * (2 if operation == "variance" else 1)
        self.rows.append({"operation": operation, "element": "x".join(map(str, shape)),
                          "volume": "{}^3".format(n), "ms": best * 1e3,
                          "pairs": pairs / best / 1e9, "goal": goal, "check": check})
        print(self.format(self.rows[-1], self.peak), flush=True)

    @staticmethod
    def check_bits(operation, vol, w, out):
        """The sequential reference path on a slab as deep as the element plus 3 planes:
        its interior planes are interior planes of the whole volume too."""
        depth = w.shape[0] + 3
        _, (slab_out,) = run_reference(operation, {"volume": vol[:depth].copy(), "element": w}, 0)
        h = [m // 2 for m in w.shape]
        window = (slice(h[0], depth - h[0]), slice(h[1], vol.shape[1] - h[1]),
                  slice(h[2], vol.shape[2] - h[2]))
        require(same_bits(out[window], slab_out[window]), operation + " vs reference path")
        return "bits"

    @staticmethod
    def format(row, peak):
        share = 100 * row["pairs"] / peak
        goal = row["goal"]
        met = "" if goal is None else ("yes" if share >= goal else "NO")
        return "{:<9} {:<9} {:<6} {:>9.2f} {:>10.1f} {:>8.1f}% {:>6} {:>4}  {}".format(
            row["operation"], row["element"], row["volume"], row["ms"], row["pairs"], share,
            "" if goal is None else ">={:g}%".format(goal), met, row["check"])


def peak_share_rows(quick, goal):
    """average and variance on small elements, as a share of the measured peak."""
    n = 48 if quick else 128
    repeats = 3 if quick else 9
    shares = PeakShare()
    print()
    print("moving filters against this core's multiply+add peak ({}, {:.1f} G pairs/s; "
          "load average {:.2f})".format(shares.kernels.kernel_target(), shares.peak,
                                        os.getloadavg()[0]))
    print(PeakShare.header())
    first_peak = shares.peak
    for operation in ("average", "variance"):
        for m in (3, 5, 7, 9):
            shares.add(operation, (m, m, m), n, repeats, None if m == 3 else goal(80))
    for shape in ((1, 1, 17), (1, 17, 1), (17, 1, 1)):
        shares.add("average", shape, n, repeats, goal(60))
    if shares.peak > 1.01 * first_peak:
        print("the peak rose to {:.1f} G pairs/s during the run; against it:".format(shares.peak))
        for row in shares.rows:
            print(PeakShare.format(row, shares.peak))
    print("load average at the end: {:.2f}".format(os.getloadavg()[0]))


# --- peak memory ----------------------------------------------------------------------

MEMORY = r"""
import sys
import numpy as np
import volumeOps
operation, n = sys.argv[1], int(sys.argv[2])
if operation == "hessian":
    arrays = [np.ones((n, n, n), np.float32) for _ in range(21)]
    call = lambda: volumeOps.hessian(*arrays)
else:
    vol, out, w = np.ones((n, n, n), np.float32), np.ones((n, n, n), np.float32), np.ones((7, 7, 7), np.float32)
    call = lambda: getattr(volumeOps, operation)(vol, out, w)
def peak_kb():
    # VmHWM starts afresh in this process; ru_maxrss would carry the parent's peak over exec.
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith("VmHWM")).split()[1])
before = peak_kb()
call()
print((peak_kb() - before) / 1024.0)
"""


def peak_memory_rows(filter_sizes, hessian_sizes):
    """MB that one call adds to the peak resident size of a fresh process, arrays in place."""
    rows = []
    for operation in ("average", "variance", "hessian"):
        for n in (hessian_sizes if operation == "hessian" else filter_sizes):
            arrays_mb = (21 if operation == "hessian" else 2) * 4.0 * n ** 3 / 2 ** 20
            added = subprocess.run([sys.executable, "-c", MEMORY, operation, str(n)],
                                   check=True, stdout=subprocess.PIPE,
                                   universal_newlines=True).stdout.strip()
            rows.append((operation, "{}^3".format(n), arrays_mb, float(added)))
    return rows


# --- chart ----------------------------------------------------------------------------

def write_chart(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = ["{} {} {} vs {}".format(r["operation"], r["element"], r["volume"], r["peer"])
              for r in rows]
    speedups = [r["speedup"] for r in rows]
    colours = ["tab:grey" if r["goal"] is None else
               ("tab:green" if r["speedup"] >= r["goal"] else "tab:red") for r in rows]
    figure, axes = plt.subplots(figsize=(10, 0.38 * len(rows) + 1.5))
    positions = np.arange(len(rows))[::-1]
    axes.barh(positions, speedups, color=colours)
    for position, row in zip(positions, rows):
        if row["goal"] is not None:
            axes.plot([row["goal"]] * 2, [position - 0.4, position + 0.4], color="black", lw=2)
        axes.text(row["speedup"] * 1.05, position, "{:.2f}x".format(row["speedup"]),
                  va="center", fontsize=8)
    axes.set_yticks(positions)
    axes.set_yticklabels(labels, fontsize=8)
    axes.set_xscale("log")
    axes.axvline(1, color="grey", lw=0.8)
    axes.set_xlabel("speed-up: peer time / volumeOps time (log scale); black bar: goal")
    axes.set_title("volumeOps against its peers, same arrays, one run")
    figure.tight_layout()
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    figure.savefig(path, dpi=110)


# --- main -----------------------------------------------------------------------------

def environment():
    lines = ["Python {}, NumPy {}, SciPy {}".format(
        sys.version.split()[0], np.__version__, scipy.__version__)]
    lines.append("VOLUMEOPS_SIMD={}".format(os.environ.get("VOLUMEOPS_SIMD", "(unset: automatic)")))
    lines.append("load average {:.2f} on {} CPUs".format(os.getloadavg()[0], os.cpu_count()))
    lines.append("OPENBLAS_CORETYPE={}".format(os.environ.get("OPENBLAS_CORETYPE", "(unset)")))
    try:
        from threadpoolctl import threadpool_info
        for pool in threadpool_info():
            lines.append("{} {} {}: {} threads, {}".format(
                pool.get("internal_api"), pool.get("version"), pool.get("architecture"),
                pool.get("num_threads"), os.path.basename(pool.get("filepath", ""))))
    except ImportError:
        pass
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    parser.add_argument("--chart", default="out/bench_filters.png", help="PNG chart path")
    parser.add_argument("--json", help="also write the rows as JSON to this path")
    parser.add_argument("--peak-share-only", action="store_true",
                        help="only the table of shares of the multiply+add peak (and the copy row)")
    args = parser.parse_args()

    for line in environment():
        print(line)
    big, mid, small = (48, 32, 24) if args.quick else (256, 128, 64)
    repeats, slow = (2, 1) if args.quick else (7, 3)
    # The goals hold for the full sizes; a quick run only shows that everything works.
    goal = (lambda value: None) if args.quick else (lambda value: value)
    if args.peak_share_only:
        table = Table()
        print()
        print(Table.header())
        bench_average(table, big, 3, repeats, slow, {"copy": goal(0.67)})
        peak_share_rows(args.quick, goal)
        return
    table = Table()
    print()
    print(Table.header())
    bench_average(table, small, 3, repeats, slow, {"correlate": None})
    bench_average(table, mid, 3, repeats, slow, {"correlate": None})
    bench_average(table, big, 3, repeats, slow, {"correlate": goal(15), "uniform": goal(1),
                                                 "copy": goal(0.67), "reference": None})
    bench_average(table, small, 7, repeats, slow, {"correlate": None})
    bench_average(table, mid, 7, repeats, slow, {"correlate": goal(25), "reference": None})
    bench_variance(table, big, 3, repeats, slow, {"correlate": None, "average": goal(0.5),
                                                  "reference": None})
    bench_variance(table, small, 7, repeats, slow, {"correlate": goal(25)})
    bench_variance(table, mid, 7, repeats, slow, {"correlate": goal(25), "average": goal(0.5),
                                                  "reference": None})
    bench_hessian(table, small, slow, {"eigh": None})
    bench_hessian(table, mid, slow, {"eigh": goal(5)})
    bench_hessian_targets(table, mid, slow, {"eigh": goal(15), "sequential": goal(4)})

    peak_share_rows(args.quick, goal)

    print()
    print("peak memory added by one call (fresh process, arrays already in place)")
    print("{:<9} {:<6} {:>10} {:>14}".format("operation", "volume", "arrays MB", "call adds MB"))
    sizes = ((small, mid), (small // 2, small)) if args.quick else ((mid, big), (small, mid))
    for operation, size, arrays_mb, added in peak_memory_rows(*sizes):
        print("{:<9} {:<6} {:>10.1f} {:>14.1f}".format(operation, size, arrays_mb, added))

    write_chart(table.rows, args.chart)
    print()
    print("speed-up = peer time / volumeOps time. Goals: at most 1.5x the time of copyto;")
    print("variance at most 2x the time of average. Chart: " + args.chart)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(table.rows, out, indent=1)


if __name__ == "__main__":
    main()
