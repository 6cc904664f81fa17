#!/usr/bin/env bash
# Builds every libFuzzer target (name ending in _fuzz) in build/fuzz with clang and runs each for
# SECONDS (default 30) on a temporary copy of its corpus fuzz/<module>/corpus/<target>/, as many
# at a time as there are cores (DML_FUZZ_JOBS sets another number).
# Fails when any target fails to build (warnings are errors, -Wthread-safety among them) or finds a
# crash, leak or timeout.
#
#   fuzz/run.sh [SECONDS]
set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DDML_FUZZ=ON -DDML_WERROR=ON -DDML_TESTS=OFF -DDML_BENCH=OFF >/dev/null

# Targets: every executable in fuzz/<module>/ whose name ends in _fuzz.
mapfile -t targets < <(ninja -C "$build" -t targets all |
  sed -n 's|^fuzz/[^/]*/\([A-Za-z0-9_]*_fuzz\): .*|\1|p' | sort -u)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "no fuzz targets found" >&2
  exit 1
fi
ninja -C "$build" "${targets[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One target on each core at a time: every target still runs its SECONDS.
run_target() {
  local target=$1 binary module corpus
  binary="$(find "$build/fuzz" -type f -name "$target" -perm -u+x | head -n 1)"
  module="$(basename "$(dirname "$binary")")"
  corpus="$work/$target/corpus"
  mkdir -p "$corpus"
  if [[ -d "$root/fuzz/$module/corpus/$target" ]]; then
    cp -r "$root/fuzz/$module/corpus/$target/." "$corpus/"
  fi
  # Each target runs in a directory of its own, where libFuzzer leaves its reproducers.
  if (cd "$work/$target" && "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 corpus >log 2>&1); then
    touch "$work/$target/passed"
  fi
}

jobs="${DML_FUZZ_JOBS:-$(nproc)}"
echo "== ${#targets[@]} targets, $seconds s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=()
for target in "${targets[@]}"; do
  echo "== $target"
  if [[ -e "$work/$target/passed" ]]; then
    grep -E '^(Done [0-9]+ runs|stat::peak_rss_mb)' "$work/$target/log" || true
  else
    tail -n 40 "$work/$target/log"
    mkdir -p "$build/crashes/$target"
    find "$work/$target" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
      -o -name 'timeout-*' -o -name 'oom-*' \) -exec mv {} "$build/crashes/$target/" \;
    echo "!! $target failed; reproducers in $build/crashes/$target" >&2
    failed+=("$target")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran $seconds s without a crash"
