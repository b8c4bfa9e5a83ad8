"""Ridge filters against their exact path and scikit-image, in one run.

    python benchmarks/bench_ridge.py [--sizes 128 256] [--repeat 3] [--quick]

For each size: vesselness (Frangi, Sato, Jerman; 4 scales, all cores) with
the fast solver (and Frangi with the exact one too: Sato and Jerman have
only the fast one) in Mvoxel*scale/s, fast Frangi's speed-up over exact Frangi and over scikit-image's frangi and sato on
the same volume, the cost of directions=True (the time with directions over
the time without, fast Frangi), and the peak memory each
call adds (tracemalloc's peak, in a fresh process holding only the input);
then hessian_eigen's eigenvalues with the fast solver's kernel at sigma 2,
beside what writing its three new result arrays once costs on all cores (the
system's fresh pages, which any call returning new arrays pays).
Our times are the best of --repeat runs, interleaved; the peers' one run.
The fast results are checked first: equal bits for 1 and all threads.
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

SIGMAS = [1.0, 2.0, 3.0, 4.0]
# The vesselness calls timed: measure.solver, and .directions for directions=True.
# Sato and Jerman run on the fast solver only.
CALLS = ("frangi.fast", "sato.fast", "jerman.fast", "frangi.exact", "frangi.fast.directions")

MEMORY = r"""
import sys, tracemalloc
import numpy as np
size, call = int(sys.argv[1]), sys.argv[2]
volume = np.random.default_rng(0).random((size,) * 3, dtype=np.float32)
sigmas = [1.0, 2.0, 3.0, 4.0]
if call.startswith("skimage"):
    import skimage.filters as peer
    run = lambda: getattr(peer, call.split(".")[1])(volume, sigmas=sigmas)
else:
    import volumeChunks
    measure, solver = call.split(".")
    run = lambda: volumeChunks.vesselness(volume, sigmas, measure=measure, solver=solver)
tracemalloc.start()
run()
print(tracemalloc.get_traced_memory()[1])
"""


def best_of(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def peak_mb(size, call):
    out = subprocess.run([sys.executable, "-c", MEMORY, str(size), call], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    return int(out.split()[-1]) / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[128, 256])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true",
                        help="one small size, one repeat: a smoke test")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.repeat = [32], 1
    import volumeChunks
    from volumeChunks import _kernels
    try:
        import skimage
        import skimage.filters as peer
    except ImportError:
        print("scikit-image is missing: pip install scikit-image")
        return
    print("NumPy {}, scikit-image {}; kernels {}; best of {} (ours), one run (peers)".format(
        np.__version__, skimage.__version__, _kernels.kernel_target(), args.repeat))
    for size in args.sizes:
        volume = np.random.default_rng(0).random((size,) * 3, dtype=np.float32)
        work = volume.size * len(SIGMAS) / 1e6
        one = volumeChunks.vesselness(volume, SIGMAS, solver="fast", threads=1)
        every = volumeChunks.vesselness(volume, SIGMAS, solver="fast")
        assert np.array_equal(one.view(np.uint32), every.view(np.uint32)), "bits differ by threads"
        times = {}
        for _ in range(args.repeat):  # interleaved
            for key in CALLS:
                measure, solver = key.split(".")[:2]
                t = best_of(lambda: volumeChunks.vesselness(
                    volume, SIGMAS, measure=measure, solver=solver,
                    directions=key.endswith(".directions")), 1)
                times[key] = min(times.get(key, t), t)
        peers = {name: best_of(lambda: getattr(peer, name)(volume, sigmas=SIGMAS), 1)
                 for name in ("frangi", "sato")}
        memory = {key: peak_mb(size, key) for key in ("frangi.fast", "frangi.exact",
                                                      "skimage.frangi")}
        print("\n{}^3, sigmas {}".format(size, SIGMAS))
        print("{:24s} {:>8s} {:>16s} {:>9s} {:>10s}".format(
            "call", "s", "Mvoxel*scale/s", "vs exact", "vs skimage"))
        for key in CALLS:
            measure, solver = key.split(".")[:2]
            peer_name = "sato" if measure == "sato" else "frangi"
            versus = "{:8.1f}x".format(times[measure + ".exact"] / times[key]) \
                if measure + ".exact" in times and key == measure + ".fast" else "{:>9s}".format("-")
            print("{:24s} {:8.2f} {:16.1f} {} {:9.1f}x".format(
                key, times[key], work / times[key], versus, peers[peer_name] / times[key]))
        for name, t in peers.items():
            print("{:24s} {:8.2f} {:16.1f}".format("skimage." + name, t, work / t))
        print("directions=True costs {:.2f}x the time of fast Frangi without them".format(
            times["frangi.fast.directions"] / times["frangi.fast"]))
        print("Sato / Frangi time {:.2f}, Jerman / Frangi time {:.2f}".format(
            times["sato.fast"] / times["frangi.fast"], times["jerman.fast"] / times["frangi.fast"]))
        print("peak added MB: fast {:.1f}, exact {:.1f}, skimage frangi {:.1f} (skimage / fast "
              "{:.1f}x)".format(memory["frangi.fast"], memory["frangi.exact"],
                               memory["skimage.frangi"],
                               memory["skimage.frangi"] / memory["frangi.fast"]))

    eigen_values(args.repeat, size=32 if args.quick else 256)


def first_writes(shape, count, threads):
    """Seconds to make count new float32 arrays of shape and write each once,
    in slabs on threads threads: what the system's fresh pages cost any call
    that returns new arrays of that size."""
    import concurrent.futures
    start = time.perf_counter()
    arrays = [np.empty(shape, np.float32) for _ in range(count)]
    edges = np.linspace(0, shape[0], threads + 1).astype(int)
    slabs = [a[z0:z1] for a in arrays for z0, z1 in zip(edges, edges[1:])]
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(lambda slab: slab.fill(1.0), slabs))
    return time.perf_counter() - start


def eigen_values(repeat, size=256, sigma=2.0):
    """hessian_eigen's eigenvalues at sigma 2, fast (the fused tile) and exact,
    after checking the fast bits for 1 and all threads."""
    import volumeChunks
    from volumeChunks import _kernels
    volume = np.random.default_rng(1).random((size,) * 3, dtype=np.float32)
    one = volumeChunks.hessian_eigen(volume, sigma, vectors=False, solver="fast", threads=1)
    every = volumeChunks.hessian_eigen(volume, sigma, vectors=False, solver="fast")
    assert all(np.array_equal(a.view(np.uint32), b.view(np.uint32)) for a, b in zip(one, every))
    times = {}
    for _ in range(repeat):  # interleaved
        for solver in ("fast", "exact"):
            t = best_of(lambda: volumeChunks.hessian_eigen(volume, sigma, vectors=False,
                                                           solver=solver), 1)
            times[solver] = min(times.get(solver, t), t)
    print("\nhessian_eigen, eigenvalues, {}^3, sigma {}: fast {:.2f} s = {:.1f} Mvoxel/s "
          "(goal 100), exact {:.2f} s ({:.1f}x)".format(
              size, sigma, times["fast"], volume.size / times["fast"] / 1e6, times["exact"],
              times["exact"] / times["fast"]))
    pages = min(first_writes(volume.shape, 3, len(os.sched_getaffinity(0)))
                for _ in range(max(repeat, 3)))
    print("the 3 new result arrays alone, written once on all cores: {:.3f} s ({:.0f}% of "
          "fast's time); fast less that: {:.1f} Mvoxel/s".format(
              pages, 100 * pages / times["fast"], volume.size / (times["fast"] - pages) / 1e6))
    print("this machine: {} cores, one core's peak {:.1f} G float32 multiply+add pairs/s "
          "({})".format(len(os.sched_getaffinity(0)), _kernels._peak_multiply_add(),
                        _kernels.kernel_target()))


if __name__ == "__main__":
    main()
