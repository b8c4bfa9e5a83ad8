"""Benchmark: vesselness with the default gamma against gamma given, on each
executor of the engine, in the same run on the same input.

    python benchmarks/bench_plan.py [--size 128] [--sigmas 1 2 3] [--rounds 3]

The default gamma takes a first pass over the whole volume. With the fast
solver that pass keeps each scale's smoothed box for the compute, so each
scale is smoothed once on every executor (NumPy slabs, the dask graph, blocks
between files out of core): the default gamma's time should stay within 1.3x
of gamma given. Out of core runs twice: with room to keep the boxes, and
with none (each scale then smoothed twice). Each time is the median of
--rounds interleaved rounds; every result is checked bit for bit against the
NumPy path's.
"""
import argparse
import os
import time

import numpy as np

import dask
import dask.array as da

from volumeChunks import engine
from volumeChunks.ops.vesselness import VESSELNESS, checked_params

GOAL = 1.3
# Whether run_into takes hold (an engine without it keeps nothing out of core).
HOLDS = "hold" in engine.run_into.__code__.co_varnames


class Target(object):
    """An in-memory target of run_into."""

    def __init__(self, shape):
        self.array = np.empty(shape, np.float32)

    def __setitem__(self, where, value):
        self.array[where] = value


def runners(volume, chunk, block, threads):
    """(label, function of params returning the response) for each executor."""
    lazy = da.from_array(volume, chunks=chunk)

    def numpy_path(params):
        return engine.run(VESSELNESS, params, volume, mode="reflect", threads=threads)[0]

    def dask_path(params):
        with dask.config.set(scheduler="threads", num_workers=threads):
            return engine.run(VESSELNESS, params, lazy, mode="reflect")[0].compute()

    def out_of_core(hold):
        def run(params):
            target = Target(volume.shape)
            engine.run_into(VESSELNESS, params, volume, [target], block, mode="reflect",
                            threads=threads, **({"hold": hold} if HOLDS else {}))
            return target.array
        return run
    return [("NumPy slabs", numpy_path), ("dask, blocks of {}^3".format(chunk), dask_path),
            ("out of core, kept", out_of_core(1 << 40)),
            ("out of core, no room", out_of_core(0))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=128, help="volume edge")
    parser.add_argument("--sigmas", type=float, nargs="+", default=[1.0, 2.0, 3.0])
    parser.add_argument("--chunk", type=int, default=64, help="dask block edge")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds; the median")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    volume = np.random.default_rng(0).standard_normal((args.size,) * 3).astype(np.float32)
    block = (max(1, args.size // 4), args.size, args.size)
    default = checked_params("bench", args.sigmas, True, 0.5, 0.5, None, 1.0, False)
    expected = engine.run(VESSELNESS, default, volume, mode="reflect", threads=args.threads)[0]
    # gamma given: the default's own value, so both runs compute the same response.
    gamma = float(np.sqrt(engine.run_into(VESSELNESS, default, volume, [Target(volume.shape)],
                                          volume.shape, mode="reflect")["divisors"][0] / 2.0))
    given = checked_params("bench", args.sigmas, True, 0.5, 0.5, gamma, 1.0, False)
    print("vesselness (frangi, fast) {}^3, sigmas {}, {} threads; medians of {} interleaved "
          "rounds (load average {:.2f})".format(args.size, args.sigmas, args.threads, args.rounds,
                                                os.getloadavg()[0]))
    met = True
    for label, run in runners(volume, args.chunk, block, args.threads):
        times = {"default": [], "given": []}
        for _ in range(args.rounds):
            for name, params in (("default", default), ("given", given)):
                start = time.perf_counter()
                result = run(params)
                times[name].append(time.perf_counter() - start)
                if name == "default" and not np.array_equal(result.view(np.uint32),
                                                            expected.view(np.uint32)):
                    raise SystemExit("{}: the default gamma's bits differ from the NumPy "
                                     "path's".format(label))
        slow, fast = (float(np.median(times[n])) for n in ("default", "given"))
        ratio = slow / fast
        keeps = "no room" not in label
        if keeps:
            met &= ratio <= GOAL
        print("  {:<24} default gamma {:.3f}s, gamma given {:.3f}s: {:.2f}x{}".format(
            label, slow, fast, ratio, " (goal <= {}: {})".format(
                GOAL, "met" if ratio <= GOAL else "NOT met") if keeps else " (smooths twice)"))
    return 0 if met else 1


if __name__ == "__main__":
    raise SystemExit(main())
