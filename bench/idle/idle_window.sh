#!/bin/bash
# Inside serve-board at scale 1: lets the board settle, then over a CPU
# window reads each daemon's CPU (own and reaped children's, from
# /proc/PID/stat), then over a count window traces each daemon with
# strace -f to count what it did (strace slows what it traces, so the CPU
# is read in a window of its own), then measures the unit costs and
# prints the table (idle_report.py).
#   Usage: idle_window.sh UNITS_PROGRAM
set -uo pipefail
UNITS=${1:?usage: idle_window.sh UNITS_PROGRAM}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
OUT=$UBB_ENV_WORK/idle
mkdir -p "$OUT"
SETTLE=${BENCH_IDLE_SETTLE:-20}
WINDOW=${BENCH_IDLE_SECONDS:-60}
TRACE=${BENCH_IDLE_TRACE_SECONDS:-20}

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

ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat" 2>/dev/null; }
declare -A t0
for name in "${!pids[@]}"; do t0[$name]=$(ticks "${pids[$name]}"); done
start=$(date +%s.%N)
sleep "$WINDOW"
seconds=$(awk "BEGIN {print $(date +%s.%N) - $start}")
hz=$(getconf CLK_TCK)
: >"$OUT/cpu"
for name in "${!pids[@]}"; do
    pid=${pids[$name]}
    t1=$(ticks "$pid")
    if [ -z "$t1" ] || [ -z "${t0[$name]}" ]; then
        echo "bench_idle: $name (pid $pid) ended during the window" >&2
        continue
    fi
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
    uss=$(awk '/^Private_(Clean|Dirty):/ {n += $2} END {print n}' "/proc/$pid/smaps_rollup")
    echo "$name $pid $(awk "BEGIN {print ($t1 - ${t0[$name]}) / $hz}") $seconds $hwm $uss" >>"$OUT/cpu"
done

tracers=()
for name in "${!pids[@]}"; do
    case $name in ubbsim | *-standin) continue ;; esac
    strace -f -qq -yy -s 200 -o "$OUT/trace.$name" \
        -e trace=open,openat,ioctl,read,write,sendto,sendmsg,writev,connect,execve,clone,clone3,vfork,fork,epoll_wait,epoll_pwait,epoll_pwait2,poll,ppoll,select,pselect6,clock_nanosleep,nanosleep \
        -p "${pids[$name]}" 2>"$OUT/strace.$name.err" &
    tracers+=("$!")
done
start=$(date +%s.%N)
sleep "$TRACE"
for pid in "${tracers[@]}"; do kill -INT "$pid" 2>/dev/null; done
for pid in "${tracers[@]}"; do wait "$pid" 2>/dev/null; done
awk "BEGIN {print $(date +%s.%N) - $start}" >"$OUT/trace_seconds"

python3 "$HERE/idle_report.py" "$OUT" "$UNITS" \
    "${UBB_BOARD_JSON:-$UBB_SOURCE_DIR/sim/ubbsim/board.json}"
