#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
#   scripts/test.sh                 release build + all tests
#   DML_SANITIZERS=1 scripts/test.sh  also builds (compile only) a Release tree with Debian's
#                                   hardening flags (dpkg-buildflags), runs the suite under
#                                   address+undefined and thread sanitizers, then every fuzz target
#                                   for DML_FUZZ_SECONDS (20) s
# CI sets CI=true, which turns these on. Every build here treats warnings as errors (DML_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DDML_WERROR=ON "$@" >/dev/null
  ninja -C "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

echo "== release build and tests"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${DML_SANITIZERS:-${CI:-}}" = "1" ] || [ "${DML_SANITIZERS:-${CI:-}}" = "true" ]; then
  echo "== Release build with Debian's hardening flags (compile only)"
  (
    for var in CFLAGS CXXFLAGS CPPFLAGS LDFLAGS; do
      flags=$(dpkg-buildflags --get "$var")
      export "$var=$flags"
    done
    # CMake ignores CPPFLAGS (-D_FORTIFY_SOURCE=2 ...); Debian's CMake builds add them to these.
    export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    cmake -S . -B build/release-hardened -G Ninja -DCMAKE_BUILD_TYPE=Release -DDML_WERROR=ON \
      -DDML_BENCH=OFF >/dev/null
    ninja -C build/release-hardened -j"$jobs"
  )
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
