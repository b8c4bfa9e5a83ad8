"""The import guard: the built module refuses an interpreter of another minor version."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import volumeOps

PROBE = """
import json, sys
sys.path.insert(0, sys.argv[1])
try:
    import volumeOps
    error = None
except ImportError as e:
    error = str(e)
print(json.dumps({"error": error, "version": sys.version}))
"""


def pyenv_root():
    try:
        return subprocess.check_output(["pyenv", "root"], universal_newlines=True).strip()
    except (OSError, subprocess.CalledProcessError):
        return os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))


def other_interpreter():
    """A CPython 3 of another minor version from pyenv, the nearest one (newer first), or None."""
    current = sys.version_info[1]
    found = {}
    for path in glob.glob(os.path.join(pyenv_root(), "versions", "*", "bin", "python3.*")):
        match = re.search(r"python3\.(\d+)$", path)
        if match and int(match.group(1)) != current and os.access(path, os.X_OK):
            found.setdefault(int(match.group(1)), path)
    if not found:
        return None
    return found[min(found, key=lambda minor: (abs(minor - current), minor < current))]


def test_import_under_another_minor_version_raises_the_mismatch_error(tmp_path):
    python = other_interpreter()
    if python is None:
        pytest.skip("no CPython 3 of a minor version other than 3.{} found under pyenv root {}"
                    .format(sys.version_info[1], pyenv_root()))
    shutil.copy(volumeOps.__file__, str(tmp_path / "volumeOps.so"))
    output = subprocess.check_output([python, "-E", "-s", "-c", PROBE, str(tmp_path)],
                                     cwd=str(tmp_path), universal_newlines=True)
    result = json.loads(output)
    assert result["error"] == (
        "Python version mismatch: module was compiled for Python {}.{}, but the interpreter "
        "version is incompatible: {}.".format(sys.version_info[0], sys.version_info[1],
                                              result["version"]))
