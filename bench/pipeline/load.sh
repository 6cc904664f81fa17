#!/usr/bin/env bash
# Whole-chain load: the service with the example translation map, nginx answering 204 as the CIP
# communicator, wrk PUTting one message again and again to /devicestatus (8 connections). For each
# message it reports, in one run: messages/s answered on /devicestatus, messages/s that reached
# the CIP stand-in, the same wrk load against nginx alone and the ratio, and the service's CPU
# time per delivered message beside the relay's: an nginx that receives each PUT and forwards it
# over a kept connection to the same CIP stand-in (proxy_pass, HTTP/1.1), the same
# receive-and-forward with no work in between. Each figure is the median over rounds in which the
# service, the relay and nginx take turns; at the end the service's peak resident memory. The
# messages:
#   small   one CPU-load property of COCE_IVG (~0.5 KB)
#   fleet2  the bundled fleet sample with 2 ports a switch (~30 KB)
#   fleet8  the same with 8 ports a switch (~86 KB)
# and then, with a second service whose translation map covers the whole train (300 entries):
#   update-empty-store  an update of COCE_IVG and two switches (~1.5 KB, two versions in turn)
#   update-full-store   the same updates once the whole-fleet message (~5,300 properties) is stored
#   bench/pipeline/load.sh [BUILD_DIR]     (default: build/release; DURATION=3s a window,
#                                           ROUNDS=5, CONNECTIONS=8,
#                                           MESSAGES="small fleet2 fleet8", FULL=1, TLS=0,
#                                           RELAY_KEEPALIVE=16: idle upstream connections the
#                                           relay keeps; with 1, requests that arrive together
#                                           open connections of their own and it costs more)
# With TLS=1 a second service serves its listener with TLS (the test PKI's ECDSA P-256
# certificate, scripts/make-test-pki.sh) and each round has three windows: the plain service, the
# TLS service and nginx serving TLS with the same certificate and key (wrk speaks https over its
# kept connections). Each message's line gives delivered messages/s on plain HTTP and on TLS, the
# ratio TLS/plain (the median of the rounds' own ratios), nginx's TLS rate and the service's CPU
# time per delivered message on each. The messages default to "small fleet8"; the full-store case
# is left out.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/device_monitoring_logic"
duration="${DURATION:-3s}"
connections="${CONNECTIONS:-8}"
tls="${TLS:-0}"
[[ -x "$service" ]] || { echo "missing $service (build the project first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"  # sets up $work and pids
# The messages, compacted: the bundled fleet sample (24 ring switches with counters, 4 COCE_ICES,
# COCE_IVG) rebuilt with 2 and 8 ports a switch, and a small CPU-load message.
python3 "$root/bench/pipeline/messages.py" "$root/config/samples/01-ring-open.json" "$work"

# nginx: the CIP stand-in (access log counts deliveries) and, later, the reference server (with
# TLS=1 on TLS).
cip_port="$(free_port)"
ref_port="$(free_port)"
ref_listen="listen 127.0.0.1:$ref_port;"
if [[ "$tls" == 1 ]]; then
  make_test_pki "$work/pki"
  ref_listen="listen 127.0.0.1:$ref_port ssl;
    ssl_certificate $work/pki/server.crt;
    ssl_certificate_key $work/pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;"
fi
write_nginx_conf "$work/nginx" 1 "  log_format count '\$status';
  server {
    listen 127.0.0.1:$cip_port;
    access_log $work/nginx/cip.log count;
    location / { return 204; }
  }
  server {
    $ref_listen
    location / { return 200; }
  }"
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!)
wait_port "$cip_port"

# The relay, an nginx of its own with one worker, so that its CPU time is that worker's.
relay_port="$(free_port)"
write_nginx_conf "$work/relay" 1 "  upstream cip {
    server 127.0.0.1:$cip_port;
    keepalive ${RELAY_KEEPALIVE:-16};
  }
  server {
    listen 127.0.0.1:$relay_port;
    location / {
      proxy_pass http://cip/cip;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }"
"$nginx_bin" -p "$work/relay" -e "$work/relay/error.log" -c "$work/relay/nginx.conf" 2>"$work/relay/stderr" &
relay_pid=$!
pids+=("$relay_pid")
wait_port "$relay_port"
relay_worker="$(pgrep -P "$relay_pid" | head -n 1)"

port="$(free_port)"
write_bench_config "$root" "$port" "http://127.0.0.1:$cip_port/cip" "$work/config.yml"
start_service "$work/service.out" "$port" "$service" -config "$work/config.yml"
service_pid=$started_pid

if [[ "$tls" == 1 ]]; then
  # The same service beside it with TLS on its listener.
  tls_port="$(free_port)"
  write_bench_config "$root" "$tls_port" "http://127.0.0.1:$cip_port/cip" "$work/tls-config.yml"
  add_tls "$work/tls-config.yml" "$work/pki"
  start_service "$work/tls-service.out" "$tls_port" "$service" -config "$work/tls-config.yml"
  tls_pid=$started_pid
  wait_port "$ref_port"
  # What a default OpenSSL client, as wrk is, agrees with each server.
  negotiated() {
    openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null |
      awk '/^New, / {sub(/,$/, "", $2); v = $2 " " $5} /Server Temp Key/ {sub(/,$/, "", $4); k = $4}
           END {print v " " k}'
  }
  echo "TLS: service $(negotiated "$tls_port"), nginx $(negotiated "$ref_port")"
fi

run_wrk() {  # prints "requests/s seconds", the seconds wrk itself measured its load over
  wrk -t2 -c"$connections" -d"$duration" -s "$work/put.lua" "$1" >"$work/wrk.out"
  grep -q "Non-2xx" "$work/wrk.out" && { echo "non-2xx answers from $1" >&2; cat "$work/wrk.out" >&2; exit 1; }
  echo "$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out") $(awk '/requests in/ {sub(/s,?$/, "", $4); print $4}' "$work/wrk.out")"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$service_pid}/stat"; }  # user + system
sys_ticks() { awk '{print $15}' "/proc/$service_pid/stat"; }

# The host's speed swings (the same decode benchmark runs at 0.8 or 1.4 GB/s from one minute to
# the next), so the service and nginx take turns: ROUNDS pairs of windows, each pair close in
# time, and the line gives the medians over the pairs. The ratio is the median of the pairs' own
# ratios, each from two windows that saw the same machine.
rounds="${ROUNDS:-5}"
# run_rounds NAME SIZE_FILE: the rounds with $work/put.lua against the service, then the line.
run_rounds() {
  local name=$1 size
  size=$(wc -c <"$2")
  : >"$work/rounds"
  if [[ "$tls" == 1 ]]; then
    run_tls_rounds "$name" "$size"
    return
  fi
  for _ in $(seq "$rounds"); do
    before=$(wc -l <"$work/nginx/cip.log" 2>/dev/null || echo 0)
    ticks_before=$(cpu_ticks)
    sys_before=$(sys_ticks)
    # Delivered per second over the seconds wrk measured (its start and stop are not load), the
    # same time base as nginx's rate; the wait lets the chain drain.
    read -r ours elapsed < <(run_wrk "http://127.0.0.1:$port/devicestatus")
    sleep 0.3
    after=$(wc -l <"$work/nginx/cip.log")
    ticks=$(($(cpu_ticks) - ticks_before))
    sys=$(($(sys_ticks) - sys_before))
    read -r relayed relay_elapsed relay_ticks < <(relay_window)
    read -r theirs _ < <(run_wrk "http://127.0.0.1:$ref_port/devicestatus")
    echo "$ours $((after - before)) $elapsed $theirs $ticks $sys $relayed $relay_elapsed $relay_ticks" \
      >>"$work/rounds"
  done
  python3 - "$name" "$size" "$(getconf CLK_TCK)" "$work/rounds" <<'PY'
import statistics, sys
name, size, tck, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rows = [[float(x) for x in line.split()] for line in open(path)]
answered = statistics.median(r[0] for r in rows)
delivered = [r[1] / r[2] for r in rows]
nginx = statistics.median(r[3] for r in rows)
ratios = [d / r[3] for d, r in zip(delivered, rows)]
cpu = [r[4] / tck / max(r[1], 1) * 1e6 for r in rows]
kernel = 100 * sum(r[5] for r in rows) / max(sum(r[4] for r in rows), 1)
relay = [r[6] / r[7] for r in rows]
relay_cpu = [r[8] / tck / max(r[6], 1) * 1e6 for r in rows]
to_relay = [c / rc for c, rc in zip(cpu, relay_cpu)]
m = statistics.median
print(f"{name} ({size} bytes): answered {answered:.0f}/s, delivered {m(delivered):.0f}/s, "
      f"nginx {nginx:.0f}/s, delivered/nginx {m(ratios):.3f} "
      f"(rounds {' '.join(f'{x:.3f}' for x in ratios)}), "
      f"CPU {m(cpu):.0f} us per delivered message "
      f"(rounds {' '.join(f'{x:.0f}' for x in cpu)}; {kernel:.0f}% in the kernel)")
print(f"  relay: delivered {m(relay):.0f}/s, CPU {m(relay_cpu):.0f} us per delivered message; "
      f"service/relay CPU {m(to_relay):.2f} (rounds {' '.join(f'{x:.2f}' for x in to_relay)}; "
      f"goal <= 1.35), delivered {m(d / r for d, r in zip(delivered, relay)):.3f} of the relay's")
PY
}

# relay_window: one window of the relay; prints "delivered seconds cpu-ticks" (its worker's).
relay_window() {
  local before ticks_before elapsed
  before=$(wc -l <"$work/nginx/cip.log")
  ticks_before=$(cpu_ticks "$relay_worker")
  read -r _ elapsed < <(run_wrk "http://127.0.0.1:$relay_port/devicestatus")
  sleep 0.3
  echo "$(($(wc -l <"$work/nginx/cip.log") - before)) $elapsed $(($(cpu_ticks "$relay_worker") - ticks_before))"
}

# tls_mode_window PID URL: one window of a service; prints "delivered seconds cpu-ticks". The
# other service is idle meanwhile, so the CIP stand-in's count is this one's.
tls_mode_window() {
  local before ticks_before elapsed
  before=$(wc -l <"$work/nginx/cip.log" 2>/dev/null || echo 0)
  ticks_before=$(cpu_ticks "$1")
  read -r _ elapsed < <(run_wrk "$2")
  sleep 0.3
  echo "$(($(wc -l <"$work/nginx/cip.log") - before)) $elapsed $(($(cpu_ticks "$1") - ticks_before))"
}

# run_tls_rounds NAME SIZE: rounds of three windows, the plain service, the TLS service and
# nginx on TLS, then the line.
run_tls_rounds() {
  local plain secure theirs
  for _ in $(seq "$rounds"); do
    plain=$(tls_mode_window "$service_pid" "http://127.0.0.1:$port/devicestatus")
    secure=$(tls_mode_window "$tls_pid" "https://127.0.0.1:$tls_port/devicestatus")
    read -r theirs _ < <(run_wrk "https://127.0.0.1:$ref_port/devicestatus")
    echo "$plain $secure $theirs" >>"$work/rounds"
  done
  python3 - "$1" "$2" "$(getconf CLK_TCK)" "$work/rounds" <<'PY'
import statistics, sys
name, size, tck, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rows = [[float(x) for x in line.split()] for line in open(path)]
plain = [r[0] / r[1] for r in rows]
secure = [r[3] / r[4] for r in rows]
nginx = [r[6] for r in rows]
ratios = [s / p for s, p in zip(secure, plain)]
to_nginx = [s / n for s, n in zip(secure, nginx)]
cpu_plain = [r[2] / tck / max(r[0], 1) * 1e6 for r in rows]
cpu_secure = [r[5] / tck / max(r[3], 1) * 1e6 for r in rows]
m = statistics.median
print(f"{name} ({size} bytes): delivered plain {m(plain):.0f}/s, TLS {m(secure):.0f}/s, "
      f"TLS/plain {m(ratios):.3f} (rounds {' '.join(f'{x:.3f}' for x in ratios)}; goal >= 0.85), "
      f"nginx TLS {m(nginx):.0f}/s, TLS/nginx TLS {m(to_nginx):.3f}, "
      f"CPU per delivered message plain {m(cpu_plain):.0f} us, TLS {m(cpu_secure):.0f} us "
      f"(rounds {' '.join(f'{a:.0f}/{b:.0f}' for a, b in zip(cpu_plain, cpu_secure))})")
PY
}

peak_mib() { awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
if [[ "$tls" == 1 ]]; then
  echo "wrk -t2 -c$connections -d$duration, $rounds rounds of the service on plain HTTP, the service on TLS, then nginx on TLS; medians over the rounds"
  for name in ${MESSAGES:-small fleet8}; do
    write_put_lua "$work/$name.json" "$work/put.lua"
    run_rounds "$name" "$work/$name.json"
  done
  echo "service peak resident memory: plain $(peak_mib "$service_pid") MiB, TLS $(peak_mib "$tls_pid") MiB"
else
  echo "wrk -t2 -c$connections -d$duration, $rounds rounds of the service, the relay, then nginx; medians over the rounds"
  for name in ${MESSAGES:-small fleet2 fleet8}; do
    write_put_lua "$work/$name.json" "$work/put.lua"
    run_rounds "$name" "$work/$name.json"
  done
  echo "service peak resident memory: $(peak_mib "$service_pid") MiB"
fi

if [[ "$tls" != 1 && "${FULL:-1}" == 1 ]]; then
  # A second service, with the translation map of the whole train: the updates into its empty
  # store, then once the whole fleet is stored.
  kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true
  port="$(free_port)"
  write_fleet_config "$root" "$port" "http://127.0.0.1:$cip_port/cip" "$work/fleet-map.yml" \
    "$work/fleet-config.yml"
  start_service "$work/service.out" "$port" "$service" -config "$work/fleet-config.yml"
  service_pid=$started_pid
  write_put_lua_alternating "$work/update.json" "$work/update-b.json" "$work/put.lua"
  run_rounds "update-empty-store" "$work/update.json"
  curl -sf -X PUT -H "Content-Type: application/json" --data-binary "@$work/fleet.json" \
    "http://127.0.0.1:$port/devicestatus" >/dev/null
  run_rounds "update-full-store" "$work/update.json"
  echo "service peak resident memory, full store: $(awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$service_pid/status") MiB"
fi
