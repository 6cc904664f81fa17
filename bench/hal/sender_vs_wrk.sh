#!/usr/bin/env bash
# PUTs per second of the HAL sender against a local keep-alive nginx that answers 204 at once,
# next to wrk sending the same body over one connection to the same server. The two alternate for
# RUNS rounds; the medians and their ratio are printed with the load average before and after.
#   bench/hal/sender_vs_wrk.sh [BUILD_DIR] [COUNT] [WRK_SECONDS] [RUNS]
set -euo pipefail

build_dir=${1:-build/hal}
count=${2:-20000}
seconds=${3:-5}
runs=${4:-3}
rate_bin="$build_dir/bench/hal/hal_sender_rate"
[[ -x "$rate_bin" ]] || { echo "missing $rate_bin (ninja -C $build_dir hal_sender_rate)" >&2; exit 2; }

# shellcheck source=bench/lib.sh
source "$(dirname "$0")/../lib.sh"  # sets up $work and pids

port=$(free_port)
write_nginx_conf "$work" 1 "  server {
    listen 127.0.0.1:$port;
    location / { return 204; }
  }"
nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
pids+=($!)
wait_port "$port"
url="http://127.0.0.1:$port/hal"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$rate_bin" "$url" 1 "$work/body.json" >/dev/null  # writes the body for wrk
write_put_lua "$work/body.json" "$work/put.lua"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
senders=()
wrks=()
for ((i = 1; i <= runs; i++)); do
  s=$("$rate_bin" "$url" "$count" "$work/body.json" | awk '/sender_puts_per_sec/ {print $2}')
  w=$(wrk -t1 -c1 -d"${seconds}s" -s "$work/put.lua" "$url" | awk '/Requests\/sec/ {print $2}')
  echo "run $i: SenderHTTP $s PUTs/s, wrk $w PUTs/s"
  senders+=("$s")
  wrks+=("$w")
done
sender=$(printf '%s\n' "${senders[@]}" | median)
wrk1=$(printf '%s\n' "${wrks[@]}" | median)
echo "body bytes:            $(stat -c %s "$work/body.json")"
echo "SenderHTTP PUTs/s:     $sender (median of $runs)"
echo "wrk -t1 -c1 PUTs/s:    $wrk1 (median of $runs)"
awk -v s="$sender" -v w="$wrk1" 'BEGIN { printf "sender / wrk (1 conn): %.2f\n", s / w }'
echo "load average:          $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after ($(nproc) CPUs)"
