# Set-up shared by the repository's commands: system packages, virtual
# environments and the module build. Sourced, not run.

shopt -s inherit_errexit
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENVS="$REPO/.venv"

log() { printf '== %s\n' "$*" >&2; }

# Compiler, CMake, Eigen (and venv for Debian's python3) from Debian's
# packages; only what is missing.
install_system_packages() {
    local wanted=(g++ cmake make libeigen3-dev "$@") missing=() pkg
    # Debian's own python3 makes virtual environments only with python3-venv.
    "$(current_python)" -c 'import ensurepip, venv' 2>/dev/null || wanted+=(python3-venv)
    for pkg in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing system packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The Debian packages of each script beyond install_system_packages' own;
# scripts/test.sh installs them all at once before its steps run side by side.
CROSSCHECK_PACKAGES=(clang g++-aarch64-linux-gnu qemu-user)
DOCS_PACKAGES=(chromium chromium-driver)
MEMCHECK_PACKAGES=(valgrind)
# xvfb-run needs xauth; Qt's xcb platform plugin and vispy's OpenGL (Mesa's
# software renderer) need the rest.
NAPARI_PACKAGES=(xvfb xauth libgl1 libegl1 libglx-mesa0 libgl1-mesa-dri
    libdbus-1-3 libfontconfig1 libxkbcommon-x11-0 libxcb-icccm4 libxcb-image0
    libxcb-keysyms1 libxcb-randr0 libxcb-render-util0 libxcb-shape0 libxcb-xfixes0
    libxcb-xinerama0 libxcb-xkb1 libxcb-cursor0)

# Every CMake build of these scripts (the wheels', the 3.6, sanitizer and
# cross-check builds) compiles through ccache when it is installed, with the
# cache in build/ccache: a source compiled with the same flags again (the
# kernel layer is the same for every CPython) is taken from the cache.
use_ccache() {
    command -v ccache >/dev/null || return 0
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_DIR="${CCACHE_DIR:-$REPO/build/ccache}" CCACHE_BASEDIR="$REPO"
}

# The machine's current CPython 3.
current_python() {
    command -v python3
}

# find_python 3.N: a working CPython 3.N: $PYTHON3N (PYTHON36, PYTHON313...),
# python3.N on PATH, or a pyenv installation.
find_python() {
    local version="$1" override="PYTHON${1//./}" candidate
    for candidate in "${!override:-}" "python$version" \
                     "$(pyenv root 2>/dev/null)"/versions/"$version".*/bin/python"$version" \
                     "$HOME"/.pyenv/versions/"$version".*/bin/python"$version"; do
        [ -n "$candidate" ] || continue
        if "$candidate" -c 'import sys; assert "%d.%d" % sys.version_info[:2] == sys.argv[1]' \
                "$version" 2>/dev/null; then
            command -v "$candidate" || echo "$candidate"
            return 0
        fi
    done
    return 1
}

find_python36() {
    find_python 3.6
}

# The oldest and the newest CPython 3.N that pyproject.toml's classifiers
# declare, one a line: the interpreters the command line must run on.
declared_pythons() {
    sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",$/\1/p' "$REPO/pyproject.toml" \
        | sort -t . -k 2 -n | sed -n '1p;$p'
}

# The napari plugin's test tools beside the package's [napari,files] extras
# (scripts/napari_tests.sh): the tests take PyQt6 (napari is dropping Qt5).
NAPARI_TEST_PACKAGES=(PyQt6 pytest pytest-qt pytest-timeout)

# pip_install PYTHON ARG...: pip install ARG... into PYTHON's environment. In a
# run of scripts/test.sh, from the run's wheelhouse alone ($WHEELHOUSE: what
# the current CPython's environments need, resolved and fetched once per run)
# when it holds everything asked for; otherwise (another CPython, a package
# it lacks) from the index.
pip_install() {
    local python="$1"
    shift
    if [ -n "${WHEELHOUSE:-}" ] && [ -f "$WHEELHOUSE/complete" ]; then
        "$python" -m pip install -q --no-index --find-links "$WHEELHOUSE" "$@" 2>/dev/null && return 0
        log "the wheelhouse does not hold all of $*: from the index"
    fi
    "$python" -m pip install -q "$@"
}

# extras_of EXTRA...: the requirements of those extras of pyproject.toml, one
# a line (nothing on a CPython older than 3.11, which has no tomllib).
extras_of() {
    "$(current_python)" - "$REPO/pyproject.toml" "$@" <<'PYTHON'
import sys
try:
    import tomllib
except ImportError:
    sys.exit(0)
with open(sys.argv[1], "rb") as handle:
    extras = tomllib.load(handle)["project"]["optional-dependencies"]
for name in sys.argv[2:]:
    print("\n".join(extras[name]))
PYTHON
}

# make_wheelhouse DIR: every package that the current CPython's environments
# of scripts/test.sh install (the suite's, the demo's, the docs', the napari
# plugin's, pip itself), as wheels in DIR, each set resolved once; DIR/complete
# marks it whole. The module's own wheel is not among them.
make_wheelhouse() {
    local dir="$1" python extras
    python="$(make_venv wheelhouse "$(current_python)")/bin/python"
    mkdir -p "$dir"
    mapfile -t extras < <(extras_of napari files)
    "$python" -m pip wheel -q -w "$dir" pip numpy &&
        "$python" -m pip wheel -q -w "$dir" -r "$REPO/requirements/test-current.txt" &&
        "$python" -m pip wheel -q -w "$dir" -r "$REPO/docs/requirements.txt" &&
        "$python" -m pip wheel -q -w "$dir" ${extras[@]+"${extras[@]}"} "${NAPARI_TEST_PACKAGES[@]}" &&
        touch "$dir/complete"
}

# make_venv NAME PYTHON: a virtual environment under .venv/, made once.
make_venv() {
    local dir="$VENVS/$1"
    if [ ! -x "$dir/bin/python" ]; then
        log "creating virtual environment $dir"
        "$2" -m venv "$dir"
        pip_install "$dir/bin/python" --upgrade pip
    fi
    echo "$dir"
}

# install_requirements VENV FILE: pip install -r FILE, unless this very file
# (and the requirements files beside it, which it may include) was installed
# into VENV already: a stamp in VENV keeps the hash.
install_requirements() {
    local venv="$1" file="$2" key stamp
    key="$(cat "$file" "$(dirname "$file")"/*.txt | sha256sum | cut -d ' ' -f 1)"
    stamp="$venv/.requirements-$(basename "$file").sha256"
    [ "$(cat "$stamp" 2>/dev/null)" = "$key" ] && return 0
    pip_install "$venv/bin/python" -r "$file"
    echo "$key" > "$stamp"
}

# install_current VENV_NAME REQUIREMENTS [WHEEL]: a virtual environment on the
# current CPython with those requirements and the module, by `pip install .`
# or from the wheel given, with its declared dependencies.
install_current() {
    local venv
    venv="$(make_venv "$1" "$(current_python)")"
    log "installing volumeOps and $(basename "$2") into $venv (${3:-pip install .})"
    install_requirements "$venv" "$2"
    if [ -n "${3:-}" ]; then
        # The same version may be installed already: its dependencies first,
        # then this very wheel over it.
        pip_install "$venv/bin/python" "$3"
        "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$3"
    else
        "$venv/bin/python" -m pip install -q "$REPO"
    fi
    echo "$venv"
}

# The module and the test requirements on the current CPython; [WHEEL] as above.
setup_current() {
    install_current current "$REPO/requirements/test-current.txt" "$@"
}

# build_module DIR PYTHON [CMAKE_OPTION...]: the module built with CMake for
# PYTHON, whose environment provides pybind11.
build_module() {
    local build="$1" python="$2"
    shift 2
    use_ccache
    cmake -S "$REPO" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$python" \
        -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" "$@" >/dev/null
    cmake --build "$build" -j "$(nproc)" >/dev/null
}

# CPython 3.6 has no scikit-build-core: build the module with CMake directly
# into build/py36 (volumeOps and a copy of the volumeChunks package with its
# private module) and put that directory on PYTHONPATH.
setup_py36() {
    local python36="$1" venv build="$REPO/build/py36"
    venv="$(make_venv py36 "$python36")"
    log "installing CPython 3.6 requirements into $venv"
    install_requirements "$venv" "$REPO/requirements/test-py36.txt"
    log "building volumeOps for CPython 3.6 in $build"
    build_module "$build" "$venv/bin/python"
    echo "$venv"
}

# The main job's environment, .venv/demo, as a user's would be: the module with
# its declared dependencies only (`pip install .`, or the wheel given) and the
# demo's requirements. It is never the tests' environment, whose extra packages
# would hide a dependency that pyproject.toml forgot to declare.
setup_demo() {
    install_current demo "$REPO/requirements/demo.txt" "$@"
}
