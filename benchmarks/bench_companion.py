"""Speed and memory of volumeChunks.hessian_eigen and vesselness against scikit-image.

Times each call and its scikit-image peer on the same volume in one run, after
checking the results: ours on NumPy and on dask input must have identical
bits, and our Hessian eigenvalues must agree with scikit-image's (whose second
derivatives use a wider stencil, so the check is a correlation). The fast
solver's rows are also checked against the exact solver, and timed against it
in interleaved runs, in Mvoxel*scale/s (one scale for hessian_eigen). Then each
call runs once more in a fresh process to measure the memory it adds at its
peak: the larger of tracemalloc's peak (NumPy's allocations) and the rise of
the resident set's high-water mark.

    python benchmarks/bench_companion.py [--quick] [--chart PATH]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import dask
import dask.array as da
import skimage
from skimage.feature import hessian_matrix, hessian_matrix_eigvals
from skimage.filters import frangi

import volumeChunks

SIGMA = 2.0
SIGMAS = [1.0, 2.0, 3.0, 4.0]

# The calls measured, by name: (ours, peer), each taking the volume.
CALLS = {
    "eigenvalues": (
        lambda v: volumeChunks.hessian_eigen(v, SIGMA, mode="reflect", vectors=False),
        lambda v: hessian_matrix_eigvals(hessian_matrix(v, SIGMA, mode="reflect",
                                                        use_gaussian_derivatives=False))),
    "eigenvectors": (
        lambda v: volumeChunks.hessian_eigen(v, SIGMA, mode="reflect", vectors=True),
        None),
    "eigenvalues-fast": (
        lambda v: volumeChunks.hessian_eigen(v, SIGMA, mode="reflect", vectors=False,
                                             solver="fast"),
        lambda v: hessian_matrix_eigvals(hessian_matrix(v, SIGMA, mode="reflect",
                                                        use_gaussian_derivatives=False))),
    "vesselness": (
        lambda v: volumeChunks.vesselness(v, SIGMAS),
        lambda v: frangi(v, sigmas=SIGMAS)),
    "vesselness-fast": (
        lambda v: volumeChunks.vesselness(v, SIGMAS, solver="fast"),
        lambda v: frangi(v, sigmas=SIGMAS)),
}
# Arrays each of our calls returns, in volumes.
RETURNED = {"eigenvalues": 3, "eigenvectors": 12, "eigenvalues-fast": 3, "vesselness": 1,
            "vesselness-fast": 1}
# The fast solver's calls and their exact counterparts, with the scales each computes.
FAST = {"eigenvalues-fast": ("eigenvalues", 1), "vesselness-fast": ("vesselness", len(SIGMAS))}


def volume(n, seed=0):
    return np.random.default_rng(seed).random((n, n, n), dtype=np.float32)


# --- checks ---------------------------------------------------------------------------

def require(condition, what):
    if not condition:
        raise SystemExit("result check failed: " + what)


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def check_bits_against_dask(name, v, ours):
    """Ours on NumPy input against ours on dask input in blocks of half the volume."""
    lazy = CALLS[name][0](da.from_array(v, chunks=tuple(-(-n // 2) for n in v.shape)))
    with dask.config.set(scheduler="threads"):
        if isinstance(lazy, da.Array):
            got = [lazy.compute()]
            ours = [ours]
        else:
            got = da.compute(*lazy)
    require(all(same_bits(a, b) for a, b in zip(ours, got)), name + ": NumPy and dask bits")
    return "bits"


def check_fast(name, ours, v):
    """The fast solver against the exact one, relative to the voxel's largest
    magnitude (eigenvalues) or to the response's range [0, 1) (vesselness)."""
    exact = CALLS[FAST[name][0]][0](v)
    if name == "vesselness-fast":
        difference = float(np.max(np.abs(ours.astype(np.float64) - exact)))
    else:
        fast, exact = np.stack(ours).astype(np.float64), np.stack(exact).astype(np.float64)
        largest = np.maximum(np.abs(exact).max(0), np.finfo(np.float32).tiny)
        difference = float(np.max(np.abs(fast - exact) / largest))
    require(difference <= 1e-5, "{} against exact: {:.2g}".format(name, difference))
    return "vs exact {:.1g}".format(difference)


def check_eigenvalues(ours, theirs, margin):
    """Correlation of each eigenvalue with scikit-image's, away from the faces."""
    inner = (slice(margin, -margin),) * 3
    correlations = [np.corrcoef(np.ravel(a[inner]), np.ravel(b[inner]))[0, 1]
                    for a, b in zip(ours, theirs)]
    require(min(correlations) >= 0.98, "eigenvalues against scikit-image: correlations {}".format(
        correlations))
    return "corr {:.4f}".format(min(correlations))


# --- timing ---------------------------------------------------------------------------

def best_time(function, repeats):
    best = float("inf")
    result = None
    for _ in range(repeats):
        result = None                     # the previous result is freed before the next call
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def interleaved(fast, exact, v, rounds):
    """Medians of the fast and the exact call's times and of their ratio, the
    two calls alternating so that both see the machine's same moments."""
    times = []
    for _ in range(rounds):
        pair = []
        for call in (fast, exact):
            start = time.perf_counter()
            call(v)
            pair.append(time.perf_counter() - start)
        times.append(pair + [pair[1] / pair[0]])
    return tuple(float(np.median(column)) for column in zip(*times))


# --- memory, in a fresh process -------------------------------------------------------

MEMORY = r"""
import sys, tracemalloc
import numpy as np
sys.path.insert(0, sys.argv[3])
import bench_companion as bench
name, side, n = sys.argv[1], sys.argv[2], int(sys.argv[4])
v = bench.volume(n)
call = bench.CALLS[name][0 if side == "ours" else 1]

def status(field):
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024.0

with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")                      # the high-water mark restarts from the resident size
resident = status("VmRSS")
tracemalloc.start()
result = call(v)
traced = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
print(max(traced, status("VmHWM") - resident) / 2 ** 20)
"""


def added_memory(name, side, n):
    """MB that one call adds to the peak of a fresh process holding only the volume."""
    output = subprocess.run(
        [sys.executable, "-c", MEMORY, name, side, os.path.dirname(os.path.abspath(__file__)),
         str(n)], check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    return float(output.strip().splitlines()[-1])


# --- chart ----------------------------------------------------------------------------

def write_chart(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (speed, memory) = plt.subplots(1, 2, figsize=(10, 2.6))
    for axes, key, goal_key, title in (
            (speed, "speedup", "speed_goal", "speed-up: peer time / ours"),
            (memory, "memory_ratio", "memory_goal", "memory: peer's added peak / ours")):
        shown = [row for row in rows if row.get(key)]
        if not shown:
            axes.set_axis_off()
            continue
        positions = np.arange(len(shown))[::-1]
        values = [row[key] for row in shown]
        colours = ["tab:green" if row[goal_key] and row[key] >= row[goal_key] else
                   "tab:red" if row[goal_key] else "tab:grey" for row in shown]
        axes.barh(positions, values, color=colours)
        for position, row in zip(positions, shown):
            if row[goal_key]:
                axes.plot([row[goal_key]] * 2, [position - 0.4, position + 0.4], color="black",
                          lw=2)
            axes.text(row[key] * 1.05, position, "{:.1f}x".format(row[key]), va="center",
                      fontsize=8)
        axes.set_yticks(positions)
        axes.set_yticklabels(["{} {}".format(row["label"], row["volume"]) for row in shown],
                             fontsize=8)
        axes.set_xscale("log")
        axes.set_xlim(1, 2 * max(values + [row[goal_key] or 1 for row in shown]))
        ticks = [t for t in (1, 2, 5, 10, 20, 50, 100) if t <= axes.get_xlim()[1]]
        axes.set_xticks(ticks)
        axes.set_xticklabels([str(t) for t in ticks])
        axes.minorticks_off()
        axes.set_title(title, fontsize=9)
    figure.suptitle("volumeChunks against scikit-image {}, same volume, one run; black bars: "
                     "goals".format(
        skimage.__version__), fontsize=10)
    figure.tight_layout()
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    figure.savefig(path, dpi=110)


# --- main -----------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke test")
    parser.add_argument("--chart", default="out/bench_companion.png", help="PNG chart path")
    parser.add_argument("--json", help="also write the rows as JSON to this path")
    args = parser.parse_args()

    hessian_n, vessel_n = (48, 32) if args.quick else (192, 128)
    repeats = 1 if args.quick else 3
    goal = (lambda value: None) if args.quick else (lambda value: value)
    from volumeChunks import _kernels, checks
    print("Python {}, NumPy {}, scikit-image {}, dask {}; {} threads, kernels {}".format(
        sys.version.split()[0], np.__version__, skimage.__version__, dask.__version__,
        checks.thread_count("bench", None), _kernels.kernel_target()))
    print("hessian_eigen: sigma {}, mode reflect; vesselness: sigmas {}; our time is the best "
          "of {}, the peer's one run".format(SIGMA, SIGMAS, repeats))

    rows = []
    cases = [("eigenvalues", "hessian_eigen, eigenvalues", hessian_n, goal(10), goal(5)),
             ("eigenvalues-fast", "hessian_eigen, eigenvalues, fast", hessian_n, None, goal(5)),
             ("eigenvectors", "hessian_eigen, with vectors", hessian_n, None, None),
             ("vesselness", "vesselness, 4 sigmas", vessel_n, goal(10), goal(5)),
             ("vesselness-fast", "vesselness, 4 sigmas, fast", vessel_n, goal(150), goal(10))]
    peer_runs = {}
    print()
    print("{:<32} {:<6} {:>8}  {:<36} {:>8} {:>9} {:>5} {:>4}  {}".format(
        "operation", "volume", "ours s", "peer", "peer s", "speed-up", "goal", "met", "check"))
    for name, label, n, speed_goal, memory_goal in cases:
        v = volume(n)
        ours_call, peer_call = CALLS[name]
        # No peer gives eigenvectors: the eigenvalues-only peer shows the cost of ours.
        peer_call = peer_call or CALLS["eigenvalues"][1]
        ours = ours_call(v)
        check = check_bits_against_dask(name, v, ours)
        ours_time, ours = best_time(lambda: ours_call(v), repeats)
        if (peer_call, n) in peer_runs:       # a fast row reuses its exact row's peer run
            peer_time, theirs = peer_runs.pop((peer_call, n))
        else:
            peer_time, theirs = best_time(lambda: peer_call(v), 1)
            if name + "-fast" in CALLS:
                peer_runs[CALLS[name + "-fast"][1], n] = peer_time, theirs
        if not name.startswith("vesselness"):
            check += ", " + check_eigenvalues(ours, theirs, margin=int(4 * SIGMA) + 2)
        if name in FAST:
            check += ", " + check_fast(name, ours, v)
        ours = theirs = None
        peer = ("skimage frangi" if name.startswith("vesselness") else
                "skimage hessian_matrix + eigvals")
        speedup = peer_time / ours_time
        met = "" if speed_goal is None else ("yes" if speedup >= speed_goal else "NO")
        print("{:<32} {:<6} {:>8.2f}  {:<36} {:>8.2f} {:>8.2f}x {:>5} {:>4}  {}".format(
            label, "{}^3".format(n), ours_time, peer, peer_time, speedup,
            "" if speed_goal is None else ">={:g}".format(speed_goal), met, check), flush=True)
        rows.append(dict(name=name, label=label, volume="{}^3".format(n), n=n, ours=ours_time,
                         peer=peer, theirs=peer_time,
                         speedup=speedup if CALLS[name][1] is not None else None,
                         speed_goal=speed_goal, memory_goal=memory_goal, check=check))

    print()
    rounds = 1 if args.quick else 5
    print("fast solver against exact: medians of {} interleaved runs of each".format(rounds))
    print("{:<32} {:<6} {:>8} {:>8} {:>7} {:>15} {:>6} {:>4}".format(
        "operation", "volume", "fast s", "exact s", "ratio", "Mvoxel*scale/s", "goal", "met"))
    for row in rows:
        if row["name"] not in FAST:
            continue
        exact_name, scales = FAST[row["name"]]
        fast_s, exact_s, ratio = interleaved(CALLS[row["name"]][0], CALLS[exact_name][0],
                                             volume(row["n"]), rounds)
        rate = scales * row["n"] ** 3 / fast_s / 1e6
        rate_goal = goal(100)
        print("{:<32} {:<6} {:>8.2f} {:>8.2f} {:>6.2f}x {:>15.1f} {:>6} {:>4}".format(
            row["label"], row["volume"], fast_s, exact_s, ratio, rate,
            "" if rate_goal is None else ">={:g}".format(rate_goal),
            "" if rate_goal is None else ("yes" if rate >= rate_goal else "NO")), flush=True)
        row.update(fast_median=fast_s, exact_median=exact_s, exact_ratio=ratio, rate=rate)

    print()
    print("peak memory added by one call (fresh process holding only the input volume)")
    print("{:<32} {:<6} {:>8} {:>11} {:>9} {:>10} {:>7}  {:<22} {:>4}".format(
        "operation", "volume", "input MB", "returned MB", "ours MB", "peer MB", "ratio", "goal",
        "met"))
    peers_mb = {}
    for row in rows:
        name, n = row["name"], row["n"]
        input_mb = 4.0 * n ** 3 / 2 ** 20
        returned_mb = RETURNED[name] * input_mb
        ours_mb = added_memory(name, "ours", n)
        if name == "eigenvectors":
            # The working memory beyond the results stays within one input's size.
            limit = returned_mb + input_mb
            peer_mb, ratio, goal_text = None, None, "<= returned + input"
            met = "" if args.quick else ("yes" if ours_mb <= limit else "NO")
        else:
            if (row["peer"], n) not in peers_mb:     # the fast rows share their exact rows' peer
                peers_mb[row["peer"], n] = added_memory(name, "peer", n)
            peer_mb = peers_mb[row["peer"], n]
            ratio = peer_mb / ours_mb
            goal_text = "" if row["memory_goal"] is None else "peer/ours >= {:g}".format(
                row["memory_goal"])
            met = "" if row["memory_goal"] is None else (
                "yes" if ratio >= row["memory_goal"] else "NO")
        row.update(input_mb=input_mb, returned_mb=returned_mb, ours_mb=ours_mb, peer_mb=peer_mb,
                   memory_ratio=ratio)
        print("{:<32} {:<6} {:>8.1f} {:>11.1f} {:>9.1f} {:>10} {:>7}  {:<22} {:>4}".format(
            row["label"], row["volume"], input_mb, returned_mb, ours_mb,
            "-" if peer_mb is None else "{:.1f}".format(peer_mb),
            "-" if ratio is None else "{:.1f}x".format(ratio), goal_text, met), flush=True)

    write_chart(rows, args.chart)
    print()
    print("speed-up = peer time / our time; ratio = peer's added peak / ours (the goal of at "
          "most 1/5 of the peer's memory is a ratio >= 5, 1/10 for fast vesselness); fast "
          "against exact: ratio = exact time / fast time, goals in Mvoxel*scale/s. Chart: "
          + args.chart)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1)


if __name__ == "__main__":
    main()
