# The local demo of the upload tool, shared by scripts/run and scripts/screenshot: a pyftpdlib server on
# 127.0.0.1 with a throwaway account and the folder memoire/quil holding a few sample files, and the
# window built to use it. The server offers explicit TLS ("AUTH TLS") without requiring it, with a
# self-signed certificate made at its start: a client that asks for TLS is shown a certificate no CA
# vouches for, the case where the user is asked whether to trust it.
# shellcheck shell=bash

# The demo account has the shape of the organisation's real ones; it exists only in the demo server.
DEMO_USER=d20261211
DEMO_PASS=demo2026
# What running the window needs beyond building it: the demo server, fonts near the layout's, Qt's
# platform plugins for a desktop, and Qt's French translations (the dialogs' standard texts).
RUN_PACKAGES=(python3 python3-pyftpdlib python3-openssl openssl fonts-liberation fonts-dejavu-core qt6-qpa-plugins
    qt6-translations-l10n)

demo_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Makes DEMO_CERT and its key DEMO_KEY in DEMO_ROOT.tls (beside the FTP root, out of the server's
# reach): self-signed, CN=localhost, for localhost, 127.0.0.1 and ::1, valid 2 days; sets DEMO_FINGERPRINT.
demo_certificate() {
    local dir=$DEMO_ROOT.tls
    mkdir -m 700 "$dir"
    DEMO_CERT=$dir/cert.pem DEMO_KEY=$dir/key.pem
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -sha256 \
        -subj "/CN=localhost" -addext "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1" \
        -keyout "$DEMO_KEY" -out "$DEMO_CERT" 2>/dev/null || return 1
    DEMO_FINGERPRINT=$(openssl x509 -in "$DEMO_CERT" -noout -fingerprint -sha256)
    DEMO_FINGERPRINT=${DEMO_FINGERPRINT#*=}
}

# Starts the demo server (with DEMO_UPLOAD_RATE set, it takes uploads at that many bytes a second, a slow
# link); sets DEMO_PORT, DEMO_ROOT, DEMO_PID, and DEMO_CERT, DEMO_KEY and DEMO_FINGERPRINT
# for its TLS. demo_stop undoes it.
demo_start() {
    DEMO_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/envoi-demo.XXXXXX")
    if ! demo_certificate; then
        echo "could not make the demo server's certificate" >&2
        return 1
    fi
    local folder=$DEMO_ROOT/memoire/quil
    mkdir -p "$folder"
    # The accented names in $'...': the shell decodes their \x escapes there, not between double quotes.
    printf 'Bienvenue sur le serveur de d\xc3\xa9monstration.\n' >"$folder/Bienvenue.txt"
    printf 'Compte rendu de la r\xc3\xa9union du 3 d\xc3\xa9cembre.\n' >"$folder/"$'compte-rendu r\xc3\xa9union.txt'
    cp "$root/app/logo.png" "$folder/logo.png"
    DEMO_PORT=$(demo_free_port)
    # Debian's own Python: the one that python3-pyftpdlib installs into.
    FTP_PASS=$DEMO_PASS /usr/bin/python3 "$root/scripts/servers/pyftpd_server.py" \
        --port "$DEMO_PORT" --root "$DEMO_ROOT" --user "$DEMO_USER" \
        --offer-tls --certfile "$DEMO_CERT" --keyfile "$DEMO_KEY" --upload-rate "${DEMO_UPLOAD_RATE:-0}" \
        2>"$DEMO_ROOT.log" &
    DEMO_PID=$!
    local i
    for i in $(seq 1 50); do
        if python3 -c "import socket; socket.create_connection(('127.0.0.1', $DEMO_PORT), 1).close()" 2>/dev/null; then
            echo "demo FTP server on 127.0.0.1:$DEMO_PORT (account $DEMO_USER, folder memoire/quil)," \
                "TLS offered with a self-signed certificate, SHA-256 $DEMO_FINGERPRINT" >&2
            return 0
        fi
        kill -0 "$DEMO_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "the demo FTP server did not start; its log:" >&2
    cat "$DEMO_ROOT.log" >&2
    return 1
}

demo_stop() {
    if [[ -n ${DEMO_PID:-} ]]; then
        kill "$DEMO_PID" 2>/dev/null || true
        wait "$DEMO_PID" 2>/dev/null || true
    fi
    [[ -n ${DEMO_ROOT:-} ]] && rm -rf "$DEMO_ROOT" "$DEMO_ROOT.log" "$DEMO_ROOT.tls"
    DEMO_PID= DEMO_ROOT= DEMO_CERT= DEMO_KEY= DEMO_FINGERPRINT=
}

# Builds envoi-ftp into $1 with the given host, port, account and password.
build_window() {
    local build=$1 host=$2 port=$3 user=$4 pass=$5
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENVOI_BUILD_TESTS=OFF \
        -DENVOI_BUILD_BENCH=OFF -DENVOI_FTP_HOST="$host" -DENVOI_FTP_PORT="$port" \
        -DENVOI_FTP_USER="$user" -DENVOI_FTP_PASSWORD="$pass" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target envoi-ftp >/dev/null
}
