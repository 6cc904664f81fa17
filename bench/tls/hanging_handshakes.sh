#!/usr/bin/env bash
# Connections that never finish the TLS handshake: the service with TLS on its listener (the test
# PKI's ECDSA P-256 certificate, handshake_timeout 60s so that none is closed meanwhile) and the
# CIP stand-in; 500 TCP connections to the listener that send nothing (half of them) or the first
# half of a ClientHello (the other half) and hold. Prints /livez probe latency (p50, p99 of 2,000
# probes over one kept https connection) without and with them, whether a publisher's PUTs of a
# small message are answered 200 and reach the CIP stand-in, the service's resident memory before
# and after opening them and the memory per connection in the handshake. The client is
# hanging_handshakes.py; its exit status is this script's.
#   bench/tls/hanging_handshakes.sh [BUILD_DIR]   (default build/release; a build tree or a folder
#                                                  with device_monitoring_logic and cip_standin)
#   HANGING=500 PROBES=2000 PUTS=50
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/device_monitoring_logic"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"  # sets up $work and pids
standin="$(bench_program "$build" tools/cip_standin/cip_standin)"
for b in "$service" "$standin"; do
  [[ -x "$b" ]] || { echo "missing $b (build the project first)" >&2; exit 1; }
done
hanging="${HANGING:-500}"
# The client holds the hanging connections and two more.
if (($(ulimit -n) < hanging + 64)); then ulimit -n $((hanging + 64)); fi

"$standin" >"$work/cip.out" 2>"$work/cip.err" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/cip.out" 2>/dev/null && break; sleep 0.05; done
cip_port="$(sed -nE 's/^listening on 127.0.0.1:([0-9]+)$/\1/p' "$work/cip.out")"
[[ -n "$cip_port" ]] || { echo "the CIP stand-in did not start" >&2; exit 1; }

make_test_pki "$work/pki"
port="$(free_port)"
write_bench_config "$root" "$port" "http://127.0.0.1:$cip_port/cip" "$work/config.yml"
sed -i 's#address: 0.0.0.0#address: 127.0.0.1#' "$work/config.yml"
add_tls "$work/config.yml" "$work/pki" "handshake_timeout: 60s"
start_service "$work/service.out" "$port" "$service" -config "$work/config.yml"
service_pid=$started_pid

status=0
python3 "$root/bench/tls/hanging_handshakes.py" --port "$port" --pid "$service_pid" \
  --ca "$work/pki/ca.crt" --cip-log "$work/cip.out" --hanging "$hanging" \
  --probes "${PROBES:-2000}" --puts "${PUTS:-50}" || status=$?
kill -0 "$service_pid" 2>/dev/null || { echo "the service ended:" >&2; cat "$work/service.out" >&2; exit 1; }
echo "service peak resident memory: $(awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$service_pid/status") MiB"
exit "$status"
