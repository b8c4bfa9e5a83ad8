#!/usr/bin/env bash
# Runs every good call and every error path of the three operations
# (scripts/valgrind_calls.py, small arrays) under valgrind's memcheck on the
# current CPython 3, doing all of its own set-up first. Checks the working
# tree: the module is built with CMake into build/dev, which goes first on
# PYTHONPATH. Fails on any memory error outside the interpreter and on any
# block that the module loses. VOLUMEOPS_SOAK=1 makes more rounds.
#
#     scripts/valgrind.sh --installed   # the module installed in .venv/current
#                                       # (scripts/test.sh: the wheel it tests)
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages "${MEMCHECK_PACKAGES[@]}"
venv="$(make_venv current "$(current_python)")"
if [ "${1:-}" = "--installed" ]; then
    build="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
    log "memcheck of the volumeOps installed in $venv"
else
    install_requirements "$venv" "$REPO/requirements/test-current.txt"
    build="$REPO/build/dev"
    log "building volumeOps in $build"
    build_module "$build" "$venv/bin/python"
    export PYTHONPATH="$build"
fi
"$venv/bin/python" -c 'import sys, volumeOps; sys.exit(not volumeOps.__file__.startswith(sys.argv[1]))' "$build" \
    || { log "volumeOps was not imported from $build"; exit 1; }

mkdir -p "$REPO/build"
report="$REPO/build/valgrind.log"
log "memcheck on CPython $("$venv/bin/python" -c 'import platform; print(platform.python_version())') (report in $report)"
code=0
# PYTHONMALLOC=malloc: every Python object is a malloc block that memcheck watches.
PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=99 --num-callers=50 \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=none \
    --suppressions="$REPO/scripts/valgrind-python.supp" --log-file="$report" \
    "$venv/bin/python" "$REPO/scripts/valgrind_calls.py" || code=$?

# The interpreter loses blocks of its own at exit; only a block whose
# allocation passed through the module counts as a leak.
"$venv/bin/python" - "$report" "$code" <<'PYTHON'
import re
import sys

report, code = sys.argv[1], int(sys.argv[2])
text = open(report).read()
errors = int(re.search(r"ERROR SUMMARY: (\d+) errors", text).group(1))
records = re.split(r"\n==\d+== \n", text)
lost = [r for r in records if "definitely lost in loss record" in r and "volumeOps" in r]
lost_bytes = sum(int(re.search(r"([\d,]+) (?:\([\d,]+ direct, [\d,]+ indirect\) )?bytes",
                               r).group(1).replace(",", "")) for r in lost)
print("valgrind memcheck: errors={} volumeOps_definitely_lost_blocks={} bytes={}".format(
    errors, len(lost), lost_bytes))
if errors or lost or code not in (0, 99):
    for record in records:
        if ("definitely lost" in record and "volumeOps" in record) or re.search(
                r"== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and destination)", record):
            print(record)
    sys.exit(1)
PYTHON
