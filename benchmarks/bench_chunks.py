"""Benchmark: volumeChunks on a dask.distributed LocalCluster of one worker
process against two, on volumes of several blocks, checking every result
bit for bit against one whole-volume volumeOps call.

    python benchmarks/bench_chunks.py [--size 192] [--chunk 96] [--element 7]

Prints the times (best of --repeat runs) and the speed-up of two workers over
one. volumeOps holds the interpreter lock for a whole call, so each worker
gets one thread and parallelism comes from the worker processes.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

import dask
import dask.array as da
from dask.base import tokenize
from distributed import Client, LocalCluster, wait

import volumeChunks
import volumeOps


def same_bits(a, b):
    return a.shape == b.shape and bool(np.array_equal(a.view(np.uint32), b.view(np.uint32)))


def random_volume(size, chunk, seed):
    """A random float32 volume made block by block where it is computed."""
    state = da.random.RandomState(seed)
    return state.random_sample((size,) * 3, chunks=chunk).astype(np.float32)


def same_block(block):
    return block


def renamed(array, run):
    """array under a name of its own for this run: dask names results after their
    inputs, and a run must not find an earlier run's results on the workers."""
    name = "run-{}-{}".format(run, tokenize(array))
    return array.map_blocks(same_block, name=name, dtype=np.float32)


def operation(name, volume, element, components, run):
    """One operation's output arrays, on inputs renamed for this run."""
    if name == "hessian":
        return list(volumeChunks.hessian(*(renamed(c, run) for c in components)))
    return [getattr(volumeChunks, name)(renamed(volume, run), element)]


def whole_volume_results(volume, element, components):
    """The reference results, and the time of each whole-volume call."""
    results, times = {}, {}
    for name in ("average", "variance"):
        out = np.zeros(volume.shape, np.float32)
        start = time.perf_counter()
        getattr(volumeOps, name)(volume, out, element)
        times[name] = time.perf_counter() - start
        results[name] = out
    outputs = [np.empty(components[0].shape, np.float32) for _ in range(12)]
    start = time.perf_counter()
    volumeOps.hessian(*(components + outputs))
    times["hessian"] = time.perf_counter() - start
    results["hessian"] = outputs
    return results, times


def cluster_run(workers, volume, element, components, repeat, directory):
    """Times of the three operations on a LocalCluster, and their results."""
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, local_directory=directory) as cluster, \
            Client(cluster, timeout=60) as client:
        # Inputs live on the workers before timing starts; only the operations are timed.
        volume = client.persist(volume)
        components = client.persist(components)
        wait([volume] + components)
        # Every worker imports volumeOps before timing starts.
        client.run(__import__, "volumeOps")
        times, results = {}, {}
        for name in ("average", "variance", "hessian"):
            runs = []
            for run in range(repeat):
                arrays = operation(name, volume, element, components, run)
                start = time.perf_counter()
                persisted = client.persist(arrays)
                wait(persisted)
                runs.append(time.perf_counter() - start)
            times[name] = min(runs)
            results[name] = client.gather(client.compute(persisted))
    return times, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=192, help="volume edge for the moving filters")
    parser.add_argument("--hessian-size", type=int, default=128, help="volume edge for hessian")
    parser.add_argument("--chunk", type=int, default=96, help="block edge (half the size by default)")
    parser.add_argument("--element", type=int, default=7, help="odd edge of the cubic element")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement; the best counts")
    args = parser.parse_args()

    element = np.random.RandomState(1).uniform(0.5, 1.5, (args.element,) * 3).astype(np.float32)
    volume = random_volume(args.size, args.chunk, seed=0)
    hessian_chunk = max(1, args.chunk * args.hessian_size // args.size)
    components = [random_volume(args.hessian_size, hessian_chunk, seed=seed)
                  for seed in range(10, 19)]
    local_volume = volume.compute(scheduler="sync")
    local_components = list(dask.compute(*components, scheduler="sync"))
    expected, whole_times = whole_volume_results(local_volume, element, local_components)

    print("moving filters: {0}^3 float32 in {1} blocks of {2}^3, element {3}x{3}x{3}".format(
        args.size, volume.npartitions, args.chunk, args.element))
    print("hessian:        {0}^3 float32 in {1} blocks of {2}^3".format(
        args.hessian_size, components[0].npartitions, hessian_chunk))
    # Other programs on the machine take cores from the two workers: the load says how many.
    print("{} cores available, load average {:.2f}; times are the best of {} runs".format(
        len(os.sched_getaffinity(0)), os.getloadavg()[0], args.repeat))
    print("{:<34}{:>10}{:>10}{:>10}".format("", "average", "variance", "hessian"))
    row = "{:<34}{:>9.2f}s{:>9.2f}s{:>9.2f}s"
    print(row.format("whole-volume call, this process", whole_times["average"],
                     whole_times["variance"], whole_times["hessian"]))

    all_equal = True
    cluster_times = {}
    with tempfile.TemporaryDirectory() as directory:
        for workers in (1, 2):
            times, results = cluster_run(workers, volume, element, components, args.repeat,
                                         directory)
            cluster_times[workers] = times
            label = "LocalCluster, {} worker process{}".format(workers, "es" if workers > 1 else "")
            print(row.format(label, times["average"], times["variance"], times["hessian"]))
            for name in ("average", "variance"):
                all_equal &= same_bits(results[name][0], expected[name])
            all_equal &= all(same_bits(a, b) for a, b in zip(results["hessian"],
                                                             expected["hessian"]))

    speedups = [cluster_times[1][name] / cluster_times[2][name]
                for name in ("average", "variance", "hessian")]
    print("{:<34}{:>9.2f}x{:>9.2f}x{:>9.2f}x".format("speed-up, 2 workers over 1", *speedups))
    print("results equal bit for bit to the whole-volume calls: {}".format(
        "yes" if all_equal else "NO"))
    return 0 if all_equal else 1


if __name__ == "__main__":
    sys.exit(main())
