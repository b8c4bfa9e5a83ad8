#!/usr/bin/env bash
# Builds the release files into dist/, doing all of its own set-up first: the
# sdist and one wheel per CPython that pyproject.toml admits (requires-python,
# 3.9 or newer) and the machine has (pyenv's versions and python3 on PATH),
# each repaired by auditwheel into a manylinux wheel. Then installs each wheel
# with its declared dependencies only (NumPy) into a fresh virtual environment
# that has no compiler, CMake or Eigen on its PATH, runs scripts/wheel_smoke.py
# there from a directory outside the source tree, adds dask and runs it again.
#
#     scripts/wheels.sh                      # every CPython found, and the sdist
#     scripts/wheels.sh [--no-sdist] PYTHON...  # only these interpreters (CI: the current one)
#
# Wheels are built with pip's build isolation (scikit-build-core and pybind11
# from PyPI) and the machine's compiler, CMake and Eigen; the smoke tests'
# packages (NumPy, dask) are downloaded once into build/wheelhouse/. Prints the
# path of each wheel that passed; everything else goes to stderr.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages ccache
use_ccache

tools="$(make_venv wheels "$(current_python)")"
install_requirements "$tools" "$REPO/requirements/wheels.txt"
dist="$REPO/dist"
mkdir -p "$dist"

# The oldest CPython that pyproject.toml's requires-python admits ("3.9").
floor="$(sed -n 's/^requires-python = ">=\(3\.[0-9]*\)"$/\1/p' "$REPO/pyproject.toml")"
[ -n "$floor" ] || { log "no requires-python = \">=3.N\" line in pyproject.toml"; exit 1; }

# Every CPython >= $floor found, one per minor version. An older interpreter
# exits 1 and prints nothing, so it is never taken.
find_pythons() {
    local candidate minor seen=" "
    for candidate in "$(pyenv root 2>/dev/null)"/versions/3.*/bin/python3 \
                     "$HOME"/.pyenv/versions/3.*/bin/python3 "$(command -v python3)"; do
        [ -x "$candidate" ] || continue
        minor="$("$candidate" -c 'import sys; v = sys.version_info[:2]
sys.exit(1) if v < tuple(map(int, sys.argv[1].split("."))) else print("%d.%d" % v)' \
            "$floor" 2>/dev/null)" || continue
        [ -n "$minor" ] && [[ "$seen" != *" $minor "* ]] || continue
        seen+="$minor "
        echo "$candidate"
    done
}
sdist=1
if [ "${1:-}" = "--no-sdist" ]; then sdist=0; shift; fi
if [ $# -gt 0 ]; then pythons=("$@"); else mapfile -t pythons < <(find_pythons); fi
[ ${#pythons[@]} -gt 0 ] || { log "no CPython $floor or newer found"; exit 1; }

version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

if [ "$sdist" = 1 ]; then
    log "sdist"
    "$tools/bin/python" -m build --sdist --outdir "$dist" "$REPO" >&2
fi

# build_venv PYTHON: a virtual environment of that CPython under .venv/ whose
# up-to-date pip builds the wheel and fetches the smoke tests' packages.
build_venv() {
    make_venv "wheel-$(version_of "$1")" "$1"
}

# smoke_test PYTHON WHEEL: a fresh virtual environment outside the source tree
# whose PATH reaches its own bin/ only; pip installs binaries only, so nothing
# can be compiled. Prints the time of `pip install` (NumPy from the local
# wheelhouse) plus the first call.
smoke_test() {
    local python="$1" wheel="$2" version tmp venv house
    version="$(version_of "$python")"
    house="$REPO/build/wheelhouse/$version"
    mkdir -p "$house"
    # NumPy and dask for this CPython, downloaded once (the versions pip picks for it).
    "$(build_venv "$python")/bin/python" -m pip download -q --only-binary :all: -d "$house" \
        numpy "dask[array]" >/dev/null
    tmp="$(mktemp -d)"
    venv="$tmp/venv"
    "$python" -m venv "$venv"
    local bare=(env -i HOME="$tmp" PATH="$venv/bin" LANG=C.UTF-8 PIP_DISABLE_PIP_VERSION_CHECK=1)
    "${bare[@]}" python -c 'import shutil, sys; found = [t for t in ("gcc", "g++", "cc", "c++", "cmake") if shutil.which(t)]; sys.exit("reachable: %s" % found if found else 0)'
    local start end
    start="$EPOCHREALTIME"
    (cd "$tmp" && "${bare[@]}" python -m pip install -q --no-index --only-binary :all: \
        --find-links "$house" "$wheel" \
        && "${bare[@]}" python -c 'import numpy as np, volumeOps; v = np.ones((3, 3, 3), np.float32); volumeOps.average(v, v.copy(), v)')
    end="$EPOCHREALTIME"
    log "CPython $version: pip install of the wheel and NumPy (local) plus a first call: $(awk "BEGIN { printf \"%.1f\", $end - $start }") s"
    # First with the declared dependencies only, as `pip install volumeOps`
    # leaves it; then with dask, for the companion's lazy path.
    local code=0
    (cd "$tmp" && "${bare[@]}" python "$REPO/scripts/wheel_smoke.py" --bare \
        && "${bare[@]}" python -m pip install -q --no-index --only-binary :all: \
            --find-links "$house" "dask[array]" \
        && "${bare[@]}" python "$REPO/scripts/wheel_smoke.py") || code=$?
    rm -rf "$tmp"
    return $code
}

# A key of what the wheels are built from: the files of a git checkout
# (tracked and new, not ignored; not the tests, benchmarks, docs or scripts),
# the compiler and CMake. A wheel in dist/ built from the same key is reused,
# not rebuilt. Outside a git checkout (an sdist) the key is empty: always built.
source_key() {
    git -C "$REPO" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
    { (cd "$REPO" && git ls-files -coz --exclude-standard -- . ':(exclude)tests' \
           ':(exclude)benchmarks' ':(exclude)docs' ':(exclude)scripts' ':(exclude).ci' \
           ':(exclude)requirements' | xargs -0 -r sha256sum 2>&1) || true
      "${CXX:-g++}" --version | head -n 1
      cmake --version | head -n 1; } | sha256sum | cut -d ' ' -f 1
}
key="$(source_key)"

status=0
for python in "${pythons[@]}"; do
    version="$(version_of "$python")"
    raw="$REPO/build/wheels/$version"
    stamp="$raw.key"
    wheel="$(ls -t "$dist"/volumeops-*-cp"${version/./}"-*manylinux*.whl 2>/dev/null | head -n 1 || true)"
    if [ -n "$key" ] && [ -n "$wheel" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$key" ]; then
        log "CPython $version: $wheel is built from these sources already"
    else
        rm -rf "$raw" "$stamp"
        log "wheel for CPython $version ($python)"
        if ! "$(build_venv "$python")/bin/python" -m pip wheel -q --no-deps -w "$raw" "$REPO" >/dev/null; then
            log "CPython $version: the wheel did not build"; status=1; continue
        fi
        PATH="$tools/bin:$PATH" "$tools/bin/auditwheel" repair -w "$dist" "$raw"/*.whl >/dev/null
        wheel="$(ls -t "$dist"/volumeops-*-cp"${version/./}"-*manylinux*.whl | head -n 1)"
        log "repaired: $wheel"
        [ -z "$key" ] || echo "$key" > "$stamp"
    fi
    if smoke_test "$python" "$wheel" >&2; then
        echo "$wheel"
    else
        log "CPython $version: the smoke test failed"; status=1
    fi
done
exit $status
