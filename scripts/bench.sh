#!/usr/bin/env bash
# Runs the speed benchmarks on the current CPython 3, doing all of its own set-up
# first (its own virtual environment, `pip install .`, SciPy, scikit-image, dask
# and matplotlib). Extra arguments go to benchmarks/bench_filters.py (e.g. --quick,
# --chart PATH, --peak-share-only). Besides the table against the peers, it prints
# the moving filters as a percentage of this core's multiply+add peak, measured in
# the same run, with the load average: the machine may be shared. Then
# benchmarks/bench_companion.py compares hessian_eigen and vesselness with
# scikit-image (--quick is passed on to it). A full run (no arguments) also
# writes both outputs, with the date and the machine, to
# docs/performance/bench_results.txt, from which the site's performance page is built.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages

venv="$(install_current bench "$REPO/requirements/bench.txt")"

log "benchmark"
cd "$REPO"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT
# OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, where this machine sets them, slow down
# the LAPACK peer (numpy.linalg.eigh); they are unset for this command only.
bench() { env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$venv/bin/python" "$@"; }
echo "== benchmarks/bench_filters.py" >> "$results"
bench benchmarks/bench_filters.py "$@" | tee -a "$results"
log "benchmark of the companion against scikit-image"
companion=()
for argument in "$@"; do
    if [ "$argument" = "--quick" ]; then companion+=(--quick); fi
done
printf '\n== benchmarks/bench_companion.py\n' >> "$results"
bench benchmarks/bench_companion.py ${companion[@]+"${companion[@]}"} | tee -a "$results"
if [ $# -eq 0 ]; then
    {
        echo "# volumeOps benchmark results, written by scripts/bench.sh (a full run, without --quick)"
        echo "# date: $(date -u '+%Y-%m-%d %H:%M UTC')"
        echo "# machine: $(nproc)-core $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1) ($(uname -m), $(uname -s) $(uname -r)), load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
        echo "# software: $("$venv/bin/python" -c 'import platform, numpy, scipy; print("Python", platform.python_version(), "NumPy", numpy.__version__, "SciPy", scipy.__version__)')"
        echo
        cat "$results"
    } > "$REPO/docs/performance/bench_results.txt"
    log "wrote docs/performance/bench_results.txt"
fi
