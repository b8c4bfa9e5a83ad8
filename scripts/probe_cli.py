"""A probe of volumeops with hostile files, signals at random moments (the
start-up included) and at the commit, kills, concurrent runs and a full
disk; prints one table.

    python scripts/probe_cli.py [--runs 1200] [--dir out/probe_cli] [--seed 0]
    python scripts/probe_cli.py --cases [--dir out/probe_cli]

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
"""
import argparse
import collections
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


def fork_run(argv, after_replace=None):
    """A child running volumeops argv; returns (pid, stderr path). after_replace:
    (count, signal) sent to itself after that many renames of the commit."""
    err_path = "/tmp/probe-err-{}-{}".format(os.getpid(), random.random())
    pid = os.fork()
    if pid == 0:
        try:
            fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(fd, 2)
            sys.stderr = os.fdopen(2, "w", closefd=False)
            if after_replace:
                count, number = after_replace
                real, done = os.replace, [0]

                def replace(source, target):
                    real(source, target)
                    # The commit's renames, into the output's directory (not
                    # a format's own within the private directory).
                    if os.sep + storage.PREFIX not in os.path.abspath(target):
                        done[0] += 1
                        if done[0] == count:
                            os.kill(os.getpid(), number)
                storage.os.replace = replace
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
    # Links planted where earlier versions put predictable temporaries.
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
    # The probe's own plants: links at old temporary names and to the input's directory.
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
                                     after_replace=(self.rng.randrange(1, 4), number))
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
            crash = status not in (0, 1, 2) or status in (1, 2) and err.count("\n") != 1 or \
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1200)
    parser.add_argument("--dir", default=os.path.join("out", "probe_cli"))
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--cases", action="store_true",
                        help="run each case of tests/hostile_cases.py once; print a table")
    args = parser.parse_args()
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    root = os.path.realpath(args.dir)
    if args.cases:
        return case_table(root)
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
    return 1 if probe.failures else 0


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
