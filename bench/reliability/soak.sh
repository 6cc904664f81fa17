#!/usr/bin/env bash
# Soak: a long stream of fleet messages through the whole chain, with the service's resident
# memory sampled as it goes. Not part of the test run; takes about 15 minutes on two cores.
#   bench/reliability/soak.sh [BUILD_DIR]   (default build/release)
#   MESSAGES=1000000 CONCURRENCY=4 SAMPLE_SECONDS=10
# Prints the memory curve (seconds since the start, resident KiB), the growth after
# warm-up (from the sample at 10% of the run to the last one) and checks that the CIP stand-in
# received exactly one message per accepted message.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/device_monitoring_logic"
publisher="$build/tools/publisher/publisher"
standin="$build/tools/cip_standin/cip_standin"
messages="${MESSAGES:-1000000}"
concurrency="${CONCURRENCY:-4}"
every="${SAMPLE_SECONDS:-10}"
for b in "$service" "$publisher" "$standin"; do
  [[ -x "$b" ]] || { echo "missing $b (build the project first)" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"  # sets up $work and pids

"$standin" --quiet >"$work/cip.out" 2>"$work/cip.err" &
standin_pid=$!
pids+=($standin_pid)
for _ in $(seq 100); do grep -q listening "$work/cip.out" 2>/dev/null && break; sleep 0.05; done
cip_port="$(sed -nE 's/^listening on 127.0.0.1:([0-9]+)$/\1/p' "$work/cip.out")"
[[ -n "$cip_port" ]] || { echo "the CIP stand-in did not start" >&2; exit 1; }

# The example configuration with its log file (info level, rotated at 5 MB) in the work directory.
port="$(free_port)"
mkdir -p "$work/log" "$work/spool"
sed -e "s#port: 5015#port: $port#" -e "s#http://127.0.0.1:5016/cip/assemblies#http://127.0.0.1:$cip_port/cip#" \
    -e "s#run/log/#$work/log/#" -e "s#run/spool#$work/spool#" \
    "$root/config/example.yml" >"$work/config.yml"
ZUMI_RSU_VRK_TYPE=TAVO ZUMI_RSU_VRK_SUBTYPE=TAVO_8 ZUMI_RSU_NR=1 \
GLIBC_TUNABLES="$dml_malloc_tunables" \
  "$service" -config "$work/config.yml" >/dev/null 2>"$work/service.err" &
service_pid=$!
pids+=($service_pid)
for _ in $(seq 200); do curl -fs "http://127.0.0.1:$port/readyz" >/dev/null 2>&1 && break; sleep 0.05; done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status"; }
echo "soak: $messages fleet messages over $concurrency connections; sample every $every s"
echo "start: resident $(rss) KiB"
"$publisher" --url "http://127.0.0.1:$port/devicestatus" --fleet --rate 0 --count "$messages" \
  --concurrency "$concurrency" --timeout-ms 60000 --quiet >"$work/publisher.out" 2>&1 &
publisher_pid=$!
start=$(date +%s)
: >"$work/curve"
while kill -0 "$publisher_pid" 2>/dev/null; do
  sleep "$every"
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended" >&2; exit 1; }
  echo "$(($(date +%s) - start)) $(rss)" >>"$work/curve"
done
wait "$publisher_pid" || true
elapsed=$(($(date +%s) - start))
sleep 1  # let the chain deliver the last message
final_rss="$(rss)"
peak="$(awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status")"
kill -TERM "$standin_pid"
wait "$standin_pid" || true
delivered="$(sed -nE 's/^cip_standin: answered ([0-9]+) requests$/\1/p' "$work/cip.err")"
summary="$(grep '^summary:' "$work/publisher.out")"
accepted="$(sed -nE 's/.* 200=([0-9]+).*/\1/p' <<<"$summary")"

echo "curve (seconds since start, resident KiB):"
column -c 100 "$work/curve" 2>/dev/null || cat "$work/curve"
python3 - "$work/curve" "$final_rss" "$peak" "$elapsed" "${accepted:-0}" "${delivered:-0}" <<'PY'
import sys
rows = [tuple(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
final, peak, elapsed, accepted, delivered = map(int, sys.argv[2:])
warm = rows[max(0, len(rows) // 10 - 1)] if rows else (0, final)
after = [r for _, r in rows[rows.index(warm):]] if rows else [final]
print(f"messages accepted {accepted} in {elapsed} s ({accepted / max(elapsed, 1):.0f} msg/s); "
      f"delivered to the CIP stand-in {delivered}")
print(f"resident after warm-up ({warm[0]} s): {warm[1]} KiB; at the end: {final} KiB; "
      f"min/max after warm-up {min(after)}/{max(after)} KiB; peak {peak} KiB; "
      f"growth after warm-up {final - warm[1]:+d} KiB")
PY
echo "$summary"
errors=$(cat "$work"/log/*.log 2>/dev/null | grep -c '"level":"error"' || true)
echo "error lines in the kept log files: $errors"
[[ -n "$accepted" && "$accepted" == "$messages" ]] || { echo "not every message was accepted" >&2; exit 1; }
[[ "$delivered" == "$accepted" ]] || { echo "deliveries ($delivered) != accepted messages ($accepted)" >&2; exit 1; }
echo "soak passed"
