#!/usr/bin/env bash
# window-quit.sh ENVOI_FTP [--runs N]: from the click on "Quitter" to the end of the process, N times (5
# unless set), on the display of the caller (bench/window-bench.sh BUILD_DIR quit starts Xvfb for it).
# The window is not connected; xdotool's own start is in each figure (about 0.1 s). Needs xdotool.
set -euo pipefail
program=$1
shift
runs=5
[[ ${1:-} == --runs ]] && runs=$2
command -v xdotool >/dev/null || {
    echo "${0##*/}: xdotool is missing: apt-get install xdotool" >&2
    exit 2
}
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
times=()
for ((i = 1; i <= runs; i++)); do
    XDG_CONFIG_HOME=$config "$program" 2>/dev/null &
    pid=$!
    window=$(timeout 10 xdotool search --sync --onlyvisible --pid "$pid" | head -1)
    sleep 0.5
    # "Quitter": 544 + 64, 184 + 12 in the window's client area.
    start=$(date +%s%N)
    xdotool mousemove --window "$window" 608 196 click 1
    for ((poll = 0; poll < 2000; poll++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.005
    done
    end=$(date +%s%N)
    kill -KILL "$pid" 2>/dev/null && echo "run $i: still running 10 s after the click" >&2
    wait "$pid" 2>/dev/null || true
    times+=($(((end - start) / 1000000)))
    echo "run $i: $((${times[-1]})) ms"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "click on Quitter to the end of the process, median of $runs: ${sorted[$((runs / 2))]} ms" \
    "(min ${sorted[0]}, max ${sorted[-1]}; goal <= 300 ms); load average $(cut -d' ' -f1-3 /proc/loadavg)"
