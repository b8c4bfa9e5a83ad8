#!/usr/bin/env bash
# Runs the napari plugin's tests headless: its own virtual environment
# (.venv/napari) with the package, its [napari] extra, a Qt binding and
# pytest-qt, and Debian's X server in memory with the libraries Qt's xcb
# platform loads. The package comes from $WHEEL when set (scripts/test.sh
# passes the wheel it built), else from `pip install .`. Extra arguments go
# to pytest.
set -euo pipefail
source "$(dirname "$0")/setup.sh"

install_system_packages "${NAPARI_PACKAGES[@]}"

venv="$(make_venv napari "$(current_python)")"
log "installing volumeOps[napari,files] and ${NAPARI_TEST_PACKAGES[*]} into $venv"
# The package leaves the Qt binding to the user (setup.sh names the tests').
# [files] brings the formats the reader's tests write.
pip_install "$venv/bin/python" "${WHEEL:-$REPO}[napari,files]" "${NAPARI_TEST_PACKAGES[@]}"
if [ -n "${WHEEL:-}" ]; then
    "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"
fi

log "napari plugin tests (under Xvfb)"
cd "$REPO"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$venv/bin/python" -m pytest -q tests/test_napari_plugin.py "$@"
