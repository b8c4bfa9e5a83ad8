#!/usr/bin/env bash
# Builds the documentation site into build/docs/html and checks it like code,
# doing all of its own set-up first (Debian's chromium and chromium-driver, a
# virtual environment .venv/docs with Sphinx and the examples' packages, the
# module by `pip install .`):
#   1. sphinx-build with warnings as errors, running every gallery example;
#   2. every code block of README.md and the pages, each alone in a fresh
#      directory, and the examples in volumeChunks' docstrings;
#   3. every built page in headless Chromium: no console error, every internal
#      link, anchor and image resolves, search finds "vesselness"; screenshots
#      of the home page, the gallery and an API page in build/docs/screens.
# An argument names a wheel of volumeOps to document instead of building the
# module (scripts/test.sh passes the one it has just built and tested).
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages "${DOCS_PACKAGES[@]}"

venv="$(make_venv docs "$(current_python)")"
log "installing the documentation's requirements and volumeOps (${1:-pip install .}) into $venv"
install_requirements "$venv" "$REPO/docs/requirements.txt"
if [ -n "${1:-}" ]; then
    "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$1"
else
    # Without build isolation the build tools keep their paths, so the CMake
    # build in build/ is reused and only what changed is compiled again.
    "$venv/bin/python" -m pip install -q --no-build-isolation "$REPO"
fi

out="$REPO/build/docs"
# Not build/docs/screens as a whole: the napari plugin's tests, which may run
# beside this script, put their screenshot there too.
rm -rf "$out/html" "$out/doctrees" "$REPO/docs/auto_examples" "$REPO/docs/_generated" \
    "$REPO/docs/sg_execution_times.rst"
mkdir -p "$out"
cd "$REPO"
status=0
started=$SECONDS

log "the checks' own tests"
"$venv/bin/python" -m pytest -q -p no:cacheprovider docs/_tools/test_checks.py || status=1

log "building the site (warnings are errors; every gallery example runs)"
# The examples run from a directory of their own; a worker-space or output
# they leave must not land in the source tree.
MPLBACKEND=Agg "$venv/bin/python" -m sphinx -W --keep-going -q -b html -d "$out/doctrees" \
    docs "$out/html" || status=1
log "site built in $((SECONDS - started)) s"

log "code blocks of README.md and the pages, each on its own"
"$venv/bin/python" docs/_tools/check_code_blocks.py README.md docs || status=1

if [ -f "$out/html/index.html" ]; then
    log "every page in headless Chromium"
    "$venv/bin/python" docs/_tools/check_site.py "$out/html" --screens "$out/screens" || status=1
fi
log "docs done in $((SECONDS - started)) s: $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
