#!/usr/bin/env bash
# Whole-chain load: the service with the example translation map, nginx answering 204 as the CIP
# communicator, wrk PUTting one message again and again to /devicestatus (8 connections). For each
# message it reports, in one run: messages/s answered on /devicestatus, messages/s that reached
# the CIP stand-in, the same wrk run against nginx alone and the ratio, and the service's CPU time
# per delivered message; at the end the service's peak resident memory. The messages:
#   small   one CPU-load property of COCE_IVG (~0.5 KB)
#   fleet2  the bundled fleet sample with 2 ports a switch (~30 KB)
#   fleet8  the same with 8 ports a switch (~86 KB)
#   bench/pipeline/load.sh [BUILD_DIR]     (default: build/release; DURATION=10s CONNECTIONS=8
#                                           MESSAGES="small fleet2 fleet8")
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/device_monitoring_logic"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-8}"
[[ -x "$service" ]] || { echo "missing $service (build the project first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"  # sets up $work and pids
# The messages, compacted: the bundled fleet sample (24 ring switches with counters, 4 COCE_ICES,
# COCE_IVG) rebuilt with 2 and 8 ports a switch, and a small CPU-load message.
python3 "$root/bench/pipeline/messages.py" "$root/config/samples/01-ring-open.json" "$work"

# nginx: the CIP stand-in (access log counts deliveries) and, later, the reference server.
cip_port="$(free_port)"
ref_port="$(free_port)"
write_nginx_conf "$work/nginx" 1 "  log_format count '\$status';
  server {
    listen 127.0.0.1:$cip_port;
    access_log $work/nginx/cip.log count;
    location / { return 204; }
  }
  server {
    listen 127.0.0.1:$ref_port;
    location / { return 200; }
  }"
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!)
wait_port "$cip_port"

port="$(free_port)"
write_bench_config "$root" "$port" "http://127.0.0.1:$cip_port/cip" "$work/config.yml"
ZUMI_RSU_VRK_TYPE=TAVO ZUMI_RSU_VRK_SUBTYPE=TAVO_8 ZUMI_RSU_NR=1 \
  "$service" -config "$work/config.yml" >"$work/service.out" 2>&1 &
service_pid=$!
pids+=($service_pid)
wait_port "$port"

run_wrk() {  # prints "requests/s seconds", the seconds wrk itself measured its load over
  wrk -t2 -c"$connections" -d"$duration" -s "$work/put.lua" "$1" >"$work/wrk.out"
  grep -q "Non-2xx" "$work/wrk.out" && { echo "non-2xx answers from $1" >&2; cat "$work/wrk.out" >&2; exit 1; }
  echo "$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out") $(awk '/requests in/ {sub(/s,?$/, "", $4); print $4}' "$work/wrk.out")"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }  # user + system
sys_ticks() { awk '{print $15}' "/proc/$service_pid/stat"; }

echo "wrk -t2 -c$connections -d$duration; every figure of a line from the same run"
for name in ${MESSAGES:-small fleet2 fleet8}; do
  write_put_lua "$work/$name.json" "$work/put.lua"
  before=$(wc -l <"$work/nginx/cip.log" 2>/dev/null || echo 0)
  ticks_before=$(cpu_ticks)
  sys_before=$(sys_ticks)
  # Delivered per second over the seconds wrk measured (its start and stop are not load), the
  # same time base as nginx's rate below; the second of waiting lets the chain drain.
  read -r ours elapsed < <(run_wrk "http://127.0.0.1:$port/devicestatus")
  sleep 1
  after=$(wc -l <"$work/nginx/cip.log")
  ticks=$(($(cpu_ticks) - ticks_before))
  sys=$(($(sys_ticks) - sys_before))
  delivered=$(python3 -c "print(f'{($after - $before) / $elapsed:.0f}')")
  read -r theirs _ < <(run_wrk "http://127.0.0.1:$ref_port/devicestatus")
  echo "$name ($(wc -c <"$work/$name.json") bytes): answered $ours/s, delivered $delivered/s," \
    "nginx $theirs/s, delivered/nginx $(python3 -c "print(f'{$delivered / $theirs:.3f}')")," \
    "CPU $(python3 -c "print(f'{$ticks / $(getconf CLK_TCK) / max($after - $before, 1) * 1e6:.0f}')") us per delivered message" \
    "($(python3 -c "print(f'{100 * $sys / max($ticks, 1):.0f}')")% in the kernel)"
done
echo "service peak resident memory: $(awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$service_pid/status") MiB"
