#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a scratch root and checks the
# layout, the conffiles and the systemd unit.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build_dir" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/device-monitoring-logic_*_amd64.deb)
echo "package: $(basename "$deb")"

root="$work/root"
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

fail() { echo "FAIL: $*"; exit 1; }
[ -x "$root/usr/bin/device_monitoring_logic" ] || fail "binary missing"
[ -f "$root/etc/zumi/device_monitoring_logic.yml" ] || fail "configuration missing"
[ -f "$root/etc/zumi/device_monitoring_logic.env" ] || fail "environment file missing"
[ -f "$root/lib/systemd/system/device_monitoring_logic.service" ] || fail "unit missing"
grep -qx "/etc/zumi/device_monitoring_logic.yml" "$work/control/conffiles" || fail "yml not a conffile"
grep -qx "/etc/zumi/device_monitoring_logic.env" "$work/control/conffiles" || fail "env not a conffile"
[ -x "$work/control/postinst" ] || fail "postinst missing"

unit="$root/lib/systemd/system/device_monitoring_logic.service"
grep -q '^Restart=on-failure' "$unit" || fail "unit does not restart on failure"
grep -q '^User=device-monitoring-logic' "$unit" || fail "unit does not run as its own user"
grep -q '^EnvironmentFile=/etc/zumi/device_monitoring_logic.env' "$unit" || fail "no env file"
if command -v systemd-analyze >/dev/null; then
  # Verify a copy whose binary path points into the scratch root (the unit name must stay).
  mkdir -p "$work/unit"
  sed "s#/usr/bin/device_monitoring_logic#$root/usr/bin/device_monitoring_logic#" "$unit" \
    > "$work/unit/device_monitoring_logic.service"
  out=$(systemd-analyze verify "$work/unit/device_monitoring_logic.service" 2>&1 || true)
  if [ -n "$out" ]; then
    echo "$out"
    fail "systemd-analyze verify reported problems"
  fi
fi

# The installed configuration is one the service accepts: it starts with it (train type gate
# passed, then it is stopped).
cfg="$work/dml.yml"
sed -e "s#/var/log/device_monitoring_logic/#$work/log/#" -e "s#/var/lib/check_mk_agent/spool#$work#" \
    -e "s#port: 5015#port: 0#" "$root/etc/zumi/device_monitoring_logic.yml" > "$cfg"
env -i ZUMI_RSU_VRK_TYPE=OTHER "$root/usr/bin/device_monitoring_logic" -config "$cfg" \
  || fail "installed configuration rejected"
echo "package layout ok"
