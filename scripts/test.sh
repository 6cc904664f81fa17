#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
#   scripts/test.sh                   release build (RelWithDebInfo with Debian's hardening flags,
#                                     as it is packaged: scripts/configure.sh) and all its tests,
#                                     the packages and their lintian check included
#   DML_TLS_GRADE=1 scripts/test.sh   also grades the TLS listener with testssl (scripts/grade-tls.sh)
#   DML_TIDY=1 scripts/test.sh        also runs clang-tidy over src/ (scripts/tidy.sh)
#   DML_ARM64=1 scripts/test.sh       also cross-builds the same for arm64 and runs its tests (the
#                                     package check included) under qemu-user
#   DML_SANITIZERS=1 scripts/test.sh  also runs the suite under address+undefined and thread
#                                     sanitizers, then every fuzz target for DML_FUZZ_SECONDS (20) s
# CI sets CI=true, which turns all of them on. Every build here treats warnings as errors (DML_WERROR).
# Each stage prints the seconds it took.
set -euo pipefail
cd "$(dirname "$0")/.."

on() {
  local value=${!1:-${CI:-}}
  [ "$value" = 1 ] || [ "$value" = true ]
}
arches=()
if on DML_ARM64; then arches+=(arm64); fi
bash scripts/install-deps.sh "${arches[@]}"

jobs=$(nproc)
stage_start=$SECONDS
stage() {
  [ -n "${stage_name:-}" ] && echo "== ($stage_name: $((SECONDS - stage_start)) s)"
  stage_name=$1
  stage_start=$SECONDS
  echo "== $1"
}
build_and_test() {
  local dir=$1 timeout=$2
  ninja -C "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout "$timeout"
}
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DDML_WERROR=ON "$@" >/dev/null
  build_and_test "$dir" 300
}

stage "release build and tests"
bash scripts/configure.sh amd64 build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDML_TESTS=ON \
  -DDML_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
build_and_test build/release 300

if on DML_TLS_GRADE; then
  stage "TLS grade of the listener (testssl)"
  bash scripts/grade-tls.sh build/release/device_monitoring_logic build/release
fi

if on DML_TIDY; then
  stage "clang-tidy over src/"
  bash scripts/tidy.sh build/release
fi

if on DML_ARM64; then
  # Release (the amd64 build above is RelWithDebInfo) with arm64's Debian flags; no benchmarks, sanitizers or fuzzing (they
  # run natively above and below), no browser test (the page is the same). Emulation is several
  # times slower: a test gets more time.
  stage "arm64 cross build"
  bash scripts/configure.sh arm64 build/arm64 -DDML_TESTS=ON -DDML_BENCH=OFF
  ninja -C build/arm64 -j"$jobs"
  stage "arm64 tests under qemu-user (package and lintian check included)"
  ctest --test-dir build/arm64 --output-on-failure -j"$jobs" --timeout 900
fi

if on DML_SANITIZERS; then
  stage "address+undefined sanitizer build and tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DDML_SANITIZE=address,undefined -DDML_BENCH=OFF
  stage "thread sanitizer build and tests"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite build/tsan -DCMAKE_BUILD_TYPE=Debug -DDML_SANITIZE=thread -DDML_BENCH=OFF
  stage "fuzz targets, ${DML_FUZZ_SECONDS:-20} s each"
  bash fuzz/run.sh "${DML_FUZZ_SECONDS:-20}"
fi
stage "all tests passed"
