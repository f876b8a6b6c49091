#!/usr/bin/env bash
# make-test-certificates.sh DIR
#
# The certificates of the TLS tests, made at build time so that the unit tests need no server's
# environment. Each NAME.pem comes with its key NAME.key (P-256: made at once):
#   ca          a throwaway authority, the trust anchor of the tests that set a CA file
#   server      CN=localhost, names localhost, 127.0.0.1 and ::1, from the authority
#   selfsigned  the same names, signed by itself
#   expired     the same names, from the authority, valid in 2000 only
#   wronghost   CN=wrong.example, naming wrong.example only, from the authority
# and selfsigned.sha256, the fingerprint of selfsigned.pem as "AB:CD:...", for the tests to compare with
# what the client shows its user. Valid ones last ten years: a build tree does not outlive them.
set -euo pipefail

dir=$1
days=3650
names="DNS:localhost,IP:127.0.0.1,IP:::1"
mkdir -p "$dir"
cd "$dir"
rm -rf ca-db
mkdir -p ca-db/issued
: >ca-db/index.txt

# Nothing of the system's configuration: every extension is the one written here.
cat >openssl.cnf <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = \${ENV::SANS}
[ca]
default_ca = test_ca
[test_ca]
database = $dir/ca-db/index.txt
new_certs_dir = $dir/ca-db/issued
rand_serial = yes
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
copy_extensions = none
[any_name]
commonName = supplied
EOF
export OPENSSL_CONF=$dir/openssl.cnf SANS=$names

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }

key ca
openssl req -new -x509 -key ca.key -subj "/CN=Envoi test authority" -days "$days" -sha256 \
    -extensions authority -out ca.pem

key server
openssl req -new -x509 -key server.key -subj "/CN=localhost" -CA ca.pem -CAkey ca.key -days "$days" \
    -sha256 -extensions leaf -out server.pem

key selfsigned
openssl req -new -x509 -key selfsigned.key -subj "/CN=localhost" -days "$days" -sha256 -extensions leaf \
    -out selfsigned.pem
openssl x509 -in selfsigned.pem -noout -fingerprint -sha256 | sed 's/^[^=]*=//' >selfsigned.sha256

# OpenSSL 3.0's x509 and req count days from now only; its ca command takes explicit dates.
key expired
openssl req -new -key expired.key -subj "/CN=localhost" -out expired.csr
openssl ca -batch -notext -config openssl.cnf -cert ca.pem -keyfile ca.key -extensions leaf \
    -startdate 20000101000000Z -enddate 20001231000000Z -in expired.csr -out expired.pem 2>/dev/null

key wronghost
SANS=DNS:wrong.example openssl req -new -x509 -key wronghost.key -subj "/CN=wrong.example" -CA ca.pem \
    -CAkey ca.key -days "$days" -sha256 -extensions leaf -out wronghost.pem

rm -f expired.csr
