#!/usr/bin/env bash
# The HAL sender over https: two services with the example configuration deliver to nginx as the
# CIP communicator, one on plain HTTP and one on https (the test PKI's ECDSA P-256 server
# certificate, verified against its CA, scripts/make-test-pki.sh); wrk PUTs the small CPU-load
# message to /devicestatus (8 connections). It prints:
#   - the handshakes nginx saw from the https service during its first 10,000 messages (one
#     wrk connection, stopped after 10,000 answers): connections and full handshakes, from the
#     access log's $connection and $ssl_session_reused;
#   - delivered messages/s on plain HTTP and on https and the ratio https/plain, the medians of
#     rounds in which the two services take turns (the ratio is the median of the rounds' own
#     ratios).
#   bench/tls/cip_tls.sh [BUILD_DIR]     (default: build/release; DURATION=3s a window, ROUNDS=5,
#                                         CONNECTIONS=8, MESSAGES=10000 for the handshake count)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/device_monitoring_logic"
duration="${DURATION:-3s}"
rounds="${ROUNDS:-5}"
connections="${CONNECTIONS:-8}"
messages="${MESSAGES:-10000}"
[[ -x "$service" ]] || { echo "missing $service (build the project first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
python3 "$root/bench/pipeline/messages.py" "$root/config/samples/01-ring-open.json" "$work"
make_test_pki "$work/pki"

plain_port="$(free_port)"
tls_port="$(free_port)"
write_nginx_conf "$work/nginx" 1 "  log_format conn '\$connection \$ssl_session_reused';
  server {
    listen 127.0.0.1:$plain_port;
    access_log $work/nginx/plain.log conn;
    location / { return 204; }
  }
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/pki/server.crt;
    ssl_certificate_key $work/pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    access_log $work/nginx/tls.log conn;
    location / { return 204; }
  }"
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!)
wait_port "$plain_port"
wait_port "$tls_port"

port="$(free_port)"
write_bench_config "$root" "$port" "http://127.0.0.1:$plain_port/cip" "$work/plain.yml"
start_service "$work/plain.out" "$port" "$service" -config "$work/plain.yml"
https_port="$(free_port)"
write_bench_config "$root" "$https_port" "https://localhost:$tls_port/cip" "$work/https.yml"
sed -i "s#^  cip_communicator_url: .*#&\n  tls:\n    ca_file: $work/pki/ca.crt#" "$work/https.yml"
start_service "$work/https.out" "$https_port" "$service" -config "$work/https.yml"

lines() { if [[ -f "$1" ]]; then wc -l <"$1"; else echo 0; fi; }
# nginx writes its access log line once the answer is sent: wait until COUNT lines stand in FILE.
wait_lines() {
  for _ in $(seq 400); do
    (($(lines "$1") >= $2)) && return 0
    sleep 0.05
  done
  echo "nginx logged $(lines "$1") of $2 deliveries in $1" >&2
  exit 1
}

# The first messages of the https service: one wrk connection, stopped after $messages answers.
write_put_lua "$work/small.json" "$work/put.lua"
cat >"$work/count.lua" <<LUA
dofile("$work/put.lua")
local answered = 0
response = function()
  answered = answered + 1
  if answered >= $messages then wrk.thread:stop() end
end
LUA
wrk -t1 -c1 -d120s -s "$work/count.lua" "http://127.0.0.1:$https_port/devicestatus" >"$work/wrk.out"
sent="$(awk '/requests in/ {print $1}' "$work/wrk.out")"
wait_lines "$work/nginx/tls.log" "$sent"
read -r delivered conns full < <(awk '{n++; if (!seen[$1]++) { c++; if ($2 != "r") f++ } }
  END { print n, c, f + 0 }' "$work/nginx/tls.log")
echo "https: $delivered messages delivered over $conns connection(s), $full full handshake(s)"
[[ $(grep -c "failed to send" "$work/https.out" || true) == 0 ]] ||
  { echo "the https service failed deliveries:" >&2; tail -3 "$work/https.out" >&2; exit 1; }

# Delivered per second over the seconds wrk measured (its start and stop are not load).
run() {  # run LOG URL: prints "delivered/s"
  local before elapsed sent
  before="$(lines "$1")"
  wrk -t2 -c"$connections" -d"$duration" -s "$work/put.lua" "$2" >"$work/wrk.out"
  grep -q "Non-2xx" "$work/wrk.out" && { echo "non-2xx answers from $2" >&2; exit 1; }
  elapsed="$(awk '/requests in/ {sub(/s,?$/, "", $4); print $4}' "$work/wrk.out")"
  sleep 0.2  # the last deliveries of the window
  awk -v n="$(($(lines "$1") - before))" -v s="$elapsed" 'BEGIN { printf "%.0f\n", n / s }'
}
median() { sort -g | awk '{v[NR] = $1} END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "wrk -t2 -c$connections -d$duration, $rounds rounds of the plain service then the https one; medians over the rounds"
: >"$work/plain.rates" >"$work/https.rates" >"$work/ratios"
for ((i = 1; i <= rounds; i++)); do
  plain="$(run "$work/nginx/plain.log" "http://127.0.0.1:$port/devicestatus")"
  https="$(run "$work/nginx/tls.log" "http://127.0.0.1:$https_port/devicestatus")"
  echo "$plain" >>"$work/plain.rates"
  echo "$https" >>"$work/https.rates"
  awk -v a="$https" -v b="$plain" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratios"
done
printf 'delivered/s: plain %s, https %s, https/plain %s (target >= 0.85)\n' \
  "$(median <"$work/plain.rates")" "$(median <"$work/https.rates")" "$(median <"$work/ratios")"
read -r conns full < <(awk '{ if (!seen[$1]++) { c++; if ($2 != "r") f++ } } END { print c, f + 0 }' \
  "$work/nginx/tls.log")
echo "https over the whole run: $(lines "$work/nginx/tls.log") messages, $conns connection(s), $full full handshake(s)"
