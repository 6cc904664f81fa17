#!/usr/bin/env bash
# Makes a complete PKI for the TLS and access tests in DIR (created when missing), all PEM, ECDSA
# P-256 unless noted, with Debian's openssl command line:
#   ca.crt ca.key                the test CA "dml test CA" (10 years)
#   server.crt server.key        server certificate: SAN DNS:localhost, IP:127.0.0.1, IP:::1,
#                                extended key usage serverAuth
#   server-rsa.crt .key          the same with an RSA 2048 key
#   server-enc.key .pass .crt    server.key's key material encrypted with AES-256 under the
#                                password in server-enc.pass (one line); server-enc.crt is a copy
#                                of server.crt, so both certificates match the encrypted key
#   publisher.crt .key           client (clientAuth): CN and SAN DNS publisher.test.local
#   reader.crt .key              client: CN and SAN DNS reader.test.local
#   cn-only.crt .key             client: CN cnonly.test.local and no subject alternative names
#   uri.crt .key                 client: SAN URI:spiffe://unit/publisher only (CN "uri client")
#   expired.crt .key             publisher certificate (SAN DNS:publisher.test.local) that expired
#                                yesterday
#   revoked.crt .key             publisher certificate revoked in clients.crl
#   clients.crl                  the CA's CRL listing revoked.crt, next update in 30 days
#   expired.crl                  the CA's CRL listing revoked.crt, next update yesterday
#   foreign-ca.crt               a second CA, "dml foreign test CA" (its key is not kept)
#   foreign.crt .key             publisher certificate (SAN DNS:publisher.test.local) it signed
#   wrong-name.crt .key          server certificate (serverAuth) for SAN DNS:other.test.local only
#   server-expired.crt .key      server certificate (SAN as server.crt) that expired yesterday
#   foreign-server.crt .key      server certificate (SAN as server.crt) signed by foreign-ca.crt
#   cip-client.crt .key          the service's client certificate towards the CIP communicator
#                                (clientAuth): CN and SAN DNS cip-client.test.local
#   publish.tokens read.tokens   token files: a comment line and one token of 48 hex characters
#   short.tokens                 the same with a token of 10 characters
#   cip.tokens                   the same with a token of 48 hex characters for the CIP
#                                communicator
#   soon.crt .key                server certificate as server.crt that expires in 20 days
# Keys, the password file and the token files are mode 0600, certificates and CRLs 0644.
# Every run makes new keys and replaces these files in DIR (other files are left alone); DIR
# changes only when the whole set was made. Prints one summary line, or openssl's errors.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
started=$EPOCHREALTIME
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077
out=$work/out
mkdir -p "$out"

# openssl with its chatter kept back: shown only when it fails.
ossl() {
  if ! openssl "$@" >"$work/openssl.log" 2>&1; then
    echo "make-test-pki.sh: openssl $* failed:" >&2
    cat "$work/openssl.log" >&2
    exit 1
  fi
}

# The time N days from now (negative: ago) in the form openssl ca takes.
utc_days() { TZ=UTC printf '%(%Y%m%d%H%M%S)TZ' $((EPOCHSECONDS + $1 * 86400)); }

# A throw-away CA database for `openssl ca` in $work/NAME, with the certificate profiles.
ca_config() {
  local name=$1 db=$work/$1
  mkdir -p "$db/issued"
  : >"$db/index.txt"
  echo 1000 >"$db/crlnumber"
  cat >"$db/ca.cnf" <<CNF
[ req ]
distinguished_name = req_dn
prompt             = no
[ req_dn ]

[ ca ]
default_ca = test_ca
[ test_ca ]
database        = $db/index.txt
new_certs_dir   = $db/issued
certificate     = $out/$name.crt
private_key     = $out/$name.key
crlnumber       = $db/crlnumber
serial          = $db/serial  # unused: serials are random (-rand_serial)
default_md      = sha256
policy          = any_name
unique_subject  = no
email_in_dn     = no
copy_extensions = none
crl_extensions  = crl_ext
[ any_name ]
commonName = supplied

[ ca_ext ]
basicConstraints       = critical, CA:TRUE, pathlen:0
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash
[ server_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = serverAuth
subjectAltName         = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
[ server_san_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = serverAuth
subjectAltName         = \${ENV::DML_SAN}
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
[ server_rsa_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature, keyEncipherment
extendedKeyUsage       = serverAuth
subjectAltName         = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
[ client_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = clientAuth
subjectAltName         = \${ENV::DML_SAN}
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
[ client_nosan_ext ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = clientAuth
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always
[ crl_ext ]
authorityKeyIdentifier = keyid:always
CNF
}

ec_key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc)
publisher_san=DNS:publisher.test.local
server_san="DNS:localhost, IP:127.0.0.1, IP:::1"
export DML_SAN=DNS:unset  # client_ext's SAN, set for each certificate; reading the file needs it

# new_ca NAME CN: NAME.key and the self-signed NAME.crt, valid 10 years.
new_ca() {
  ca_config "$1"
  ossl req -x509 -config "$work/$1/ca.cnf" -extensions ca_ext "${ec_key[@]}" \
    -keyout "$out/$1.key" -subj "/CN=$2" -days 3650 -out "$out/$1.crt"
}

# issue CA NAME CN PROFILE [SAN]: NAME.crt signed by CA, valid 825 days (DML_DAYS when set) from
# now, for the key NAME.key, a new EC P-256 key unless it is there already; one openssl run, req
# signs with the CA's key itself.
issue() {
  local ca=$1 name=$2 cn=$3 profile=$4 key=("${ec_key[@]}" -keyout "$out/$2.key")
  [ -f "$out/$name.key" ] && key=(-key "$out/$name.key")
  DML_SAN=${5:-DNS:unset} ossl req -x509 -config "$work/$ca/ca.cnf" -extensions "$profile" \
    "${key[@]}" -subj "/CN=$cn" -days "${DML_DAYS:-825}" -CA "$out/$ca.crt" \
    -CAkey "$out/$ca.key" -out "$out/$name.crt"
}

# issue_expired NAME CN PROFILE SAN: an expired certificate: req cannot back-date, openssl ca can.
issue_expired() {
  ossl req -new -config "$work/ca/ca.cnf" "${ec_key[@]}" -keyout "$out/$1.key" \
    -subj "/CN=$2" -out "$work/$1.csr"
  DML_SAN=$4 ossl ca -batch -config "$work/ca/ca.cnf" -rand_serial -notext \
    -extensions "$3" -startdate "$(utc_days -30)" -enddate "$(utc_days -1)" \
    -in "$work/$1.csr" -out "$out/$1.crt"
}

# The RSA key takes longest to make: on the other core while the rest is made.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/server-rsa.key" \
  >"$work/rsa.log" 2>&1 &
rsa_pid=$!

new_ca ca "dml test CA"
issue ca server localhost server_ext
issue ca publisher publisher.test.local client_ext "$publisher_san"
issue ca reader reader.test.local client_ext DNS:reader.test.local
issue ca cn-only cnonly.test.local client_nosan_ext
issue ca uri "uri client" client_ext URI:spiffe://unit/publisher
issue ca revoked publisher.test.local client_ext "$publisher_san"
issue_expired expired publisher.test.local client_ext "$publisher_san"
issue ca wrong-name other.test.local server_san_ext DNS:other.test.local
issue_expired server-expired localhost server_san_ext "$server_san"
issue ca cip-client cip-client.test.local client_ext DNS:cip-client.test.local

# The password and the tokens from one run, as hex: 16 bytes for the password, 24 for each
# token, 5 for the short one.
random=$(openssl rand -hex 93)
echo "${random:0:32}" >"$out/server-enc.pass"

# server.key's key material under the password.
ossl pkey -in "$out/server.key" -aes-256-cbc -passout "file:$out/server-enc.pass" \
  -out "$out/server-enc.key"
cp "$out/server.crt" "$out/server-enc.crt"

# Revocation (revoke enters the certificate into the CA's database): one current CRL and one
# whose next update has passed, both listing revoked.crt.
ossl ca -config "$work/ca/ca.cnf" -revoke "$out/revoked.crt" -crl_reason keyCompromise
ossl ca -config "$work/ca/ca.cnf" -gencrl -crldays 30 -out "$out/clients.crl"
ossl ca -config "$work/ca/ca.cnf" -gencrl -crl_lastupdate "$(utc_days -31)" \
  -crl_nextupdate "$(utc_days -1)" -out "$out/expired.crl"

wait "$rsa_pid" || { echo "make-test-pki.sh: RSA key:" >&2; cat "$work/rsa.log" >&2; exit 1; }
mv "$work/server-rsa.key" "$out/"
issue ca server-rsa localhost server_rsa_ext

new_ca foreign-ca "dml foreign test CA"
issue foreign-ca foreign publisher.test.local client_ext "$publisher_san"
issue foreign-ca foreign-server localhost server_san_ext "$server_san"
rm "$out/foreign-ca.key"
DML_DAYS=20 issue ca soon localhost server_ext

tokens() {  # tokens FILE WHAT TOKEN
  printf "# test PKI: %s; one token a line, '#' starts a comment\n%s\n" "$2" "$3" >"$out/$1"
}
tokens publish.tokens "the publish role's tokens" "${random:32:48}"
tokens read.tokens "the read role's tokens" "${random:80:48}"
tokens short.tokens "a token too short to be taken" "${random:128:10}"
tokens cip.tokens "the CIP communicator's token" "${random:138:48}"

chmod 0644 "$out"/*.crt "$out"/*.crl
chmod 0600 "$out"/*.key "$out"/*.pass "$out"/*.tokens
crts=("$out"/*.crt) crls=("$out"/*.crl) token_files=("$out"/*.tokens)
summary="${#crts[@]} certificates, ${#crls[@]} CRLs, ${#token_files[@]} token files"
(umask 022 && mkdir -p "$dir")
mv -f "$out"/* "$dir"/

ms=$(((${EPOCHREALTIME/./} - ${started/./}) / 1000))
echo "test PKI in $dir: $summary ($ms ms)"
