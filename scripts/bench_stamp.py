"""What a benchmark run's results are measured on: the machine, its CPU
features, the commit and a hash of the kernel sources (tools/filters/src).

    python scripts/bench_stamp.py header   # the '# key: value' lines of a results file
    python scripts/bench_stamp.py kernels  # the kernel sources' hash alone

The hash covers every file under tools/filters/src by its path and its bytes,
so it is the same in any checkout of the same sources, committed or not; the
docs build compares it with the one a results file records. Standard library
only: scripts/bench.sh and the docs build both run it.
"""
import hashlib
import os
import platform
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KERNEL_SOURCES = os.path.join("tools", "filters", "src")
# The CPU flags that decide which kernels run, as /proc/cpuinfo names them.
FEATURES = ("sse2", "sse4_1", "sse4_2", "avx", "avx2", "fma", "f16c", "avx512f", "avx512dq",
            "avx512bw", "avx512vl")
HASH_KEY = "kernel sources"


def kernel_sources_hash(repo=REPO):
    """SHA-256 over (relative path, SHA-256 of the bytes) of every file under
    tools/filters/src, in sorted order."""
    root = os.path.join(repo, KERNEL_SOURCES)
    names = []
    for directory, subdirectories, files in os.walk(root):
        subdirectories.sort()
        names.extend(os.path.relpath(os.path.join(directory, name), root) for name in files)
    digest = hashlib.sha256()
    for name in sorted(names):
        if name.endswith((".pyc", "~")) or "__pycache__" in name:
            continue
        with open(os.path.join(root, name), "rb") as handle:
            content = hashlib.sha256(handle.read()).hexdigest()
        digest.update("{}\0{}\n".format(name.replace(os.sep, "/"), content).encode())
    return digest.hexdigest()


def recorded(path, key=HASH_KEY):
    """The value of a '# key: value' header line of a results file, or None."""
    with open(path) as handle:
        for line in handle:
            if line.startswith("# {}: ".format(key)):
                return line.split(": ", 1)[1].strip()
    return None


def stale_message(path, repo=REPO):
    """None where the results file at path was measured on the tree's kernel
    sources; else the one-line reason, telling how to refresh it."""
    found = recorded(path)
    current = kernel_sources_hash(repo)
    if found is None:
        return ("{} records no '{}' hash: re-run scripts/bench.sh (a full run) to measure this "
                "tree's kernels".format(path, HASH_KEY))
    found = found.split()[0]
    if found != current:
        return ("{} was measured on kernel sources {} but {} is now {}: the performance page "
                "would be stale; re-run scripts/bench.sh (a full run) and commit the results "
                "file".format(path, found[:12], KERNEL_SOURCES + "/", current[:12]))
    return None


def _git(*argv):
    try:
        return subprocess.run(("git", "-C", REPO) + argv, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def cpu():
    """(model name, the FEATURES it has) from /proc/cpuinfo."""
    model, flags = None, set()
    try:
        with open("/proc/cpuinfo") as handle:
            for line in handle:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and model is None:
                    model = value.strip()
                elif key.strip() == "flags":
                    flags = set(value.split())
                    break
    except OSError:
        pass
    return model or platform.processor() or "unknown CPU", [name for name in FEATURES
                                                              if name in flags]


def header():
    commit = _git("rev-parse", "HEAD") or "unknown (not a git checkout)"
    changed = _git("status", "--porcelain", "--", KERNEL_SOURCES)
    model, features = cpu()
    return [
        "date: {}".format(time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())),
        "commit: {}{}".format(commit, " (with uncommitted changes to the kernel sources)"
                              if changed else ""),
        "{}: {} (sha256 of {}/**, scripts/bench_stamp.py)".format(
            HASH_KEY, kernel_sources_hash(), KERNEL_SOURCES),
        "machine: {} cores, {} ({}, {} {})".format(os.cpu_count(), model, platform.machine(),
                                                   platform.system(), platform.release()),
        "CPU features: {}".format(" ".join(features) or "none of " + " ".join(FEATURES)),
    ]


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else "header"
    if what == "kernels":
        print(kernel_sources_hash())
    elif what == "header":
        print("\n".join("# " + line for line in header()))
    else:
        sys.exit("usage: bench_stamp.py [header | kernels]")
