"""Running one set of cases under each instruction-set path of the kernels.

VOLUMEOPS_SIMD is read once per process, so each path runs every case in a
subprocess of its own, from saved inputs; the parent compares the results.
"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from volumeChunks import _kernels

# The instruction-set paths this build has, as the module lists them, with the
# CPU flag each needs ("" runs everywhere) and whether this CPU runs it. The
# empty name is the automatic choice, made with the switch unset.
TARGETS = [(t["name"], t["feature"], t["runs"]) for t in _kernels.targets()] + [("", "", True)]


def cpu_flags():
    """This CPU's flags from /proc/cpuinfo (None where there is none): an
    independent check of the module's own choice."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


def target_param(name, feature, runs):
    marks = [] if runs else pytest.mark.skip(reason="this CPU has no " + feature)
    return pytest.param(name, marks=marks, id=name or "automatic")


def target_runner(folder, runner, cases, arrays):
    """run(name) -> {key: array}: the runner script's saved results for the cases
    under the target VOLUMEOPS_SIMD names ("" for the automatic choice), run
    once per target. The runner gets the cases' JSON, the inputs and the output path."""
    np.savez(str(folder / "inputs.npz"), **arrays)
    with open(str(folder / "cases.json"), "w") as saved_cases:
        json.dump([c._asdict() for c in cases], saved_cases)
    results = {}

    def run(name):
        if name not in results:
            env = dict(os.environ)
            env.pop("VOLUMEOPS_SIMD", None)
            if name:
                env["VOLUMEOPS_SIMD"] = name
            output = folder / "results-{}.npz".format(name or "automatic")
            subprocess.run([sys.executable, "-c", runner, str(folder / "cases.json"),
                            str(folder / "inputs.npz"), str(output)], env=env, check=True)
            with np.load(str(output)) as saved:
                results[name] = {key: saved[key] for key in saved.files}
        return results[name]
    return run
