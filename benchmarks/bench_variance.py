"""Speed of volumeChunks.variance's centred formula (the default) against the
module's formula (formula="module", the companion's variance before it), on
16-bit intensities around 30,000 with noise 10.

Both run through the same engine on all cores, on NumPy input, in interleaved
rounds (so that both see the machine's same moments); each row prints the
medians and their ratio, against the goal of at most 2x. Before timing, each
row checks the centred result against a float64 two-pass variance on a corner
of the volume (relative error at most 1e-5, no negative value) and that the
module formula, on the same data, is the one that fails it.

    python benchmarks/bench_variance.py [--size 192] [--rounds 5]
"""
import argparse
import os
import time

import numpy as np

import volumeChunks
from volumeChunks import _kernels

GOAL = 2.0


def ball(radius):
    z, y, x = np.indices((2 * radius + 1,) * 3) - radius
    return (z * z + y * y + x * x <= radius * radius).astype(np.float32)


ELEMENTS = [("box 3x3x3", np.ones((3, 3, 3), np.float32)), ("ball:2 5x5x5", ball(2)),
            ("box 5x5x5", np.ones((5, 5, 5), np.float32)),
            ("box 7x7x7", np.ones((7, 7, 7), np.float32))]


def float64_variance(volume, element):
    """sum(w (v - m)^2) / sum(w) over the valid windows, by two passes in float64."""
    volume, element = volume.astype(np.float64), element.astype(np.float64)
    counts = [n - m + 1 for n, m in zip(volume.shape, element.shape)]
    taps = [(element[k, j, i], volume[k:k + counts[0], j:j + counts[1], i:i + counts[2]])
            for k, j, i in np.ndindex(*element.shape) if element[k, j, i] > 0]
    total = sum(w for w, _ in taps)
    mean = sum(w * window for w, window in taps) / total
    return sum(w * (window - mean) ** 2 for w, window in taps) / total


def largest_error(volume, element, formula):
    corner = np.ascontiguousarray(volume[:32, :32, :32])
    got = volumeChunks.variance(corner, element, mode="valid", formula=formula)
    got = got[tuple(slice(m // 2, 32 - m // 2) for m in element.shape)]
    expected = float64_variance(corner, element)
    return float(np.max(np.abs(got - expected) / expected)), int(np.sum(got < 0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=192, help="volume edge")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds; medians count")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    volume = np.round(30000 + 10 * rng.standard_normal((args.size,) * 3)).astype(np.float32)
    print("{0}^3 16-bit intensities around 30000, noise 10; {1} cores, kernel target {2}, "
          "load average {3:.2f}; medians of {4} interleaved rounds".format(
              args.size, len(os.sched_getaffinity(0)), _kernels.kernel_target(),
              os.getloadavg()[0], args.rounds))
    header = "{:<14}{:>11}{:>9}{:>11}{:>11}{:>8}{:>6}{:>5}"
    print(header.format("element", "max error", "neg", "centred", "module", "ratio", "goal",
                        "met"))
    all_met = True
    for label, element in ELEMENTS:
        error, negatives = largest_error(volume, element, "centred")
        module_error, _ = largest_error(volume, element, "module")
        if error > 1e-5 or negatives or module_error <= 1e-5:
            raise SystemExit("result check failed for {}: centred error {:.2g}, {} negative; "
                             "module error {:.2g}".format(label, error, negatives, module_error))
        times = {"centred": [], "module": []}
        for _ in range(args.rounds):
            for formula in times:
                start = time.perf_counter()
                volumeChunks.variance(volume, element, formula=formula)
                times[formula].append(time.perf_counter() - start)
        centred, module = (float(np.median(times[f])) for f in ("centred", "module"))
        met = centred / module <= GOAL
        all_met &= met
        print("{:<14}{:>11.1e}{:>9}{:>10.3f}s{:>10.3f}s{:>7.2f}x{:>5.1f}x{:>5}".format(
            label, error, negatives, centred, module, centred / module, GOAL,
            "yes" if met else "NO"))
    print("max error: relative to the float64 variance, on a 32^3 corner; ratio: centred time "
          "/ module time, goal at most {:.1f}x".format(GOAL))
    return 0 if all_met else 1


if __name__ == "__main__":
    raise SystemExit(main())
