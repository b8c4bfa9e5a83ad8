#!/usr/bin/env bash
# The main job: runs the volumeOps demo on the MNI152 brain template, or on the
# volume given, doing all of its own set-up first. Arguments go to the demo
# (scripts/demo.sh --help lists them).
#
# It runs in an environment of its own, .venv/demo, holding what a user
# installs: the package with its declared dependencies (`pip install .`) and
# the demo's requirements (requirements/demo.txt). DEMO_WHEEL=PATH installs
# that wheel instead of building the source tree (scripts/test.sh passes the
# wheel it has just built).
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages
venv="$(setup_demo ${DEMO_WHEEL:+"$DEMO_WHEEL"})"
exec "$venv/bin/python" "$REPO/tools/demo/volume_demo.py" "$@"
