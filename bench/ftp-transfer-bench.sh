#!/usr/bin/env bash
# ftp-transfer-bench.sh BUILD_DIR [--tls] [--runs N] [--size-mib N] [--small-mib N] [--budget-s N] [--pin]
#
# Runs BUILD_DIR/bench/ftp_transfer_bench with the local FTP servers on a tmpfs; the bench's local files go
# to the same tmpfs (/dev/shm): neither disk bounds the figures. Against vsftpd in clear, or with --tls
# against pure-ftpd's TLS instance (both clients passive, TLS required, the test authority trusted); --pin
# pins whichever server is measured.
set -euo pipefail
# shellcheck source=ftp-bench-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/ftp-bench-lib.sh"
BENCH_EXTRA_ARGS=(--local-dir /dev/shm)
run_ftp_bench ftp_transfer_bench "[--tls] [--runs N] [--size-mib N] [--small-mib N] [--budget-s N] [--pin]" "$@"
