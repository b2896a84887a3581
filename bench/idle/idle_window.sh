#!/bin/bash
# Inside serve-board at scale 1: lets the board settle, then over a CPU
# window reads each daemon's CPU (own and reaped children's), then over a
# count window traces each daemon with strace -f -T to count what it did
# (strace slows what it traces, so the CPU is read in a window of its own),
# then measures the unit costs and prints the run's table (idle_report.py
# run); after BENCH_IDLE_RUNS runs (default 3) prints each daemon's min,
# median and max over them (idle_report.py summary).
#   Usage: idle_window.sh UNITS_PROGRAM
set -uo pipefail
UNITS=${1:?usage: idle_window.sh UNITS_PROGRAM}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
OUT=$UBB_ENV_WORK/idle
mkdir -p "$OUT"
SETTLE=${BENCH_IDLE_SETTLE:-20}
WINDOW=${BENCH_IDLE_SECONDS:-40}
TRACE=${BENCH_IDLE_TRACE_SECONDS:-40}
RUNS=${BENCH_IDLE_RUNS:-3}
BOARD=${UBB_BOARD_JSON:-$UBB_SOURCE_DIR/sim/ubbsim/board.json}

declare -A pids
for name in logkeeperd fusewarden busdock bootwright sensorwatchd linkwatchd \
    gpumetricd wellnessd; do
    var=UBB_PID_$name
    [ -n "${!var:-}" ] && pids[$name]=${!var}
done
pids[ubbsim]=$UBBSIM_PID
for f in OBJECT_MAPPER:object-mapper FRU_DEVICE:fru-device CHASSIS:chassis \
    TELEMETRY:telemetry BMC_STATE:bmc-state CRASHDUMP:crashdump \
    SW_UPDATER:software-updater; do
    var=UBB_${f%%:*}_PID
    [ -n "${!var:-}" ] && pids[${f#*:}-standin]=${!var}
done

sleep "$SETTLE"
# pelkod is started in the background once standby power is on.
[ -f "$UBB_ENV_WORK/pelkod.pid" ] && pids[pelkod]=$(cat "$UBB_ENV_WORK/pelkod.pid")

# A process's CPU seconds: its threads' run time to the nanosecond (from
# schedstat) and its reaped children's in clock ticks, and which threads it
# has.  /proc/PID/stat counts in ticks (10 ms) only, which is a tenth of what
# a small daemon spends in a minute; it is the fallback when a thread ended
# within the window, taking its schedstat with it.
hz=$(getconf CLK_TCK)
cpu() {
    local pid=$1 tids
    tids=$(ls "/proc/$pid/task" 2>/dev/null | sort -n | tr '\n' ,)
    [ -n "$tids" ] || return 0
    awk -v hz="$hz" -v tids="$tids" '
        FILENAME ~ /schedstat/ {ns += $1; next}
        {ticks = $14 + $15; children = $16 + $17}
        END {printf "%s %.9f %.2f %.2f\n", tids, ns / 1e9,
             ticks / hz, children / hz}' \
        "/proc/$pid"/task/*/schedstat "/proc/$pid/stat" 2>/dev/null
}
# One run in RUN: the CPU window, the count window, the unit costs.
measure_run() {
    local RUN=$1 name pid t1 used hwm uss start seconds tracers
    mkdir -p "$RUN"
    local -A t0
    for name in "${!pids[@]}"; do t0[$name]=$(cpu "${pids[$name]}"); done
    start=$(date +%s.%N)
    sleep "$WINDOW"
    seconds=$(awk "BEGIN {print $(date +%s.%N) - $start}")
    : >"$RUN/cpu"
    for name in "${!pids[@]}"; do
        pid=${pids[$name]}
        t1=$(cpu "$pid")
        if [ -z "$t1" ] || [ -z "${t0[$name]}" ]; then
            echo "bench_idle: $name (pid $pid) ended during the window" >&2
            continue
        fi
        used=$(awk -v a="${t0[$name]}" -v b="$t1" 'BEGIN {
            split(a, x, " "); split(b, y, " ")
            n = split(x[1], before, ","); kept = 1
            for (i = 1; i < n; i++)
                if (index("," y[1], "," before[i] ",") == 0) kept = 0
            own = kept ? y[2] - x[2] : y[3] - x[3]
            print own + y[4] - x[4]}')
        hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
        uss=$(awk '/^Private_(Clean|Dirty):/ {n += $2} END {print n}' "/proc/$pid/smaps_rollup")
        echo "$name $pid $used $seconds $hwm $uss" >>"$RUN/cpu"
    done

    tracers=()
    for name in "${!pids[@]}"; do
        case $name in ubbsim | *-standin) continue ;; esac
        strace -f -qq -yy -T -s 200 -o "$RUN/trace.$name" \
            -e trace=open,openat,ioctl,read,write,sendto,sendmsg,writev,connect,execve,clone,clone3,vfork,fork,epoll_wait,epoll_pwait,epoll_pwait2,poll,ppoll,select,pselect6,clock_nanosleep,nanosleep \
            -p "${pids[$name]}" 2>"$RUN/strace.$name.err" &
        tracers+=("$!")
    done
    start=$(date +%s.%N)
    sleep "$TRACE"
    for pid in "${tracers[@]}"; do kill -INT "$pid" 2>/dev/null; done
    for pid in "${tracers[@]}"; do wait "$pid" 2>/dev/null; done
    awk "BEGIN {print $(date +%s.%N) - $start}" >"$RUN/trace_seconds"
    python3 "$HERE/idle_report.py" run "$RUN" "$UNITS" "$BOARD"
}

runs=()
for r in $(seq 1 "$RUNS"); do
    echo "-- run $r of $RUNS"
    measure_run "$OUT/run$r"
    runs+=("$OUT/run$r")
done
python3 "$HERE/idle_report.py" summary "${runs[@]}"
