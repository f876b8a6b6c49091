#!/usr/bin/env bash
# ftp-listing-bench.sh BUILD_DIR [--files N] [--runs N] [--budget-s N] [--no-parse]
#
# Runs BUILD_DIR/bench/ftp_listing_bench with the local FTP servers on a tmpfs: a folder of N files (100,000
# unless told) made by the bench in the server's FTP root, listed through TNMFTP (ParseList on unless
# --no-parse) and by curl, in interleaved pairs; prints the medians and the time and CPU ratios.
set -euo pipefail
# shellcheck source=ftp-bench-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/ftp-bench-lib.sh"
run_ftp_bench ftp_listing_bench "[--files N] [--runs N] [--budget-s N] [--no-parse]" "$@"
