# shellcheck shell=bash
# Certificates for the TLS instances of the local FTP test servers. Sourced
# by start.sh; not meant to be run on its own.
#
# make_tls_files DIR writes, each valid from now for 2 days unless said
# otherwise, each NAME.pem with its key NAME.key:
#   ca          a throwaway test CA (the only trust anchor of the tests), RSA
#               2048
#   server      CN=localhost, SAN DNS:localhost IP:127.0.0.1 IP:::1, from
#               the CA, RSA 2048: what every TLS server instance presents
# and, with P-256 keys (made at once, where an RSA key takes a tenth of a
# second or more):
#   selfsigned  the same names, signed by itself (not by the CA)
#   expired     the same names, from the CA, valid from 3 days ago to
#               yesterday
#   wronghost   CN=wrong.example, SAN DNS:wrong.example only, from the CA
# The last three are for a TLS test peer of the C++ tests. Every file,
# keys included, is readable by all: the tests run as the invoking user and
# nothing here protects anything.

TLS_DAYS=2
TLS_SANS="DNS:localhost,IP:127.0.0.1,IP:::1"

# tls_extensions SANS KEY: the extensions of a server certificate for KEY
# (an RSA key may also carry the key exchange of TLS 1.2's RSA suites).
tls_extensions() {
    local usage=digitalSignature
    openssl pkey -in "$2" -noout -text_pub 2>/dev/null | grep -q '^Modulus:' &&
        usage="$usage, keyEncipherment"
    printf '%s\n' \
        "basicConstraints = critical, CA:FALSE" \
        "keyUsage = critical, $usage" \
        "extendedKeyUsage = serverAuth" \
        "subjectKeyIdentifier = hash" \
        "authorityKeyIdentifier = keyid" \
        "subjectAltName = $1"
}

# tls_key FILE ALGORITHM: a new private key, "rsa" (2048 bits) or "ec" (P-256).
tls_key() {
    local options=(-algorithm RSA -pkeyopt rsa_keygen_bits:2048)
    [[ $2 == ec ]] && options=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256)
    openssl genpkey "${options[@]}" -out "$1" 2>/dev/null
}

# tls_request DIR NAME CN: a request DIR/NAME.csr for the key DIR/NAME.key.
tls_request() {
    openssl req -new -key "$1/$2.key" -subj "/CN=$3" -out "$1/$2.csr" 2>/dev/null
}

# tls_issue DIR NAME CN SANS: NAME.pem for CN, SANS and the key NAME.key,
# from the CA, valid from now.
tls_issue() {
    tls_request "$1" "$2" "$3" || return 1
    tls_extensions "$4" "$1/$2.key" >"$1/$2.ext"
    openssl x509 -req -in "$1/$2.csr" -CA "$1/ca.pem" -CAkey "$1/ca.key" -CAserial "$1/ca.srl" \
        -CAcreateserial -days "$TLS_DAYS" -sha256 -extfile "$1/$2.ext" -out "$1/$2.pem" 2>/dev/null
}

# tls_issue_expired DIR NAME CN SANS: as tls_issue, but its validity lies in
# the past. OpenSSL 3.0's x509 command only counts days from now; its ca
# command takes explicit dates, and wants a small database of its own.
tls_issue_expired() {
    local db=$1/expired-ca
    mkdir -p "$db/issued"
    : >"$db/index.txt"
    cat >"$db/ca.cnf" <<EOF
[ca]
default_ca = test_ca
[test_ca]
database = $db/index.txt
new_certs_dir = $db/issued
serial = $db/serial
rand_serial = yes
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[any_name]
commonName = supplied
EOF
    tls_request "$1" "$2" "$3" || return 1
    tls_extensions "$4" "$1/$2.key" >"$1/$2.ext"
    openssl ca -batch -notext -config "$db/ca.cnf" -cert "$1/ca.pem" -keyfile "$1/ca.key" \
        -startdate "$(date -u -d '3 days ago' +%Y%m%d%H%M%SZ)" \
        -enddate "$(date -u -d '1 day ago' +%Y%m%d%H%M%SZ)" \
        -extfile "$1/$2.ext" -in "$1/$2.csr" -out "$1/$2.pem" 2>/dev/null
}

make_tls_files() {
    local dir=$1 name
    mkdir -p "$dir"
    # The two RSA keys side by side.
    tls_key "$dir/ca.key" rsa &
    tls_key "$dir/server.key" rsa || return 1
    wait "$!" || return 1
    for name in selfsigned expired wronghost; do
        tls_key "$dir/$name.key" ec || return 1
    done
    openssl req -x509 -key "$dir/ca.key" -days "$TLS_DAYS" -sha256 \
        -subj "/CN=envoi_ftp throwaway test CA" \
        -addext "basicConstraints = critical, CA:TRUE, pathlen:0" \
        -addext "keyUsage = critical, keyCertSign, cRLSign" \
        -out "$dir/ca.pem" 2>/dev/null || return 1
    tls_issue "$dir" server localhost "$TLS_SANS" || return 1
    openssl req -x509 -key "$dir/selfsigned.key" -days "$TLS_DAYS" -sha256 -subj "/CN=localhost" \
        -addext "subjectAltName = $TLS_SANS" -addext "extendedKeyUsage = serverAuth" \
        -out "$dir/selfsigned.pem" 2>/dev/null || return 1
    tls_issue_expired "$dir" expired localhost "$TLS_SANS" || return 1
    tls_issue "$dir" wronghost wrong.example DNS:wrong.example || return 1
    # Checks: the main certificate verifies for each of its names, the
    # expired one fails for its dates only.
    for name in localhost 127.0.0.1 ::1; do
        local check=(-verify_hostname "$name")
        [[ $name != localhost ]] && check=(-verify_ip "$name")
        openssl verify -CAfile "$dir/ca.pem" "${check[@]}" "$dir/server.pem" >/dev/null 2>&1 || return 1
    done
    openssl verify -CAfile "$dir/ca.pem" -no_check_time "$dir/expired.pem" >/dev/null 2>&1 || return 1
    ! openssl verify -CAfile "$dir/ca.pem" "$dir/expired.pem" >/dev/null 2>&1 || return 1
    rm -rf "$dir"/*.csr "$dir"/*.ext "$dir/ca.srl" "$dir/expired-ca"
    chmod 755 "$dir"
    chmod 644 "$dir"/*
}

# ------------------------------------------------ servers' TLS settings ---

# vsftpd_tls_settings IMPLICIT CERT KEY: vsftpd.conf lines for TLS required
# on the login and on every data connection, each data connection resuming
# the control connection's session. IMPLICIT=YES: TLS from the first byte.
# (Debian 12's vsftpd 3.0.3 knows no ssl_tlsv1_2 or ssl_tlsv1_3 setting: it
# takes whatever OpenSSL's system settings allow, TLS 1.2 and 1.3.)
vsftpd_tls_settings() {
    cat <<CONF
ssl_enable=YES
implicit_ssl=$1
allow_anon_ssl=NO
force_local_logins_ssl=YES
force_local_data_ssl=YES
require_ssl_reuse=YES
rsa_cert_file=$2
rsa_private_key_file=$3
CONF
}

# proftpd_tls_settings CERT KEY LOG: proftpd.conf lines for mod_tls (loaded
# from the cache), TLS 1.2 or 1.3 required on the control and the data
# connections; data connections must resume the control one's session (the
# module's default, kept).
proftpd_tls_settings() {
    cat <<CONF
ModulePath              $PROFTPD_MODULE_DIR
LoadModule              mod_tls.c
<IfModule mod_tls.c>
  TLSEngine             on
  TLSRequired           on
  TLSProtocol           TLSv1.2 TLSv1.3
  TLSRSACertificateFile $1
  TLSRSACertificateKeyFile $2
  TLSVerifyClient       off
  TLSLog                $3
</IfModule>
CONF
}
