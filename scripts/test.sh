#!/usr/bin/env bash
# Runs the whole test suite on the current CPython 3 (from its wheel, built and
# smoke-tested by scripts/wheels.sh) and on CPython 3.6; the installed wheels
# of the oldest and newest CPython that pyproject.toml declares, in fresh
# environments (tests/test_install.py); the main job, scripts/demo.sh, in its
# own environment at a small size; the napari plugin's tests under Xvfb; the
# cross-check of the kernels' bits on aarch64 and with Clang
# (scripts/crosscheck.sh); the documentation (scripts/docs.sh); memcheck and
# the sanitizers (scripts/valgrind.sh, scripts/sanitize.sh), doing all of its
# own set-up first. Extra arguments go to pytest.
#
#     scripts/test.sh            # everything (CI: .ci/run)
#     scripts/test.sh --quick    # only the suite on the current CPython, from
#                                # `pip install .` (incremental): the edit-test loop
#
# Each configuration is built once: one wheel per CPython (the current one's is
# what the suite, the demo, the docs, the plugin's tests and memcheck use), one
# 3.6 build, one sanitizer build, through ccache (build/ccache). What the
# current CPython's environments install is resolved and fetched once, into the
# run's wheelhouse (build/ci/wheelhouse), and installed from it with no index.
# The steps run in three lanes side by side; each step's output goes to
# build/ci/STEP.log and is printed whole when the step ends. The run fails if
# any step fails, and ends with a table of each step's wall time and CPU time.
set -euo pipefail
source "$(dirname "$0")/setup.sh"

if [ "${1:-}" = "--quick" ]; then
    shift
    install_system_packages ccache
    use_ccache
    venv="$(setup_current)"
    cd "$REPO"
    exec "$venv/bin/python" -m pytest -q "$@"
fi

install_system_packages ccache "${CROSSCHECK_PACKAGES[@]}" "${DOCS_PACKAGES[@]}" \
    "${MEMCHECK_PACKAGES[@]}" "${NAPARI_PACKAGES[@]}"
use_ccache
PYTEST_ARGS=("$@")
CI_DIR="$REPO/build/ci"
rm -rf "$CI_DIR"
mkdir -p "$CI_DIR"
RUN_START="$EPOCHREALTIME"

# seconds TIMES_LINE: the user+sys seconds of a line of `times` ("1m2.5s 0m0.3s").
seconds() {
    awk '{ total = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); total += p[1] * 60 + p[2] }
           printf "%.0f", total }' <<< "$1"
}

# step NAME COMMAND...: runs COMMAND with its output in build/ci/NAME.log,
# then prints that output whole (one step at a time) and records the step's
# start, wall time, CPU time (its processes' user+sys: the lane's children's
# times before and after, as a lane runs one step at a time) and exit code.
# Bash ignores errexit inside a step (a function called in a test), so the
# step functions below check each command themselves.
step() {
    local name="$1" start code=0 cpu
    shift
    start="$EPOCHREALTIME"
    times > "$CI_DIR/$name.t0"
    "$@" > "$CI_DIR/$name.log" 2>&1 || code=$?
    times > "$CI_DIR/$name.t1"
    cpu="$(( $(seconds "$(sed -n 2p "$CI_DIR/$name.t1")") - $(seconds "$(sed -n 2p "$CI_DIR/$name.t0")") ))"
    {
        flock 9
        printf '\n==== %s (exit code %d) ====\n' "$name" "$code"
        cat "$CI_DIR/$name.log"
    } 9> "$CI_DIR/print.lock" >&2
    awk -v n="$name" -v s="$start" -v e="$EPOCHREALTIME" -v r="$RUN_START" -v c="$cpu" -v x="$code" \
        'BEGIN { printf "%s %.0f %.0f %s %s\n", n, s - r, e - s, c, x }' > "$CI_DIR/$name.done"
    return $code
}

# after NAME: waits until step NAME has ended; fails if it failed.
after() {
    while [ ! -f "$CI_DIR/$1.done" ]; do sleep 1; done
    [ "$(cut -d ' ' -f 5 "$CI_DIR/$1.done")" = 0 ]
}

run_pytest() {  # run_pytest PYTHON [NAME=VALUE...]: pytest with those variables set
    local code=0
    (cd "$REPO" && env "${@:2}" "$1" -m pytest -q --durations=15 "${PYTEST_ARGS[@]}") || code=$?
    # exit code 5 means no test was collected: a broken run, not a pass
    [ "$code" -eq 0 ] || { log "pytest exit code $code"; return 1; }
}
version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

# The current CPython, and the oldest and newest declared (either may be the
# current one): a wheel is built once for each.
pythons=("$(current_python)")
current="$(version_of "${pythons[0]}")"
declared=()
missing=0
for version in $(declared_pythons); do
    if [ "$version" = "$current" ]; then
        declared+=("${pythons[0]}")
    elif python="$(find_python "$version")"; then
        pythons+=("$python")
        declared+=("$python")
    else
        log "CPython $version was not found (set PYTHON${version//./}, put python$version on PATH or install it with pyenv); its install tests did not run"
        if [ "${CI:-}" = "true" ]; then missing=1; fi
    fi
done

# --- beside the lanes: the wheelhouse -----------------------------------------

# What the current CPython's environments install (setup.sh's pip_install takes
# it from here, with no index), resolved and fetched once while the wheels build.
export WHEELHOUSE="$CI_DIR/wheelhouse"
wheelhouse_step() {
    make_wheelhouse "$WHEELHOUSE"
}

# --- lane 1: the wheels, then the suite on the current CPython -------------

# A wheel for each, repaired and smoke-tested in a bare environment with and
# without dask (scripts/wheels.sh), the paths in build/ci/wheels.
wheels_step() {
    local code=0
    "$REPO/scripts/wheels.sh" --no-sdist "${pythons[@]}" > "$CI_DIR/wheels" || code=$?
    cat "$CI_DIR/wheels"
    return $code
}
wheel_of() {  # wheel_of PYTHON: its wheel among those built, or nothing
    local tag
    tag="cp$(version_of "$1" | tr -d .)"
    grep -e "-$tag-$tag-" "$CI_DIR/wheels" || true
}
# .venv/current from the current CPython's wheel, or, if it failed, by `pip
# install .`.
current_step() {
    local wheel
    after wheelhouse || log "no wheelhouse: the environments install from the index"
    wheel="$(wheel_of "${pythons[0]}")"
    echo "$wheel" > "$CI_DIR/wheel"
    setup_current ${wheel:+"$wheel"} > /dev/null || return 1
}
# tests/test_install.py installs the declared oldest and newest afresh (the
# current one if neither was found), given as "PYTHON WHEEL" lines.
suite_step() {
    local installs="" python
    after current-env || return 1
    for python in ${declared[@]+"${declared[@]}"}; do
        [ -z "$(wheel_of "$python")" ] || installs+="$python $(wheel_of "$python")"$'\n'
    done
    if [ -z "$installs" ] && [ -n "$(cat "$CI_DIR/wheel")" ]; then
        installs="${pythons[0]} $(cat "$CI_DIR/wheel")"
    fi
    log "tests on CPython $("$VENVS/current/bin/python" -c 'import platform; print(platform.python_version())')"
    run_pytest "$VENVS/current/bin/python" VOLUMEOPS_INSTALLS="$installs"
}
lane1() {
    local status=0
    step wheels wheels_step || status=1
    step current-env current_step || status=1
    step "suite-$current" suite_step || status=1
    return $status
}

# --- lane 2: CPython 3.6, then the sanitizers --------------------------------

py36_step() {
    local python36
    python36="$(find_python36)" || {
        log "CPython 3.6 was not found (set PYTHON36, put python3.6 on PATH or install it with pyenv); its tests did not run"
        [ "${CI:-}" != "true" ]
        return
    }
    # Its requirements while the wheels build; its build once the current
    # CPython's wheel has put the kernel layer's objects into ccache.
    install_requirements "$(make_venv py36 "$python36")" "$REPO/requirements/test-py36.txt" || return 1
    while [ ! -f "$REPO/build/wheels/$current.key" ] && [ ! -f "$CI_DIR/wheels.done" ]; do
        sleep 2
    done
    setup_py36 "$python36" > /dev/null || return 1
    log "tests on CPython 3.6"
    run_pytest "$VENVS/py36/bin/python" PYTHONPATH="$REPO/build/py36"
}
lane2() {
    local status=0
    step suite-3.6 py36_step || status=1
    # The sanitizer build takes pybind11 and the test requirements from .venv/current.
    after current-env || true
    step sanitizers "$REPO/scripts/sanitize.sh" "${PYTEST_ARGS[@]}" || status=1
    return $status
}

# --- lane 3: the cross-check, then what uses the current wheel --------------

# The main job as a user runs it, in .venv/demo (never the tests' environment),
# from the wheel above, on the template shrunk to 40 voxels a side.
demo_step() {
    DEMO_WHEEL="$(cat "$CI_DIR/wheel")" "$REPO/scripts/demo.sh" --max-size 40 \
        --output "$REPO/build/demo/volume_demo.png"
}
napari_step() {
    WHEEL="$(cat "$CI_DIR/wheel")" "$REPO/scripts/napari_tests.sh" "${PYTEST_ARGS[@]}"
}
docs_step() {
    local wheel
    wheel="$(cat "$CI_DIR/wheel")"
    "$REPO/scripts/docs.sh" ${wheel:+"$wheel"}
}
lane3() {
    local status=0
    # The kernels' bits on aarch64 (under qemu) and with Clang against x86-64
    # with GCC, on a shared table of cases.
    step crosscheck "$REPO/scripts/crosscheck.sh" || status=1
    after current-env || true
    # Memcheck over every good call and error path of the wheel in .venv/current.
    step memcheck "$REPO/scripts/valgrind.sh" --installed || status=1
    step demo demo_step || status=1
    step napari napari_step || status=1
    step docs docs_step || status=1
    return $status
}

status=$missing
step wheelhouse wheelhouse_step & house=$!
lane1 & one=$!
lane2 & two=$!
lane3 & three=$!
for lane in $house $one $two $three; do wait "$lane" || status=1; done
# The CPU time of every process of the run (the lanes are this shell's children).
total_cpu="$(seconds "$(times | sed -n 2p)")"

{
    printf '\n==== step times (s; CPU: user+sys of the step'"'"'s processes; ccache: %s) ====\n' \
        "$(ccache --print-stats 2>/dev/null | awk -F '\t' '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 } $1 == "cache_miss" { miss = $2 } END { printf "%d hits, %d misses", hit, miss }')"
    printf '%-14s %6s %6s %6s  %s\n' step start wall CPU result
    for done in "$CI_DIR"/*.done; do
        read -r name start wall cpu code < "$done"
        printf '%-14s %6s %6s %6s  %s\n' "$name" "$start" "$wall" "$cpu" \
            "$([ "$code" = 0 ] && echo ok || echo "FAILED ($code)")"
    done | sort -n -k 2
    printf '%-14s %6s %6.0f %6s  %s\n' "the run" 0 "$(awk -v s="$RUN_START" -v e="$EPOCHREALTIME" 'BEGIN { print e - s }')" \
        "$total_cpu" "$([ $status = 0 ] && echo ok || echo FAILED)"
    printf 'load average at the end: %s\n' "$(cut -d ' ' -f 1-3 /proc/loadavg)"
} >&2
exit $status
