# Shared helpers of the benchmark scripts; source it after `set -euo pipefail`.
# Sourcing it also makes a work directory, $work, and an array pids: on exit the processes listed
# in pids are stopped and $work is removed.

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The malloc setting the service's systemd unit gives it; the benchmarks run the service with it:
#   GLIBC_TUNABLES="$dml_malloc_tunables" "$service" ...
dml_malloc_tunables="$(sed -n 's/^Environment=GLIBC_TUNABLES=//p' \
  "$(dirname "${BASH_SOURCE[0]}")/../packaging/device_monitoring_logic.service")"
[[ -n "$dml_malloc_tunables" ]] || { echo "the unit sets no GLIBC_TUNABLES" >&2; exit 1; }

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits up to 10 s until something listens on 127.0.0.1:PORT; ends the script otherwise.
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# write_put_lua BODY_FILE LUA_FILE: a wrk script that PUTs the file's content as JSON.
write_put_lua() {
  cat >"$2" <<LUA
local f = io.open("$1", "rb")
wrk.method = "PUT"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
LUA
}

# write_put_lua_alternating BODY_FILE_A BODY_FILE_B LUA_FILE: a wrk script whose requests PUT the
# two files' contents in turn (on each connection).
write_put_lua_alternating() {
  cat >"$3" <<LUA
local function body(path)
  local f = io.open(path, "rb")
  local text = f:read("*a")
  f:close()
  return text
end
local bodies = {body("$1"), body("$2")}
local n = 0
request = function()
  n = n + 1
  return wrk.format("PUT", nil, {["Content-Type"] = "application/json"}, bodies[n % 2 + 1])
end
LUA
}

# write_nginx_conf DIR WORKERS SERVERS: DIR/nginx.conf for a foreground nginx whose pid, logs
# and temporary files stay in DIR; SERVERS is the text of its server blocks (access logs off
# unless a server turns its own on). Start it with: nginx -p DIR -e DIR/error.log -c DIR/nginx.conf
write_nginx_conf() {
  mkdir -p "$1/tmp"
  cat >"$1/nginx.conf" <<CONF
daemon off;
worker_processes $2;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
  client_max_body_size 16m;
  client_body_buffer_size 1m;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
$3
}
CONF
}

# write_bench_config ROOT PORT CIP_URL OUT: the example configuration for a bench run: the
# service on PORT, the CIP communicator at CIP_URL, logs and spool files under $work, only
# errors on stdout and warnings in the log files.
write_bench_config() {
  sed -e "s#port: 5015#port: $2#" -e "s#http://127.0.0.1:5016/cip/assemblies#$3#" \
      -e "s#run/log/#$work/log/#" -e "s#run/spool#$work#" -e "s#stdout_level: info#stdout_level: error#" \
      -e "s#default_level: info#default_level: warning#" \
      "$1/config/example.yml" >"$4"
}

# write_fleet_config ROOT PORT CIP_URL MAP OUT: the bench configuration with the translation map
# replaced by MAP (a "tcms_cip_zumi_map" section, as messages.py writes fleet-map.yml).
write_fleet_config() {
  write_bench_config "$1" "$2" "$3" "$5.base"
  sed '/^  tcms_cip_zumi_map:/,$d' "$5.base" >"$5"
  cat "$4" >>"$5"
  rm "$5.base"
}

# bench_program BUILD_DIR PATH: the program at PATH inside a build tree (e.g. tools/cip_standin/
# cip_standin), or, in a folder of copied programs, the one of the same name at its top.
bench_program() {
  if [[ -x "$1/$2" ]]; then echo "$1/$2"; else echo "$1/$(basename "$2")"; fi
}

# make_test_pki DIR: the test PKI of scripts/make-test-pki.sh in DIR (server.crt/.key ECDSA
# P-256, ca.crt, client certificates, ...).
make_test_pki() {
  bash "$(dirname "${BASH_SOURCE[0]}")/../scripts/make-test-pki.sh" "$1" >/dev/null
}

# add_tls CONFIG PKI_DIR [LINE...]: turns TLS on in CONFIG's device_status_server with the PKI's
# server certificate and key; each LINE (e.g. 'min_version: "1.3"') joins the tls section.
add_tls() {
  local config=$1 pki=$2 section line
  shift 2
  section="  tls:\n    certificate_file: $pki/server.crt\n    key_file: $pki/server.key"
  for line in "$@"; do section+="\n    $line"; done
  grep -q '^device_status_server:$' "$config" || { echo "no device_status_server in $config" >&2; exit 1; }
  sed -i "s#^device_status_server:\$#&\n$section#" "$config"
}

# start_service OUT PORT [PREFIX...] SERVICE ARGS...: starts the service as the unit the
# benchmarks use (TAVO_8, the systemd unit's malloc setting), its console into OUT, and waits
# until PORT answers. Its pid is in $started_pid (and in pids, for the cleanup).
start_service() {
  local out=$1 port=$2
  shift 2
  ZUMI_RSU_VRK_TYPE=TAVO ZUMI_RSU_VRK_SUBTYPE=TAVO_8 ZUMI_RSU_NR=1 \
  GLIBC_TUNABLES="$dml_malloc_tunables" "$@" >"$out" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_port "$port"
}

# cpu_ticks_of PID: the process's user + system time so far, in clock ticks (getconf CLK_TCK).
cpu_ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# rss_kib PID: the process's resident memory (VmRSS) in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
