#!/usr/bin/env bash
# The main job: runs the volumeOps demo on the MNI152 brain template, or on the
# volume given, doing all of its own set-up first. Arguments go to the demo
# (scripts/demo.sh --help lists them).
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages
venv="$(setup_demo)"
exec "$venv/bin/python" "$REPO/tools/demo/volume_demo.py" "$@"
