#!/bin/sh
# Runs a test program where the name dual.envoi.test has two addresses, ::1 first and then 127.0.0.1: in a
# private mount namespace whose /etc/hosts says so, seen by nothing outside the command. Needs unshare
# (util-linux) and user namespaces.
set -eu
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost\n::1 dual.envoi.test\n127.0.0.1 dual.envoi.test\n' >"$hosts"
unshare -rm sh -c 'mount --bind "$0" /etc/hosts && ENVOI_DUAL_HOST=dual.envoi.test exec "$@"' "$hosts" "$@"
