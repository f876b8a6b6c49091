#!/usr/bin/env bash
# ftp-listing-bench.sh BUILD_DIR [--files N] [--runs N] [--budget-s N]
#
# Runs BUILD_DIR/bench/ftp_listing_bench with the local FTP servers on a tmpfs: a folder of N files listed
# through TNMFTP and by curl, in interleaved pairs.
set -euo pipefail
# shellcheck source=ftp-bench-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/ftp-bench-lib.sh"
run_ftp_bench ftp_listing_bench "[--files N] [--runs N] [--budget-s N]" "$@"
