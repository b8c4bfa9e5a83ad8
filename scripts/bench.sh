#!/usr/bin/env bash
# Runs the speed benchmarks on the current CPython 3, doing all of its own set-up
# first (its own virtual environment, `pip install .`, SciPy, scikit-image, dask
# and matplotlib). Extra arguments go to benchmarks/bench_filters.py (e.g. --quick,
# --chart PATH, --peak-share-only). Besides the table against the peers, it prints
# the moving filters as a percentage of this core's multiply+add peak, measured in
# the same run, with the load average: the machine may be shared. Then
# benchmarks/bench_companion.py compares hessian_eigen and vesselness with
# scikit-image (--quick is passed on to it).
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
companion=()
for argument in "$@"; do
    if [ "$argument" = "--quick" ]; then companion+=(--quick); fi
done
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$venv/bin/python" benchmarks/bench_companion.py \
    ${companion[@]+"${companion[@]}"}
