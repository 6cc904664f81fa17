#!/usr/bin/env bash
# Runs the service under strace while it does everything it does in service: start-up, messages
# in (PUT and POST, a bad body), calculations, deliveries to a CIP communicator reached by host
# name, probes, heartbeat writes, a reload on SIGHUP, the shutdown on SIGTERM. Then checks every
# system call it made against the unit's SystemCallFilter: a call outside the filter fails with
# EPERM under systemd, which the service does not expect.
set -euo pipefail
src_dir=$(cd "$(dirname "$0")/../.." && pwd)
bin=$1/device_monitoring_logic
unit=$src_dir/packaging/device_monitoring_logic.service
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "nothing listens on port $1"
}

# A CIP communicator stand-in: 204 for every PUT, one line per message in cip.log.
cip_port=$(free_port)
python3 - "$cip_port" >"$work/cip.log" 2>/dev/null <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_PUT(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(204)
        self.end_headers()
        print("PUT", self.path, flush=True)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
pids+=($!)
wait_port "$cip_port"

port=$(free_port)
mkdir -p "$work/spool"
sed -e "s#filename: .*#filename: $work/log/dml.log#" -e "s#spool_directory: .*#spool_directory: $work/spool#" \
    -e "s#interval_in_sec: .*#interval_in_sec: 1#" -e "s#port: 5015#port: $port#" \
    -e "s#cip_communicator_url: .*#cip_communicator_url: http://localhost:$cip_port/cip/assemblies#" \
    "$src_dir/config/example.yml" >"$work/dml.yml"

env -i ZUMI_RSU_VRK_TYPE=TAVO ZUMI_RSU_VRK_SUBTYPE=TAVO_8 ZUMI_RSU_NR=2801 \
  strace -f -qq -c -U name -o "$work/calls" "$bin" -config "$work/dml.yml" >"$work/out" 2>&1 &
strace_pid=$!
pids+=("$strace_pid")
wait_port "$port"
service_pid=$(ps -o pid= --ppid "$strace_pid" | tr -d ' ')
[ -n "$service_pid" ] || fail "no service process under strace"

url=http://127.0.0.1:$port
for f in "$src_dir"/config/samples/*.json; do
  for method in PUT POST; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -X "$method" -H 'Content-Type: application/json' \
      --data-binary @"$f" "$url/devicestatus")
    [ "$code" = 200 ] || fail "$method $(basename "$f") answered $code"
  done
done
[ "$(curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary 'not json' "$url/devicestatus")" = 500 ] ||
  fail "a bad body was not refused"
for path in infoz livez readyz; do
  curl -fs -o /dev/null "$url/$path" || fail "/$path failed"
  curl -fs -o /dev/null -X OPTIONS "$url/$path" || fail "OPTIONS /$path failed"
done
# Deliveries go out after the answers; heartbeats every second (rewritten at least twice).
for _ in $(seq 100); do
  [ "$(grep -c '^PUT' "$work/cip.log")" -ge 6 ] && break
  sleep 0.1
done
[ "$(grep -c '^PUT' "$work/cip.log")" -ge 6 ] || fail "the CIP stand-in got $(grep -c '^PUT' "$work/cip.log") of 6 messages"
heartbeat="$work/spool/device_monitoring_logic.txt"
writes=0
last=""
for _ in $(seq 100); do
  now=$(stat -c %y "$heartbeat" 2>/dev/null || true)
  if [ -n "$now" ] && [ "$now" != "$last" ]; then
    writes=$((writes + 1))
    last=$now
  fi
  [ "$writes" -ge 3 ] && break
  sleep 0.1
done
[ "$writes" -ge 3 ] || fail "the heartbeat file was not rewritten twice ($writes writes seen)"

# A reload of the TLS material and tokens (none configured here: the reload reads no file).
kill -HUP "$service_pid"
for _ in $(seq 100); do
  grep -q 'TLS material reloaded' "$work/out" && break
  sleep 0.05
done
grep -q 'TLS material reloaded' "$work/out" || fail "no reload line after SIGHUP"

kill -TERM "$service_pid"
status=0
wait "$strace_pid" || status=$?
[ "$status" = 0 ] || { cat "$work/out"; fail "the service ended with status $status"; }
grep -q 'Shutting down' "$work/out" || fail "no shutdown line"

# The calls made, against the filter expanded with this machine's systemd.
sed -n '/^----/,/^----/{/^----/d;p}' "$work/calls" | sort -u >"$work/made"
[ -s "$work/made" ] || fail "strace recorded no system calls"
systemd-analyze syscall-filter >"$work/groups" 2>/dev/null
python3 - "$unit" "$work/groups" "$work/made" <<'PY'
import sys
unit, groups_file, made_file = sys.argv[1:]

groups, name = {}, None
for line in open(groups_file):
    line = line.rstrip()
    if line.startswith("@"):
        name = line.split()[0]
        groups[name] = []
    elif name and line.strip() and not line.strip().startswith("#"):
        groups[name].append(line.strip())

def expand(item, seen=()):
    if not item.startswith("@"):
        return {item}
    if item not in groups:
        sys.exit(f"FAIL: unknown system call group {item}")
    return set().union(*(expand(i, seen + (item,)) for i in groups[item] if i not in seen))

allowed = None
for line in open(unit):
    if not line.startswith("SystemCallFilter="):
        continue
    value = line.split("=", 1)[1].strip()
    deny = value.startswith("~")
    calls = set().union(*(expand(i) for i in value.lstrip("~").split()))
    if allowed is None:
        if deny:
            sys.exit("FAIL: the filter starts with a deny list; this check expects an allow list")
        allowed = calls
    elif deny:
        allowed -= calls
    else:
        allowed |= calls
if not allowed:
    sys.exit("FAIL: the unit has no SystemCallFilter")

made = [l.strip() for l in open(made_file) if l.strip()]
refused = sorted(set(made) - allowed)
print(f"{len(made)} system calls made: {' '.join(sorted(made))}")
if refused:
    sys.exit(f"FAIL: the unit's filter refuses calls the service makes: {' '.join(refused)}")
PY
echo "system call filter ok"
