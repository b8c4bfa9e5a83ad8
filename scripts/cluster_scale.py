"""volumeops vesselness on a dask.distributed cluster of this machine, against
the same run on this machine's threads: wall time, peak memory per process,
spill and bit equality; then faults at random moments.

    python scripts/cluster_scale.py [--shape 256 256 128] [--chunks 64]
        [--sigmas 1 2 3] [--workers 2] [--worker-memory 2GB] [--kills 2]
        [--dir out/cluster_scale]

The input is an OME-Zarr of random float32 of --shape (z y x) in cubic
chunks of --chunks. The cluster is a scheduler and a `dask worker` with
--workers single-threaded worker processes limited to --worker-memory each;
the local run has --memory of the same size. Faults: a worker process
SIGKILLed at a random moment (the run must finish with the same bits), and
the scheduler SIGKILLed at a random moment (the run must exit 1 with nothing
committed), --kills times each. Prints one line per run; exits 1 if a run
broke its promise.

The issue's full-size test: --shape 2048 2048 1024 --chunks 256 --kills 5
(16 GB of input; hours on two cores).
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np


def write_input(path, shape, chunks):
    from volumeChunks.io import omezarr_target
    from volumeChunks.io.geometry import NONE
    target = omezarr_target(path, shape, (chunks,) * 3, NONE)
    rng = np.random.default_rng(2048)
    for z in range(0, shape[0], chunks):
        block = rng.random((min(chunks, shape[0] - z),) + tuple(shape[1:]), dtype=np.float32)
        target[z:z + block.shape[0], :, :] = block
    target.close()


def descendants(pid):
    import psutil
    try:
        process = psutil.Process(pid)
        return [process] + process.children(recursive=True)
    except psutil.NoSuchProcess:
        return []


class Peaks(threading.Thread):
    """Samples the peak resident memory (VmHWM) of a process tree, the spill
    and the pauses of a cluster's workers."""

    def __init__(self, pids, client=None):
        super().__init__(daemon=True)
        self.pids, self.client = pids, client
        self.peak, self.spilled, self.paused = {}, 0, False
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.25):
            for pid in self.pids:
                for process in descendants(pid):
                    try:
                        text = open("/proc/{}/status".format(process.pid)).read()
                    except OSError:
                        continue
                    for line in text.splitlines():
                        if line.startswith("VmHWM:"):
                            name = " ".join(process.cmdline()[1:3])[-40:]
                            key = (process.pid, name)
                            self.peak[key] = max(self.peak.get(key, 0), int(line.split()[1]) << 10)
            if self.client is not None:
                try:
                    for info in self.client.scheduler_info()["workers"].values():
                        spilled = info.get("metrics", {}).get("spilled_bytes", {})
                        self.spilled = max(self.spilled, spilled.get("disk", 0))
                        self.paused = self.paused or info.get("status") == "paused"
                except Exception:
                    pass

    def finish(self):
        self.stop.set()
        self.join()


def run(argv, watch_pids=(), client=None, kill=None):
    """Runs volumeops argv; kill: (seconds, pid-choosing function) to SIGKILL
    a process then. (status, stderr, seconds, peaks)."""
    start = time.time()
    process = subprocess.Popen([sys.executable, "-m", "volumeChunks"] + argv,
                               stderr=subprocess.PIPE)
    peaks = Peaks([process.pid] + list(watch_pids), client)
    peaks.start()
    peaks.killed = False

    def fire(choose):
        if process.poll() is None:  # only while the run goes on
            try:
                os.kill(choose(), 9)
                peaks.killed = True
            except ProcessLookupError:
                pass
    if kill is not None:
        delay, choose = kill
        timer = threading.Timer(delay, fire, (choose,))
        timer.start()
    _, err = process.communicate()
    peaks.finish()
    return process.returncode, err.decode(), time.time() - start, peaks


def start_cluster(args, folder):
    """(scheduler process, worker process, address) of a cluster of its own processes."""
    scheduler_file = os.path.join(folder, "scheduler.json")
    if os.path.exists(scheduler_file):
        os.remove(scheduler_file)
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                  "--host", "127.0.0.1", "--port", "0", "--dashboard-address",
                                  ":0", "--scheduler-file", scheduler_file],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(scheduler_file):
        time.sleep(0.2)
    time.sleep(0.5)
    with open(scheduler_file) as handle:
        address = json.load(handle)["address"]
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address,
                               "--nworkers", str(args.workers), "--nthreads", "1",
                               "--memory-limit", args.worker_memory, "--no-dashboard",
                               "--local-directory", folder],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    from distributed import Client
    client = Client(address, timeout="60s")
    client.wait_for_workers(args.workers, timeout=120)
    return scheduler, worker, client


def stop_cluster(scheduler, worker, client):
    client.close()
    for process in (worker, scheduler):
        process.kill()
        process.wait()


def same_bits(path, reference):
    """Whether every array of the result at path has the values of the one
    of that name at reference: reference's array hashed over the hash tree
    of path's (its chunks) gives path's recorded root."""
    from volumeChunks import io as formats

    def entries(where):
        with open(where + ".manifest.json") as handle:
            return {entry["name"]: entry for entry in json.load(handle)["outputs"]}
    mine, theirs = entries(path), entries(reference)
    folder = os.path.dirname(reference)
    for name, entry in mine.items():
        source = formats.open_output_array(os.path.join(folder, theirs[name]["file"]),
                                           theirs[name]["array"])
        if formats.tree_sha256(source, entry["tree"]["block"], 2)[0] != entry["sha256"]:
            return False
    return True


def mb(value):
    return "{:.0f} MB".format(value / 2 ** 20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", type=int, nargs=3, default=[256, 256, 128])
    parser.add_argument("--chunks", type=int, default=64)
    parser.add_argument("--sigmas", nargs="+", default=["1", "2", "3"])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--worker-memory", default="2GB")
    parser.add_argument("--kills", type=int, default=2)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    # This script's own client sees the scheduler killed: its log is not a result.
    import logging
    logging.disable(logging.CRITICAL)
    folder = os.path.abspath(args.dir or tempfile.mkdtemp(prefix="cluster_scale-"))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    source = os.path.join(folder, "in.ome.zarr")
    write_input(source, tuple(args.shape), args.chunks)
    memory = args.worker_memory.upper().replace("GB", "G").replace("MB", "M")
    common = ["vesselness", source, None, "--sigmas"] + args.sigmas + ["--directions", "--quiet"]
    print("input {} x {} x {} float32 ({}), chunks {}^3; vesselness --sigmas {} --directions"
          .format(*args.shape, mb(np.prod(args.shape) * 4), args.chunks, " ".join(args.sigmas)))
    broken = 0

    local = os.path.join(folder, "local.ome.zarr")
    status, err, seconds, peaks = run(common[:2] + [local] + common[3:] + ["--memory", memory])
    print("local --memory {}: exit {}, {:.1f} s, peak {}{}".format(
        memory, status, seconds, mb(max(peaks.peak.values())), " " + err.strip() if err else ""))

    scheduler, worker, client = start_cluster(args, folder)
    try:
        remote = os.path.join(folder, "remote.ome.zarr")
        status, err, seconds, peaks = run(common[:2] + [remote] + common[3:] + [
            "--scheduler", client.scheduler.address], [worker.pid, scheduler.pid], client)
        same = status == 0 and same_bits(remote, local)
        broken += not same
        per_process = ", ".join("{} {}".format(name.strip() or pid, mb(value))
                                for (pid, name), value in sorted(peaks.peak.items()))
        print("cluster {} x {} workers of {}: exit {}, {:.1f} s, same bits {}, spilled {}, "
              "paused {}; peaks: {}{}".format(args.workers, 1, args.worker_memory, status,
                                              seconds, same, mb(peaks.spilled), peaks.paused,
                                              per_process, " " + err.strip() if err else ""))
        rng = random.Random(34)
        for attempt in range(args.kills):
            out = os.path.join(folder, "worker-kill.ome.zarr")
            workers = [p.pid for p in descendants(worker.pid)[1:]
                       if "python" in p.name() and p.children() == []]
            victim = rng.choice(workers) if workers else worker.pid
            delay = rng.uniform(0.1, 0.6) * seconds
            status, err, took, watched = run(common[:2] + [out] + common[3:] + [
                "--scheduler", client.scheduler.address, "--overwrite"],
                kill=(delay, lambda: victim))
            good = status == 0 and same_bits(out, local)
            broken += not good
            print("worker {} {} at {:.1f} s: exit {}, {:.1f} s, same bits {}{}".format(
                victim, "killed" if watched.killed else "not killed (the run had ended)", delay,
                status, took, good, " " + err.strip() if err else ""))
            client.wait_for_workers(args.workers, timeout=120)
        for attempt in range(args.kills):
            out = os.path.join(folder, "scheduler-kill.ome.zarr")
            delay = rng.uniform(0.1, 0.6) * seconds
            pid = scheduler.pid
            status, err, took, watched = run(common[:2] + [out] + common[3:] + [
                "--scheduler", client.scheduler.address], kill=(delay, lambda: pid))
            left = sorted(name for name in os.listdir(folder)
                          if name.startswith(("scheduler-kill", ".vo-")))
            good = status == 1 and not left and err.count("\n") == 1
            if status == 0:  # finished before the kill: must be complete and right
                good = same_bits(out, local)
                for name in os.listdir(folder):
                    if name.startswith("scheduler-kill"):
                        shutil.rmtree(os.path.join(folder, name), ignore_errors=True)
                        if os.path.exists(os.path.join(folder, name)):
                            os.remove(os.path.join(folder, name))
            broken += not good
            print("scheduler {} at {:.1f} s: exit {}, {:.1f} s, {}: {}".format(
                "killed" if watched.killed else "not killed (the run had ended)", delay, status,
                took, "committed nothing" if not left else "committed, same bits {}".format(good),
                err.strip()))
            stop_cluster(scheduler, worker, client)
            scheduler, worker, client = start_cluster(args, folder)
    finally:
        stop_cluster(scheduler, worker, client)
    print("broken promises: {}".format(broken))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
