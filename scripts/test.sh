#!/usr/bin/env bash
# Runs the whole test suite on the current CPython 3 (from its wheel, built and
# smoke-tested by scripts/wheels.sh) and on CPython 3.6; the installed wheels
# of the oldest and newest CPython that pyproject.toml declares, in fresh
# environments (tests/test_install.py); the main job, scripts/demo.sh, in its
# own environment at a small size; the cross-check of the kernels' bits on
# aarch64 and with Clang (scripts/crosscheck.sh), then under the sanitizers
# and memcheck (scripts/sanitize.sh, scripts/valgrind.sh), doing all of its
# own set-up first. Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages

status=0
run_pytest() {  # run_pytest LABEL PYTHON [NAME=VALUE...]: pytest with those variables set
    log "tests on $1"
    local code=0
    (cd "$REPO" && env "${@:3}" "$2" -m pytest -q "${PYTEST_ARGS[@]}") || code=$?
    # exit code 5 means no test was collected: a broken run, not a pass
    [ "$code" -eq 0 ] || { log "tests on $1 failed (pytest exit code $code)"; status=1; }
}
PYTEST_ARGS=("$@")
version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

# The current CPython, and the oldest and newest declared (either may be the
# current one): a wheel is built once for each.
pythons=("$(current_python)")
current="$(version_of "${pythons[0]}")"
declared=()
for version in $(declared_pythons); do
    if [ "$version" = "$current" ]; then
        declared+=("${pythons[0]}")
    elif python="$(find_python "$version")"; then
        pythons+=("$python")
        declared+=("$python")
    else
        log "CPython $version was not found (set PYTHON${version//./}, put python$version on PATH or install it with pyenv); its install tests did not run"
        if [ "${CI:-}" = "true" ]; then status=1; fi
    fi
done

# A wheel for each, repaired and smoke-tested in a bare environment with and
# without dask (scripts/wheels.sh). The suite runs against the current
# CPython's, or, if it failed, against `pip install .`. tests/test_install.py
# installs the declared oldest and newest afresh (the current one if neither
# was found), given as "PYTHON WHEEL" lines.
built="$("$REPO/scripts/wheels.sh" --no-sdist "${pythons[@]}")" || status=1
wheel_of() {  # wheel_of PYTHON: its wheel among those built, or nothing
    local tag
    tag="cp$(version_of "$1" | tr -d .)"
    grep -e "-$tag-$tag-" <<< "$built" || true
}
wheel="$(wheel_of "${pythons[0]}")"
installs=""
for python in ${declared[@]+"${declared[@]}"}; do
    [ -z "$(wheel_of "$python")" ] || installs+="$python $(wheel_of "$python")"$'\n'
done
if [ -z "$installs" ] && [ -n "$wheel" ]; then installs="${pythons[0]} $wheel"; fi
venv="$(setup_current ${wheel:+"$wheel"})"
run_pytest "CPython $("$venv/bin/python" -c 'import platform; print(platform.python_version())')" \
    "$venv/bin/python" VOLUMEOPS_INSTALLS="$installs"

if python36="$(find_python36)"; then
    venv="$(setup_py36 "$python36")"
    run_pytest "CPython 3.6" "$venv/bin/python" PYTHONPATH="$REPO/build/py36"
else
    log "CPython 3.6 was not found (set PYTHON36, put python3.6 on PATH or install it with pyenv); its tests did not run"
    if [ "${CI:-}" = "true" ]; then status=1; fi
fi

# The main job as a user runs it, in .venv/demo (never the tests' environment),
# from the wheel above, on the template shrunk to 40 voxels a side.
log "the main job: scripts/demo.sh --max-size 40"
DEMO_WHEEL="$wheel" "$REPO/scripts/demo.sh" --max-size 40 \
    --output "$REPO/build/demo/volume_demo.png" || { log "the main job failed"; status=1; }

# The napari plugin's tests under Xvfb, in their own environment.
WHEEL="${wheel:-}" "$REPO/scripts/napari_tests.sh" "${PYTEST_ARGS[@]}" || status=1  # napari plugin, Xvfb

# The kernels' bits on aarch64 (under qemu) and with Clang against x86-64 with
# GCC, on a shared table of cases: about a minute.
"$REPO/scripts/crosscheck.sh" || status=1
"$REPO/scripts/docs.sh" ${wheel:+"$wheel"} || status=1   # the site: examples, code blocks, pages in a browser

# Memcheck over every good call and error path, then the same suite against
# the sanitizer build, on the current CPython: a few minutes together.
"$REPO/scripts/valgrind.sh" || status=1
"$REPO/scripts/sanitize.sh" "${PYTEST_ARGS[@]}" || status=1
exit $status
