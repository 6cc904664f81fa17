#!/usr/bin/env bash
# Reloads of the TLS material (SIGHUP) while publishers send over TLS with client certificates:
# the end-to-end reload test (50 reloads, one of them a bad set, while 1,000 messages flow from 4
# publishers, each on a kept connection and every 20th message on a new one), and in every round
# the same flow without reloads as the reference. Per run it prints the test's "reload:" line:
#   reload_p50_ms, reload_max_ms   a reload's duration, timed inside the service from the
#                                  signal's receipt on the main thread to its log line ("TLS
#                                  material reloaded, N files (T ms)"): reading and checking every
#                                  file and building the contexts
#   kept_p50/p99/max_ms            the answer delays a publisher saw on its kept connection
#   new_p50/max_ms                 the same for the messages sent on a new connection (handshake
#                                  included, the client's loading of its certificate and CA too)
# and, after the rounds, the medians with and without reloads.
#   bench/tls/reload.sh [BUILD_DIR]   (default build/release)
#   ROUNDS=3
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
test_binary="$build/tests/e2e/e2e_test"
[[ -x "$test_binary" ]] || { echo "missing $test_binary (build the project first)" >&2; exit 1; }
rounds="${ROUNDS:-3}"

out="$(mktemp)"
lines="$(mktemp)"
trap 'rm -f "$out" "$lines"' EXIT
for _ in $(seq "$rounds"); do
  for reloads in 50 0; do
    DML_RELOADS=$reloads "$test_binary" --gtest_filter='Reload.FiftyReloads*' >"$out" 2>&1 ||
      { cat "$out"; exit 1; }
    grep '^reload:' "$out" | tee -a "$lines"
  done
done
python3 - "$lines" <<'PY'
import re, statistics, sys
rows = [dict(re.findall(r"(\w+)=([0-9.]+)", line)) for line in open(sys.argv[1])]
for reloads in ("50", "0"):
    runs = [r for r in rows if r["reloads"] == reloads]
    keys = ["kept_p99_ms", "kept_max_ms", "new_p50_ms", "new_max_ms"]
    if reloads != "0":
        keys = ["reload_p50_ms", "reload_max_ms"] + keys
    figures = " ".join(f"{k}={statistics.median(float(r[k]) for r in runs):.2f}" for k in keys)
    print(f"median of {len(runs)}, reloads={reloads}: {figures}")
PY
