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
# A failed test runs once more, as a net: one that fails twice fails the run.
# A test that needed its rerun is a fault all the same, so every run ends with
# the list of those (rerun_report), whatever its outcome.
RERUN=(--repeat until-pass:2)
RERUN_LISTS=()

# run_tests <build dir> <what> [ctest arguments]: ctest with the rerun, its
# output kept in <build dir>/ctest-output.log; notes which tests needed their
# rerun and passed on it.
run_tests() {
  local dir=$1 what=$2 status=0
  shift 2
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" "${RERUN[@]}" "$@") 2>&1 | tee "$dir/ctest-output.log" ||
    status=$?
  # Every try of a test prints one result line ("3/69 Test #12: name ....
  # Passed"); with until-pass a test runs a second time only after a failure.
  local rerun
  rerun=$(awk '
    match($0, /Test +#[0-9]+: [^ ]+ /) {
      split(substr($0, RSTART, RLENGTH), parts, ": ")
      name = parts[2]; sub(/ $/, "", name)
      if (!(name in tries)) order[++n] = name
      tries[name]++
      last[name] = ($0 ~ / Passed +[0-9.]+ sec/) ? "passed" : "failed"
    }
    END {
      for (i = 1; i <= n; i++) {
        name = order[i]
        if (tries[name] > 1) printf "  %s (%s on its rerun)\n", name, last[name]
      }
    }' "$dir/ctest-output.log")
  RERUN_LISTS+=("$what:${rerun:+$'\n'}${rerun:- none}")
  return $status
}

rerun_report() {
  ((${#RERUN_LISTS[@]})) || return 0
  echo
  echo "Tests that needed their rerun (each one is a fault to trace):"
  printf '%s\n' "${RERUN_LISTS[@]}"
}
trap rerun_report EXIT

run_tests "$BUILD_DIR" "all tests" "$@"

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
  run_tests "$SANITIZE_DIR" "sanitizer build" "$@"
fi
