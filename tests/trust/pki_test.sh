#!/usr/bin/env bash
# Makes the test PKI with scripts/make-test-pki.sh (twice into the same directory: the second run
# must replace the first) and checks with openssl that every file is what the TLS tests take it
# for: who verifies against which CA and CRL and with which error, names, key types, the
# encrypted key and its password, token files, file modes.
#   pki_test.sh [DIR]    DIR is kept afterwards; without it a temporary directory is used
# Prints each check; stops with status 1 at the first that fails.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -gt 0 ]; then
  dir=$1
else
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  dir=$tmp/pki  # not there yet: the script creates it
fi

fail() { echo "FAIL: $*"; exit 1; }
ok() { echo "ok: $*"; }
trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }

make_pki() {
  local summary
  summary=$(bash "$src/scripts/make-test-pki.sh" "$dir") || fail "make-test-pki.sh failed"
  [ "$(wc -l <<<"$summary")" = 1 ] || fail "make-test-pki.sh printed more than a line: $summary"
  ok "make-test-pki.sh: $summary"
}
fingerprint() { openssl x509 -in "$dir/$1" -noout -fingerprint -sha256; }

make_pki
first_ca=$(fingerprint ca.crt)
make_pki
[ "$(fingerprint ca.crt)" != "$first_ca" ] || fail "the second run left the first run's ca.crt"
ok "a second run replaces the CA"

cd "$dir"

# Verification: OK, or the error openssl must give for the certificate itself (depth 0).
while IFS='|' read -r expect ca cert args; do
  expect=$(trim "$expect") ca=$(trim "$ca") cert=$(trim "$cert")
  # shellcheck disable=SC2086  # args are plain words
  if result=$(openssl verify -x509_strict -CAfile "$ca" $args "$cert" 2>&1); then
    [ "$expect" = OK ] || fail "$cert verifies against $ca $args; expected: $expect"
  else
    [ "$expect" != OK ] || fail "$cert does not verify against $ca $args: $result"
    grep -q "error [0-9]* at 0 depth lookup: $expect\$" <<<"$result" ||
      fail "$cert against $ca $args: expected '$expect', got: $result"
  fi
  ok "$cert against $ca $(trim "$args"): $expect"
done <<'TABLE'
OK                                    | ca.crt         | server.crt     | -purpose sslserver
OK                                    | ca.crt         | server-rsa.crt | -purpose sslserver
OK                                    | ca.crt         | server-enc.crt | -purpose sslserver
OK                                    | ca.crt         | soon.crt       | -purpose sslserver
OK                                    | ca.crt         | publisher.crt  | -purpose sslclient
OK                                    | ca.crt         | reader.crt     | -purpose sslclient
OK                                    | ca.crt         | cn-only.crt    | -purpose sslclient
OK                                    | ca.crt         | uri.crt        | -purpose sslclient
unsuitable certificate purpose        | ca.crt         | publisher.crt  | -purpose sslserver
unsuitable certificate purpose        | ca.crt         | server.crt     | -purpose sslclient
certificate has expired               | ca.crt         | expired.crt    | -purpose sslclient
OK                                    | ca.crt         | revoked.crt    | -purpose sslclient
certificate revoked                   | ca.crt         | revoked.crt    | -crl_check -CRLfile clients.crl
OK                                    | ca.crt         | publisher.crt  | -crl_check -CRLfile clients.crl
CRL has expired                       | ca.crt         | publisher.crt  | -crl_check -CRLfile expired.crl
unable to get local issuer certificate| ca.crt         | foreign.crt    | -purpose sslclient
OK                                    | foreign-ca.crt | foreign.crt    | -purpose sslclient
OK                                    | ca.crt         | wrong-name.crt | -purpose sslserver
certificate has expired               | ca.crt         | server-expired.crt | -purpose sslserver
unable to get local issuer certificate| ca.crt         | foreign-server.crt | -purpose sslserver
OK                                    | foreign-ca.crt | foreign-server.crt | -purpose sslserver
OK                                    | ca.crt         | cip-client.crt | -purpose sslclient
TABLE

# expired.crl lists revoked.crt too (its own expiry is reported first, so look inside).
revoked_serial=$(openssl x509 -in revoked.crt -noout -serial)
for crl in clients.crl expired.crl; do
  openssl crl -in "$crl" -noout -text | tr -d ' ' | grep -qx "SerialNumber:${revoked_serial#serial=}" ||
    fail "$crl does not list revoked.crt"
  ok "$crl lists revoked.crt"
done
next=$(date -d "$(openssl crl -in clients.crl -noout -nextupdate | cut -d= -f2)" +%s)
days=$(((next - $(date +%s) + 43200) / 86400))
[ "$days" = 30 ] || fail "clients.crl's next update is $days days ahead, not 30"
ok "clients.crl's next update is 30 days ahead"
end=$(date -d "$(openssl x509 -in soon.crt -noout -enddate | cut -d= -f2)" +%s)
days=$(((end - $(date +%s) + 43200) / 86400))
[ "$days" = 20 ] || fail "soon.crt expires in $days days, not 20"
ok "soon.crt expires in 20 days"
openssl x509 -in ca.crt -noout -checkend $((3649 * 86400)) >/dev/null ||
  fail "ca.crt is valid for less than 10 years"
ok "ca.crt is valid for 10 years"

# Names, key type and extended key usage: subject | key | subject alternative names ("server":
# localhost and the loopback addresses) | EKU.
describe() {
  openssl x509 -in "$1" -noout -text -nameopt RFC2253 | awk '
    /Subject: / { sub(/.*Subject: /, ""); subject = $0 }
    /Public Key Algorithm: rsaEncryption/ { rsa = 1 }
    /Public-Key: \(/ { bits = $2; sub(/\(/, "", bits) }
    /NIST CURVE:/ { curve = $3 }
    previous ~ /Subject Alternative Name/ { san = $0; sub(/^ */, "", san) }
    previous ~ /Extended Key Usage/ { eku = $0; sub(/^ */, "", eku) }
    { previous = $0 }
    END {
      key = rsa ? "RSA " bits : "EC " curve
      printf "%s | %s | %s | %s\n", subject, key, san == "" ? "-" : san, eku == "" ? "-" : eku
    }'
}
while IFS='|' read -r cert subject key san eku; do
  cert=$(trim "$cert") san=$(trim "$san") eku=$(trim "$eku")
  [ "$san" = server ] && san="DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"
  case $eku in
    server) eku="TLS Web Server Authentication" ;;
    client) eku="TLS Web Client Authentication" ;;
  esac
  want="$(trim "$subject") | $(trim "$key") | $san | $eku"
  got=$(describe "$cert")
  [ "$got" = "$want" ] || fail "$cert: expected '$want', got '$got'"
  ok "$cert: $got"
done <<'TABLE'
ca.crt         | CN=dml test CA          | EC P-256 | -                            | -
foreign-ca.crt | CN=dml foreign test CA  | EC P-256 | -                            | -
server.crt     | CN=localhost            | EC P-256 | server                       | server
server-rsa.crt | CN=localhost            | RSA 2048 | server                       | server
publisher.crt  | CN=publisher.test.local | EC P-256 | DNS:publisher.test.local     | client
reader.crt     | CN=reader.test.local    | EC P-256 | DNS:reader.test.local        | client
cn-only.crt    | CN=cnonly.test.local    | EC P-256 | -                            | client
uri.crt        | CN=uri client           | EC P-256 | URI:spiffe://unit/publisher  | client
expired.crt    | CN=publisher.test.local | EC P-256 | DNS:publisher.test.local     | client
revoked.crt    | CN=publisher.test.local | EC P-256 | DNS:publisher.test.local     | client
foreign.crt    | CN=publisher.test.local | EC P-256 | DNS:publisher.test.local     | client
wrong-name.crt | CN=other.test.local     | EC P-256 | DNS:other.test.local         | server
server-expired.crt | CN=localhost        | EC P-256 | server                       | server
foreign-server.crt | CN=localhost        | EC P-256 | server                       | server
cip-client.crt | CN=cip-client.test.local | EC P-256 | DNS:cip-client.test.local   | client
TABLE

# Every key belongs to its certificate; the encrypted one opens with its password only.
pubkey_of_cert() { openssl x509 -in "$1" -noout -pubkey; }
for key in *.key; do
  [ "$key" = server-enc.key ] && continue
  [ "$(openssl pkey -in "$key" -pubout)" = "$(pubkey_of_cert "${key%.key}.crt")" ] ||
    fail "$key does not match ${key%.key}.crt"
done
ok "every key matches its certificate"
[ "$(wc -l <server-enc.pass)" = 1 ] || fail "server-enc.pass is not one line"
openssl asn1parse -in server-enc.key | grep -q ':aes-256-cbc$' ||
  fail "server-enc.key is not encrypted with AES-256"
! openssl pkey -in server-enc.key -passin pass:wrong -noout 2>/dev/null ||
  fail "server-enc.key opens without its password"
enc_pub=$(openssl pkey -in server-enc.key -passin file:server-enc.pass -pubout) ||
  fail "server-enc.key does not open with server-enc.pass"
[ "$enc_pub" = "$(pubkey_of_cert server-enc.crt)" ] || fail "server-enc.key does not match server-enc.crt"
[ "$enc_pub" = "$(pubkey_of_cert server.crt)" ] || fail "server-enc.key does not match server.crt"
ok "server-enc.key: AES-256, opens with server-enc.pass only, matches server-enc.crt and server.crt"

# Token files: a comment line and one token.
while read -r file length; do
  grep -q '^#' "$file" || fail "$file has no comment line"
  tokens=$(grep -v '^#' "$file")
  if ! grep -Eqx "[0-9a-f]{$length}" <<<"$tokens" || [ "$(wc -l <<<"$tokens")" != 1 ]; then
    fail "$file: expected one token of $length hex characters, got: $tokens"
  fi
  ok "$file: a comment and one token of $length hex characters"
done <<'TABLE'
publish.tokens 48
read.tokens 48
short.tokens 10
cip.tokens 48
TABLE
[ "$(grep -v '^#' publish.tokens)" != "$(grep -v '^#' read.tokens)" ] ||
  fail "publish.tokens and read.tokens hold the same token"

# Modes: secrets 0600, the rest 0644.
for file in *; do
  case $file in
    *.key | *.pass | *.tokens) want=600 ;;
    *) want=644 ;;
  esac
  [ "$(stat -c %a "$file")" = "$want" ] || fail "$file has mode $(stat -c %a "$file"), not $want"
done
ok "keys, password and token files are mode 600, certificates and CRLs 644"
echo "test PKI: all checks passed"
