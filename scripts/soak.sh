#!/usr/bin/env bash
# The long reliability soak, doing all of its own set-up first: the property
# tests with many examples and the long leak runs on the current CPython 3,
# on CPython 3.6 and under the sanitizers, then memcheck with more rounds.
# Ends with one summary line: calls made, bad inputs rejected, crashes, leaks.
# Takes about half an hour on two cores. Logs go to build/soak/.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages valgrind
export VOLUMEOPS_SOAK=1
logs="$REPO/build/soak"
mkdir -p "$logs"
rm -f "$logs"/*.log
tests=(tests/test_properties.py tests/test_leaks.py)

soak() {  # soak NAME COMMAND...: runs it with its output in build/soak/NAME.log
    log "soak: $1"
    local name="$1" code
    shift
    set +e
    "$@" 2>&1 | tee "$logs/$name.log"
    code="${PIPESTATUS[0]}"
    set -e
    echo "$code" > "$logs/$name.status"
}

venv="$(setup_current)"
soak current bash -c "cd '$REPO' && '$venv/bin/python' -m pytest -q -p no:cacheprovider ${tests[*]}"
if python36="$(find_python36)"; then
    venv36="$(setup_py36 "$python36")"
    soak py36 bash -c "cd '$REPO' && PYTHONPATH='$REPO/build/py36' '$venv36/bin/python' -m pytest -q -p no:cacheprovider ${tests[*]}"
else
    log "CPython 3.6 was not found; its soak did not run"
fi
soak sanitizers "$REPO/scripts/sanitize.sh" "${tests[@]}"
soak valgrind "$REPO/scripts/valgrind.sh"

# Add up the counts that every run printed. A run that printed no count line
# died before pytest could finish it: a crash.
"$venv/bin/python" - "$logs" <<'PYTHON'
import collections
import glob
import os
import re
import sys

logs = sys.argv[1]
totals = collections.Counter()
failed, crashed = [], []
for path in sorted(glob.glob(os.path.join(logs, "*.log"))):
    name = os.path.basename(path)[:-4]
    text = open(path).read()
    status = int(open(os.path.join(logs, name + ".status")).read())
    counts = re.findall(r"volumeOps reliability: (.*)", text)
    memcheck = re.findall(r"valgrind memcheck: (.*)", text)
    for line in counts + memcheck:
        totals.update({key: int(value) for key, value in re.findall(r"(\w+)=(\d+)", line)})
    calls = re.findall(r"valgrind calls: (\d+) calls", text)
    totals["calls"] += sum(int(c) for c in calls)
    if status != 0:
        failed.append(name)
    reports = re.search(r"ERROR: AddressSanitizer|runtime error:|Fatal Python error", text)
    if reports or not (counts or memcheck):
        crashed.append(name)
print("soak summary: calls={} bad_inputs_rejected={} crashes={} leak_runs={} leak_calls={} "
      "leaks={} valgrind_errors={} valgrind_lost_blocks={} failed_runs={}".format(
          totals["calls"], totals["rejected"], len(crashed), totals["leak_runs"],
          totals["leak_calls"], totals["leaks"], totals["errors"],
          totals["volumeOps_definitely_lost_blocks"], ",".join(failed) or "none"))
sys.exit(1 if failed or crashed else 0)
PYTHON
