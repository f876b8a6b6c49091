#!/usr/bin/env bash
# speed-goals.sh [--runs N] [--up-runs N] [--quick] [--build DIR] [--logs DIR]
# speed-goals.sh --table LOGS
#
# Every speed goal of the components in one table, each figure a ratio against a peer measured in the same
# run (or an absolute figure where the goal is one): builds the benches (RelWithDebInfo, in DIR, default
# build-bench), then runs, one after the other,
#   - ftp-transfer-bench.sh: 1 GiB up and down against curl on the local vsftpd (roots on a tmpfs), with
#     the context switches and the peak memory of a fresh process (1 GiB and 64 MiB); the same with TLS
#     required against the local pure-ftpd (curl --ssl-reqd, both passive); and last the clear transfers
#     again with a busy loop pinned to CPU 0 (--loaded; last, so that its load does not linger in the
#     load average of the others)
#   - ftp-listing-bench.sh: a folder of 100,000 files listed through TNMFTP and by curl
#   - psock_bench, N times: ReadLn's line rate against a plain buffered reader of the same socket
#   - general_server_bench: the echo server's connections per second against a plain thread-per-connection
#     server, 1 and 2 clients at a time
# Each bench starts its own local FTP servers (scripts/servers/with-servers.sh) where it needs them.
#
# A row gives the median of the ratios taken within each pair (ours and the peer measured moments apart,
# in turns), their lowest and highest, the number of pairs, and the one-minute load average before and
# after the bench that measured it. A figure that no bench prints is shown as "n/a (not measured by ...)".
# Every bench's full output is kept in the logs folder (default DIR/speed-goals/<date>).
#
#   --runs N   pairs per measure (default 5; --quick: 1)
#   --up-runs N  pairs of the transfer benches' uploads, which spread more (default: 9, or N of --runs when
#              that is larger; --quick: N of --runs)
#   --quick    small sizes for a smoke check: 64 MiB files, 2,000 files listed, short line and echo runs
#   --table LOGS   prints the table of an earlier run again from its logs folder, running nothing
#
# Exits 0 when every bench ran (goals missed are shown, not failed), 1 when a bench failed, 2 on a wrong
# command line.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../scripts/lib.sh
. "$root/scripts/lib.sh"

usage() {
    echo "usage: ${0##*/} [--runs N] [--up-runs N] [--quick] [--build DIR] [--logs DIR] | --table LOGS" >&2
    exit 2
}

runs='' up_runs='' quick=0 build=$root/build-bench logs='' table_only=''
while (($#)); do
    case $1 in
    --runs)
        (($# >= 2)) || usage
        runs=$2
        shift 2
        ;;
    --up-runs)
        (($# >= 2)) || usage
        up_runs=$2
        shift 2
        ;;
    --quick)
        quick=1
        shift
        ;;
    --build)
        (($# >= 2)) || usage
        build=$2
        shift 2
        ;;
    --logs)
        (($# >= 2)) || usage
        logs=$2
        shift 2
        ;;
    --table)
        (($# >= 2)) || usage
        table_only=$2
        shift 2
        ;;
    *) usage ;;
    esac
done
if [[ -z $runs ]]; then
    runs=$((quick ? 1 : 5))
fi
if [[ -z $up_runs ]]; then
    up_runs=$((quick || runs > 9 ? runs : 9))
fi
for n in "$runs" "$up_runs"; do
    if ! [[ $n =~ ^[0-9]+$ ]] || ((n < 1 || n > 50)); then
        echo "${0##*/}: --runs and --up-runs take a number from 1 to 50" >&2
        exit 2
    fi
done
[[ $build == /* ]] || build=$PWD/$build

if ((quick)); then
    size_mib=64 small_mib=16 files=2000 lines=100000 connections=300
else
    size_mib=1024 small_mib=64 files=100000 lines=1000000 connections=3000
fi
# Time limits: a bench's own budget (it stops taking pairs when spent) and, above it, a hard limit on each
# bench's whole run.
transfer_budget_s=900 listing_budget_s=600 step_limit_s=1500

say() { echo "${0##*/}: $*" >&2; }

declare -A status load_before load_after
started=$(date -u '+%Y-%m-%d %H:%M UTC')
if [[ -n $table_only ]]; then
    [[ -f $table_only/settings && -f $table_only/steps ]] || {
        echo "${0##*/}: $table_only holds no run of this script (settings, steps)" >&2
        exit 2
    }
    logs=$table_only
    up_runs=''
    # shellcheck source=/dev/null # written by an earlier run, below
    . "$logs/settings"
    up_runs=${up_runs:-$runs} # a run from before uploads took pairs of their own
    while read -r name rc before after; do
        status[$name]=$rc load_before[$name]=$before load_after[$name]=$after
    done <"$logs/steps"
fi

failed=0

# ---------------------------------------------------------------------------------------------- steps ---

load1() { cut -d' ' -f1 /proc/loadavg; }

# The step running now, so that a signal or an early end stops it (with its servers and busy loop).
child=''
# shellcheck disable=SC2317 # runs from the traps below
cleanup() {
    local rc=$?
    trap - EXIT INT TERM HUP
    if [[ -n $child ]] && kill -0 "$child" 2>/dev/null; then
        kill -TERM "$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# step NAME COMMAND...: runs the command with its output in $logs/NAME.log, under a hard time limit, and
# notes its status and the load average before and after.
step() {
    local name=$1 start rc=0
    shift
    load_before[$name]=$(load1)
    say "$name: running (load average ${load_before[$name]})"
    start=$SECONDS
    timeout --kill-after=30 "$step_limit_s" "$@" >"$logs/$name.log" 2>&1 &
    child=$!
    wait "$child" || rc=$?
    child=''
    load_after[$name]=$(load1)
    status[$name]=$rc
    echo "$name $rc ${load_before[$name]} ${load_after[$name]}" >>"$logs/steps"
    if ((rc != 0)); then
        failed=1
        say "$name: FAILED (status $rc) after $((SECONDS - start)) s; see $logs/$name.log"
    else
        say "$name: done in $((SECONDS - start)) s (load average ${load_after[$name]})"
    fi
}

# Builds the benches and runs each, its output in the logs folder.
run_benches() {
    ensure_packages "${BUILD_PACKAGES[@]}" curl util-linux procps coreutils
    "$root/scripts/servers/install.sh"
    say "building the benches in $build"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" \
        --target ftp_transfer_bench ftp_listing_bench psock_bench general_server_bench >/dev/null

    logs=${logs:-$build/speed-goals/$(date +%Y%m%d-%H%M%S)}
    mkdir -p "$logs"
    # What --table needs to print this run's table again.
    printf 'runs=%q up_runs=%q quick=%q size_mib=%q small_mib=%q files=%q started=%q\n' \
        "$runs" "$up_runs" "$quick" "$size_mib" "$small_mib" "$files" "$started" >"$logs/settings"
    : >"$logs/steps"

    # psock_bench once per pair: each run reads the same stream with the component (TimeOut 10000, then 0)
    # and with the plain reader, in turn.
    # shellcheck disable=SC2016 # expanded by the inner shell
    local psock_pairs=(bash -c 'for ((i = 1; i <= $2; i++)); do
            echo "== pair $i"; "$1" --no-idle --lines "$3" --repeats 1 || exit
        done' psock-pairs "$build/bench/psock_bench" "$runs" "$lines")
    local transfer=("$here/ftp-transfer-bench.sh" "$build" --runs "$runs" --up-runs "$up_runs" --size-mib "$size_mib"
        --small-mib "$small_mib" --budget-s "$transfer_budget_s")

    say "source: commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) CPUs, logs in $logs"
    step transfer "${transfer[@]}"
    step transfer-tls "${transfer[@]}" --tls
    step listing "$here/ftp-listing-bench.sh" "$build" --files "$files" --runs "$runs" \
        --budget-s "$listing_budget_s"
    step psock "${psock_pairs[@]}"
    step server "$build/bench/general_server_bench" --connections "$connections" --repeats "$runs"
    # Last, so that its load does not linger in the load average of the others.
    step transfer-loaded "${transfer[@]}" --loaded
}

if [[ -z $table_only ]]; then
    run_benches
else
    for name in "${!status[@]}"; do
        [[ ${status[$name]} == 0 ]] || failed=1
    done
fi

# -------------------------------------------------------------------------------------------- figures ---

# stats: numbers on standard input, one a line -> "median min max count" ("- - - 0" for none).
stats() {
    sort -g | awk '{ v[NR] = $1 }
        END {
            if (NR == 0) { print "- - - 0"; exit }
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.6g %.6g %.6g %d\n", m, v[1], v[NR], NR
        }'
}

# pair_ratios LOG DIRECTION FIELD: ours_FIELD / curl_FIELD of every "figure pair" line of a transfer log.
pair_ratios() {
    awk -v d="$2" -v f="$3" '$1 == "figure" && $2 == "pair" {
        delete kv
        for (i = 3; i <= NF; i++) { split($i, p, "="); kv[p[1]] = p[2] }
        if (kv["direction"] == d && kv["curl_" f] > 0) print kv["ours_" f] / kv["curl_" f]
    }' "$1"
}

# pair_values LOG DIRECTION KEY: one value of every "figure pair" line of that direction.
pair_values() {
    awk -v d="$2" -v k="$3" '$1 == "figure" && $2 == "pair" {
        delete kv
        for (i = 3; i <= NF; i++) { split($i, p, "="); kv[p[1]] = p[2] }
        if (kv["direction"] == d) print kv[k]
    }' "$1"
}

# peaks LOG SIZE_MIB: the peak (MiB) of each "figure peak" line of that size.
peaks() {
    awk -v m="$2" '$1 == "figure" && $2 == "peak" {
        delete kv
        for (i = 3; i <= NF; i++) { split($i, p, "="); kv[p[1]] = p[2] }
        if (kv["size_mib"] == m) print kv["peak_mib"]
    }' "$1"
}

# growths LOG: the peak of the large file less that of the small one, per direction.
growths() {
    awk -v big="$size_mib" -v small="$small_mib" '$1 == "figure" && $2 == "peak" {
        delete kv
        for (i = 3; i <= NF; i++) { split($i, p, "="); kv[p[1]] = p[2] }
        peak[kv["direction"], kv["size_mib"]] = kv["peak_mib"]
    }
    END {
        split("upload download", ds, " ")
        for (i = 1; i <= 2; i++)
            if (((ds[i], big) in peak) && ((ds[i], small) in peak)) print peak[ds[i], big] - peak[ds[i], small]
    }' "$1"
}

# listing_ratios LOG wall|cpu: ours/curl of every measured run of the listing bench
# ("  run N: ms ours X curl Y; CPU ms ours A curl B").
listing_ratios() {
    awk -v which="$2" '$1 == "run" && $3 == "ms" && $4 == "ours" {
        line = $0
        sub(/^.*: ms ours /, "", line)
        split(line, w, /[ ;]+/)  # X curl Y CPU ms ours A curl B
        if (which == "wall" && w[3] > 0) print w[1] / w[3]
        if (which == "cpu" && w[9] > 0) print w[7] / w[9]
    }' "$1"
}

# psock_ratios LOG: the component's line rate (TimeOut 10000) over the plain reader's, one per pair.
psock_ratios() {
    awk '$1 == "component," && $2 == "TimeOut" && $3 == "10000" { print $NF }' "$1"
}

# server_ratios LOG CLIENTS: the rate ratio of each run, from "clients N  ratio R (runs: r1 r2 ...)".
server_ratios() {
    awk -v c="$2" '$1 == "clients" && $2 == c && $3 == "ratio" && $4 ~ /x$/ && /\(runs: / {
        line = $0
        sub(/^.*\(runs: /, "", line)
        sub(/\).*$/, "", line)
        n = split(line, r, " ")
        for (i = 1; i <= n; i++) print r[i]
    }' "$1"
}

# idle_figure LOG: "CLIENTS PERCENT" from the idle clients' line of general_server_bench
# ("TNMGeneralServer idle  clients N  idle in ReadLn  cpu X % of a core over S s"), nothing without one.
idle_figure() {
    awk '$1 == "TNMGeneralServer" && $2 == "idle" && $3 == "clients" {
        for (i = 4; i < NF; i++) if ($i == "cpu") { print $4, $(i + 1); exit }
    }' "$1"
}

# ---------------------------------------------------------------------------------------------- table ---

rows=()
# row WHAT GOAL STEP OP LIMIT UNIT "median min max count": one line of the table; OP is >=, <= or <; UNIT
# "x" for a ratio, else a unit after the figure.
row() {
    local what=$1 goal=$2 name=$3 op=$4 limit=$5 unit=$6 median min max count verdict shown spread
    read -r median min max count <<<"$7"
    if [[ ${status[$name]:-none} != 0 ]]; then
        rows+=("$what|$goal|n/a ($name bench failed: $logs/$name.log)||||")
        return
    fi
    if ((count == 0)); then
        rows+=("$what|$goal|n/a (no figure in $logs/$name.log)||||")
        return
    fi
    verdict=$(awk -v m="$median" -v op="$op" -v l="$limit" 'BEGIN {
        ok = (op == ">=") ? m >= l : (op == "<=") ? m <= l : m < l
        print ok ? "met" : "MISSED" }')
    if [[ $unit == x ]]; then
        shown=$(printf '%.2fx' "$median")
        spread=$(printf '%.2f to %.2f' "$min" "$max")
    else
        shown=$(printf '%.1f %s' "$median" "$unit")
        spread=$(printf '%.1f to %.1f' "$min" "$max")
    fi
    rows+=("$what|$goal|$shown|$spread|$count|${load_before[$name]}/${load_after[$name]}|$verdict")
}
na_row() { rows+=("$1|$2|n/a ($3)||||"); }

L=$logs
size_text=$( ((size_mib % 1024 == 0)) && echo "$((size_mib / 1024)) GiB" || echo "$size_mib MiB")
small_text="$small_mib MiB"
for cond in quiet loaded; do
    name=transfer
    [[ $cond == loaded ]] && name="transfer-loaded"
    for dir in download upload; do
        row "$size_text $dir, $cond: speed vs curl" ">= 1.1x" "$name" ">=" 1.1 x \
            "$(pair_ratios "$L/$name.log" "$dir" mbps | stats)"
        row "$size_text $dir, $cond: CPU per GiB vs curl" "<= 0.9x" "$name" "<=" 0.9 x \
            "$(pair_ratios "$L/$name.log" "$dir" cpu | stats)"
    done
done
for dir in download upload; do
    row "$size_text $dir, TLS: speed vs curl --ssl-reqd" ">= 1.0x" transfer-tls ">=" 1.0 x \
        "$(pair_ratios "$L/transfer-tls.log" "$dir" mbps | stats)"
    row "$size_text $dir, TLS: CPU per GiB vs curl" "<= 1.0x" transfer-tls "<=" 1.0 x \
        "$(pair_ratios "$L/transfer-tls.log" "$dir" cpu | stats)"
done
row "context switches per GiB downloaded vs curl" "<= 2x" transfer "<=" 2.0 x \
    "$(pair_ratios "$L/transfer.log" download switches | stats)"

# The listing bench says whether its listing parses the lines; until it does, its figures are shown as what
# they are, and the goal's row (ParseList on) stays unmeasured.
files_text=$(sed -e ':a' -e 's/\B[0-9]\{3\}\>/,&/' -e 'ta' <<<"$files")
if grep -qiE 'parselist( is)?[ :=]*(on|true)' "$L/listing.log" 2>/dev/null; then
    row "list $files_text files, ParseList on: time vs curl" "<= 1.1x" listing "<=" 1.1 x \
        "$(listing_ratios "$L/listing.log" wall | stats)"
    row "list $files_text files, ParseList on: CPU vs curl" "<= 2x" listing "<=" 2.0 x \
        "$(listing_ratios "$L/listing.log" cpu | stats)"
    row "list $files_text files: parsed list held, fresh process" "<= 12 MiB" listing "<=" 12 MiB \
        "$(awk '$1 == "fresh" && $2 == "process:" { for (i = 3; i < NF; i++) if ($i == "MiB") print $(i + 1) }' \
            "$L/listing.log" | stats)"
else
    na_row "list $files_text files, ParseList on: time vs curl" "<= 1.1x" \
        "not measured by ftp_listing_bench: it lists with ParseList off"
    na_row "list $files_text files, ParseList on: CPU vs curl" "<= 2x" \
        "not measured by ftp_listing_bench: it lists with ParseList off"
    row "  (the same with ParseList off: time)" "<= 1.1x" listing "<=" 1.1 x \
        "$(listing_ratios "$L/listing.log" wall | stats)"
    row "  (the same with ParseList off: CPU)" "<= 2x" listing "<=" 2.0 x \
        "$(listing_ratios "$L/listing.log" cpu | stats)"
fi

row "ReadLn line rate vs plain buffered reader" ">= 0.5x" psock ">=" 0.5 x "$(psock_ratios "$L/psock.log" | stats)"
for clients in 1 2; do
    row "echo server conn/s vs plain threads, $clients client$( ((clients > 1)) && echo s)" ">= 0.8x" server ">=" 0.8 x \
        "$(server_ratios "$L/server.log" "$clients" | stats)"
done
read -r idle_clients idle_cpu <<<"$(idle_figure "$L/server.log" 2>/dev/null || true)" || true
if [[ -n ${idle_clients:-} && -n ${idle_cpu:-} ]]; then
    # One measure, not a pair: the figure is the share of one core that the server's process took while
    # that many clients waited in ReadLn.
    row "$idle_clients idle server clients: CPU$( ((idle_clients != 500)) && echo " (500 asked)")" \
        "< 2% of a core" server "<" 2.0 "%" \
        "$idle_cpu $idle_cpu $idle_cpu 1"
else
    na_row "500 idle server clients: CPU" "< 2% of a core" "not measured by general_server_bench"
fi

row "peak memory, $size_text transfer (up, down)" "< 16 MiB" transfer "<" 16 MiB \
    "$(peaks "$L/transfer.log" "$size_mib" | sort -g | awk '{ v[NR] = $1 } END {
        if (NR) printf "%s %s %s %d\n", v[NR], v[1], v[NR], NR; else print "- - - 0" }')"
row "peak memory, $size_text TLS transfer (up, down)" "< 14 MiB" transfer-tls "<" 14 MiB \
    "$(peaks "$L/transfer-tls.log" "$size_mib" | sort -g | awk '{ v[NR] = $1 } END {
        if (NR) printf "%s %s %s %d\n", v[NR], v[1], v[NR], NR; else print "- - - 0" }')"
row "peak growth $small_text -> $size_text (up, down, TLS)" "< 1 MiB: flat" transfer "<" 1.0 MiB \
    "$(cat <(growths "$L/transfer.log") <(growths "$L/transfer-tls.log") | sort -g | awk '{ v[NR] = $1 } END {
        if (NR) printf "%s %s %s %d\n", v[NR], v[1], v[NR], NR; else print "- - - 0" }')"

# ---------------------------------------------------------------------------------------------- print ---

echo
echo "speed goals: $runs pair(s) per measure, $up_runs per transfer upload$( ((quick)) && echo ", --quick sizes"); $(nproc) CPUs; $started"
echo "median and spread (lowest to highest) of the ratios ours/peer taken within each pair; memory rows: the"
echo "largest figure and the range over the measures (pairs: how many); load: one-minute average before/after"
echo
fmt='%-50s %-15s %-9s %-14s %5s %-11s %s\n'
# shellcheck disable=SC2059 # the format is the table's
printf "$fmt" what goal median spread pairs load met
printf '%s\n' "$(printf '%.0s-' {1..115})"
for r in "${rows[@]}"; do
    IFS='|' read -r what goal median spread count load verdict <<<"$r"
    if [[ $median == n/a* ]]; then
        printf '%-50s %-15s %s\n' "$what" "$goal" "$median"
    else
        # shellcheck disable=SC2059
        printf "$fmt" "$what" "$goal" "$median" "$spread" "$count" "$load" "$verdict"
    fi
done

# The medians behind the transfer ratios, for scale.
echo
for name in transfer transfer-tls transfer-loaded; do
    [[ ${status[$name]:-none} == 0 ]] || continue
    for dir in download upload; do
        median() { pair_values "$L/$name.log" "$dir" "$1" | stats | cut -d' ' -f1; }
        printf '%-16s %-8s MB/s ours %6.0f curl %6.0f; CPU s/GiB ours %.3f curl %.3f; switches/GiB ours %.0f curl %.0f\n' \
            "$name" "$dir" "$(median ours_mbps)" "$(median curl_mbps)" "$(median ours_cpu)" "$(median curl_cpu)" \
            "$(median ours_switches)" "$(median curl_switches)" || true
        # The client's page faults per session and the pre-fault write before each (logs from before the
        # pre-fault have neither: "-").
        printf '%-16s %-8s page faults minor/major ours %s/%s curl %s/%s; pre-fault write s/GiB ours %s curl %s\n' \
            "" "" "$(median ours_minflt)" "$(median ours_majflt)" "$(median curl_minflt)" "$(median curl_majflt)" \
            "$(median ours_prefault)" "$(median curl_prefault)"
    done
done
if [[ -f $L/transfer-loaded.log ]]; then
    grep -h '^busy loop on CPU' "$L/transfer-loaded.log" | sed 's/^/loaded: /' || true
fi
echo "logs: $logs"
exit "$failed"
