#!/usr/bin/env bash
# TLS handshakes of the service's listener on one core: the service runs pinned to CPU 0
# (taskset -c 0; its event loop does every handshake), the client (dml_tls_handshake_client,
# built beside the service) pinned to CPU 1. Every connection is new: TLS 1.3, X25519, the test
# PKI's ECDSA P-256 server certificate (scripts/make-test-pki.sh), close_notify right after the
# handshake. Two kinds, taking turns in ROUNDS rounds after a warm-up window:
#   full     a full handshake each
#   resumed  each client thread offers the session ticket of its previous connection
# For each kind it prints handshakes/s, the service's CPU time per handshake (utime + stime of
# /proc/PID/stat over the window), how busy the service's core was, and what one core would do at
# that cost (1 s / CPU per handshake): with the client on the other core doing its own share of
# the cryptography, the client may be the limit, and then the last figure is the service's.
# nginx (one worker, pinned to CPU 0 too, the same certificate and key, TLS 1.3) takes its turn
# after the service in every round as the reference. Medians over the rounds, each round's
# figures beside them.
# (openssl s_time -reuse cannot measure resumption here: with TLS 1.3 it never resumes, as the
# tickets arrive after the handshake and s_time does not read them.)
#   bench/tls/handshakes.sh [BUILD_DIR]   (default build/release; a build tree or a folder with
#                                          device_monitoring_logic and dml_tls_handshake_client)
#   DURATION=5s a window, ROUNDS=3, THREADS=4 client threads (connections in flight)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/device_monitoring_logic"
duration="${DURATION:-5s}"
duration="${duration%s}"
rounds="${ROUNDS:-3}"
threads="${THREADS:-4}"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"  # sets up $work and pids
client="$(bench_program "$build" bench/tls/dml_tls_handshake_client)"
for b in "$service" "$client"; do
  [[ -x "$b" ]] || { echo "missing $b (build it first)" >&2; exit 1; }
done
[[ "$(nproc)" -ge 2 ]] || { echo "needs two CPUs" >&2; exit 1; }

make_test_pki "$work/pki"
port="$(free_port)"
mkdir -p "$work/spool"
cat >"$work/config.yml" <<YAML
logging:
  default_level: warning
  stdout_level: error
chain_monitoring:
  spool_directory: $work/spool
device_status_server:
  port: $port
  address: 127.0.0.1
cip_communicator_config:
  cip_communicator_url: http://127.0.0.1:9/cip
YAML
add_tls "$work/config.yml" "$work/pki" 'min_version: "1.3"'
start_service "$work/service.out" "$port" taskset -c 0 "$service" -config "$work/config.yml"
service_pid=$started_pid

nginx_port="$(free_port)"
write_nginx_conf "$work/nginx" 1 "  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/pki/server.crt;
    ssl_certificate_key $work/pki/server.key;
    ssl_protocols TLSv1.3;
    location / { return 200; }
  }"
taskset -c 0 "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -e "$work/nginx/error.log" \
  -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_port"
nginx_worker="$(pgrep -P "$nginx_pid" | head -1)"

# window PID PORT KIND SECONDS: prints "handshakes seconds resumed failed server-ticks", the
# ticks of the process PID that serves PORT.
window() {
  local before result
  before=$(cpu_ticks_of "$1")
  result=$(taskset -c 1 "$client" 127.0.0.1 "$2" "$3" "$4" "$threads")
  # "handshakes N seconds S resumed R failed F"
  echo "$(awk '{print $2, $4, $6, $8}' <<<"$result") $(($(cpu_ticks_of "$1") - before))"
}

window "$service_pid" "$port" full 1 >/dev/null  # warm-up
window "$nginx_worker" "$nginx_port" full 1 >/dev/null
: >"$work/rounds"
for _ in $(seq "$rounds"); do
  for kind in full resumed; do
    echo "service-$kind $(window "$service_pid" "$port" "$kind" "$duration")" >>"$work/rounds"
    echo "nginx-$kind $(window "$nginx_worker" "$nginx_port" "$kind" "$duration")" >>"$work/rounds"
  done
done
kill -0 "$service_pid" 2>/dev/null || { echo "the service ended:" >&2; cat "$work/service.out" >&2; exit 1; }

echo "TLS 1.3 handshakes, X25519, ECDSA P-256; service on CPU 0, $threads client threads on CPU 1;" \
  "$rounds rounds of ${duration} s a kind; medians over the rounds"
python3 - "$(getconf CLK_TCK)" "$work/rounds" <<'PY'
import statistics, sys
tck, path = int(sys.argv[1]), sys.argv[2]
rows = {}
for line in open(path):
    kind, *values = line.split()
    rows.setdefault(kind, []).append([float(v) for v in values])
m = statistics.median
for kind, label in (("service-full", "full handshakes"),
                    ("service-resumed", "resumed (session tickets)"),
                    ("nginx-full", "nginx full handshakes"),
                    ("nginx-resumed", "nginx resumed")):
    rs = rows[kind]
    rate = [r[0] / r[1] for r in rs]
    cpu = [r[4] / tck / max(r[0], 1) * 1e6 for r in rs]
    busy = [100 * r[4] / tck / r[1] for r in rs]
    resumed = sum(r[2] for r in rs) / max(sum(r[0] for r in rs), 1)
    failed = sum(r[3] for r in rs)
    print(f"{label}: {m(rate):.0f}/s (rounds {' '.join(f'{x:.0f}' for x in rate)}), "
          f"server CPU {m(cpu):.0f} us per handshake (rounds {' '.join(f'{x:.0f}' for x in cpu)}), "
          f"server core busy {m(busy):.0f}%, one core at that cost {1e6 / m(cpu):.0f}/s; "
          f"{100 * resumed:.1f}% resumed, {failed:.0f} failed")
PY
