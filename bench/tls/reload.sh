#!/usr/bin/env bash
# Reloads of the TLS material (SIGHUP) while publishers send over TLS with client certificates:
# the end-to-end reload test (50 reloads, one of them a bad set, while 1,000 messages flow from 4
# publishers). Per round it prints the test's "reload:" line:
#   reload_p50_ms, reload_max_ms   a reload's duration, timed inside the service from the
#                                  signal's receipt on the main thread to its log line (the line
#                                  "TLS material reloaded, N files (T ms)"): reading and checking
#                                  every file and building the contexts
#   answer_p50/p99/max_ms          the answer delays a publisher saw, on its kept connection and
#                                  on every tenth message a new one, reloads and all
# and, after the rounds, the medians of reload_max_ms and answer_max_ms.
#   bench/tls/reload.sh [BUILD_DIR]   (default build/release)
#   ROUNDS=3
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
test_binary="$build/tests/e2e/e2e_test"
[[ -x "$test_binary" ]] || { echo "missing $test_binary (build the project first)" >&2; exit 1; }
rounds="${ROUNDS:-3}"

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
lines=()
for _ in $(seq "$rounds"); do
  "$test_binary" --gtest_filter='Reload.FiftyReloads*' >"$out" 2>&1 || { cat "$out"; exit 1; }
  line="$(grep '^reload:' "$out")"
  echo "$line"
  lines+=("$line")
done
printf '%s\n' "${lines[@]}" | python3 -c '
import re, statistics, sys
rows = [dict(re.findall(r"(\w+)=([0-9.]+)", line)) for line in sys.stdin]
for key in ("reload_p50_ms", "reload_max_ms", "answer_p99_ms", "answer_max_ms"):
    print(f"median {key}: {statistics.median(float(r[key]) for r in rows):.2f}")
'
