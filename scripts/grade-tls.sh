#!/usr/bin/env bash
# Grades the service's TLS listener with testssl (Debian package testssl.sh):
#   scripts/grade-tls.sh BINARY [BUILD_DIR]
#       makes a test PKI (scripts/make-test-pki.sh), starts BINARY with config/example.yml turned
#       to TLS on a free loopback port (server.crt/server.key; spool, log and PKI in a temporary
#       directory; the CIP communicator URL points at a closed local port), waits for /livez over
#       HTTPS and grades it; the service is stopped on exit.
#   scripts/grade-tls.sh --endpoint HOST:PORT [BUILD_DIR]
#       grades a TLS server that is already running.
# With BUILD_DIR the report (testssl's text and JSON, the service's console output) is kept in
# BUILD_DIR/tls-grade/.
# testssl runs offline (no DNS, nothing fetched) over protocols (-p), cipher categories (-s),
# forward secrecy (-f), vulnerabilities (-U) and the suites offered per protocol (-E). The grade
# fails when SSLv2, SSLv3, TLS 1.0 or TLS 1.1 is offered; when a NULL, anonymous, EXPORT, LOW,
# 3DES/IDEA, RC4 or CBC suite or one without forward secrecy is offered; when a check reports
# VULNERABLE or a finding of severity HIGH or CRITICAL; when a check is missing from the report;
# and when the service stopped during the scan.
# Exit status: 0 pass, 1 fail, 2 the grade could not be made (usage, start-up, testssl missing).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 BINARY [BUILD_DIR] | $0 --endpoint HOST:PORT [BUILD_DIR]" >&2
  exit 2
}
if [ $# -lt 1 ] || [ $# -gt 3 ]; then usage; fi
command -v testssl >/dev/null ||
  { echo "grade-tls.sh: testssl not found (apt-get install testssl.sh)" >&2; exit 2; }

work=$(mktemp -d)
service_pid=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The example configuration with TLS on PORT, everything written kept in $work.
write_config() {
  python3 - "$src/config/example.yml" "$work/service.yml" "$1" "$work" "$(free_port)" <<'PY'
import re, sys
example, target, port, work, closed_port = sys.argv[1:]
text = open(example).read()
replacements = [
    (r"(?m)^device_status_server:\n(?:  .*\n)+",
     "device_status_server:\n"
     f"  port: {port}\n"
     "  address: 127.0.0.1\n"
     "  tls:\n"
     f"    certificate_file: {work}/pki/server.crt\n"
     f"    key_file: {work}/pki/server.key\n"),
    (r"(?m)^([ \t]*spool_directory:).*$", rf"\g<1> {work}/spool"),
    (r"(?m)^([ \t]*- filename:).*$", rf"\g<1> {work}/log/device_monitoring_logic.log"),
    (r"(?m)^([ \t]*cip_communicator_url:).*$",
     rf"\g<1> http://127.0.0.1:{closed_port}/cip/assemblies"),
]
for pattern, replacement in replacements:
    text, count = re.subn(pattern, replacement, text)
    if count != 1:
        sys.exit(f"grade-tls.sh: config/example.yml: {count} matches for {pattern!r}, expected 1")
open(target, "w").write(text)
PY
}

if [ "$1" = --endpoint ]; then
  [ $# -ge 2 ] || usage
  target=$2
  keep=${3:+$3/tls-grade}
else
  [ $# -le 2 ] || usage
  binary=$1
  keep=${2:+$2/tls-grade}
  [ -x "$binary" ] || { echo "grade-tls.sh: $binary is not an executable" >&2; exit 2; }
  bash "$src/scripts/make-test-pki.sh" "$work/pki" >/dev/null
  mkdir -p "$work/spool"
  port=$(free_port)
  write_config "$port"
  target=127.0.0.1:$port
  # shellcheck disable=SC2086  # DML_EMULATOR: the emulator's command line of a cross build
  ZUMI_RSU_VRK_TYPE=TAVO ZUMI_RSU_VRK_SUBTYPE=4car ZUMI_RSU_NR=1 \
    ${DML_EMULATOR:-} "$binary" -config "$work/service.yml" >"$work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 150); do
    curl -fs --cacert "$work/pki/ca.crt" -o /dev/null "https://$target/livez" && break
    if ! kill -0 "$service_pid" 2>/dev/null; then
      wait "$service_pid" && status=0 || status=$?
      service_pid=""
      echo "grade-tls.sh: the service ended with status $status before answering; its output:" >&2
      tail -20 "$work/service.log" >&2
      exit 2
    fi
    sleep 0.1
  done
  curl -fs --cacert "$work/pki/ca.crt" -o /dev/null "https://$target/livez" || {
    echo "grade-tls.sh: https://$target/livez does not answer after 15 s; the service's output:" >&2
    tail -20 "$work/service.log" >&2
    exit 2
  }
fi

echo "== testssl against $target (protocols, cipher categories, forward secrecy, vulnerabilities, suites)"
started=$SECONDS
(cd "$work" && testssl --quiet --color 0 --warnings off --nodns none --connect-timeout 5 \
  --openssl-timeout 5 -p -s -f -U -E --jsonfile "$work/testssl.json" "$target" \
  >"$work/testssl.txt" 2>&1) || true  # its status counts findings; the JSON is graded below
took=$((SECONDS - started))

still_running=yes
if [ -n "$service_pid" ] && ! kill -0 "$service_pid" 2>/dev/null; then still_running=no; fi
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work/testssl.txt" "$keep/"
  [ -f "$work/testssl.json" ] && cp "$work/testssl.json" "$keep/"
  [ -f "$work/service.log" ] && cp "$work/service.log" "$keep/"
fi
if [ ! -s "$work/testssl.json" ]; then
  echo "grade-tls.sh: testssl wrote no report; its output:" >&2
  tail -20 "$work/testssl.txt" >&2
  exit 2
fi

grade=0
python3 - "$work/testssl.json" "$still_running" <<'PY' || grade=$?
import json, re, sys

findings = json.load(open(sys.argv[1]))  # the flat form: a list of {id, severity, finding, ...}
by_id = {f["id"]: f for f in findings}
problems, notes = [], []

def finding(fid):
    f = by_id.get(fid)
    if f is None:
        problems.append(f"{fid}: not in the report (check did not run)")
        return None
    return f["finding"]

def not_offered(text):
    return text is not None and text.startswith("not offered")

def protocol_offered(text):  # True, False, or None when testssl could not tell
    if text.startswith("offered"):
        return True
    return False if "not offered" in text else None

protocols = [("SSLv2", "SSLv2", False), ("SSLv3", "SSLv3", False), ("TLS1", "TLS 1.0", False),
             ("TLS1_1", "TLS 1.1", False), ("TLS1_2", "TLS 1.2", True), ("TLS1_3", "TLS 1.3", True)]
offered, refused = [], []
for fid, name, allowed in protocols:
    text = finding(fid)
    if text is None:
        continue
    state = protocol_offered(text)
    (refused if state is False else offered).append(name if state is not None else f"{name}?")
    if state is not False and not allowed:
        problems.append(f"{name} {'offered' if state else 'unclear'}: {text}")
if not any(name in offered for name in ("TLS 1.2", "TLS 1.3")):
    problems.append("neither TLS 1.2 nor TLS 1.3 offered")
print(f"protocols:         offered {', '.join(offered) or 'none'}; "
      f"not offered {', '.join(refused) or 'none'}")

categories = [("cipherlist_NULL", "NULL"), ("cipherlist_aNULL", "anonymous"),
              ("cipherlist_EXPORT", "EXPORT"), ("cipherlist_LOW", "LOW"),
              ("cipherlist_3DES_IDEA", "3DES/IDEA"), ("cipherlist_AVERAGE", "obsolete CBC")]
shown = []
for fid, name in categories:
    text = finding(fid)
    if text is None:
        continue
    shown.append(f"{name} {'no' if not_offered(text) else 'OFFERED'}")
    if not not_offered(text):
        problems.append(f"{name} suites offered ({text})")
strong = by_id.get("cipherlist_STRONG", {}).get("finding", "?")
print(f"cipher categories: {', '.join(shown)}; AEAD {strong}")

fs_id = "FS" if "FS" in by_id else "PFS"
fs = finding(fs_id)
if fs is not None and not fs.startswith("offered"):
    problems.append(f"forward secrecy: {fs}")
curves = by_id.get(f"{fs_id}_ECDHE_curves", {}).get("finding", "-")
print(f"forward secrecy:   {fs}; curves {curves}")

# Every suite offered, from the per-protocol list: what makes one unacceptable.
def faults(protocol, rfc):
    if protocol == "tls1_3":
        return []
    kx, _, cipher = rfc.partition("_WITH_")
    checks = [("NULL" in cipher.split("_"), "no encryption"), ("_anon" in kx, "anonymous"),
              ("EXPORT" in rfc, "export"), ("RC4" in cipher, "RC4"),
              (re.search(r"(^|_)(DES|3DES|DES40|IDEA|RC2)(_|$)", cipher), "DES/3DES/IDEA/RC2"),
              ("_CBC" in cipher, "CBC"),
              (not re.match(r"TLS_(ECDHE|DHE)_", kx), "no forward secrecy")]
    return [why for bad, why in checks if bad]

suites = {}
for f in findings:
    m = re.fullmatch(r"cipher-(\w+?)_x[0-9a-f]+", f["id"])
    if not m:
        continue
    protocol, words = m.group(1), f["finding"].split()
    rfc = words[-1] if words else "?"
    suites.setdefault(protocol, []).append(rfc)
    why = faults(protocol, rfc)
    if why:
        problems.append(f"{rfc} offered over {protocol}: {', '.join(why)}")
if not suites:
    problems.append("no offered suite in the per-protocol list")
for protocol, names in sorted(suites.items()):
    print(f"suites {protocol + ':':11s}{', '.join(names)}")

# Vulnerabilities, and anything else testssl rates HIGH or CRITICAL.
vulnerability_ids = ["heartbleed", "CCS", "ticketbleed", "ROBOT", "secure_renego",
                     "secure_client_renego", "CRIME_TLS", "BREACH", "POODLE_SSL",
                     "fallback_SCSV", "SWEET32", "FREAK", "DROWN", "LOGJAM", "BEAST",
                     "LUCKY13", "RC4"]
vulnerable = []
for fid in vulnerability_ids:
    text = finding(fid)
    if text is not None and re.search(r"\bVULNERABLE\b", text):
        vulnerable.append(fid)
for f in findings:
    severity, text = f.get("severity", ""), f.get("finding", "")
    if re.search(r"\bVULNERABLE\b", text) or severity in ("HIGH", "CRITICAL"):
        problems.append(f"{f['id']}: {severity}: {text}")
    elif severity in ("MEDIUM", "LOW", "WARN", "FATAL"):
        (problems if severity == "FATAL" else notes).append(f"{f['id']}: {severity}: {text}")
print(f"vulnerabilities:   {len(vulnerability_ids)} checks, "
      f"{'VULNERABLE: ' + ', '.join(vulnerable) if vulnerable else 'none vulnerable'}")

if sys.argv[2] == "no":
    problems.append("the service stopped during the scan")
for note in notes:
    print(f"note:    {note}")
for problem in dict.fromkeys(problems):
    print(f"PROBLEM: {problem}")
print(f"TLS grade: {'FAIL' if problems else 'PASS'}")
sys.exit(1 if problems else 0)
PY
echo "testssl took $took s${keep:+ (report in $keep)}"
exit "$grade"
