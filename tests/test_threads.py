"""Threads: many calls at once give the sequential results, volumeOps holds the
interpreter lock while volumeChunks' private kernels release it, volumeChunks
computes through those kernels, and Ctrl-C stops a threaded computation."""
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import volumeChunks
import volumeOps
from reference import same_bits
from volumeChunks import _kernels

MODULES = [pytest.param(volumeOps, id="volumeOps"), pytest.param(_kernels, id="_kernels")]
OPERATIONS = ["average", "variance", "hessian"]


def random_volume(rng, shape):
    return rng.uniform(-2.0, 3.0, shape).astype(np.float32)


def unaligned(array):
    """A copy of array starting 2 bytes into its buffer: the sequential loops' path."""
    raw = np.empty(array.nbytes + 2, np.uint8)[2:].view(np.float32).reshape(array.shape)
    raw[...] = array
    return raw


def call(module, operation, inputs, outputs):
    if operation == "hessian":
        getattr(module, operation)(*(list(inputs) + list(outputs)))
    else:
        getattr(module, operation)(inputs[0], outputs[0], inputs[1])


@pytest.mark.timeout(300)
@pytest.mark.parametrize("module", MODULES)
def test_eight_threads_calling_at_once_get_the_sequential_results(rng, module):
    """8 threads x hundreds of calls on shared inputs, each into outputs of its own,
    on the vectorised and the sequential paths, with a rejected call between."""
    shape = (9, 10, 19)
    volume = random_volume(rng, shape)
    element = random_volume(rng, (3, 5, 3)) + np.float32(2.5)
    components = [random_volume(rng, shape) for _ in range(9)]
    cases = []           # (operation, inputs, outputs count, expected outputs)
    for inputs in ([volume, element], [unaligned(volume), element]):
        for operation in ("average", "variance"):
            cases.append((operation, inputs, 1))
    cases.append(("hessian", components, 12))
    cases.append(("hessian", [unaligned(c) for c in components], 12))
    expected = []
    for operation, inputs, count in cases:
        outputs = [np.zeros(shape, np.float32) for _ in range(count)]
        call(module, operation, inputs, outputs)
        expected.append(outputs)

    rounds, failures = 40, []
    start = threading.Barrier(8)

    def worker():
        try:
            start.wait()
            for _ in range(rounds):
                for (operation, inputs, count), want in zip(cases, expected):
                    outputs = [np.zeros(shape, np.float32) for _ in range(count)]
                    call(module, operation, inputs, outputs)
                    if not all(same_bits(o, w) for o, w in zip(outputs, want)):
                        failures.append(operation)
                try:
                    module.average(volume, np.zeros(shape, np.float32), np.ones((2, 3, 3)))
                    failures.append("even element accepted")
                except ValueError:
                    pass
        except Exception as error:  # reported below, with the thread's error
            failures.append(repr(error))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


@pytest.mark.timeout(300)
def test_volumeChunks_called_from_several_threads_at_once(rng, monkeypatch):
    """Each call runs its own slabs on its own pool: four callers at once, each
    on three threads, get the results of one call at a time."""
    from volumeChunks.engine import slabs
    monkeypatch.setattr(slabs, "SLAB_VOXELS_MIN", 1)
    volume = random_volume(rng, (24, 10, 11))
    element = random_volume(rng, (5, 3, 3)) + np.float32(2.5)
    calls = [lambda: [volumeChunks.average(volume, element, threads=3)],
             lambda: [volumeChunks.variance(volume, element, mode="mirror", threads=3)],
             lambda: list(volumeChunks.hessian(*[volume] * 9, threads=3))]
    expected = [call() for call in calls]
    failures = []
    start = threading.Barrier(4)

    def caller():
        try:
            start.wait()
            for _ in range(10):
                for call, want in zip(calls, expected):
                    if not all(same_bits(a, b) for a, b in zip(call(), want)):
                        failures.append(call)
        except Exception as error:  # reported below, with the thread's error
            failures.append(repr(error))

    threads = [threading.Thread(target=caller) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def long_call(module, operation, seconds=0.6):
    """A call of module's operation that takes about seconds here and now: the
    volume's depth is scaled from a timed probe."""
    plane = (48, 48)
    element = np.ones((9, 9, 9), np.float32)

    def make(depth):
        volume = np.ones((depth,) + plane, np.float32)
        if operation == "hessian":
            inputs, outputs = [volume] * 9, [np.empty_like(volume) for _ in range(12)]
        else:
            inputs, outputs = [volume, element], [np.empty_like(volume)]
        return lambda: call(module, operation, inputs, outputs)

    probe_depth = 40
    probe = make(probe_depth)
    probe()
    started = time.perf_counter()
    probe()
    per_plane = (time.perf_counter() - started) / probe_depth
    # At most about 400 MB of arrays: the hessian's thirteen, the others' two.
    most = 4000 if operation == "hessian" else 20000
    depth = int(min(most, max(probe_depth, seconds / max(per_plane, 1e-9))))
    return make(depth)


def longest_pause_of_another_thread(work):
    """The longest stretch of work()'s run in which a thread running Python in
    a loop beside it made no round, as a fraction of that run. Holding the
    interpreter lock for the whole call leaves that thread only the edges of
    the run (a switch interval, or as long as the machine keeps the caller
    waiting for a core): well over half of it without a round. Releasing it
    leaves that thread the pauses that the machine's load makes: a few time
    slices, well under half of a call of a good fraction of a second."""
    pauses, done = [], [False]

    def rounds():
        last = time.perf_counter()
        while not done[0]:
            now = time.perf_counter()
            if now - last > 0.001:
                pauses.append((last, now))
            last = now

    thread = threading.Thread(target=rounds)
    thread.start()
    try:
        time.sleep(0.02)
        started = time.perf_counter()
        work()
        ended = time.perf_counter()
        # The thread's next round closes a pause that lasts past the call.
        time.sleep(0.05)
    finally:
        done[0] = True
        thread.join()
    inside = [min(end, ended) - max(begin, started) for begin, end in pauses]
    return max(inside + [0.0]) / (ended - started), ended - started


@pytest.mark.timeout(120)
@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("module, holds", [pytest.param(volumeOps, True, id="volumeOps-holds"),
                                           pytest.param(_kernels, False,
                                                        id="_kernels-releases")])
def test_the_interpreter_lock_during_a_long_call(module, holds, operation):
    """While volumeOps computes, no other Python thread runs (it may run for a
    switch interval at either end); while _kernels computes, the other thread
    runs, paused only by the machine's load. A few attempts, as other programs
    on the machine can delay either thread at any moment; a call that took
    under a fifth of a second (the probe met a pause) is made again longer."""
    work, seconds = long_call(module, operation), 0.6
    measured = []
    for _ in range(4):
        fraction, elapsed = longest_pause_of_another_thread(work)
        measured.append("{:.2f} of {:.2f} s".format(fraction, elapsed))
        if elapsed < 0.2:
            seconds *= 2
            work = long_call(module, operation, seconds)
            continue
        if (fraction > 0.5) if holds else (fraction < 0.5):
            return
    pytest.fail("the longest pause of another thread during {}.{}: {}".format(
        module.__name__, operation, ", ".join(measured)))


def test_volumeChunks_computes_through_the_lock_releasing_kernels(rng):
    import dask.array as da

    def calls(name):
        return sum(n for path, n in _kernels.path_counts().items() if path.startswith(name))

    volume = random_volume(rng, (12, 11, 10))
    for name, compute in [
            ("average", lambda v: volumeChunks.average(v, np.ones((3, 3, 3)))),
            ("variance", lambda v: volumeChunks.variance(v, np.ones((3, 3, 3)), mode="wrap")),
            ("hessian", lambda v: volumeChunks.hessian(*[v] * 9).valA)]:
        before = calls(name)
        compute(volume)
        after_numpy = calls(name)
        compute(da.from_array(volume, chunks=6)).compute(scheduler="threads")
        assert before < after_numpy < calls(name), name


INTERRUPTED = textwrap.dedent("""
    import signal
    import sys
    import numpy as np
    import dask.array as da
    import volumeChunks, volumeOps

    volume = np.random.RandomState(0).uniform(size=(64, 96, 96)).astype(np.float32)
    element = np.ones((9, 9, 9), np.float32)
    if sys.argv[1] == "numpy":
        compute = lambda: volumeChunks.average(volume, element, mode="reflect", threads=4)
    else:
        lazy = volumeChunks.average(da.from_array(volume, chunks=16), element)
        compute = lambda: lazy.compute(scheduler="threads", num_workers=4)
    print("computing", flush=True)
    try:
        while True:
            compute()
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)   # the test's repeated Ctrl-C
        print("interrupted", flush=True)
    # Nothing is left running: the next computation gives the right bits.
    result = volumeChunks.average(volume, element, mode="valid", threads=4)
    expected = np.full(volume.shape, np.nan, np.float32)
    volumeOps.average(volume, expected, element)
    print("same" if np.array_equal(result.view(np.uint32), expected.view(np.uint32)) else "differ")
""")


@pytest.mark.timeout(300)
@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")
@pytest.mark.parametrize("given", ["numpy", "dask"])
def test_ctrl_c_stops_a_threaded_computation(given, tmp_path):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    with open(str(tmp_path / "err"), "w+") as err_file:
        process = subprocess.Popen([sys.executable, "-c", INTERRUPTED, given], env=environment,
                                   stdout=subprocess.PIPE, stderr=err_file,
                                   universal_newlines=True)
        lines = queue.Queue()  # type: queue.Queue
        reader = threading.Thread(target=lambda: [lines.put(line) for line in process.stdout],
                                  daemon=True)
        reader.start()
        try:
            assert lines.get(timeout=120) == "computing\n"
            time.sleep(1.0)
            # CPython drops a Ctrl-C that lands in a finalizer (a weakref
            # callback, a __del__), which a loaded machine makes likelier: the
            # key is pressed again, as a user would, until the child answers.
            answer = None
            for _ in range(12):
                process.send_signal(signal.SIGINT)
                try:
                    answer = lines.get(timeout=10)
                    break
                except queue.Empty:
                    pass
            process.wait(timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        reader.join(timeout=60)     # the child's last lines, up to its end of output
        rest = []
        while not lines.empty():
            rest.append(lines.get())
        err_file.seek(0)
        err = err_file.read()
    # With dask's scheduler the child sometimes ends by SIGINT after its last
    # line, its work done and checked: an open fault, noted, that this test
    # does not pin down.
    assert process.returncode in (0, -signal.SIGINT), err
    assert (answer, "".join(rest)) == ("interrupted\n", "same\n"), err
