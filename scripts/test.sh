#!/usr/bin/env bash
# Runs the whole test suite on the current CPython 3 (from its wheel, built and
# smoke-tested by scripts/wheels.sh) and on CPython 3.6, the cross-check of the
# kernels' bits on aarch64 and with Clang (scripts/crosscheck.sh), then under
# the sanitizers and memcheck (scripts/sanitize.sh, scripts/valgrind.sh), doing
# all of its own set-up first. Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages

status=0
run_pytest() {  # run_pytest LABEL PYTHON [PYTHONPATH]
    log "tests on $1"
    local code=0
    (cd "$REPO" && PYTHONPATH="${3:-}" "$2" -m pytest -q "${PYTEST_ARGS[@]}") || code=$?
    # exit code 5 means no test was collected: a broken run, not a pass
    [ "$code" -eq 0 ] || { log "tests on $1 failed (pytest exit code $code)"; status=1; }
}
PYTEST_ARGS=("$@")

# The wheel for the current CPython, repaired and smoke-tested in a bare
# environment (scripts/wheels.sh); the suite runs against it, or, if it
# failed, against `pip install .`.
wheel="$("$REPO/scripts/wheels.sh" --no-sdist "$(current_python)")" || status=1
venv="$(setup_current ${wheel:+"$wheel"})"
run_pytest "CPython $("$venv/bin/python" -c 'import platform; print(platform.python_version())')" "$venv/bin/python"

if python36="$(find_python36)"; then
    venv="$(setup_py36 "$python36")"
    run_pytest "CPython 3.6" "$venv/bin/python" "$REPO/build/py36"
else
    log "CPython 3.6 was not found (set PYTHON36, put python3.6 on PATH or install it with pyenv); its tests did not run"
    if [ "${CI:-}" = "true" ]; then status=1; fi
fi

# The kernels' bits on aarch64 (under qemu) and with Clang against x86-64 with
# GCC, on a shared table of cases: about a minute.
"$REPO/scripts/crosscheck.sh" || status=1
"$REPO/scripts/docs.sh" ${wheel:+"$wheel"} || status=1   # the site: examples, code blocks, pages in a browser

# Memcheck over every good call and error path, then the same suite against
# the sanitizer build, on the current CPython: a few minutes together.
"$REPO/scripts/valgrind.sh" || status=1
"$REPO/scripts/sanitize.sh" "${PYTEST_ARGS[@]}" || status=1
exit $status
