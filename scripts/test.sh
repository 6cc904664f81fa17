#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
#   scripts/test.sh                 release build + all tests
#   DML_SANITIZERS=1 scripts/test.sh  also runs the suite under address+undefined and thread
#                                   sanitizers, then every fuzz target for DML_FUZZ_SECONDS (20) s
# CI sets CI=true, which turns the sanitizer and fuzz runs on.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

echo "== release build and tests"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${DML_SANITIZERS:-${CI:-}}" = "1" ] || [ "${DML_SANITIZERS:-${CI:-}}" = "true" ]; then
  echo "== address+undefined sanitizer build and tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DDML_SANITIZE=address,undefined -DDML_BENCH=OFF
  echo "== thread sanitizer build and tests"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite build/tsan -DCMAKE_BUILD_TYPE=Debug -DDML_SANITIZE=thread -DDML_BENCH=OFF
  echo "== fuzz targets, ${DML_FUZZ_SECONDS:-20} s each"
  bash fuzz/run.sh "${DML_FUZZ_SECONDS:-20}"
fi
echo "== all tests passed"
