#!/usr/bin/env bash
# The Windows check that runs on Debian: cross-compiles the platform layer
# and its tests with MinGW-w64 and runs them under wine.
#   scripts/windows-check.sh [build-dir]     (default: build-windows)
# Needs g++-mingw-w64-x86-64-posix, wine and googletest (scripts/install-deps.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root/cmake/windows-check" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${KORVANE_JOBS:-2}"

# A prefix of our own inside the build directory. Creating it must never ask
# anything: the Mono and Gecko installers are switched off, and there is no
# display to ask on.
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
status=0
ctest --test-dir "$build" --output-on-failure || status=$?
wineserver -k 2>/dev/null || true
exit $status
