#!/usr/bin/env bash
# Builds the Debian packages from the build tree, unpacks them into a scratch root and checks the
# layout, the architecture and dependencies, the conffiles, the debug symbols, the manual page,
# lintian's verdict (hardening included) and the systemd unit (its syntax and its exposure).
# A cross build's binary runs under DML_EMULATOR (e.g. qemu-aarch64; CMake sets it for the test).
set -euo pipefail
build_dir=$1
emulator=${DML_EMULATOR:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/device-monitoring-logic_*.deb)
ddeb=$(ls "$work"/out/device-monitoring-logic-dbgsym_*.ddeb)
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)," \
  "$(basename "$ddeb") ($(stat -c %s "$ddeb") bytes)"

root="$work/root"
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

[ -x "$root/usr/bin/device_monitoring_logic" ] || fail "binary missing"
[ -f "$root/etc/zumi/device_monitoring_logic.yml" ] || fail "configuration missing"
[ -f "$root/etc/zumi/device_monitoring_logic.env" ] || fail "environment file missing"
[ -f "$root/lib/systemd/system/device_monitoring_logic.service" ] || fail "unit missing"
grep -qx "/etc/zumi/device_monitoring_logic.yml" "$work/control/conffiles" || fail "yml not a conffile"
grep -qx "/etc/zumi/device_monitoring_logic.env" "$work/control/conffiles" || fail "env not a conffile"
[ -x "$work/control/postinst" ] || fail "postinst missing"

# The package is labelled with the architecture its binary is for, and its dependencies are the
# libraries of that architecture as dpkg-shlibdeps found them (not the cross toolchain's copies).
arch=$(dpkg-deb -f "$deb" Architecture)
machine=$(file -b "$root/usr/bin/device_monitoring_logic")
case $arch in
  amd64) want="x86-64" ;;
  arm64) want="ARM aarch64" ;;
  *) fail "unexpected package architecture $arch" ;;
esac
[[ $machine == *"$want"* ]] || fail "$arch package holds a binary for another machine: $machine"
[ "$(dpkg-deb -f "$ddeb" Architecture)" = "$arch" ] || fail "dbgsym package not for $arch"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends =~ (^|, )libc6\ \(\>= ]] || fail "Depends does not come from dpkg-shlibdeps (no libc6)"
[[ $depends =~ (^|, )libstdc\+\+6\ \(\>= ]] || fail "Depends names no libstdc++6"
[[ $depends == *-cross* ]] && fail "Depends names a cross toolchain package"

# OpenSSL is the TLS module's alone: the binary does not map it unless a listener serves TLS.
module="$root/usr/lib/device_monitoring_logic/device_monitoring_logic_tls.so"
[ -f "$module" ] || fail "TLS module missing"
[[ $(file -b "$module") == *"$want"* ]] || fail "TLS module for another machine"
[[ $depends =~ (^|, )libssl3\ \(\>= ]] || fail "Depends names no libssl3 (the TLS module's)"
needed=$(readelf -d "$root/usr/bin/device_monitoring_logic")
grep -q 'libssl\|libcrypto' <<<"$needed" && fail "the binary links OpenSSL itself"
grep -q 'libssl' <<<"$(readelf -d "$module")" || fail "the TLS module does not link libssl"

# The binary is stripped; its debug symbols are in the -dbgsym package under its build id, and
# the binary names them (.gnu_debuglink).
bin="$root/usr/bin/device_monitoring_logic"
build_id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: *//p')
[ -n "$build_id" ] || fail "binary has no build id"
# (The section lists are read whole: grep -q would end the pipe early, and pipefail would see
# readelf's SIGPIPE.)
sections=$(readelf -S "$bin")
grep -q '\.debug_info' <<<"$sections" && fail "binary not stripped"
grep -q '\.gnu_debuglink' <<<"$sections" || fail "binary has no debug link"
dpkg -x "$ddeb" "$work/dbg"
debug_file="$work/dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
[ -f "$debug_file" ] || fail "no debug file for build id $build_id in the dbgsym package"
grep -q "Build ID: $build_id" <<<"$(readelf -n "$debug_file" 2>/dev/null)" ||
  fail "debug file of another build"
grep -q '\.debug_info' <<<"$(readelf -S "$debug_file" 2>/dev/null)" ||
  fail "debug file without debug information"

# The manual page documents the default configuration path the binary really uses.
man_page="$root/usr/share/man/man8/device_monitoring_logic.8.gz"
[ -f "$man_page" ] || fail "manual page missing"
default_config=$($emulator "$bin" -h 2>&1 | sed -n 's/.*(default "\(.*\)")$/\1/p')
[ -n "$default_config" ] || fail "no default configuration path in the usage"
grep -qF "$default_config" <<<"$(zcat "$man_page")" || fail "manual page does not name $default_config"

# The changelog's latest entry is for the packaged version (lintian does not check it).
zcat "$root/usr/share/doc/device-monitoring-logic/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "changelog's latest entry is $changelog_version, the package $(dpkg-deb -f "$deb" Version)"

# lintian: no error and no warning. Informational tags (I:) are shown and allowed, except the
# hardening ones: the build uses Debian's hardening flags (scripts/configure.sh), so the binary
# binds at start-up (-z now) and uses the fortified libc calls (_FORTIFY_SOURCE).
status=0
lintian --tag-display-limit 0 --display-info --fail-on error,warning "$deb" "$ddeb" \
  >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$status" = 0 ] || fail "lintian reported errors or warnings (or did not run: status $status)"
if grep -E 'hardening-no-(bindnow|fortify-functions|relro|pie)' "$work/lintian"; then
  fail "binary built without Debian's hardening flags (configure with scripts/configure.sh)"
fi

unit="$root/lib/systemd/system/device_monitoring_logic.service"
grep -q '^Restart=on-failure' "$unit" || fail "unit does not restart on failure"
grep -q '^User=device-monitoring-logic' "$unit" || fail "unit does not run as its own user"
grep -q '^EnvironmentFile=/etc/zumi/device_monitoring_logic.env' "$unit" || fail "no env file"
grep -q '^LimitNOFILE=65536$' "$unit" || fail "unit does not give the 65536 descriptors the service wants"
# Verify a copy whose binary path points into the scratch root (the unit name must stay), with the
# packaged manual page as the one its Documentation= names.
mkdir -p "$work/unit"
sed "s#/usr/bin/device_monitoring_logic#$bin#" "$unit" > "$work/unit/device_monitoring_logic.service"
out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$work/unit/device_monitoring_logic.service" 2>&1 || true)
if [ -n "$out" ]; then
  echo "$out"
  fail "systemd-analyze verify reported problems"
fi
# Exposure: 2.0 or better (0 is a fully locked-down unit, 10 an unprotected one).
exposure=$(systemd-analyze security --offline=true --no-pager "$work/unit/device_monitoring_logic.service" 2>&1 |
  sed -n 's/.*Overall exposure level for device_monitoring_logic.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
echo "unit exposure: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "unit exposure $exposure is above 2.0"

# The installed configuration is one the service accepts: it starts with it (train type gate
# passed, then it is stopped).
cfg="$work/dml.yml"
sed -e "s#/var/log/device_monitoring_logic/#$work/log/#" -e "s#/var/lib/check_mk_agent/spool#$work#" \
    -e "s#port: 5015#port: 0#" "$root/etc/zumi/device_monitoring_logic.yml" > "$cfg"
env -i ZUMI_RSU_VRK_TYPE=OTHER $emulator "$root/usr/bin/device_monitoring_logic" -config "$cfg" \
  || fail "installed configuration rejected"
echo "package layout ok"
