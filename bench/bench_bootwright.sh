#!/bin/bash
# Whole-run figures of bootwright on the simulated board:
#   1. bring-up wall time (process start to BasePowerStatus "On") at
#      UBB_TIME_SCALE=0.01, against 0.01 x the waits the power steps
#      mandate on that road, so the ratio shows bootwright's own overhead
#      plus the board's (simulated rail and power-good delays, I2C over FUSE);
#   2. CPU seconds per minute while the board sits powered, at scale 1 (real
#      time), from utime+stime of /proc/PID/stat;
#   3. peak RSS (VmHWM) of bootwright.
# Mandated waits on the main road (cold board, eight OAMs, host enable up
# from the start), in ms:
#   standby 1: 3 x 100 after SMC_FPGA_PROG_CTRL + 200 after the registers   500
#   FPGA rails: 5 rails x 100 after each control write, then 3000          3500
#   standby 2: retimer new rails off 2 x 100, 1500, retimer rails on 6 x 100,
#              new rails on 2 x 100, OAM rails 2 x 100, FRU scan pass 3000 5700
#   base power-on: 1000 + 1000 + 1000 + 5000 (fanout) + 1000 (base PG)     9000
#   sum                                                                   18700
# The figures come from the sanitizer build that ./ubb bench uses.
# Usage: bench/bench_bootwright.sh PROGRAM (BUILD/bench/bootwright/...)
# BENCH_CPU_SECONDS sets the powered window of step 2 (default 30).
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_bootwright.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0:detect_leaks=0}
MANDATED_MS=18700
WINDOW=${BENCH_CPU_SECONDS:-30}

# One board: prints "bringup=SECONDS", then with a window W > 0
# "cpu=SECONDS" over W seconds of the powered board, and "hwm=KB".
run_board() { # SCALE WINDOW
    UBB_TIME_SCALE=$1 "$HERE/../sim/env/board-env" bash -c '
        window=$0
        on() {
            busctl --timeout=2 get-property xyz.openbmc_project.Bootwright \
                /xyz/openbmc_project/Bootwright \
                xyz.openbmc_project.Bootwright.Power_Status BasePowerStatus \
                2>/dev/null | grep -q "\"On\""
        }
        ubbsim-ctl line set GPU_BASE_PWR_EN 1 >/dev/null
        start=$(date +%s.%N)
        "$UBB_BUILD_DIR/bootwright/bootwright" >"$UBB_ENV_WORK/bootwright.log" 2>&1 &
        pid=$!
        for _ in $(seq 30000); do
            on && break
            kill -0 $pid 2>/dev/null || { echo "bootwright ended" >&2; exit 1; }
            sleep 0.005
        done
        on || { echo "base power never came on" >&2; exit 1; }
        end=$(date +%s.%N)
        echo "bringup=$(awk "BEGIN {print $end - $start}")"
        if [ "$window" -gt 0 ]; then
            sleep 2
            ticks() { awk "{print \$14 + \$15}" /proc/$pid/stat; }
            t1=$(ticks)
            sleep "$window"
            t2=$(ticks)
            echo "cpu=$(awk "BEGIN {print ($t2 - $t1) / $(getconf CLK_TCK)}")"
        fi
        echo "hwm=$(awk "/^VmHWM/ {print \$2}" /proc/$pid/status)"
        kill $pid
        wait $pid 2>/dev/null || true
    ' "$2"
}

value() { sed -n "s/^$1=//p" <<<"$2"; }
calc() { awk "BEGIN {print $*}"; }

fast=$(run_board 0.01 0)
bringup=$(value bringup "$fast")
mandated=$(calc "0.01 * $MANDATED_MS / 1000")
printf 'bring-up at UBB_TIME_SCALE=0.01: %.3f s wall, mandated waits %.3f s, ratio %.2f\n' \
    "$bringup" "$mandated" "$(calc "$bringup / $mandated")"

real=$(run_board 1 "$WINDOW")
cpu=$(value cpu "$real")
printf 'bring-up at UBB_TIME_SCALE=1: %.2f s wall, mandated waits %.2f s, ratio %.2f\n' \
    "$(value bringup "$real")" "$(calc "$MANDATED_MS / 1000")" \
    "$(calc "$(value bringup "$real") * 1000 / $MANDATED_MS")"
printf 'CPU while powered (scale 1, %d s window): %.3f CPU s per minute\n' \
    "$WINDOW" "$(calc "$cpu * 60 / $WINDOW")"
printf 'peak RSS (VmHWM): %s kB (fast run), %s kB (real-time run)\n' \
    "$(value hwm "$fast")" "$(value hwm "$real")"
