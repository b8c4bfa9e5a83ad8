#!/usr/bin/env bash
# Runs the speed benchmarks on the current CPython 3 in one command, doing all
# of its own set-up first (its own virtual environment .venv/bench with SciPy,
# scikit-image, dask and matplotlib, and the module built without isolation, so
# that the CMake build in build/ is reused), and writes the results file the
# performance page is built from:
#
#   scripts/bench.sh           # full sizes: writes docs/performance/bench_results.txt
#   scripts/bench.sh --quick   # small sizes, a smoke test of every step (1-2 minutes):
#                              # writes out/bench_results.quick.txt only
#
# BENCH_VENV=DIR skips the set-up and runs in the environment DIR, which must
# hold this tree's module and requirements/bench.txt (e.g. .venv/current after
# `pip install --no-build-isolation .`): no new build of the module.
#
# A full run took 882 s (15 minutes) on a 2-core machine at a load average of
# 13-18 (the file records how long it took). Re-run it in full whenever the
# kernels (tools/filters/src) change: the docs build fails while the hash of
# the kernel sources recorded in the file differs from the tree's.
#
# The steps, each printed as it runs and kept in the file under its name:
#   benchmarks/bench_filters.py    moving filters and hessian against SciPy and
#                                  LAPACK, and as a share of this core's peak;
#   benchmarks/bench_companion.py  hessian_eigen and vesselness (Frangi, fast and
#                                  exact) against scikit-image;
#   benchmarks/bench_ridge.py      Frangi, Sato and Jerman (fast; Frangi exact),
#                                  the cost of directions=True, hessian_eigen fast
#                                  against exact.
# The header records the date, the commit, the kernel sources' hash, the
# machine, its CPU features and the load average before and after the run:
# the machine may be shared, and the figures move with its load.
set -euo pipefail
source "$(dirname "$0")/setup.sh"

quick=()
for argument in "$@"; do
    case "$argument" in
        --quick) quick=(--quick) ;;
        *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
    esac
done

if [ -n "${BENCH_VENV:-}" ]; then
    venv="$BENCH_VENV"
    log "running in $venv as it is (BENCH_VENV)"
else
    install_system_packages
    venv="$(make_venv bench "$(current_python)")"
    log "installing the benchmarks' requirements and volumeOps (pip install --no-build-isolation .) into $venv"
    install_requirements "$venv" "$REPO/requirements/bench.txt"
    "$venv/bin/python" -m pip install -q --no-build-isolation "$REPO"
fi

cd "$REPO"
mkdir -p out
results="$(mktemp)"
trap 'rm -f "$results"' EXIT
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started=$SECONDS
# OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, where this machine sets them, slow down
# the LAPACK peer (numpy.linalg.eigh); they are unset for this command only.
bench() { env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$venv/bin/python" "$@"; }
step() {
    log "$1"
    printf '\n== %s\n' "$1" >> "$results"
    bench "$@" ${quick[@]+"${quick[@]}"} | tee -a "$results"
}
step benchmarks/bench_filters.py
step benchmarks/bench_companion.py
# One size: the 256^3 peers alone would take most of an hour on a busy machine.
if [ ${#quick[@]} -eq 0 ]; then
    step benchmarks/bench_ridge.py --sizes 128
else
    step benchmarks/bench_ridge.py
fi

if [ ${#quick[@]} -eq 0 ]; then
    target="$REPO/docs/performance/bench_results.txt"
    kind="a full run"
else
    target="$REPO/out/bench_results.quick.txt"
    kind="a quick run (--quick), small sizes: not for the performance page"
fi
{
    echo "# volumeOps benchmark results, written by scripts/bench.sh ($kind)"
    bench scripts/bench_stamp.py header
    echo "# software: $(bench -c 'import platform, numpy, scipy, skimage; print("Python", platform.python_version(), "NumPy", numpy.__version__, "SciPy", scipy.__version__, "scikit-image", skimage.__version__)')"
    echo "# load average: $load_before before the run, $(cut -d' ' -f1-3 /proc/loadavg) after it (1, 5 and 15 minutes)"
    echo "# duration: $((SECONDS - started)) s"
    cat "$results"
} > "$target"
log "wrote ${target#"$REPO"/} in $((SECONDS - started)) s"
