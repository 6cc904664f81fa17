#!/usr/bin/env bash
# Intake limits: ways of crowding the HTTP intake of the real binary while the CIP communicator
# stand-in accepts and never answers, so that every delivery takes the sender's whole 1 s budget
# and requests pile up at the intake. Each scenario runs on a freshly started service (its peak
# resident memory is its own) and prints one line of figures with "met" or "NOT met":
#   chunked    40 clients PUT one small message with Transfer-Encoding: chunked, all at once.
#              Target: all 40 answered 200 in the end (within 120 s), none refused with 503.
#   hostile    20 clients PUT a body just under 8 MiB of empty properties, all at once, while
#              /livez is probed every 10 ms on fresh connections. Target: peak resident memory
#              (VmHWM) < 1 GiB (aim 400 MiB) and every probe answered 200 within 1 s.
#   half-sent  8,000 connections send half a request header and hold. Target: <= 5 KiB resident
#              per held connection (VmRSS 2 s after all have sent, minus before), and /livez
#              probes on fresh connections (~200/s, while they open and 5 s after) with p99 < 5 ms.
#   oversized  20 times PUT with Content-Length 9 MiB, the body streamed at full speed while the
#              answer is read. Target: 20/20 read "HTTP/1.1 413" (no connection reset).
# All scenarios run and print their figures; the exit status is non-zero when a target is not met.
# Takes one to two minutes (the chunked scenario waits out one delivery budget after another);
# deadlines keep it under 5 minutes whatever the service does.
#   bench/reliability/intake_limits.sh [BUILD_DIR]   (default build/release)
#   SCENARIOS="chunked hostile half-sent oversized"   (a subset, in any order)
#   RSS_CAP_MIB=8192   the hostile scenario kills the service once it is resident above this, to
#                      keep the machine safe (the target is then not met)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/device_monitoring_logic"
standin="$build/tools/cip_standin/cip_standin"
client="$root/bench/reliability/intake_limits.py"
scenarios="${SCENARIOS:-chunked hostile half-sent oversized}"
for b in "$service" "$standin"; do
  [[ -x "$b" ]] || { echo "missing $b (build the project first)" >&2; exit 1; }
done

# The client holds 8,000 connections plus probes; the service raises its own limit.
hard="$(ulimit -Hn)"
if [[ "$hard" != unlimited && "$hard" -lt 9000 ]]; then
  echo "needs ulimit -Hn >= 9000 (is $hard)" >&2
  exit 1
fi
ulimit -n 9000

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"  # sets up $work and pids

# The CIP communicator stand-in: reads every request and answers only after an hour, i.e. never
# within the sender's 1 s budget.
"$standin" --quiet --delay-ms 3600000 >"$work/cip.out" 2>"$work/cip.err" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/cip.out" 2>/dev/null && break; sleep 0.05; done
cip_port="$(sed -nE 's/^listening on 127.0.0.1:([0-9]+)$/\1/p' "$work/cip.out")"
[[ -n "$cip_port" ]] || { echo "the CIP stand-in did not start" >&2; exit 1; }

# start_service NAME: a fresh service with the example configuration on a free port, logging only
# fatal lines (the hostile bodies would otherwise log millions of "discarding property" errors);
# sets port and service_pid.
start_service() {
  local dir="$work/$1"
  port="$(free_port)"
  mkdir -p "$dir/log" "$dir/spool"
  sed -E -e "s#port: 5015#port: $port#" -e "s#address: 0.0.0.0#address: 127.0.0.1#" \
      -e "s#http://127.0.0.1:5016/cip/assemblies#http://127.0.0.1:$cip_port/cip#" \
      -e "s#run/log/#$dir/log/#" -e "s#run/spool#$dir/spool#" \
      -e "s#(default_level|stdout_level|level_filter): info#\1: fatal#" \
      "$root/config/example.yml" >"$dir/config.yml"
  ZUMI_RSU_VRK_TYPE=TAVO ZUMI_RSU_VRK_SUBTYPE=TAVO_8 ZUMI_RSU_NR=1 \
  GLIBC_TUNABLES="$dml_malloc_tunables" \
    "$service" -config "$dir/config.yml" >/dev/null 2>"$dir/service.err" &
  service_pid=$!
  pids+=("$service_pid")
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$port/readyz" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "$1: the service did not become ready" >&2
  cat "$dir/service.err" >&2
  exit 1
}

stop_service() {
  kill -TERM "$service_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}

started=$(date +%s)
failed=0
for scenario in $scenarios; do
  start_service "$scenario"
  # Each scenario has its own deadlines; the outer one only guards against a hung client.
  timeout -k 5 200 python3 "$client" "$scenario" --port "$port" --pid "$service_pid" || failed=1
  stop_service
done
echo "intake limits: $(($(date +%s) - started)) s"
if ((failed)); then
  echo "intake limits: a target is NOT met" >&2
  exit 1
fi
echo "intake limits: all targets met"
