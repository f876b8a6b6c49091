#!/usr/bin/env bash
# ftp-connect-bench.sh BUILD_DIR [--tls] [--runs N] [--settle MS] [--raw-nodelay] [--only component|curl|raw]
#
# Runs BUILD_DIR/bench/ftp_connect_bench with the local FTP servers started around it: the window's connect
# sequence by TNMFTP, by curl and by a plain socket client; with --tls, the same with TLS required against
# pure-ftpd's and vsftpd's TLS instances.
set -euo pipefail
# shellcheck source=ftp-bench-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/ftp-bench-lib.sh"
run_ftp_bench ftp_connect_bench "[--tls] [--runs N] [--settle MS] [--raw-nodelay] [--only component|curl|raw]" "$@"
