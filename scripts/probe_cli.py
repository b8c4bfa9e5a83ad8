"""A probe of volumeops with hostile files, signals at random moments (the
start-up included) and at the commit, kills, concurrent runs and a full
disk; prints its tables.

    python scripts/probe_cli.py [--runs 1200] [--dir out/probe_cli] [--seed 0]
                                [--kill-trials 3]
    python scripts/probe_cli.py --cases [--dir out/probe_cli]
    python scripts/probe_cli.py --numbers [--dir out/probe_cli]

--cases runs each case of tests/hostile_cases.py once and prints its exit
status, time and message.

Every run is a forked child of this process (the package imported once), in
a directory of its own: in/ holds the input, out/ the output, and a victim
file beside them is the target of symbolic links planted in out/. After each
run the probe asserts: no crash (an exit status the command documents, no
traceback, no death by a signal it did not send), the old or the new result
verifies (never a mix, never nothing where an old result was), nothing
written outside out/, and nothing left in out/ but the result and, after a
kill, what the next run removes. A full disk needs root (a 2 MiB tmpfs).

Then two tables of fixed cases: a 12-array commit SIGKILLed after each of its
moves (k = 0 to 13, --kill-trials times each; the kill point is the commit's
own hook, not a timer), with the files at the output's names and the manifest
read directly before and after verify looks; and what sits at the output's
names (a directory or file of the wrong type), outputs retyped to float64,
and verify's time on .nii.gz results of 128^3 and 256^3.

Last, the numbers a user reads (--numbers runs them alone): the variance of
the functions and of the command line on 16-bit intensities around 30,000 and
60,000 against a float64 two-pass variance, constant volumes and values near
1e30; the fast ridge kernel on Hessians with an exact magnitude tie and on
Hessians with two eigenvalues within 1e-7 of 0 (Sato's class against float64
eigenvalues of the same matrices); the median best sigma of each measure on
Gaussian tubes of radius 1 to 5.
"""
import argparse
import collections
import hashlib
import io
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import numpy as np

from volumeChunks.cli import entry, storage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
import hostile_cases  # noqa: E402

Row = collections.namedtuple("Row", "runs crashes lost outside leftovers slowest")
CATEGORIES = ("hostile input", "signal during start-up", "signal at a random moment",
              "kill at a random moment", "signal inside the commit", "kill inside the commit",
              "two runs at once", "full disk")
# The kinds of hostile input made below; then those of tests/hostile_cases.py.
OWN_KINDS = 9


def handlers_installed(pid):
    """Whether the process catches SIGTERM, which only volumeops' handlers do."""
    try:
        with open("/proc/{}/status".format(pid)) as status:
            caught = [line for line in status if line.startswith("SigCgt:")]
    except OSError:
        return True
    return bool(caught) and bool(int(caught[0].split()[1], 16) & (1 << (signal.SIGTERM - 1)))


def fork_run(argv, after_move=None):
    """A child running volumeops argv; returns (pid, stderr path). after_move:
    (count, signal) sent to itself after that many moves of the commit to the
    output's names (0: its record written, nothing moved)."""
    err_path = "/tmp/probe-err-{}-{}".format(os.getpid(), random.random())
    # Made before the fork: a child signalled before it opens the file (a busy
    # machine) still leaves one to read.
    os.close(os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
    pid = os.fork()
    if pid == 0:
        try:
            fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(fd, 2)
            sys.stderr = os.fdopen(2, "w", closefd=False)
            if after_move:
                count, number = after_move

                def stop(moved):
                    if moved == count:
                        os.kill(os.getpid(), number)
                storage.AFTER_MOVE = stop
            status = entry.main(argv, stdout=io.StringIO(), stderr=sys.stderr)
            sys.stderr.flush()
            os._exit(status)
        except BaseException:
            os._exit(99)
    return pid, err_path


def finish(pid, err_path, timeout=120):
    deadline = time.time() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.time() > deadline:
            os.kill(pid, signal.SIGKILL)
        time.sleep(0.005)
    with open(err_path) as handle:
        err = handle.read()
    os.remove(err_path)
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status), err
    return os.WEXITSTATUS(status), err


def verify(path):
    out = io.StringIO()
    return entry.main(["verify", path], stdout=out, stderr=io.StringIO()) == 0


def sigma_of(path):
    with open(path + ".manifest.json") as handle:
        return json.load(handle)["arguments"]["sigma"]


def snapshot(trial):
    """What lies outside out/: names, sizes and bytes of the victim."""
    seen = {}
    for root, dirs, names in os.walk(trial):
        if os.path.relpath(root, trial).split(os.sep)[0] == "out":
            continue
        for name in names + dirs:
            where = os.path.join(root, name)
            if os.path.relpath(where, trial).split(os.sep)[0] == "out":
                continue
            seen[os.path.relpath(where, trial)] = os.lstat(where).st_size
    with open(os.path.join(trial, "victim"), "rb") as handle:
        seen["victim bytes"] = handle.read()
    return seen


def new_trial(root, index, rng, shape=(80, 64, 64)):
    trial = os.path.join(root, "t{}".format(index))
    for sub in ("in", "out"):
        os.makedirs(os.path.join(trial, sub))
    with open(os.path.join(trial, "victim"), "wb") as handle:
        handle.write(b"precious")
    np.save(os.path.join(trial, "in", "in.npy"), rng.random(shape, dtype=np.float32))
    # Links planted at predictable temporary names, which a run must not follow.
    for pid in range(os.getpid(), os.getpid() + 50):
        os.symlink(os.path.join(trial, "victim"),
                   os.path.join(trial, "out", ".out.partial-{}.npy".format(pid)))
    return trial


def compute_argv(trial, sigma, target="out.npy", extra=()):
    return ["hessian", os.path.join(trial, "in", "in.npy"), os.path.join(trial, "out", target),
            "--sigma", str(sigma), "--no-vectors", "--overwrite", "--memory", "16M",
            "--workers", "2", "--quiet"] + list(extra)


def leftovers(trial, target):
    result = storage.Storage(os.path.join(trial, "out", target), ["valA", "valB", "valC"])
    wanted = {os.path.basename(path) for path in result.final_paths()}
    # The probe's own plants: links at predictable temporary names and to the input's directory.
    return [name for name in os.listdir(os.path.join(trial, "out"))
            if name not in wanted and name != "link" and not name.startswith(".out.partial-")]


def hostile_case(trial, rng):
    """A hostile input in trial/in; returns the command line."""
    import nibabel
    import tifffile
    import zarr
    d = os.path.join(trial, "in")
    kind = rng.randrange(OWN_KINDS + len(hostile_cases.CASES))
    element = ["--element", "box:1"]
    if kind >= OWN_KINDS:
        case = list(hostile_cases.CASES)[kind - OWN_KINDS]
        argv = hostile_cases.argv_of(case, d, os.path.join(trial, "out"))
        return (argv or compute_argv(trial, 1)) + ["--quiet"]
    if kind == 0:
        header = nibabel.Nifti1Header()
        header.set_data_dtype(np.float32)
        header.set_data_shape(tuple(rng.randrange(1000, 32767) for _ in range(3)))
        name = "in.nii" if rng.random() < 0.5 else "in.nii.gz"
        opener = open if name == "in.nii" else __import__("gzip").open
        with opener(os.path.join(d, name), "wb") as handle:
            header.write_to(handle)
            handle.write(bytes(rng.randrange(0, 40000)))
    elif kind == 1:
        name = "in.zarr"
        zarr.open_array(os.path.join(d, name), mode="w", shape=(rng.randrange(5000, 100000),) * 3,
                        chunks=(64, 64, 64), dtype="f4")
    elif kind == 2:
        name = "in.zarr"
        n = rng.randrange(70, 110)
        array = zarr.open_array(os.path.join(d, name), mode="w", shape=(n, n, n),
                                chunks=(n, n, n), dtype="f4")
        array[...] = np.random.default_rng(n).random((n, n, n), dtype=np.float32)
    elif kind == 3:
        name = "in.tif"
        tifffile.imwrite(os.path.join(d, name), np.zeros((2, 4, 4), np.float32),
                         photometric="minisblack")
        tifffile.imwrite(os.path.join(d, name), np.zeros((3, 8, 8), np.float32),
                         photometric="minisblack", append=True)
    elif kind == 4:
        name = "in.tif"
        shape = (rng.randrange(5, 30), rng.randrange(5, 30), rng.choice([3, 4]))
        tifffile.imwrite(os.path.join(d, name), np.zeros(shape, np.uint8),
                         photometric="rgb")
    elif kind == 5:
        name = "in.npy"
        shape = [rng.randrange(1, 8) for _ in range(3)]
        shape[rng.randrange(3)] = 0
        np.save(os.path.join(d, name), np.zeros(shape, np.float32))
    elif kind == 6:
        name = "in.npy"
        os.truncate(os.path.join(d, name), rng.randrange(0, 128 + 48 * 40 * 40 * 4))
        return compute_argv(trial, 1)
    elif kind == 7:
        name = "in.npy"
        element = ["--element", "ball:{}".format(rng.randrange(49, 400))]
    else:
        # The input as the output: through a symbolic link to its directory.
        os.symlink(os.path.join(trial, "in"), os.path.join(trial, "out", "link"))
        return ["average", os.path.join(d, "in.npy"),
                os.path.join(trial, "out", "link", "in.npy"), "--element", "box:1",
                "--overwrite", "--quiet"]
    if name != "in.npy":
        os.remove(os.path.join(d, "in.npy"))
    return ["average", os.path.join(d, name), os.path.join(trial, "out", "out.npy")] + element + \
        ["--memory", "1M", "--quiet"]


class Probe(object):
    def __init__(self, root, seed):
        self.root, self.rng = root, random.Random(seed)
        self.nrng = np.random.default_rng(seed)
        self.rows = {name: [0, 0, 0, 0, 0, 0.0] for name in CATEGORIES}
        # Which result verified after each interrupted trial: the old or the new.
        self.states = {name: collections.Counter() for name in CATEGORIES}
        self.index = 0
        self.failures = []

    def record(self, category, seconds, crash=False, lost=False, outside=False, left=False,
               detail=""):
        row = self.rows[category]
        row[0] += 1
        row[1] += crash
        row[2] += lost
        row[3] += outside
        row[4] += left
        row[5] = max(row[5], seconds)
        if crash or lost or outside or left:
            self.failures.append("{}: {}".format(category, detail))

    def trial(self):
        self.index += 1
        return new_trial(self.root, self.index, self.nrng)

    def hostile(self):
        trial = self.trial()
        argv = hostile_case(trial, self.rng)
        before = snapshot(trial)
        outside_before = sorted(os.listdir(os.path.join(trial, "in")))
        start = time.time()
        status, err = finish(*fork_run(argv))
        seconds = time.time() - start
        crash = status not in (1, 2) or err.count("\n") != 1 or "Traceback" in err
        outside = snapshot(trial) != before or \
            sorted(os.listdir(os.path.join(trial, "in"))) != outside_before
        left = bool(leftovers(trial, "out.npy")) or os.path.exists(
            os.path.join(trial, "out", "out.npy"))
        self.record("hostile input", seconds, crash=crash, outside=outside, left=left,
                    detail="{} -> {} {}".format(argv[1], status, err.strip()))

    def start_up(self):
        """A signal in the first second of a fresh process: during the
        interpreter's and the package's imports, or just after."""
        trial = self.trial()
        number = self.rng.choice([signal.SIGINT, signal.SIGTERM])
        start = time.time()
        process = subprocess.Popen([sys.executable, "-m", "volumeChunks"] +
                                   compute_argv(trial, 1), stderr=subprocess.PIPE)
        time.sleep(self.rng.uniform(0.0, 1.0))
        # Before the handlers (the interpreter's own start, the first few
        # milliseconds) Python's defaults act: that moment is not the run's.
        installed = handlers_installed(process.pid)
        process.send_signal(number)
        _, err = process.communicate()
        err = err.decode(errors="replace")
        seconds = time.time() - start
        status = process.returncode
        expected = {signal.SIGINT: 130, signal.SIGTERM: 143}[number]
        crash = installed and (status not in (0, expected) or "Traceback" in err or
                               status == expected and err.strip().count("\n") != 0)
        left = bool(leftovers(trial, "out.npy")) if status else False
        self.states["signal during start-up"][{0: "finished", expected: "interrupted"}.get(
            status, "before the handlers") if installed else "before the handlers"] += 1
        self.record("signal during start-up", seconds, crash=crash, left=left,
                    detail="status {} {}".format(status, err.strip()[-200:]))

    def interrupted(self, category, kill=False, at_commit=False, target="out.npy"):
        trial = self.trial()
        out = os.path.join(trial, "out", target)
        status, err = finish(*fork_run(compute_argv(trial, 1, target)))
        assert status == 0, err
        before = snapshot(trial)
        number = signal.SIGKILL if kill else self.rng.choice(
            [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
        start = time.time()
        if at_commit:
            pid, err_path = fork_run(compute_argv(trial, 2, target),
                                     after_move=(self.rng.randrange(0, 5), number))
        else:
            pid, err_path = fork_run(compute_argv(trial, 2, target))
            time.sleep(self.rng.uniform(0.05, 0.9))
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass
        status, err = finish(pid, err_path)
        seconds = time.time() - start
        expected = {0, 129, 130, 143} | ({-signal.SIGKILL} if kill else set())
        crash = status not in expected or "Traceback" in err
        state = sigma_of(out) if verify(out) else None
        lost = state not in (1.0, 2.0)
        self.states[category][{1.0: "old", 2.0: "new"}.get(state, "none")] += 1
        left = False
        if kill:
            # The next run on the output finishes or removes what the killed one left.
            again, err2 = finish(*fork_run(compute_argv(trial, 2, target)))
            crash = crash or again != 0
            lost = lost or not verify(out) or sigma_of(out) != 2.0
        left = bool(leftovers(trial, target))
        outside = snapshot(trial) != before
        self.record(category, seconds, crash=crash, lost=lost, outside=outside, left=left,
                    detail="status {} state {} left {} {}".format(status, state,
                                                                  leftovers(trial, target),
                                                                  err.strip()[-200:]))

    def concurrent(self):
        trial = self.trial()
        out = os.path.join(trial, "out", "out.npy")
        before = snapshot(trial)
        start = time.time()
        first = fork_run(compute_argv(trial, 1))
        time.sleep(self.rng.uniform(0, 0.3))
        second = fork_run(compute_argv(trial, 2))
        a, err_a = finish(*first)
        b, err_b = finish(*second)
        seconds = time.time() - start
        refused = [err for status, err in ((a, err_a), (b, err_b))
                   if status == 1 and "another volumeops run" in err]
        crash = not all(s == 0 or (s == 1 and "another volumeops run" in e)
                        for s, e in ((a, err_a), (b, err_b)))
        lost = not verify(out) or sigma_of(out) not in (1.0, 2.0)
        left = bool(leftovers(trial, "out.npy"))
        self.record("two runs at once", seconds, crash=crash, lost=lost,
                    outside=snapshot(trial) != before, left=left,
                    detail="{} {} refused {}: {} {}".format(a, b, len(refused), err_a.strip(),
                                                             err_b.strip()))

    def full_disk(self, mount):
        trial = self.trial()
        shutil.rmtree(os.path.join(trial, "out"))
        os.makedirs(os.path.join(trial, "out"))
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size={}k".format(
                self.rng.choice([256, 1024, 2048])), "tmpfs", os.path.join(trial, "out")]).returncode:
            return False
        try:
            before = snapshot(trial)
            start = time.time()
            argv = compute_argv(trial, 1, self.rng.choice(["out.npy", "out.nii", "out.tif",
                                                           "out.nii.gz", "out.zarr"]))
            argv[argv.index("--no-vectors")] = "--fill"
            argv.insert(argv.index("--fill") + 1, "0")
            status, err = finish(*fork_run(argv))
            seconds = time.time() - start
            # A result that fits (a compressed one may) must verify.
            out = argv[2]
            # Refused before the compute by the space check (2) or failing as
            # the disk fills (1): one line either way.
            crash = status not in (0, 1, 2) or status and err.count("\n") != 1 or \
                "Traceback" in err
            lost = status == 0 and not verify(out)
            left = bool(os.listdir(os.path.join(trial, "out"))) if status else \
                bool(leftovers(trial, os.path.basename(out)))
            self.record("full disk", seconds, crash=crash, lost=lost,
                        outside=snapshot(trial) != before, left=left, detail="{} {} {}".format(status, err.strip(),
                                                            os.listdir(os.path.join(trial, "out"))))
        finally:
            subprocess.run(["umount", os.path.join(trial, "out")])
        return True


# --- a 12-array commit killed after each of its moves ---------------------------------

EIGEN = [value + axis for value in ("valA", "valB", "valC") for axis in ("", "z", "y", "x")]


def values_sha256(path):
    return hashlib.sha256(np.ascontiguousarray(np.load(path), "<f4").tobytes()).hexdigest()


def seen(out):
    """Which run each file at the output's names and the manifest at its name
    belong to, read directly (no package code): {name: sha256}, and the
    manifest's sigma and {name: sha256}."""
    stem = out[:-len(".npy")]
    files = {name: values_sha256("{}_{}.npy".format(stem, name)) for name in EIGEN}
    with open(out + ".manifest.json") as handle:
        document = json.load(handle)
    listed = {entry["name"]: entry["sha256"] for entry in document["outputs"]}
    return files, document["arguments"]["sigma"], listed


def kill_table(root, trials):
    """For k = 0 (the record written) to 13 (the manifest moved), `trials`
    times: an old 12-array hessian result replaced with --overwrite, the run
    SIGKILLed after the commit's k-th move. Counts how often the names mixed
    two runs before anything read them, and whether, once verify (a reader)
    has looked, every file and the manifest are one run's and verify passed."""
    base = os.path.join(root, "kills")
    os.makedirs(os.path.join(base, "old"))
    os.makedirs(os.path.join(base, "new"))
    source = os.path.join(base, "in.npy")
    np.save(source, np.random.default_rng(12).random((32, 32, 32), np.float32))
    runs = {}
    for sigma, where in ((1, "old"), (2, "new")):
        out = os.path.join(base, where, "out.npy")
        status, err = finish(*fork_run(["hessian", source, out, "--sigma", str(sigma),
                                        "--quiet"]))
        assert status == 0, err
        runs[sigma] = seen(out)[0]
    rows = []
    for k in range(14):
        row = collections.Counter()
        for trial in range(trials):
            directory = os.path.join(base, "k{}-{}".format(k, trial))
            shutil.copytree(os.path.join(base, "old"), directory)
            out = os.path.join(directory, "out.npy")
            wanted = sorted(os.listdir(directory))
            start = time.time()
            status, _ = finish(*fork_run(["hessian", source, out, "--sigma", "2", "--overwrite",
                                          "--quiet"], after_move=(k, signal.SIGKILL)))
            row["killed"] += status == -signal.SIGKILL
            files, sigma, listed = seen(out)
            row["mixed before"] += not (files in (runs[1], runs[2]) and files == listed)
            row["verified"] += verify(out)
            files, sigma, listed = seen(out)
            row["one run"] += files == listed == runs[sigma]
            row["leftovers"] += sorted(os.listdir(directory)) != wanted
            row["slowest"] = max(row["slowest"], time.time() - start)
            shutil.rmtree(directory)
        rows.append((k, trials, row))
    return rows


def print_kill_table(rows):
    print("12-array hessian into out.npy (12 moves, then the manifest's), --overwrite, SIGKILL "
          "after move k; state read directly before and after `verify` looks")
    print("{:>3} {:>7} {:>7} {:>24} {:>9} {:>13} {:>10} {:>10}".format(
        "k", "trials", "killed", "names mixed before read", "verified", "one run after",
        "leftovers", "slowest s"))
    for k, trials, row in rows:
        print("{:>3} {:>7} {:>7} {:>24} {:>9} {:>13} {:>10} {:>10.1f}".format(
            k, trials, row["killed"], row["mixed before"], row["verified"], row["one run"],
            row["leftovers"], row["slowest"]))
    total = sum(trials for _, trials, _ in rows)
    good = sum(row["one run"] for _, _, row in rows)
    print("one run's files and manifest after the first read: {} of {} ({:.0f}%)".format(
        good, total, 100.0 * good / max(1, total)))
    return good == total and all(row["verified"] == trials for _, trials, row in rows)


# --- what sits at the output's names, and verify's types --------------------------------

def output_cases(root):
    """Lines, and whether each case held: a directory or a file of the wrong
    type at an output's name (refused in one line before the compute, the next
    run unblocked); an output retyped with values that round to the recorded
    float32 (verify fails); verify's time on .nii.gz results."""
    base = os.path.join(root, "outputs")
    os.makedirs(base)
    source = os.path.join(base, "in.npy")
    np.save(source, np.random.default_rng(13).random((48, 48, 48), np.float32))
    lines, good = [], True
    average, eigenvalues = ["average", "--element", "box:1"], ["hessian", "--sigma", "1",
                                                                 "--no-vectors"]
    for command, output, blocked, kind in ((average, "out.npy", "out.npy", "dir"),
                                           (eigenvalues, "out.npy", "out_valB.npy", "dir"),
                                           (average, "out.zarr", "out.zarr", "file"),
                                           (average, "out.tif", "out.tif.manifest.json", "dir")):
        directory = os.path.join(base, "dest-" + blocked)
        os.makedirs(directory)
        where = os.path.join(directory, blocked)
        os.mkdir(where) if kind == "dir" else open(where, "w").close()
        argv = command[:1] + [source, os.path.join(directory, output)] + command[1:] + \
            ["--overwrite"]
        start = time.time()
        status, err = finish(*fork_run(argv))
        seconds = time.time() - start
        refused = status == 2 and err.count("\n") == 1 and "blocks of" not in err
        remove_path(where)
        again, _ = finish(*fork_run(argv + ["--quiet"]))
        held = refused and again == 0
        good = good and held
        lines.append("{:<44} {:>4} {:>6.2f} s  next run {}  {}".format(
            "a {} at {}".format("directory" if kind == "dir" else "file", blocked), status,
            seconds, again, "ok" if held else "FAILED: " + err.strip()))
    for output, retype in (("out.npy", "float64 .npy"), ("out.nii", "float64 .nii")):
        directory = os.path.join(base, "retyped-" + output)
        os.makedirs(directory)
        out = os.path.join(directory, output)
        status, err = finish(*fork_run(["average", source, out, "--element", "box:0",
                                        "--quiet"]))
        retyped(out)
        passed = verify(out)
        good = good and status == 0 and not passed
        lines.append("{:<44} verify {}  {}".format(
            "output replaced by a " + retype, "passes" if passed else "fails",
            "FAILED" if passed or status else "ok"))
    for size in (128, 256):
        volume = os.path.join(base, "in{}.npy".format(size))
        np.save(volume, np.random.default_rng(size).random((size,) * 3, np.float32))
        out = os.path.join(base, "average{}.nii.gz".format(size))
        status, err = finish(*fork_run(["average", volume, out, "--element", "box:1",
                                        "--quiet"]))
        start = time.time()
        passed = verify(out)
        seconds = time.time() - start
        good = good and status == 0 and passed and seconds < 5
        lines.append("{:<44} verify {} in {:.2f} s  {}".format(
            "average {}^3 into .nii.gz".format(size), "passes" if passed else "fails",
            seconds, "ok" if passed and seconds < 5 else "FAILED"))
    return lines, good


# --- the numbers a user reads: the variance on offset data, ridge measures at their edges --

def two_pass_variance(volume, element):
    """sum(w (v - m)^2) / sum(w) over every window that fits, by two passes in
    float64 over the element's positive weights."""
    volume = volume.astype(np.float64)
    taps = [(float(element[k, j, i]), (k, j, i)) for k, j, i in np.ndindex(*element.shape)
            if element[k, j, i] > 0]
    fits = [n - m + 1 for n, m in zip(volume.shape, element.shape)]

    def window(at):
        return volume[tuple(slice(a, a + f) for a, f in zip(at, fits))]
    total = sum(w for w, _ in taps)
    mean = sum(w * window(at) for w, at in taps) / total
    return sum(w * (window(at) - mean) ** 2 for w, at in taps) / total


def fitting(result, element):
    return result[tuple(slice(m // 2, n - m // 2) for n, m in zip(result.shape, element.shape))]


def variance_cases(root):
    """Lines, and whether each case held: the companion's variance and the
    command line's on 16-bit intensities around 30,000 and 60,000 (relative
    error at most 1e-5 against float64, no negative), exact zeros on constant
    volumes, no NaN from finite values near 1e30."""
    import volumeChunks
    from volumeChunks import elements
    lines, good = [], True
    rng = np.random.default_rng(33)
    for mean, noise in ((30000, 1), (30000, 10), (60000, 1), (60000, 10)):
        volume = np.clip(np.round(mean + noise * rng.standard_normal((32, 32, 32))), 0,
                         65535).astype(np.float32)
        for name in ("box:1", "ball:2"):
            element = elements.parse(name)
            expected = two_pass_variance(volume, element)
            got = fitting(volumeChunks.variance(volume, element), element)
            error = float(np.max(np.abs(got - expected) / expected))
            negatives = int(np.sum(got < 0))
            held = error <= 1e-5 and negatives == 0
            good = good and held
            lines.append("{:<44} error {:.1e}  negative {:>4}  {}".format(
                "variance {} on {} +- {}".format(name, mean, noise), error, negatives,
                "ok" if held else "FAILED"))
    # The command line, into a file read back directly.
    directory = os.path.join(root, "variance")
    os.makedirs(directory)
    source, out = os.path.join(directory, "in.npy"), os.path.join(directory, "out.npy")
    np.save(source, volume)
    status, err = finish(*fork_run(["variance", source, out, "--element", "ball:2",
                                    "--quiet"]))
    element = elements.parse("ball:2")
    got = fitting(np.load(out), element) if status == 0 else np.full(1, np.nan)
    expected = two_pass_variance(volume, element)
    error = float(np.max(np.abs(got - expected) / expected))
    held = status == 0 and error <= 1e-5 and not np.any(got < 0)
    good = good and held
    lines.append("{:<44} error {:.1e}  status {}  {}".format(
        "volumeops variance ball:2 on 60000 +- 10", error, status,
        "ok" if held else "FAILED: " + err.strip()))
    for value in (1e6, 1e30):
        volume = np.full((12, 12, 12), value, np.float32)
        got = volumeChunks.variance(volume, elements.parse("ball:2"))
        held = got.tobytes() == np.zeros_like(got).tobytes()
        good = good and held
        lines.append("{:<44} {}  {}".format("variance of a constant {:g}".format(value),
                                           "all +0.0" if held else "not all +0.0",
                                           "ok" if held else "FAILED"))
    volume = np.full((12, 12, 12), 1e30, np.float32)
    volume[6, 6, 6] = 1.5e30
    got = volumeChunks.variance(volume, elements.parse("box:1"))
    held = not np.any(np.isnan(got)) and got[6, 6, 6] == np.inf
    good = good and held
    lines.append("{:<44} NaN {}  beyond float32: inf  {}".format(
        "variance near 1e30, one value 1.5e30", int(np.sum(np.isnan(got))),
        "ok" if held else "FAILED"))
    return lines, good


def ridge_response(fields, measure, black_ridges, parameters):
    """One scale of the fast ridge kernel on given Hessians (sigma 1, scale 1)."""
    from volumeChunks import _kernels
    fields = [np.ascontiguousarray(f, np.float32) for f in fields]
    response = np.zeros(fields[0].shape, np.float32)
    _kernels.ridge_scale(fields, [response], measure, black_ridges, parameters, 1.0, 1.0, True)
    return response


def hessian_fields(matrices):
    """The kernel's fields hzz, hyz, hyy, hxz, hxy, hxx of (n, 3, 3) matrices
    (z, y, x order), as (n, 1, 1) volumes."""
    return [matrices[:, a, b].reshape(-1, 1, 1) for a, b in
            ((0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2))]


def tie_cases():
    """Hessians with an exact magnitude tie, diag(-1, 1, 5) in every axis order
    and scaled by powers of 2: l1 is the middle eigenvalue (1), l2 = -1, so
    neither a dark nor a bright ridge, and every measure answers 0."""
    import itertools
    matrices = []
    for order in itertools.permutations((-1.0, 1.0, 5.0)):
        for power in range(-8, 9):
            matrices.append(np.diag(order) * 2.0 ** power)
    fields = hessian_fields(np.array(matrices))
    lines, good = [], True
    for measure, parameters in (("frangi", (0.5, 0.5, 2 * 0.5 ** 2)), ("jerman", (0.5, 0.0, 1.0))):
        for black in (True, False):
            response = ridge_response(fields, measure, black, parameters)
            wrong = int(np.count_nonzero(response))
            good = good and wrong == 0
            lines.append("{:<44} non-zero {:>3} of {}  {}".format(
                "tie diag(-1, 1, 5), {} {}".format(measure, "dark" if black else "bright"),
                wrong, response.size, "ok" if not wrong else "FAILED"))
    return lines, good


def sato_near_zero_cases(count=200000):
    """Hessians R diag(e1, e2, -1) R^T with |e1|, |e2| < 1e-7 and a random
    rotation R, rounded to float32: Sato's response (bright lines) is non-zero
    exactly where the middle eigenvalue of the stored matrix is negative and l1
    < |l2| / alpha. The class is taken from float64 eigenvalues of the same
    float32 matrices; counts the voxels whose class differs."""
    rng = np.random.default_rng(7)
    lines, good = [], True
    rotations, _ = np.linalg.qr(rng.standard_normal((count, 3, 3)))
    small = rng.uniform(-1e-7, 1e-7, (count, 2))
    diagonal = np.stack([small[:, 0], small[:, 1], -np.ones(count)], axis=1)
    matrices = np.einsum("nij,nj,nkj->nik", rotations, diagonal, rotations).astype(np.float32)
    matrices = (matrices + matrices.transpose(0, 2, 1)) / 2  # exactly symmetric in float32
    values = np.linalg.eigvalsh(matrices.astype(np.float64))[:, ::-1]  # l1 >= l2 >= l3
    alpha = 0.5
    l1, l2 = values[:, 0], values[:, 1]
    expected = (l2 < 0) & (l1 < np.abs(l2) / alpha) & (l1 != l2)
    for gamma23 in (0.5, 0.3):
        response = ridge_response(hessian_fields(matrices), "sato", False,
                                  (alpha, 0.5, gamma23)).reshape(-1)
        flips = int(np.sum((response > 0) != expected))
        good = good and flips == 0
        lines.append("{:<44} flips {:>4} of {} ({} non-zero)  {}".format(
            "Sato, two eigenvalues within 1e-7 of 0, g23 {}".format(gamma23), flips, count,
            int(np.sum(expected)), "ok" if not flips else "FAILED"))
    return lines, good


def best_sigma_table():
    """The median best sigma on the core (within r/2 of the axis) of bright
    Gaussian tubes of profile standard deviation r = 1 .. 5, for each measure
    with its defaults, sigmas 0.5 to 8 by 0.25; held when within 25% of r."""
    import volumeChunks
    sigmas = list(np.arange(0.5, 8.01, 0.25))
    _, y, x = np.mgrid[:4, :64, :64]
    distance2 = (y - 32.0) ** 2 + (x - 32.0) ** 2
    rows, good = [], True
    for measure in ("frangi", "sato", "jerman"):
        medians = []
        for r in range(1, 6):
            tube = np.exp(-distance2 / (2.0 * r * r)).astype(np.float32)
            found = volumeChunks.vesselness(tube, sigmas, black_ridges=False, directions=True,
                                            measure=measure)
            core = distance2 <= max(0.0, (r / 2.0) ** 2)
            median = float(np.median(found.sigma[core]))
            medians.append(median)
            good = good and abs(median - r) <= 0.25 * r
        rows.append((measure, medians))
    lines = ["best sigma on Gaussian tubes (median on the core), goal within 25% of r:",
             "  {:<8}".format("r") + "".join("{:>7}".format(r) for r in range(1, 6))]
    for measure, medians in rows:
        held = all(abs(m - r) <= 0.25 * r for m, r in zip(medians, range(1, 6)))
        lines.append("  {:<8}".format(measure) + "".join("{:>7.2f}".format(m) for m in medians)
                     + "  " + ("ok" if held else "FAILED"))
    return lines, good


def numeric_cases(root):
    lines, good = [], True
    for part in (variance_cases(root), tie_cases(), sato_near_zero_cases(), best_sigma_table()):
        lines += part[0]
        good = good and part[1]
    return lines, good


def remove_path(path):
    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def retyped(path):
    """The output's values, rounded to float32 as recorded, stored as float64."""
    if path.endswith(".npy"):
        np.save(path, np.load(path).astype(np.float64))
        return
    import nibabel
    image = nibabel.load(path, mmap=False)
    header = image.header.copy()
    header.set_data_dtype(np.float64)
    nibabel.save(nibabel.Nifti1Image(np.asarray(image.dataobj, np.float64), image.affine,
                                     header), path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1200)
    parser.add_argument("--dir", default=os.path.join("out", "probe_cli"))
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--kill-trials", type=int, default=3,
                        help="trials per move of the 12-array commit's kill table")
    parser.add_argument("--cases", action="store_true",
                        help="run each case of tests/hostile_cases.py once; print a table")
    parser.add_argument("--numbers", action="store_true",
                        help="only the variance and ridge-measure cases; print their lines")
    args = parser.parse_args()
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    root = os.path.realpath(args.dir)
    if args.cases:
        return case_table(root)
    if args.numbers:
        lines, good = numeric_cases(root)
        for line in lines:
            print(line)
        return 0 if good else 1
    probe = Probe(root, args.seed)
    # Shares of the runs; each interrupted trial makes 2 or 3 runs.
    plan = [("hostile", 0.35), ("start-up", 0.05), ("signal", 0.1), ("kill", 0.1),
            ("commit signal", 0.07), ("commit kill", 0.07), ("concurrent", 0.13),
            ("disk", 0.13)]
    can_mount = os.geteuid() == 0
    started = time.time()
    runs = 0
    while runs < args.runs:
        choice = probe.rng.random()
        for name, share in plan:
            choice -= share
            if choice < 0:
                break
        target = probe.rng.choice(["out.npy", "out.zarr", "out.nii", "out.tif"])
        if name == "hostile":
            probe.hostile()
            runs += 1
        elif name == "start-up":
            probe.start_up()
            runs += 1
        elif name == "signal":
            probe.interrupted("signal at a random moment", target=target)
            runs += 2
        elif name == "kill":
            probe.interrupted("kill at a random moment", kill=True, target=target)
            runs += 3
        elif name == "commit signal":
            probe.interrupted("signal inside the commit", at_commit=True, target=target)
            runs += 2
        elif name == "commit kill":
            probe.interrupted("kill inside the commit", kill=True, at_commit=True, target=target)
            runs += 3
        elif name == "concurrent":
            probe.concurrent()
            runs += 2
        elif can_mount:
            can_mount = probe.full_disk(args.dir)
            runs += 1
        shutil.rmtree(os.path.join(root, "t{}".format(probe.index)), ignore_errors=True)
    print("volumeops probe: {} runs in {:.0f} s (seed {})".format(runs, time.time() - started,
                                                                 args.seed))
    print("{:<28} {:>6} {:>8} {:>14} {:>14} {:>10} {:>10}".format(
        "category", "trials", "crashes", "lost or mixed", "outside writes", "leftovers",
        "slowest s") + "  verified after the signal")
    for name in CATEGORIES:
        row = probe.rows[name]
        states = ", ".join("{} {}".format(key, count)
                           for key, count in sorted(probe.states[name].items()))
        print("{:<28} {:>6} {:>8} {:>14} {:>14} {:>10} {:>10.1f}  {}".format(name, *row, states))
    for line in probe.failures[:20]:
        print("  " + line)
    print()
    one_run = print_kill_table(kill_table(root, args.kill_trials))
    print()
    lines, outputs_good = output_cases(root)
    print("what sits at the output's names, verify's types and time")
    for line in lines:
        print("  " + line)
    print()
    lines, numbers_good = numeric_cases(root)
    print("the numbers a user reads: variance on offset data, ridge measures at their edges")
    for line in lines:
        print("  " + line)
    return 1 if probe.failures or not one_run or not outputs_good or not numbers_good else 0


def case_table(root):
    """Each case of tests/hostile_cases.py once, in a process of its own:
    its exit status, time and message; 1 if any is not one line with status
    1 or 2 within 5 s, or writes anything."""
    print("{:<38} {:>6} {:>7}  {}".format("case", "status", "seconds", "message"))
    failed = 0
    for index, case in enumerate(hostile_cases.CASES):
        trial = os.path.join(root, "c{}".format(index))
        for sub in ("in", "out"):
            os.makedirs(os.path.join(trial, sub))
        argv = hostile_cases.argv_of(case, os.path.join(trial, "in"), os.path.join(trial, "out"))
        if argv is None:
            print("{:<38} {:>6} {:>7}  {}".format(case, "-", "-", "(cannot be made here)"))
            continue
        start = time.time()
        status, err = finish(*fork_run(argv + ["--quiet"]), timeout=60)
        seconds = time.time() - start
        bad = status not in (1, 2) or err.count("\n") != 1 or "Traceback" in err or \
            seconds > 5 or os.listdir(os.path.join(trial, "out"))
        failed += bool(bad)
        print("{:<38} {:>6} {:>7.2f}  {}{}".format(case, status, seconds,
                                                   err.strip().replace(trial + os.sep, ""),
                                                   "  <- FAILED" if bad else ""))
        shutil.rmtree(trial, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
