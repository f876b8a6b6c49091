#!/usr/bin/env bash
# smoke.sh: checks with curl that every server in servers.env works end to
# end: login, LIST/NLST, upload and download in passive and in active mode,
# append, resumed download, mkdir/rename/delete/rmdir. Then the same server on
# ::1 (FTP_<NAME>_PORT6): LIST, upload and download through EPSV and through
# EPRT. Compares the files on disk byte for byte. Then each TLS instance, on
# 127.0.0.1 and on ::1 (FTP_<NAME>_TLS_PORT, _TLS_PORT6): a login in the
# clear is refused; over TLS, with the certificate verified against
# FTP_TLS_CA, a passive LIST, upload and download. The same through vsftpd's
# implicit TLS (FTP_VSFTPD_IMPLICIT_PORT). Run it through the wrapper:
#   scripts/servers/with-servers.sh scripts/servers/smoke.sh
set -euo pipefail

for var in FTP_HOST FTP_USER FTP_PASS FTP_UID FTP_SERVERS FTP_TLS_CA FTP_VSFTPD_IMPLICIT_PORT; do
    [[ -n ${!var:-} ]] || {
        echo "smoke.sh: $var is not set (run through with-servers.sh)" >&2
        exit 2
    }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c 300000 /dev/urandom >"$work/payload"
head -c 12345 /dev/urandom >"$work/tail"
cat "$work/payload" "$work/tail" >"$work/joined"
head -c 100000 "$work/payload" >"$work/half"

fail() {
    echo "smoke.sh: $server: $*" >&2
    exit 1
}

ftp() {
    curl --silent --show-error --fail --max-time 20 --user "$FTP_USER:$FTP_PASS" "$@"
}

same() { # same EXPECTED ACTUAL WHAT
    cmp -s "$1" "$2" || fail "$3: contents differ"
}

# tls_smoke URL DIR [UPLOAD_OPTION...]: over TLS with the certificate
# verified, a passive LIST, then an upload to DIR (the folder behind
# URL/memoire/quil) and a download, compared, and a delete. ftp:// URLs are
# explicit TLS, ftps:// implicit.
tls_smoke() {
    local url=$1 dir=$2 via=${1%%://*}
    shift 2
    local opts=(--globoff --ssl-reqd --cacert "$FTP_TLS_CA")
    if [[ $via == ftp ]]; then
        # curl does not try TLS unless told to: this login goes in the clear.
        ! ftp --globoff "$url/" >/dev/null 2>&1 || fail "$url: a login in the clear was accepted"
    fi
    ftp "${opts[@]}" "$url/" >"$work/list" || fail "$url: LIST over TLS"
    grep -q memoire "$work/list" || fail "$url: LIST / over TLS does not show memoire"
    ftp "${opts[@]}" "$@" -T "$work/payload" "$url/memoire/quil/tls.bin" || fail "$url: STOR over TLS"
    same "$work/payload" "$dir/tls.bin" "$url: STOR over TLS"
    ftp "${opts[@]}" -o "$work/back" "$url/memoire/quil/tls.bin" || fail "$url: RETR over TLS"
    same "$work/payload" "$work/back" "$url: RETR over TLS"
    ftp "${opts[@]}" "$url/" -Q "DELE memoire/quil/tls.bin" >/dev/null || fail "$url: DELE over TLS"
}

IFS=, read -r -a servers <<<"$FTP_SERVERS"
for server in "${servers[@]}"; do
    up=${server^^}
    port_var=FTP_${up}_PORT root_var=FTP_ROOT_${up}
    port=${!port_var:?} root=${!root_var:?}
    url=ftp://$FTP_HOST:$port
    dir=$root/memoire/quil

    ftp "$url/" >"$work/list" || fail "LIST /"
    grep -q memoire "$work/list" || fail "LIST / does not show memoire"

    for mode in passive active; do
        opts=()
        [[ $mode == active ]] && opts=(--ftp-port 127.0.0.1)
        ftp "${opts[@]}" -T "$work/payload" "$url/memoire/quil/$mode.bin" || fail "$mode STOR"
        same "$work/payload" "$dir/$mode.bin" "$mode STOR"
        [[ $(stat -c %u "$dir/$mode.bin") == "$FTP_UID" ]] || fail "$mode STOR: file not owned by the test account"
        ftp "${opts[@]}" -o "$work/back" "$url/memoire/quil/$mode.bin" || fail "$mode RETR"
        same "$work/payload" "$work/back" "$mode RETR"
    done

    # pure-ftpd's NLST also names "." and "..".
    ftp --list-only "$url/memoire/quil/" >"$work/nlst.raw" || fail "NLST"
    tr -d '\r' <"$work/nlst.raw" | sed 's#.*/##' | grep -vx '\.\.\{0,1\}' | sort >"$work/nlst" || true
    printf 'active.bin\npassive.bin\n' | cmp -s - "$work/nlst" || fail "NLST: $(tr '\n' ' ' <"$work/nlst")"

    ftp --append -T "$work/tail" "$url/memoire/quil/passive.bin" || fail "APPE"
    same "$work/joined" "$dir/passive.bin" "APPE"

    cp "$work/half" "$work/resumed"
    ftp -C - -o "$work/resumed" "$url/memoire/quil/active.bin" || fail "REST + RETR"
    same "$work/payload" "$work/resumed" "REST + RETR"

    ftp "$url/" -Q "MKD memoire/quil/sub" -Q "RNFR memoire/quil/active.bin" \
        -Q "RNTO memoire/quil/sub/moved.bin" >/dev/null || fail "MKD, RNFR/RNTO"
    same "$work/payload" "$dir/sub/moved.bin" "RNFR/RNTO"
    ftp "$url/" -Q "DELE memoire/quil/sub/moved.bin" -Q "RMD memoire/quil/sub" \
        -Q "DELE memoire/quil/passive.bin" >/dev/null || fail "DELE, RMD"
    [[ -z $(ls -A "$dir") ]] || fail "DELE/RMD left: $(ls -A "$dir")"

    # ::1: the same account and root, data connections by RFC 2428 commands.
    port6_var=FTP_${up}_PORT6
    port6=${!port6_var:?}
    url6="ftp://[::1]:$port6"
    ftp -g "$url6/" >"$work/list" || fail "::1: LIST /"
    grep -q memoire "$work/list" || fail "::1: LIST / does not show memoire"
    for mode in passive active; do
        opts=(-g -v --stderr "$work/trace")
        command=EPSV
        [[ $mode == active ]] && opts+=(--ftp-port ::1) && command=EPRT
        ftp "${opts[@]}" -T "$work/payload" "$url6/memoire/quil/$mode.bin" || fail "::1: $mode STOR"
        grep -q "^> $command" "$work/trace" || fail "::1: $mode STOR did not use $command"
        same "$work/payload" "$dir/$mode.bin" "::1: $mode STOR"
        [[ $(stat -c %u "$dir/$mode.bin") == "$FTP_UID" ]] || fail "::1: $mode STOR: file not owned by the test account"
        ftp "${opts[@]}" -o "$work/back" "$url6/memoire/quil/$mode.bin" || fail "::1: $mode RETR"
        grep -q "^> $command" "$work/trace" || fail "::1: $mode RETR did not use $command"
        same "$work/payload" "$work/back" "::1: $mode RETR"
    done
    ftp -g "$url6/" -Q "DELE memoire/quil/passive.bin" -Q "DELE memoire/quil/active.bin" >/dev/null ||
        fail "::1: DELE"
    [[ -z $(ls -A "$dir") ]] || fail "::1: DELE left: $(ls -A "$dir")"

    echo "smoke.sh: $server on port $port and on [::1]:$port6: ok"

    tls_port_var=FTP_${up}_TLS_PORT tls_port6_var=FTP_${up}_TLS_PORT6
    tls_port=${!tls_port_var:?} tls_port6=${!tls_port6_var:?}
    if [[ $server == pyftpdlib ]]; then
        # curl starts a data connection's TLS handshake before it sends the
        # transfer command, which pyftpdlib does not answer: Python's own
        # client instead (it also checks that a login in the clear fails).
        for endpoint in "$FTP_HOST $tls_port" "::1 $tls_port6"; do
            read -r host p <<<"$endpoint"
            /usr/bin/python3 - "$host" "$p" <<'EOF' || fail "$host:$p: a login in the clear was accepted"
import ftplib, os, sys
ftp = ftplib.FTP(timeout=10)
ftp.connect(sys.argv[1], int(sys.argv[2]))
try:
    ftp.login(os.environ["FTP_USER"], os.environ["FTP_PASS"])
except ftplib.error_perm:
    sys.exit(0)
sys.exit(1)
EOF
            /usr/bin/python3 "$(dirname "$0")/ftps_check.py" --put "$work/payload" \
                "$host" "$p" "$FTP_TLS_CA" >/dev/null || fail "$host:$p: LIST, STOR, RETR over TLS"
        done
    else
        # vsftpd sends a TLS 1.3 session ticket on each data connection;
        # curl never reads it, so its close after an upload resets the
        # connection and vsftpd may lose the upload's end ("426 Failure
        # reading network stream"). TLS 1.2 has no such message.
        upload=()
        [[ $server == vsftpd ]] && upload=(--tls-max 1.2)
        tls_smoke "ftp://$FTP_HOST:$tls_port" "$dir" "${upload[@]}"
        tls_smoke "ftp://[::1]:$tls_port6" "$dir" "${upload[@]}"
    fi
    [[ -z $(ls -A "$dir") ]] || fail "TLS: DELE left: $(ls -A "$dir")"
    echo "smoke.sh: $server with TLS on port $tls_port and on [::1]:$tls_port6: ok"
done

server=vsftpd
tls_smoke "ftps://$FTP_HOST:$FTP_VSFTPD_IMPLICIT_PORT" "$FTP_ROOT_VSFTPD/memoire/quil" --tls-max 1.2
echo "smoke.sh: vsftpd with implicit TLS on port $FTP_VSFTPD_IMPLICIT_PORT: ok"
