# Shared by the FTP benches' scripts (sourced): finds the bench program BENCH under BUILD_DIR and runs it with
# the local FTP servers started around it by scripts/servers/with-servers.sh. Their state folder, and so
# the FTP roots, go to a tmpfs (/dev/shm), so that no disk bounds the figures.
#   run_ftp_bench BENCH USAGE BUILD_DIR [ARG...]
# The array BENCH_EXTRA_ARGS, when the caller sets it, goes to the bench before the ARGs.
run_ftp_bench() {
    local name=$1 usage=$2
    [[ -v BENCH_EXTRA_ARGS ]] || BENCH_EXTRA_ARGS=()
    shift 2
    local here shm=/dev/shm
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    (($# >= 1)) || {
        echo "usage: ${0##*/} BUILD_DIR $usage" >&2
        exit 2
    }
    local build=$1
    shift
    local bin= candidate
    for candidate in "$build/bench/$name" "$build/$name"; do
        if [[ -x $candidate ]]; then
            bin=$candidate
            break
        fi
    done
    [[ -n $bin ]] || {
        echo "${0##*/}: no $name under $build: build the target $name first" >&2
        exit 2
    }
    command -v curl >/dev/null || {
        echo "${0##*/}: curl is not installed" >&2
        exit 2
    }
    [[ -d $shm && -w $shm ]] || {
        echo "${0##*/}: $shm is missing or not writable: no tmpfs for the files" >&2
        exit 2
    }
    # with-servers.sh makes its state folder under TMPDIR; start.sh puts the roots inside it.
    TMPDIR=$shm exec "$here/../scripts/servers/with-servers.sh" "$bin" --curl "$(command -v curl)" \
        "${BENCH_EXTRA_ARGS[@]}" "$@"
}
