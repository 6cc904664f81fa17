#!/usr/bin/env bash
# Many publishers against a slow CIP communicator, through the real binary (the end-to-end load
# test at full size): every request must be answered 200, every accepted message must lead to
# exactly one calculation cycle and one delivery, and the probes' p99 must stay under 5 ms.
#   bench/reliability/load.sh [BUILD_DIR]   (default build/release)
#   PUBLISHERS=1000 SECONDS_TO_RUN=60 CIP_DELAY_MS=5 P99_LIMIT_MS=5
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
test_binary="$build/tests/e2e/e2e_test"
[[ -x "$test_binary" ]] || { echo "missing $test_binary (build the project first)" >&2; exit 1; }
limit="${P99_LIMIT_MS:-5}"

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
DML_LOAD_PUBLISHERS="${PUBLISHERS:-1000}" DML_LOAD_SECONDS="${SECONDS_TO_RUN:-60}" \
  DML_LOAD_CIP_DELAY_MS="${CIP_DELAY_MS:-5}" \
  "$test_binary" --gtest_filter='Load.*' >"$out" 2>&1 || { cat "$out"; exit 1; }
line="$(grep '^load:' "$out")"
echo "$line"
p99="$(sed -E 's/.*probe_p99_ms=([0-9.]+).*/\1/' <<<"$line")"
if python3 -c "import sys; sys.exit(0 if $p99 < $limit else 1)"; then
  echo "probe p99 ${p99} ms < ${limit} ms: met"
else
  echo "probe p99 ${p99} ms >= ${limit} ms: NOT met" >&2
  exit 1
fi
