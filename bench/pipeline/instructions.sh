#!/usr/bin/env bash
# The service's own work per message in instructions, which a busy or shared machine does not
# disturb the way it disturbs CPU time: the service runs under callgrind (user-space
# instructions only; the kernel's share of the network is not counted), nginx answers 204 as
# the CIP communicator, and a keep-alive client PUTs each message WARMUP times, then COUNT times on
# the same connection with the counters zeroed in between (the connection, and under TLS its
# handshake, belong to the warm-up). Prints instructions per message and the busiest functions
# (self cost per message).
#   bench/pipeline/instructions.sh [BUILD_DIR]   (default build/release; COUNT=200 WARMUP=20
#                                                 FLEET_COUNT=10 FULL=1: the full-store case
#                                                 MESSAGES="small fleet2 fleet8" TOP=12
#                                                 KEEP_PROFILE=path: keeps each profile
#                                                 as path.LABEL; TLS=1: the service's
#                                                 listener serves TLS with the test PKI's
#                                                 ECDSA P-256 certificate and the client
#                                                 speaks TLS 1.3 over its kept connection)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
service="$build/device_monitoring_logic"
count="${COUNT:-200}"
warmup="${WARMUP:-20}"
settle="${SETTLE:-1}"  # seconds for the chain to finish the messages it holds (under callgrind)
[[ -x "$service" ]] || { echo "missing $service (build the project first)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"  # sets up $work and pids
python3 "$root/bench/pipeline/messages.py" "$root/config/samples/01-ring-open.json" "$work"

cip_port="$(free_port)"
write_nginx_conf "$work/nginx" 1 "  server {
    listen 127.0.0.1:$cip_port;
    location / { return 204; }
  }"
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!)
wait_port "$cip_port"

start_service() {  # start_service CONFIG: the service under callgrind; sets service_pid and port
  ZUMI_RSU_VRK_TYPE=TAVO ZUMI_RSU_VRK_SUBTYPE=TAVO_8 ZUMI_RSU_NR=1 \
  GLIBC_TUNABLES="$dml_malloc_tunables" \
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p" \
    "$service" -config "$1" >"$work/service.out" 2>"$work/valgrind.out" &
  service_pid=$!
  pids+=($service_pid)
  for _ in $(seq 600); do  # valgrind starts slowly
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
}
tls="${TLS:-0}"
[[ "$tls" == 1 ]] && make_test_pki "$work/pki"
port="$(free_port)"
write_bench_config "$root" "$port" "http://127.0.0.1:$cip_port/cip" "$work/config.yml"
[[ "$tls" == 1 ]] && add_tls "$work/config.yml" "$work/pki"
start_service "$work/config.yml"

put() {  # put WARMUP COUNT FILE...: sequential PUTs of the files in turn on one kept-alive
         # connection, all answered 200: WARMUP of them, then "warm" on stdout and a line awaited
         # on stdin, then COUNT more. The connection (under TLS its handshake) is made during the
         # warm-up, so that the counted messages are messages only.
  # The script comes as an argument: the client's stdin is the line it waits for.
  python3 -c "$(cat <<'PY'
import http.client, ssl, sys
port, tls, ca = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3]
warm, times = int(sys.argv[4]), int(sys.argv[5])
bodies = [open(path, "rb").read() for path in sys.argv[6:]]
if tls:
    context = ssl.create_default_context(cafile=ca)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=context)
else:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
def send(count):
    for i in range(count):
        conn.request("PUT", "/devicestatus", bodies[i % len(bodies)], {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            sys.exit(f"answered {r.status}")
send(max(warm, 1))
print("warm", flush=True)
sys.stdin.readline()
send(times)
PY
)" "$port" "$tls" "$work/pki/ca.crt" "$@"
}

measure() {  # measure LABEL COUNT WARMUP FILE...: instructions per message (the files sent in
             # turn), the busiest functions
  local label=$1 times=$2 warm=$3
  shift 3
  coproc client { put "$warm" "$times" "$@"; }
  local client_pid=$client_PID ready
  read -r ready <&"${client[0]}"
  [[ "$ready" == warm ]] || { echo "the warm-up failed" >&2; exit 1; }
  # A message is answered once the loader has it; the chain's later stages finish it after the
  # answer. Before the counters are zeroed and before they are read, the chain is given time to
  # finish what it holds, so that exactly the counted messages are counted.
  sleep "$settle"
  callgrind_control -z "$service_pid" >/dev/null 2>&1
  echo go >&"${client[1]}"
  wait "$client_pid" || { echo "the counted messages failed" >&2; exit 1; }
  sleep "$settle"
  callgrind_control -d "$label" "$service_pid" >/dev/null 2>&1
  local out total
  out="$(ls -t "$work"/callgrind.*.* | head -1)"
  [[ -n "${KEEP_PROFILE:-}" ]] && cp "$out" "$KEEP_PROFILE.$label"
  total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  last=$((total / times))
  printf '%s (%s bytes): %d instructions per message\n' "$label" "$(stat -c %s "$1")" "$last"
  callgrind_annotate --inclusive=no --threshold=100 "$out" 2>/dev/null |
    awk -v top="${TOP:-12}" -v count="$times" -v total="$total" '
      /file:function/ {on = 1; next} on && /^-/ {next}
      on && NF && n < top {ir = $1; gsub(",", "", ir); if (ir + 0 >= total * 0.9) next; $1 = ""; $2 = "";
                           printf "  %9d %s\n", ir / count, substr($0, 3); n++}'
}

echo "callgrind, user-space instructions of the service per message ($count messages each$([[ "$tls" == 1 ]] && echo ", TLS 1.3 on the listener"))"
for name in ${MESSAGES:-small fleet2 fleet8}; do
  measure "$name" "$count" "$warmup" "$work/$name.json"
done

# The full store: a second service with a translation map of the whole train. The update (COCE_IVG
# and two switches, ~1.5 KB, in two versions sent in turn so that every message changes values)
# goes into its empty store, then the whole-fleet message fills the store, then the same updates
# go into the full store; the last line compares the two.
if [[ "${FULL:-1}" == 1 ]]; then
  kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true
  port="$(free_port)"
  write_fleet_config "$root" "$port" "http://127.0.0.1:$cip_port/cip" "$work/fleet-map.yml" \
    "$work/fleet-config.yml"
  [[ "$tls" == 1 ]] && add_tls "$work/fleet-config.yml" "$work/pki"
  start_service "$work/fleet-config.yml"
  echo "with a translation map of the whole train (300 entries)"
  measure "update-empty-store" "$count" "$warmup" "$work/update.json" "$work/update-b.json"
  empty=$last
  measure "fleet" "${FLEET_COUNT:-10}" 2 "$work/fleet.json"
  measure "update-full-store" "$count" "$warmup" "$work/update.json" "$work/update-b.json"
  python3 -c "import sys; print(f'update: full store / empty store = {int(sys.argv[2]) / int(sys.argv[1]):.2f}')" \
    "$empty" "$last"
fi
