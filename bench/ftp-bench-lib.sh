# Shared by the FTP benches' scripts (sourced): finds the bench program BENCH under BUILD_DIR and runs it with
# the local FTP servers started around it by scripts/servers/with-servers.sh. Their state folder, and so
# the FTP roots, go to a tmpfs (/dev/shm), so that no disk bounds the figures.
#   run_ftp_bench BENCH USAGE BUILD_DIR [ARG...]
# The array BENCH_EXTRA_ARGS, when the caller sets it, goes to the bench before the ARGs. When BENCH_BUSY_CPU
# holds a processor number, a busy loop runs on that processor for as long as the bench (the "loaded"
# condition; see busy_core_start).
# shellcheck shell=bash

# busy_core_start CPU LIMIT_S: starts one process that loops without pause on processor CPU (taskset), a
# stand-in for another program taking a whole core. It ends by itself after LIMIT_S seconds, or within a
# fraction of a second once the shell that started it is gone (even killed with SIGKILL); busy_core_stop
# ends it sooner. BUSY_CORE_PID holds its id.
busy_core_start() {
    local cpu=$1 limit=$2
    command -v taskset >/dev/null || {
        echo "${0##*/}: taskset is missing (util-linux)" >&2
        return 1
    }
    # taskset execs bash, so that $! is the looping process itself.
    # shellcheck disable=SC2016 # expanded by the looping shell
    taskset -c "$cpu" bash -c '
        parent=$1 end=$((SECONDS + $2)) i=0
        while ((SECONDS < end)); do
            ((++i % 100000)) || kill -0 "$parent" 2>/dev/null || exit 0
        done' busy-core "$$" "$limit" &
    BUSY_CORE_PID=$!
    BUSY_CORE_CPU=$cpu
    BUSY_CORE_START=$(date +%s.%N)
    BUSY_CORE_TICKS0=$(_busy_core_ticks)
}

# The processor time of the busy loop so far, in clock ticks (utime + stime of /proc/PID/stat).
_busy_core_ticks() {
    local stat
    stat=$(cat "/proc/$BUSY_CORE_PID/stat" 2>/dev/null) || {
        echo 0
        return
    }
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo $((${12} + ${13}))
}

# busy_core_stop: ends the busy loop, if one runs, and says how much of its core it took meanwhile (a figure
# well below 100 % means the loop did not load the machine as meant).
busy_core_stop() {
    [[ -n ${BUSY_CORE_PID:-} ]] || return 0
    local ticks now share
    ticks=$(($(_busy_core_ticks) - BUSY_CORE_TICKS0))
    now=$(date +%s.%N)
    kill "$BUSY_CORE_PID" 2>/dev/null || true
    wait "$BUSY_CORE_PID" 2>/dev/null || true
    share=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v a="$BUSY_CORE_START" -v b="$now" \
        'BEGIN { printf "%.0f", (b > a) ? 100 * t / hz / (b - a) : 0 }')
    echo "busy loop on CPU $BUSY_CORE_CPU: ${share} % of one core over $(awk -v a="$BUSY_CORE_START" \
        -v b="$now" 'BEGIN { printf "%.0f", b - a }') s"
    BUSY_CORE_PID=
}

# What a signal or the end of the script leaves to do: the bench's servers (with-servers.sh stops them when
# told to end) and the busy loop.
_ftp_bench_child=
_ftp_bench_cleanup() {
    local rc=$?
    trap - EXIT INT TERM HUP
    if [[ -n $_ftp_bench_child ]] && kill -0 "$_ftp_bench_child" 2>/dev/null; then
        kill -TERM "$_ftp_bench_child" 2>/dev/null || true
        wait "$_ftp_bench_child" 2>/dev/null || true
    fi
    busy_core_stop
    exit "$rc"
}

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
    local bin='' candidate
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
    local command=("$here/../scripts/servers/with-servers.sh" "$bin" --curl "$(command -v curl)"
        "${BENCH_EXTRA_ARGS[@]}" "$@")
    if [[ -z ${BENCH_BUSY_CPU:-} ]]; then
        TMPDIR=$shm exec "${command[@]}"
    fi
    # Loaded: the busy loop lives exactly as long as the bench; every way out of this script ends it.
    trap _ftp_bench_cleanup EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    busy_core_start "$BENCH_BUSY_CPU" "${BENCH_BUSY_LIMIT_S:-3600}"
    echo "loaded: a busy loop (pid $BUSY_CORE_PID) on CPU $BENCH_BUSY_CPU for the whole run"
    # In the background, so that a signal to this script is handled at once.
    TMPDIR=$shm "${command[@]}" &
    _ftp_bench_child=$!
    local status=0
    wait "$_ftp_bench_child" || status=$?
    _ftp_bench_child=
    exit "$status"
}
