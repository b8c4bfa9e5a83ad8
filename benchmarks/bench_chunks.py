"""Benchmark: volumeChunks on all cores of this machine against one volumeOps
call on one, for 256^3 float32 volumes, checking every result bit for bit.

    python benchmarks/bench_chunks.py [--size 256] [--chunk 64] [--repeat 3] [--ceiling-only]

volumeChunks runs NumPy input on a pool of threads over slabs, and dask input
on dask's threaded scheduler; both go through its private kernels, which
release the interpreter lock. Each row prints the speed-up over the one
volumeOps call and the goal, 0.9 x cores. A last table gives the peak memory
a NumPy-path call adds to a fresh process, against its output's size (goal:
at most 2x, the output included). The last lines compare average 7^3 with
this machine's own ceiling, two independent processes making one call each
at once: the NumPy path should reach 0.90 of it, the dask threaded path 0.80.
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

import dask
import dask.array as da

import volumeChunks
import volumeOps
from volumeChunks import _kernels

COMPONENTS = ["hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx"]


def same_bits(a, b):
    return a.shape == b.shape and bool(np.array_equal(a.view(np.uint32), b.view(np.uint32)))


def best_times(calls, repeat):
    """The best wall-clock and process CPU times (all threads) of repeat runs of
    each call, taking turns so that a burst of other work on the machine hits
    all of them alike; and each call's last result."""
    wall = [[] for _ in calls]
    cpu = [[] for _ in calls]
    results = [None] * len(calls)
    for _ in range(repeat):
        for k, call in enumerate(calls):
            results[k] = None          # the previous result's memory is free for this run
            start, start_cpu = time.perf_counter(), time.process_time()
            results[k] = call()
            wall[k].append(time.perf_counter() - start)
            cpu[k].append(time.process_time() - start_cpu)
    return [min(t) for t in wall], [min(t) for t in cpu], results


def whole_volume_call(operation, inputs):
    """One volumeOps call, as a function returning its outputs."""
    if operation == "hessian":
        outputs = [np.empty(inputs[0].shape, np.float32) for _ in range(12)]

        def call():
            volumeOps.hessian(*(inputs + outputs))
            return outputs
    else:
        volume, element = inputs
        out = np.full(volume.shape, np.nan, np.float32)

        def call():
            getattr(volumeOps, operation)(volume, out, element)
            return [out]
    return call


def chunked_call(operation, inputs, chunk):
    """volumeChunks on NumPy input, and on dask input computed on the threaded scheduler."""
    if operation == "hessian":
        lazy = [da.from_array(c, chunks=chunk) for c in inputs]
        return (lambda: list(volumeChunks.hessian(*inputs)),
                lambda: list(dask.compute(*volumeChunks.hessian(*lazy), scheduler="threads")))
    volume, element = inputs
    function = getattr(volumeChunks, operation)
    lazy = da.from_array(volume, chunks=chunk)
    # mode "valid": the voxels one volumeOps call computes, the others NaN; the
    # variance with the module's formula, whose bits that call gives.
    options = {"mode": "valid", **({"formula": "module"} if operation == "variance" else {})}
    return (lambda: [function(volume, element, **options)],
            lambda: [function(lazy, element, **options).compute(scheduler="threads")])


# The peak resident size of this process's memory (VmHWM): getrusage's
# ru_maxrss would also count the benchmark's own memory at the fork.
MEMORY = r"""
import sys
import numpy as np
import volumeChunks
def peak_kb():
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith("VmHWM")).split()[1])
operation, n, m = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if operation == "hessian":
    components = [np.ones((n, n, n), np.float32) for _ in range(6)]
    hzz, hyz, hyy, hxz, hxy, hxx = components
    call = lambda: volumeChunks.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx)
else:
    volume, element = np.ones((n, n, n), np.float32), np.ones((m, m, m), np.float32)
    call = lambda: getattr(volumeChunks, operation)(volume, element, mode="valid")
before = peak_kb()
result = call()
after = peak_kb()
print((after - before) / 1024.0)
"""


def memory_added(operation, size, element):
    """MB that one NumPy-path call adds to the peak resident size of a fresh process."""
    added = subprocess.run([sys.executable, "-c", MEMORY, operation, str(size), str(element)],
                           check=True, stdout=subprocess.PIPE,
                           universal_newlines=True).stdout.strip()
    return float(added)


# One whole-volume volumeOps.average call in a process of its own, started
# on a line from stdin so that two such processes can start at once.
ONE_CALL = r"""
import sys, time
import numpy as np
import volumeOps
n = int(sys.argv[1])
volume = np.random.default_rng(0).random((n, n, n), dtype=np.float32)
element, out = np.ones((7, 7, 7), np.float32), np.empty((n, n, n), np.float32)
print("ready", flush=True)
sys.stdin.readline()
start = time.perf_counter()
volumeOps.average(volume, out, element)
print(time.perf_counter() - start, flush=True)
"""


def processes_at_once(count, size):
    """Wall time of count processes each making ONE_CALL, started together."""
    runs = [subprocess.Popen([sys.executable, "-c", ONE_CALL, str(size)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, universal_newlines=True)
            for _ in range(count)]
    for run in runs:
        assert run.stdout.readline().strip() == "ready"
    start = time.perf_counter()
    for run in runs:
        run.stdin.write("go\n")
        run.stdin.flush()
    for run in runs:
        run.communicate()
    return time.perf_counter() - start


def ceiling_rows(size, chunk, rounds):
    """The machine's ceiling for average 7^3 (two independent processes making
    the same call at once, against one alone) and the NumPy and dask threaded
    paths against it, as medians of interleaved rounds."""
    volume = np.random.default_rng(0).random((size,) * 3, dtype=np.float32)
    element = np.ones((7, 7, 7), np.float32)
    lazy = da.from_array(volume, chunks=chunk)
    one, two, numpy_path, dask_path = [], [], [], []
    for _ in range(rounds):
        one.append(processes_at_once(1, size))
        two.append(processes_at_once(2, size))
        start = time.perf_counter()
        volumeChunks.average(volume, element, mode="valid")
        numpy_path.append(time.perf_counter() - start)
        start = time.perf_counter()
        volumeChunks.average(lazy, element, mode="valid").compute(scheduler="threads")
        dask_path.append(time.perf_counter() - start)
    one, two = float(np.median(one)), float(np.median(two))
    ceiling = 2 * one / two
    print("ceiling: average 7x7x7 at {}^3, medians of {} interleaved rounds (load average "
          "{:.2f})".format(size, rounds, os.getloadavg()[0]))
    print("  one process {:.3f}s, two at once {:.3f}s: ceiling {:.2f}x one call".format(
        one, two, ceiling))
    met = True
    for label, times, goal in (("NumPy path", numpy_path, 0.90),
                               ("dask threaded, blocks of {}^3".format(chunk), dask_path, 0.80)):
        speed = one / float(np.median(times))
        ratio = speed / ceiling
        met &= ratio >= goal
        print("  {:<30}{:.3f}s = {:.2f}x one call = {:.2f} of the ceiling (goal {:.2f}: {})".format(
            label, float(np.median(times)), speed, ratio, goal, "met" if ratio >= goal else "NOT met"))
    return met


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256, help="volume edge")
    parser.add_argument("--chunk", type=int, default=64, help="dask block edge")
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing; the best counts")
    parser.add_argument("--ceiling-only", action="store_true",
                        help="only the ceiling table, in --repeat interleaved rounds")
    args = parser.parse_args()
    if args.ceiling_only:
        return 0 if ceiling_rows(args.size, args.chunk, args.repeat) else 1

    rng = np.random.default_rng(0)
    shape = (args.size,) * 3
    volume = rng.random(shape, dtype=np.float32)
    read = [rng.uniform(-1, 1, shape).astype(np.float32) for _ in range(6)]
    hzz, hyz, hyy, hxz, hxy, hxx = read
    components = [hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx]   # hzy, hzx, hyx are never read
    cases = [("average", 7, [volume, np.ones((7, 7, 7), np.float32)]),
             ("variance", 5, [volume, np.ones((5, 5, 5), np.float32)]),
             ("hessian", 0, components)]

    cores = len(os.sched_getaffinity(0))
    goal = 0.9 * cores
    print("{0}^3 float32; dask blocks of {1}^3; {2} cores, kernel target {3}, load average "
          "{4:.2f}; times are the best of {5} runs".format(
              args.size, args.chunk, cores, _kernels.kernel_target(), os.getloadavg()[0],
              args.repeat))
    header = "{:<9}{:>8}{:>12}{:>13}{:>9}{:>12}{:>9}{:>7}{:>5}{:>6}"
    row = "{:<9}{:>8}{:>11.3f}s{:>12.3f}s{:>8.2f}x{:>11.3f}s{:>8.2f}x{:>6.2f}x{:>5}{:>6}"
    print(header.format("operation", "element", "volumeOps", "NumPy path", "speed-up",
                        "dask thr.", "speed-up", "goal", "met", "bits"))
    all_met = True
    memory_rows = []
    work_rows = []
    for operation, edge, inputs in cases:
        calls = [whole_volume_call(operation, inputs)] + list(
            chunked_call(operation, inputs, args.chunk))
        (whole_time, numpy_time, dask_time), cpu, (expected, numpy_result, dask_result) = \
            best_times(calls, args.repeat)
        work_rows.append((operation, cpu[0], cpu[1] / cpu[0], cpu[2] / cpu[0]))
        bits = all(same_bits(a, b) for result in (numpy_result, dask_result)
                   for a, b in zip(result, expected))
        del numpy_result, dask_result
        numpy_speedup, dask_speedup = whole_time / numpy_time, whole_time / dask_time
        met = numpy_speedup >= goal and dask_speedup >= goal
        all_met &= met and bits
        element = "{0}x{0}x{0}".format(edge) if edge else "-"
        print(row.format(operation, element, whole_time, numpy_time, numpy_speedup, dask_time,
                         dask_speedup, goal, "yes" if met else "NO", "equal" if bits else "DIFFER"))
        output_mb = len(expected) * 4.0 * args.size ** 3 / 2 ** 20
        added_mb = memory_added(operation, args.size, edge)
        memory_rows.append((operation, element, output_mb, added_mb))
        del expected

    print()
    print("work: CPU time of all threads over one volumeOps call's (the machine's load does not")
    print("change it much); at most 1/0.9 leaves the speed-up goal reachable on idle cores")
    print("{:<9}{:>14}{:>12}{:>12}".format("operation", "volumeOps cpu", "NumPy path", "dask thr."))
    for operation, whole_cpu, numpy_work, dask_work in work_rows:
        print("{:<9}{:>13.3f}s{:>11.2f}x{:>11.2f}x".format(operation, whole_cpu, numpy_work,
                                                          dask_work))
    print()
    print("peak memory added by one NumPy-path call (fresh process, inputs in place)")
    print("{:<9}{:>8}{:>12}{:>12}{:>9}{:>7}{:>5}".format(
        "operation", "element", "output MB", "added MB", "ratio", "goal", "met"))
    for operation, element, output_mb, added_mb in memory_rows:
        met = added_mb <= 2 * output_mb
        all_met &= met
        print("{:<9}{:>8}{:>12.1f}{:>12.1f}{:>8.2f}x{:>6.1f}x{:>5}".format(
            operation, element, output_mb, added_mb, added_mb / output_mb, 2.0,
            "yes" if met else "NO"))
    print()
    print("speed-up = one volumeOps call's time / volumeChunks' time on all cores; "
          "goal 0.9 x cores")
    print()
    all_met &= ceiling_rows(args.size, args.chunk, max(3, args.repeat))
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
