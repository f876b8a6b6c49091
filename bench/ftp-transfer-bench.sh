#!/usr/bin/env bash
# ftp-transfer-bench.sh BUILD_DIR [--tls] [--loaded] [--runs N] [--up-runs N] [--size-mib N] [--small-mib N]
#                       [--budget-s N] [--pin]
#
# Runs BUILD_DIR/bench/ftp_transfer_bench with the local FTP servers on a tmpfs; the bench's local files go
# to the same tmpfs (/dev/shm): neither disk bounds the figures. Against vsftpd in clear, or with --tls
# against pure-ftpd's TLS instance (both clients passive, TLS required, the test authority trusted); --pin
# pins whichever server is measured. --loaded runs a busy loop on CPU 0 for the whole bench (one other
# program taking a whole core), ended with the bench however it ends.
set -euo pipefail
# shellcheck source=ftp-bench-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/ftp-bench-lib.sh"
# shellcheck disable=SC2034 # BENCH_EXTRA_ARGS and BENCH_BUSY_CPU are read by run_ftp_bench
BENCH_EXTRA_ARGS=(--local-dir /dev/shm)
args=()
for arg in "$@"; do
    if [[ $arg == --loaded ]]; then
        # shellcheck disable=SC2034 # read by run_ftp_bench
        BENCH_BUSY_CPU=0
    else
        args+=("$arg")
    fi
done
run_ftp_bench ftp_transfer_bench \
    "[--tls] [--loaded] [--runs N] [--up-runs N] [--size-mib N] [--small-mib N] [--budget-s N] [--pin]" \
    "${args[@]}"
