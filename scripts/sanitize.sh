#!/usr/bin/env bash
# Runs the test suite on the current CPython 3 against a build of the module
# with AddressSanitizer and UndefinedBehaviorSanitizer (build/asan), doing all
# of its own set-up first. Extra arguments go to pytest.
#
# It leaves out the test files whose code under test is Python alone (the
# command line's parsing, files and signals, the file formats, the demo, the
# installs and the napari plugin): they reach the kernels only through calls
# that the other files make too, so the sanitizers find nothing there that the
# plain run of the same files (scripts/test.sh) does not. SANITIZE_ALL=1 runs
# them too.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages ccache
use_ccache

venv="$(make_venv current "$(current_python)")"
install_requirements "$venv" "$REPO/requirements/test-current.txt"
build="$REPO/build/asan"
# The kernel targets whose CPU feature is not among this CPU's flags: no call
# can reach their loops here, so they are built uninstrumented (CMakeLists.txt).
unrunnable_targets() {
    local flags name feature
    flags=" $(grep -m 1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d : -f 2) "
    [ "$(uname -m)" = x86_64 ] && [ -n "${flags// /}" ] || return 0
    sed -n 's/^VOLUMEOPS_TARGET(\([a-z0-9]*\), *X86_64, *\([a-z0-9_]*\),.*/\1 \2/p' \
        "$REPO/tools/filters/src/kernels/kernelTargets.def" | while read -r name feature; do
        [[ "$flags" == *" $feature "* ]] || printf '%s;' "$name"
    done
}
skip="$(unrunnable_targets)"
log "building volumeOps with -fsanitize=address,undefined in $build${skip:+ (not instrumented, as this CPU cannot run them: ${skip%;})}"
build_module "$build" "$venv/bin/python" -DVOLUMEOPS_SANITIZE=ON "-DVOLUMEOPS_SANITIZE_SKIP=${skip%;}"

# The interpreter is not instrumented, so libasan must be loaded before
# anything else, and libstdc++ with it: ASan resolves the C++ exception
# functions that it intercepts only at start-up. The interpreter's own
# allocations at exit are not ours: no leak report (tests/test_leaks.py and
# scripts/valgrind.sh look for leaks instead). PYTHONMALLOC=malloc gives every
# Python object its own guarded allocation.
runtime() {
    local path
    path="$("${CXX:-g++}" -print-file-name="$1")"
    [ -f "$path" ] || { log "$1 not found (looked for $path)"; return 1; }
    echo "$path"
}
libasan="$(runtime libasan.so)"
libstdcxx="$(runtime libstdc++.so)"
log "tests on CPython $("$venv/bin/python" -c 'import platform; print(platform.python_version())') under AddressSanitizer and UndefinedBehaviorSanitizer"
# MYPYPATH: the type check reads the stubs that the build put beside the module.
export LD_PRELOAD="$libasan $libstdcxx" PYTHONMALLOC=malloc PYTHONPATH="$build" MYPYPATH="$build"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The sanitized build must shadow any copy that `pip install .` put in site-packages.
"$venv/bin/python" -c 'import sys, volumeOps; sys.exit(not volumeOps.__file__.startswith(sys.argv[1]))' "$build" \
    || { log "volumeOps was not imported from $build"; exit 1; }
python_only=()
if [ -z "${SANITIZE_ALL:-}" ]; then
    for file in test_cli.py test_cli_safety.py test_formats_spacing.py test_demo.py \
                test_elements.py test_install.py test_napari_plugin.py; do
        python_only+=(--ignore="tests/$file")
    done
fi
# One worker per core, each taking whole files (their fixtures and order kept):
# in CI this run ends last, alone on the machine.
workers=()
if "$venv/bin/python" -c 'import xdist' 2>/dev/null; then
    workers=(-n "${SANITIZE_WORKERS:-$(nproc)}" --dist loadfile)
fi
code=0
(cd "$REPO" && \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider --durations=15 ${workers[@]+"${workers[@]}"} \
        ${python_only[@]+"${python_only[@]}"} "$@") || code=$?
# exit code 5 means no test was collected: a broken run, not a pass
[ "$code" -eq 0 ] || { log "tests under the sanitizers failed (pytest exit code $code)"; exit 1; }
