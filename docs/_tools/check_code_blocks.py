"""Runs every code block of the README and of the site's pages, each on its
own in a fresh directory, and the examples in volumeChunks' docstrings.

A fenced block in python runs as a script; a block in bash or sh runs with
``bash -e``, with this interpreter's bin directory first on PATH (so
``python`` and ``volumeops`` are the installed ones). Blocks in other
languages (text, output) are not code. A block that must not run here
(it installs packages, or needs files a reader has) carries a comment on the
line above it that says why: ``<!-- not run: REASON -->``.

    python check_code_blocks.py README.md docs/    # exit status 1 if any block failed
"""
import argparse
import doctest
import os
import re
import subprocess
import sys
import tempfile
import time

FENCE = re.compile(r"^(?P<indent> {0,3})(?P<fence>`{3,}|~{3,})(?P<info>[^`]*)$")
SKIP = re.compile(r"^\s*(?:<!--|%)\s*not run:\s*(?P<reason>.*?)\s*(?:-->)?\s*$")
RUN = {"python": "python", "py": "python", "bash": "bash", "sh": "bash", "shell": "bash"}
TIMEOUT = 600


def blocks(path):
    """(line number, language, code, skip reason or None) of each fenced block."""
    lines = open(path, encoding="utf-8").read().splitlines()
    index = 0
    while index < len(lines):
        match = FENCE.match(lines[index])
        if not match:
            index += 1
            continue
        fence, info = match["fence"], match["info"].strip()
        start = index
        body = []
        index += 1
        while index < len(lines) and not lines[index].strip().startswith(fence):
            body.append(lines[index][len(match["indent"]):])
            index += 1
        index += 1
        language = info.split()[0].lower() if info else ""
        previous = next((lines[i] for i in range(start - 1, -1, -1) if lines[i].strip()), "")
        skip = SKIP.match(previous)
        yield start + 1, language, "\n".join(body) + "\n", skip["reason"] if skip else None


def markdown_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs[:] = sorted(d for d in dirs if not d.startswith(("_", ".")) and d != "auto_examples")
                for name in sorted(files):
                    if name.endswith(".md"):
                        yield os.path.join(root, name)
        else:
            yield path


def run_block(language, code):
    """(ok, seconds, output) of one block run in a fresh directory."""
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1")
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    with tempfile.TemporaryDirectory(prefix="docs-block-") as folder:
        name = os.path.join(folder, "block.py" if language == "python" else "block.sh")
        with open(name, "w") as handle:
            handle.write(code)
        command = [sys.executable, name] if language == "python" else ["bash", "-e", "-o", "pipefail", name]
        start = time.perf_counter()
        try:
            done = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True,
                                  timeout=TIMEOUT)
            ok, output = done.returncode == 0, done.stdout + done.stderr
        except subprocess.TimeoutExpired:
            ok, output = False, "timed out after {} s".format(TIMEOUT)
        return ok, time.perf_counter() - start, output


def run_docstrings(module_name):
    """(ok, count, output) of the examples in the public names' docstrings."""
    module = __import__(module_name)
    finder, failures, count, report = doctest.DocTestFinder(), 0, 0, []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for name in getattr(module, "__all__", []):
        for test in finder.find(getattr(module, name), module_name + "." + name):
            if not test.examples:
                continue
            count += 1
            result = runner.run(test, out=report.append)
            failures += result.failed
    return failures == 0, count, "".join(report)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="+", help="Markdown files or directories of them")
    parser.add_argument("--docstrings", default="volumeChunks",
                        help="module whose public docstrings' examples run too ('' for none)")
    args = parser.parse_args(argv)
    ran = skipped = failed = 0
    for path in markdown_files(args.paths):
        for line, language, code, reason in blocks(path):
            kind = RUN.get(language)
            if kind is None:
                continue
            where = "{}:{}".format(os.path.relpath(path), line)
            if reason is not None:
                if not reason:
                    print("FAIL  {}  a block marked 'not run' must say why".format(where))
                    failed += 1
                else:
                    print("skip  {}  {} (not run: {})".format(where, language, reason))
                    skipped += 1
                continue
            ok, seconds, output = run_block(kind, code)
            ran += 1
            print("{}  {}  {} {:.1f} s".format("ok  " if ok else "FAIL", where, language, seconds),
                  flush=True)
            if not ok:
                failed += 1
                print("    " + output.strip().replace("\n", "\n    "))
    if args.docstrings:
        ok, count, output = run_docstrings(args.docstrings)
        print("{}  docstring examples of {}: {} objects".format("ok  " if ok else "FAIL",
                                                               args.docstrings, count))
        if not ok:
            failed += 1
            print(output)
    print("code blocks: {} ran, {} skipped with a reason, {} failed".format(ran, skipped, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
