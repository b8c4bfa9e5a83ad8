#!/usr/bin/env bash
# Shows that the kernels give the same bits on another CPU and with another
# compiler, doing all of its own set-up first. Builds the kernel layer (no
# Python) with the cross-check driver three times: x86-64 with GCC (the
# reference), x86-64 with Clang, aarch64 with Debian's cross GCC, run under
# qemu-user. Each runs the shared table of cases (tools/crosscheck/) with every
# target it has; tools/crosscheck/compareBits.py compares every result with
# the reference's sequential one: numbers and NaN places must be equal, NaN
# bits are reported (README, "Same bits everywhere"). About two minutes on two cores.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
install_system_packages ccache "${CROSSCHECK_PACKAGES[@]}"
use_ccache

out="$REPO/build/crosscheck"
mkdir -p "$out"
crosscheck_build() {  # crosscheck_build NAME [CMAKE_OPTION...]: builds NAME's driver
    local name="$1"
    shift
    log "cross-check: building the kernels and the driver ($name)"
    cmake -S "$REPO" -B "$out/$name" -DCMAKE_BUILD_TYPE=Release -DVOLUMEOPS_PYTHON=OFF \
        -DVOLUMEOPS_WERROR=ON "$@" >/dev/null
    cmake --build "$out/$name" --target crossCheck -j "$(nproc)" >/dev/null
}
crosscheck_build x86-64-gcc -DCMAKE_CXX_COMPILER=g++
crosscheck_build x86-64-clang -DCMAKE_CXX_COMPILER=clang++
crosscheck_build aarch64-gcc -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
    -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++

log "cross-check: running the table of cases"
"$out/x86-64-gcc/crossCheck" > "$out/x86-64-gcc.txt"
"$out/x86-64-clang/crossCheck" > "$out/x86-64-clang.txt"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/aarch64-gcc/crossCheck" > "$out/aarch64-gcc.txt"
python3 "$REPO/tools/crosscheck/compareBits.py" "$@" x86-64-gcc="$out/x86-64-gcc.txt" \
    x86-64-clang="$out/x86-64-clang.txt" aarch64-gcc="$out/aarch64-gcc.txt"
