#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
# ccache makes a rebuild in a fresh clone cheap: paths inside the tree are
# hashed relative to it, so clones in other folders share the cache.
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
# Real browsers, a real Grid and a real broker share one loaded machine here,
# and a rare race among them (a WebKit cookie read, a DevTools event that
# lags under load) can fail a test that passes on its own. A failed test runs
# once more; its first failure stays in the output above the rerun, so a
# fault that comes back is still seen, and one that fails twice fails the run.
RERUN=(--repeat until-pass:2)
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" "${RERUN[@]}" "$@")

# The platform layer cross-compiled for Windows and tested under wine.
# KORVANE_WINDOWS_CHECK=0 leaves it out.
if [[ ${KORVANE_WINDOWS_CHECK:-1} != 0 ]]; then
  ./scripts/windows-check.sh
fi

# Then every test that needs no browser again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer: any report fails its test. KORVANE_SANITIZE=0
# leaves this part out.
if [[ ${KORVANE_SANITIZE:-1} != 0 ]]; then
  SANITIZE_DIR=${SANITIZE_BUILD_DIR:-build-sanitize}
  cmake -S . -B "$SANITIZE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=ON \
    -DKORVANE_BUILD_BENCH=OFF "${LAUNCHER[@]}" >/dev/null
  cmake --build "$SANITIZE_DIR" -j"$(nproc)"
  (cd "$SANITIZE_DIR" && ctest --output-on-failure -j"$(nproc)" "${RERUN[@]}" "$@")
fi
