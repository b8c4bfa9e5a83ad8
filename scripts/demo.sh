#!/usr/bin/env bash
# The main job: runs the volumeOps demo on the MNI152 brain template, or on the
# volume given, doing all of its own set-up first. Arguments go to the demo
# (scripts/demo.sh --help lists them).
#
# It runs in an environment of its own, .venv/demo, holding what a user
# installs: the package with its declared dependencies (`pip install .`) and
# the demo's requirements (requirements/demo.txt). DEMO_WHEEL=PATH installs
# that wheel instead of building the source tree (scripts/test.sh passes the
# wheel it has just built). The environment is made again only when what it
# is made from changed (the package's sources, its build files, the demo's
# requirements, the wheel): a stamp of their hash says so.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages

sources_stamp() {
    (
        cd "$REPO"
        find python tools/filters pyproject.toml CMakeLists.txt requirements/demo.txt \
            -type f ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
        if [ -n "${DEMO_WHEEL:-}" ]; then sha256sum "$DEMO_WHEEL"; fi
    ) | sha256sum | cut -d ' ' -f 1
}
stamp="$(sources_stamp)"
venv="$VENVS/demo"
if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/volumeops.stamp" 2>/dev/null)" = "$stamp" ]; then
    log "reusing $venv: nothing it is made from has changed"
else
    rm -f "$venv/volumeops.stamp"
    venv="$(setup_demo ${DEMO_WHEEL:+"$DEMO_WHEEL"})"
    echo "$stamp" > "$venv/volumeops.stamp"
fi
exec "$venv/bin/python" "$REPO/tools/demo/volume_demo.py" "$@"
