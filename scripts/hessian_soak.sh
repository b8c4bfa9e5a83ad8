#!/usr/bin/env bash
# The long bit-for-bit check of the vectorised hessian (not part of CI): builds
# tools/filters/check/hessianBits.cpp and runs it on MATRICES matrices of each of
# its kinds (default 2000000; 17 kinds), against the sequential Eigen solver.
# Prints a count line per kind and a total; exits 1 if any result differs.
# Needs a CPU with AVX-512F. Usage: scripts/hessian_soak.sh [MATRICES] [SEED]
# PYTHON=path names an interpreter with pybind11 for CMake; otherwise the test
# environment .venv/current is made (once) and used.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
if [ -z "${PYTHON:-}" ]; then
    venv="$(make_venv current "$(current_python)")"
    install_requirements "$venv" "$REPO/requirements/test-current.txt"
    PYTHON="$venv/bin/python"
fi
build="$REPO/build/hessian-soak"
cmake -S "$REPO" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PYTHON" \
    -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" --target hessianBits -j 2 >/dev/null
log "hessianBits ${1:-2000000} ${2:-1}"
"$build/hessianBits" "${1:-2000000}" "${2:-1}"
