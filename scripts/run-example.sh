#!/usr/bin/env bash
# Runs the whole chain on this machine with the bundled example configuration:
#   - a stand-in for the CIP communicator on 127.0.0.1:5016 that prints every message it receives,
#   - device_monitoring_logic with config/example.yml (HTTP on port 5015, spool and logs in run/),
#   - the sample messages of config/samples sent once the service is ready.
# While the samples arrive, open http://127.0.0.1:5015/ (the operator's page), /status or /metrics.
# Builds in build/release when scripts/test.sh has configured it, otherwise in build/example.
# Ctrl-C stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ -f build/release/build.ninja ]; then
  build=build/release
else
  build=build/example
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDML_TESTS=OFF \
    -DDML_BENCH=OFF >/dev/null
fi
ninja -C "$build" device_monitoring_logic cip_standin publisher

base=http://127.0.0.1:5015
views="$base/ (the page), $base/status, $base/metrics"

mkdir -p run/spool run/log
pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo
  echo "stopped; heartbeat files are in run/spool, log files in run/log"
}
trap cleanup INT TERM EXIT

echo "== CIP communicator stand-in on 127.0.0.1:5016 (prints each message it receives)"
"$build"/tools/cip_standin/cip_standin --port 5016 --status 204 > >(sed -u 's/^/[cip] /') &
pids+=($!)

echo "== device_monitoring_logic on port 5015 (console log below, JSON log in run/log/)"
ZUMI_RSU_VRK_TYPE=${ZUMI_RSU_VRK_TYPE:-TAVO} \
ZUMI_RSU_VRK_SUBTYPE=${ZUMI_RSU_VRK_SUBTYPE:-TAVO_8} \
ZUMI_RSU_NR=${ZUMI_RSU_NR:-2801} \
GLIBC_TUNABLES="$(sed -n 's/^Environment=GLIBC_TUNABLES=//p' packaging/device_monitoring_logic.service)" \
  "$build"/device_monitoring_logic -config config/example.yml > >(sed -u 's/^/[dml] /') 2>&1 &
pids+=($!)

for _ in $(seq 1 100); do
  curl -fs "$base/readyz" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "$base/infoz" && echo
echo "== watch it at $views"

for f in config/samples/*.json; do
  echo "== sending $f"
  "$build"/tools/publisher/publisher --url "$base/devicestatus" "$f" || true
  sleep 1
done
echo "== samples sent; the service keeps running (heartbeat in run/spool). Ctrl-C stops it."
echo "== watch it at $views"
wait
