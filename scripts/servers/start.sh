#!/usr/bin/env bash
# start.sh STATEDIR
#
# Starts four FTP servers for the integration tests, each on 127.0.0.1 and on
# ::1, on free high ports picked now: vsftpd, pure-ftpd, proftpd and
# pyftpdlib. They share one throwaway account (a system user made for this
# run: one letter and eight digits, with a random password) and each has its
# own FTP root under STATEDIR/roots/<name>, which holds the writable folder
# memoire/quil; a server's ::1 side uses the same root.
#
# Each server also has a TLS instance on 127.0.0.1 and on ::1 (same account,
# same root) that requires explicit TLS ("AUTH TLS", then "PROT P" for the
# data connections), and vsftpd one on 127.0.0.1 with implicit TLS (TLS from
# the first byte). They present STATEDIR/tls/server.pem, from a throwaway CA
# made now (tls.sh, which also makes the test peer's certificates).
#
# Writes STATEDIR/servers.env:
#   FTP_HOST FTP_USER FTP_PASS FTP_UID FTP_GID FTP_SERVERS FTP_STATE_DIR
#   FTP_VSFTPD_PORT FTP_PUREFTPD_PORT FTP_PROFTPD_PORT FTP_PYFTPDLIB_PORT
#   FTP_VSFTPD_PORT6 FTP_PUREFTPD_PORT6 FTP_PROFTPD_PORT6 FTP_PYFTPDLIB_PORT6
#     (the same account and root on ::1)
#   FTP_ROOT_VSFTPD FTP_ROOT_PUREFTPD FTP_ROOT_PROFTPD FTP_ROOT_PYFTPDLIB
#   FTP_VSFTPD_TLS_PORT FTP_PUREFTPD_TLS_PORT FTP_PROFTPD_TLS_PORT
#   FTP_PYFTPDLIB_TLS_PORT, and each's _TLS_PORT6 on ::1
#     (explicit TLS required on control and data connections)
#   FTP_VSFTPD_IMPLICIT_PORT (implicit TLS, 127.0.0.1 only)
#   FTP_TLS_CA       the test CA's certificate, the one to trust
#   FTP_TLS_CERT FTP_TLS_KEY  what the TLS instances present: CN=localhost,
#     SAN localhost, 127.0.0.1 and ::1, from the CA, valid for 2 days
#   FTP_TLS_SELFSIGNED_CERT/_KEY  the same names, signed by itself
#   FTP_TLS_EXPIRED_CERT/_KEY     the same names, from the CA, expired
#   FTP_TLS_WRONGHOST_CERT/_KEY   from the CA, for wrong.example only
#
# Exits non-zero, after undoing what it did, if any server does not greet
# within 10 seconds, or if a TLS instance does not then list its root over
# TLS with the CA's certificate verified. Stop everything with stop.sh
# STATEDIR. Needs root (uses sudo when run by another user) and what
# install.sh installs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"
# shellcheck source-path=SCRIPTDIR source=tls.sh
. "$here/tls.sh"

(($# == 1)) || die "usage: ${0##*/} STATEDIR"
if ((EUID != 0)); then
    command -v sudo >/dev/null || die "must run as root"
    exec sudo -- env FTP_SERVERS_CACHE="$FTP_SERVERS_CACHE" "$0" "$@"
fi

GREETING_TIMEOUT_S=10

for bin in "${SERVER_BINS[@]}"; do
    [[ -x $bin ]] || die "$bin is missing: run $here/install.sh first"
done
[[ -f $PROFTPD_MOD_TLS ]] || die "$PROFTPD_MOD_TLS is missing: run $here/install.sh first"
"$SYSTEM_PYTHON" -c 'import pyftpdlib, OpenSSL' 2>/dev/null ||
    die "$SYSTEM_PYTHON cannot import pyftpdlib and OpenSSL: run $here/install.sh first"
for tool in openssl curl; do
    command -v "$tool" >/dev/null || die "$tool is missing: run $here/install.sh first"
done

state=$1
[[ $state =~ ^[A-Za-z0-9_./-]+$ ]] || die "state folder path may only hold letters, digits and _ . / -"
mkdir -p "$state"
state=$(cd "$state" && pwd)
[[ -z $(ls -A "$state") ]] || die "$state is not empty (servers already started there?)"
touch "$state/$STATE_MARKER"
chmod 755 "$state"
mkdir -p "$state/pids"

t0=$(date +%s%N)
started=0
on_exit() {
    ((started)) && return
    local log
    for log in "$state"/*.log "$state"/*/*.log; do
        [[ -s $log ]] || continue
        printf -- '--- last lines of %s\n' "$log" >&2
        tail -n 15 "$log" >&2
    done
    note "undoing the partial start"
    "$here/stop.sh" "$state" >&2 || true
}
trap on_exit EXIT

# ---------------------------------------------------------------- account ---

# Accounts left behind by a run that was killed before it could stop: their
# state folder is gone.
while IFS=: read -r name _ _ _ gecos home _; do
    [[ $gecos == "$ACCOUNT_MARKER" && ! -d $home ]] || continue
    note "removing leftover account $name"
    userdel "$name" >/dev/null 2>&1 || true
done < <(getent passwd)

# random_chars CHARSET COUNT
random_chars() {
    local s
    s=$(head -c 1024 /dev/urandom | LC_ALL=C tr -dc "$1")
    ((${#s} >= $2)) || die "not enough random characters"
    printf '%s' "${s:0:$2}"
}

user=
for _ in {1..20}; do
    candidate=$(random_chars a-z 1)$(random_chars 0-9 8)
    if ! getent passwd "$candidate" >/dev/null && ! getent group "$candidate" >/dev/null; then
        user=$candidate
        break
    fi
done
[[ -n $user ]] || die "could not find a free account name"
pass=$(random_chars a-z0-9 8)
hash=$(openssl passwd -6 -stdin <<<"$pass")

# The home exists before the account does, so that a concurrent start.sh
# never takes this account for a leftover one.
mkdir -p "$state/home"
useradd --system --user-group --no-create-home --home-dir "$state/home" \
    --shell /usr/sbin/nologin --comment "$ACCOUNT_MARKER" --password "$hash" "$user"
printf '%s\n' "$user" >"$state/account"
uid=$(id -u "$user")
gid=$(id -g "$user")

for name in "${SERVER_NAMES[@]}"; do
    mkdir -p "$state/roots/$name/memoire/quil"
done
chmod -R 755 "$state/home" "$state/roots"
chown -R "$uid:$gid" "$state/home" "$state/roots"/*

# The account itself must be able to reach its roots (pyftpdlib runs as it).
setpriv --reuid="$uid" --regid="$gid" --clear-groups test -w "$state/roots/pyftpdlib/memoire/quil" ||
    die "the test account cannot reach $state: a parent folder is not searchable by others"

make_tls_files "$state/tls" || die "could not make the test certificates in $state/tls"
cert=$state/tls/server.pem
key=$state/tls/server.key

# ------------------------------------------------------------------ ports ---
# Every server answers on 127.0.0.1 (port[NAME]) and on ::1 (port6[NAME]):
# vsftpd, pure-ftpd and proftpd with a second instance (pids/NAME6.pid),
# pyftpdlib from its one process. Their TLS instances likewise on
# tls_port[NAME] and tls_port6[NAME] (pids/NAMEtls.pid, NAMEtls6.pid), and
# vsftpd's implicit-TLS instance on implicit_port (pids/vsftpdimplicit.pid).

# Pairs of PORT PORT6: one for each server, one for each TLS instance, one
# for the implicit one (its ::1 port unused). All sockets stay bound until
# every port is picked, so none repeats.
pairs=$((2 * ${#SERVER_NAMES[@]} + 1))
read -r -a ports < <("$SYSTEM_PYTHON" - "$pairs" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind((host, 0))
        socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
)
((${#ports[@]} == 2 * pairs)) || die "could not pick free ports on 127.0.0.1 and ::1"
declare -A port port6 tls_port tls_port6
n=${#SERVER_NAMES[@]}
for i in "${!SERVER_NAMES[@]}"; do
    port[${SERVER_NAMES[$i]}]=${ports[2 * i]}
    port6[${SERVER_NAMES[$i]}]=${ports[2 * i + 1]}
    tls_port[${SERVER_NAMES[$i]}]=${ports[2 * (n + i)]}
    tls_port6[${SERVER_NAMES[$i]}]=${ports[2 * (n + i) + 1]}
done
implicit_port=${ports[4 * n]}

# launch NAME COMMAND... : runs COMMAND in its own session, in the
# background, logging to STATEDIR/NAME.log; records "PID STARTTIME".
launch() {
    local name=$1 pid
    shift
    setsid "$@" </dev/null >"$state/$name.log" 2>&1 &
    pid=$!
    printf '%s %s\n' "$pid" "$(proc_starttime "$pid" || true)" >"$state/pids/$name.pid"
}

# ----------------------------------------------------------------- vsftpd ---
# Logs in through PAM's "other" service (pam_unix against the system account).
# One instance listens on one address (listen_address or listen_address6),
# so ::1 gets a second instance with the same root; so do the TLS instances.

mkdir -p "$state/vsftpd/empty"
chmod 755 "$state/vsftpd/empty"
# vsftpd_conf LISTEN_SETTINGS LOGFILE
vsftpd_conf() {
    cat <<EOF
$1
background=NO
ftpd_banner=vsftpd test server ready.
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
pam_service_name=other
userlist_enable=NO
tcp_wrappers=NO
chroot_local_user=YES
allow_writeable_chroot=YES
local_root=$state/roots/vsftpd
secure_chroot_dir=$state/vsftpd/empty
nopriv_user=nobody
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
pasv_enable=YES
port_enable=YES
ascii_upload_enable=YES
ascii_download_enable=YES
connect_from_port_20=NO
dirmessage_enable=NO
use_localtime=NO
max_clients=0
max_per_ip=0
syslog_enable=NO
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file=$2
EOF
}
# vsftpd_instance INSTANCE ADDRESS PORT [SETTINGS]
vsftpd_instance() {
    local listen="listen=YES
listen_ipv6=NO
listen_address=$2"
    [[ $2 == *:* ]] && listen="listen=NO
listen_ipv6=YES
listen_address6=$2"
    vsftpd_conf "$listen
listen_port=$3
${4:-}" "$state/vsftpd/$1.log" >"$state/vsftpd/$1.conf"
    launch "$1" "$VSFTPD_BIN" "$state/vsftpd/$1.conf"
}
vsftpd_instance vsftpd 127.0.0.1 "${port[vsftpd]}"
vsftpd_instance vsftpd6 ::1 "${port6[vsftpd]}"
vsftpd_instance vsftpdtls 127.0.0.1 "${tls_port[vsftpd]}" "$(vsftpd_tls_settings NO "$cert" "$key")"
vsftpd_instance vsftpdtls6 ::1 "${tls_port6[vsftpd]}" "$(vsftpd_tls_settings NO "$cert" "$key")"
vsftpd_instance vsftpdimplicit 127.0.0.1 "$implicit_port" "$(vsftpd_tls_settings YES "$cert" "$key")"

# -------------------------------------------------------------- pure-ftpd ---
# A virtual user in a puredb file, mapped to the account's uid/gid. The hash
# is written here: pure-pw's own is deliberately slow at every login.

mkdir -p "$state/pureftpd"
printf '%s:%s:%s:%s::%s/./::::::::::::\n' "$user" "$hash" "$uid" "$gid" "$state/roots/pureftpd" \
    >"$state/pureftpd/passwd"
chmod 600 "$state/pureftpd/passwd"
"$PUREPW_BIN" mkdb "$state/pureftpd/passwd.pdb" -f "$state/pureftpd/passwd" >/dev/null
# launch_pureftpd NAME ADDRESS PORT SUFFIX [OPTION...]: -S binds one
# address, so ::1 gets an instance of its own, with the same account
# database; so do the TLS instances.
launch_pureftpd() {
    local name=$1 address=$2 p=$3 suffix=$4
    shift 4
    launch "$name" "$PUREFTPD_BIN" "$@" \
        -S "$address,$p" \
        -l "puredb:$state/pureftpd/passwd.pdb" \
        -E -A -H \
        -u 1 \
        -c 100 -C 100 \
        -g "$state/pureftpd/pure-ftpd$suffix.pid" \
        -O "clf:$state/pureftpd/transfer$suffix.log" \
        -f none
}
launch_pureftpd pureftpd 127.0.0.1 "${port[pureftpd]}" ""
launch_pureftpd pureftpd6 ::1 "${port6[pureftpd]}" 6
# -Y 3: TLS on the control connection before login, and "PROT P" before any
# data connection (-Y 2 would still let data go in the clear).
launch_pureftpd pureftpdtls 127.0.0.1 "${tls_port[pureftpd]}" tls -Y 3 -2 "$cert,$key"
launch_pureftpd pureftpdtls6 ::1 "${tls_port6[pureftpd]}" tls6 -Y 3 -2 "$cert,$key"

# ---------------------------------------------------------------- proftpd ---
# Its own passwd/group files; sessions run as the account. UseIPv6 changes
# how the IPv4 side answers EPSV/EPRT for the other family, so ::1 gets an
# instance of its own (UseIPv6 on) and 127.0.0.1 keeps UseIPv6 off.

mkdir -p "$state/proftpd"
printf '%s:%s:%s:%s::%s:/usr/sbin/nologin\n' "$user" "$hash" "$uid" "$gid" "$state/roots/proftpd" \
    >"$state/proftpd/passwd"
printf '%s:x:%s:%s\n' "$user" "$gid" "$user" >"$state/proftpd/group"
chmod 600 "$state/proftpd/passwd" "$state/proftpd/group"
# proftpd_conf USEIPV6 ADDRESS PORT SUFFIX [MORE_SETTINGS]
proftpd_conf() {
    cat <<EOF
ServerName              "proftpd test server"
ServerIdent             on "proftpd test server ready."
ServerType              standalone
UseIPv6                 $1
DefaultAddress          $2
SocketBindTight         on
Port                    $3
MaxInstances            100
User                    $user
Group                   $user
Umask                   022
UseReverseDNS           off
WtmpLog                 off
RequireValidShell       off
AuthPAM                 off
AuthOrder               mod_auth_file.c
AuthUserFile            $state/proftpd/passwd
AuthGroupFile           $state/proftpd/group
DefaultRoot             ~
AllowOverwrite          on
AllowStoreRestart       on
AllowRetrieveRestart    on
PidFile                 $state/proftpd/proftpd$4.pid
ScoreboardFile          $state/proftpd/proftpd$4.scoreboard
DelayTable              $state/proftpd/proftpd$4.delay
SystemLog               $state/proftpd/system$4.log
TransferLog             $state/proftpd/xfer$4.log
<IfModule mod_ident.c>
  IdentLookups          off
</IfModule>
<IfModule mod_ctrls.c>
  ControlsEngine        off
</IfModule>
<IfModule mod_cap.c>
  CapabilitiesEngine    off
</IfModule>
${5:-}
EOF
}
proftpd_conf off 127.0.0.1 "${port[proftpd]}" "" >"$state/proftpd/proftpd.conf"
proftpd_conf on ::1 "${port6[proftpd]}" 6 >"$state/proftpd/proftpd6.conf"
proftpd_conf off 127.0.0.1 "${tls_port[proftpd]}" tls \
    "$(proftpd_tls_settings "$cert" "$key" "$state/proftpd/tls.log")" >"$state/proftpd/proftpdtls.conf"
proftpd_conf on ::1 "${tls_port6[proftpd]}" tls6 \
    "$(proftpd_tls_settings "$cert" "$key" "$state/proftpd/tls6.log")" >"$state/proftpd/proftpdtls6.conf"
for instance in proftpd proftpd6 proftpdtls proftpdtls6; do
    launch "$instance" "$PROFTPD_BIN" -n -q -c "$state/proftpd/$instance.conf"
done

# -------------------------------------------------------------- pyftpdlib ---
# Runs as the account, so its files get the same owner as the others'.

FTP_PASS=$pass launch pyftpdlib setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    "$SYSTEM_PYTHON" "$here/pyftpd_server.py" \
    --port "${port[pyftpdlib]}" --port6 "${port6[pyftpdlib]}" \
    --tls-port "${tls_port[pyftpdlib]}" --tls-port6 "${tls_port6[pyftpdlib]}" \
    --certfile "$cert" --keyfile "$key" \
    --root "$state/roots/pyftpdlib" --user "$user"

# ------------------------------------------------------------ wait for 220 ---

# greets HOST PORT: true when a server on HOST:PORT sends a 220 greeting.
greets() {
    (
        exec 3<>"/dev/tcp/$1/$2" || exit 1
        IFS= read -r -t 2 -u 3 line || exit 1
        printf 'QUIT\r\n' >&3 || true
        [[ $line == 220* ]]
    ) 2>/dev/null
}

# accepts HOST PORT: true when something on HOST:PORT accepts a connection
# (implicit TLS says nothing before the client's handshake).
accepts() {
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# lists_over_tls NAME SCHEME HOST PORT: logs in with TLS, the certificate
# verified against the test CA for HOST, and lists the root: "ftp" is
# explicit TLS, "ftps" implicit. curl for the C servers, Python's client for
# pyftpdlib (see ftps_check.py why).
lists_over_tls() {
    if [[ $1 == pyftpdlib ]]; then
        FTP_USER=$user FTP_PASS=$pass "$SYSTEM_PYTHON" "$here/ftps_check.py" "$3" "$4" "$state/tls/ca.pem"
    else
        local host=$3
        [[ $host == *:* ]] && host="[$host]"
        curl --silent --show-error --max-time 5 --globoff --ssl-reqd --cacert "$state/tls/ca.pem" \
            --user "$user:$pass" --list-only "$2://$host:$4/"
    fi
}

# "INSTANCE HOST PORT KIND": each address a server answers on, with the
# instance (pids/INSTANCE.pid) that serves it. KIND "plain": a 220 greeting
# in the clear ends the wait (explicit TLS starts that way too); "implicit":
# an accepted connection. The TLS checks come after.
pending=()
for name in "${SERVER_NAMES[@]}"; do
    instance6=$name tls=$name tls6=$name
    [[ -f $state/pids/${name}6.pid ]] && instance6=${name}6
    [[ -f $state/pids/${name}tls.pid ]] && tls=${name}tls tls6=${name}tls6
    pending+=("$name 127.0.0.1 ${port[$name]} plain" "$instance6 ::1 ${port6[$name]} plain"
        "$tls 127.0.0.1 ${tls_port[$name]} plain" "$tls6 ::1 ${tls_port6[$name]} plain")
done
pending+=("vsftpdimplicit 127.0.0.1 $implicit_port implicit")
deadline=$(($(date +%s%N) + GREETING_TIMEOUT_S * 1000000000))
for ((round = 0; round < GREETING_TIMEOUT_S * 20; round++)); do
    still=()
    for endpoint in "${pending[@]}"; do
        read -r instance host p kind <<<"$endpoint"
        read -r pid _ <"$state/pids/$instance.pid"
        proc_running "$pid" || die "$instance exited at once (its log is below)"
        if [[ $kind == implicit ]]; then
            accepts "$host" "$p" || still+=("$endpoint")
        else
            greets "$host" "$p" || still+=("$endpoint")
        fi
    done
    pending=("${still[@]}")
    ((${#pending[@]} == 0)) && break
    (($(date +%s%N) < deadline)) || break
    sleep 0.05
done
((${#pending[@]} == 0)) || die "no 220 greeting within ${GREETING_TIMEOUT_S}s from: ${pending[*]} (logs below)"

# Every TLS instance, all at once: a greeting is not yet a working TLS
# set-up (certificate, protocol versions, protected data connection).
checks=("vsftpd ftps 127.0.0.1 $implicit_port")
for name in "${SERVER_NAMES[@]}"; do
    checks+=("$name ftp 127.0.0.1 ${tls_port[$name]}" "$name ftp ::1 ${tls_port6[$name]}")
done
jobs=()
for i in "${!checks[@]}"; do
    read -r name scheme host p <<<"${checks[$i]}"
    lists_over_tls "$name" "$scheme" "$host" "$p" >"$state/tls/check.$i.log" 2>&1 &
    jobs+=("$!")
done
failed=()
for i in "${!checks[@]}"; do
    wait "${jobs[$i]}" || failed+=("${checks[$i]}: $(tail -n 1 "$state/tls/check.$i.log")")
done
rm -f "$state/tls"/check.*.log
((${#failed[@]} == 0)) || die "no listing over TLS from: $(printf '\n  %s' "${failed[@]}") (logs below)"

# ----------------------------------------------------------- servers.env ---

{
    echo "FTP_HOST=127.0.0.1"
    echo "FTP_USER=$user"
    echo "FTP_PASS=$pass"
    echo "FTP_UID=$uid"
    echo "FTP_GID=$gid"
    echo "FTP_SERVERS=$(IFS=,; echo "${SERVER_NAMES[*]}")"
    echo "FTP_STATE_DIR=$state"
    for name in "${SERVER_NAMES[@]}"; do
        echo "FTP_${name^^}_PORT=${port[$name]}"
        echo "FTP_${name^^}_PORT6=${port6[$name]}"
    done
    for name in "${SERVER_NAMES[@]}"; do
        echo "FTP_ROOT_${name^^}=$state/roots/$name"
    done
    for name in "${SERVER_NAMES[@]}"; do
        echo "FTP_${name^^}_TLS_PORT=${tls_port[$name]}"
        echo "FTP_${name^^}_TLS_PORT6=${tls_port6[$name]}"
    done
    echo "FTP_VSFTPD_IMPLICIT_PORT=$implicit_port"
    echo "FTP_TLS_CA=$state/tls/ca.pem"
    echo "FTP_TLS_CERT=$cert"
    echo "FTP_TLS_KEY=$key"
    for kind in selfsigned expired wronghost; do
        echo "FTP_TLS_${kind^^}_CERT=$state/tls/$kind.pem"
        echo "FTP_TLS_${kind^^}_KEY=$state/tls/$kind.key"
    done
} >"$state/servers.env.tmp"
chmod 644 "$state/servers.env.tmp"
mv "$state/servers.env.tmp" "$state/servers.env"

started=1
ms=$((($(date +%s%N) - t0) / 1000000))
note "started ${SERVER_NAMES[*]} on 127.0.0.1 and ::1, plain and TLS, in ${ms} ms (state in $state)"
