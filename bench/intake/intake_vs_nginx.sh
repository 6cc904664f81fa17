#!/usr/bin/env bash
# Intake throughput of the real server (with loader and store) against nginx answering
# "return 200" on the same machine: wrk, PUT of the 30 KB sample message, 8 connections. The two
# take turns, ROUNDS (5) pairs of DURATION (3 s) windows, each pair close in time, and the ratio
# is the median of the pairs' own ratios: the speed of a shared host drifts from one minute to
# the next, and one long window of each could put them on different speeds.
#   bench/intake/intake_vs_nginx.sh [BUILD_DIR]   (default: build/http)
# Then the probe latency and memory per waiting request (dml_intake_wait_probe).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/http}"
server_bin="$build/bench/intake/dml_intake_bench_server"
probe_bin="$build/bench/intake/dml_intake_wait_probe"
duration="${DURATION:-3s}"
rounds="${ROUNDS:-5}"
connections="${CONNECTIONS:-8}"
threads="${THREADS:-2}"

for bin in "$server_bin" "$probe_bin"; do
  [[ -x "$bin" ]] || { echo "missing $bin: build dml_intake_bench_server and dml_intake_wait_probe" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"  # sets up $work and pids

"$server_bin" --sample "$work/message.json"
write_put_lua "$work/message.json" "$work/put.lua"

run_wrk() {  # prints requests per second
  wrk -t"$threads" -c"$connections" -d"$duration" -s "$work/put.lua" "$1" >"$work/wrk.out"
  grep -q "Non-2xx" "$work/wrk.out" && { echo "non-2xx answers from $1" >&2; cat "$work/wrk.out" >&2; exit 1; }
  awk '/Requests\/sec/ {print $2}' "$work/wrk.out"
}

port="$(free_port)"
"$server_bin" "$port" >/dev/null 2>"$work/server.err" &
pids+=($!)
wait_port "$port"

nginx_port="$(free_port)"
write_nginx_conf "$work/nginx" 2 "  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
  }"
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!)
wait_port "$nginx_port"

: >"$work/rounds"
for _ in $(seq "$rounds"); do
  ours="$(run_wrk "http://127.0.0.1:$port/devicestatus")"
  theirs="$(run_wrk "http://127.0.0.1:$nginx_port/devicestatus")"
  echo "$ours $theirs" >>"$work/rounds"
done

echo "body: $(wc -c <"$work/message.json") bytes, wrk -t$threads -c$connections -d$duration, $rounds rounds of each in turn"
python3 - "$work/rounds" <<'PY'
import statistics, sys
rows = [tuple(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
ratios = [ours / theirs for ours, theirs in rows]
print(f"device_monitoring_logic intake: {statistics.median(r[0] for r in rows):.0f} requests/s (median)")
print(f"nginx return 200:               {statistics.median(r[1] for r in rows):.0f} requests/s (median)")
print(f"ratio:                          {100 * statistics.median(ratios):.1f}% of nginx "
      f"(rounds {' '.join(f'{100 * x:.1f}' for x in ratios)})")
PY

echo
echo "probes while 1000 small intake requests wait:"
"$probe_bin" 1000 small
echo
echo "probes while 1000 intake requests of the 30 KB message wait:"
"$probe_bin" 1000 large
