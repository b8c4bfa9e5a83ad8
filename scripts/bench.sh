#!/usr/bin/env bash
# Runs the speed benchmarks on the current CPython 3, doing all of its own set-up
# first (its own virtual environment, `pip install .`, SciPy, scikit-image, dask
# and matplotlib): benchmarks/bench_filters.py, then benchmarks/bench_companion.py.
# Extra arguments go to both (e.g. --quick).
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages

venv="$(install_current bench "$REPO/requirements/bench.txt")"

log "benchmark"
cd "$REPO"
# OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, where this machine sets them, slow down
# the LAPACK peer (numpy.linalg.eigh); they are unset for this command only.
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$venv/bin/python" benchmarks/bench_filters.py "$@"
log "benchmark of the companion against scikit-image"
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$venv/bin/python" benchmarks/bench_companion.py "$@"
