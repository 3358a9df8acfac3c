#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ when needed and runs each for the given seconds, one after
# another, starting from its seed corpus under tests/fuzz/corpus/<target>.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# New inputs go to build-fuzz/corpus/<target> (never into the source tree);
# crashing, leaking or hanging inputs go to build-fuzz/findings/<target>/.
# Prints executions and findings per target; exits 1 when anything was found.
# FUZZ_JOBS sets the build's parallelism (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=build-fuzz
all_targets=(fuzz_stomp_frame fuzz_request_records fuzz_python_json fuzz_dotenv fuzz_script_generators
  fuzz_model_answer fuzz_http_answers fuzz_picture_codec)
targets=("${@:-${all_targets[@]}}")

if [[ ! -f $build/build.ninja ]]; then
  if ! command -v clang++-14 >/dev/null; then
    echo "fuzz.sh: clang++-14 not found; install the Debian packages clang-14 and libclang-rt-14-dev" >&2
    exit 2
  fi
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DKORVANE_FUZZ=ON -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j "${FUZZ_JOBS:-1}" --target "${targets[@]}"

export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}
found_any=0
printf '%-24s %14s %9s\n' target executions findings
for t in "${targets[@]}"; do
  work=$build/corpus/$t findings=$build/findings/$t
  mkdir -p "$work" "$findings"
  log=$build/findings/$t.log
  # -timeout: one input taking this long is a hang; -rss_limit_mb: a runaway allocation.
  # Whatever reads a peer's answers or pictures gets inputs up to 1 MiB:
  # thousands of header lines or nesting levels only fit there (libFuzzer's
  # default stops at 4 KiB).
  case $t in
    fuzz_dotenv | fuzz_script_generators) max_len=() ;;
    *) max_len=(-max_len=1048576) ;;
  esac
  status=0
  "$build/fuzz/$t" "$work" "tests/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 "${max_len[@]}" -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  count=$(find "$findings" -maxdepth 1 -type f | wc -l)
  if ((status != 0 && count == 0)); then count=1; fi  # died without leaving an input
  if ((count > 0)); then found_any=1; fi
  printf '%-24s %14s %9s\n' "$t" "${runs:-?}" "$count"
  if ((count > 0)); then
    echo "  see $log and $findings/" >&2
  fi
done
exit "$found_any"
