#!/usr/bin/env bash
# Static analysis: clang-tidy with the checks of .clang-tidy over every source file of src/. Any
# finding fails the run. A finding that is not a fault is suppressed where it stands with
# NOLINT(<check>) and the reason.
#   scripts/tidy.sh [BUILD_DIR]   (default build/release; configured here with a compilation
#                                  database)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The page's HTML is compiled in from a file the configuration writes; nothing else is generated.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet "$PWD/src/.*\.cpp\$" >"$build/tidy.log" 2>&1 || {
  grep -E "(warning|error): " "$build/tidy.log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u
  echo "clang-tidy: findings in src/ (full output in $build/tidy.log)"
  exit 1
}
echo "clang-tidy: no findings in src/"
