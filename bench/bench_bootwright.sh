#!/bin/bash
# Whole-run figures of the daemons on the simulated board, from the build
# that ./ubb bench uses (optimised, no sanitizers):
#   1. bring-up wall time, bootwright's start to the PropertiesChanged
#      signal that carries BasePowerStatus "On" (the signal's own time
#      stamp), at UBB_TIME_SCALE=0.01 and at 1, against the waits the road
#      mandates at that scale, so the ratio shows bootwright's own overhead
#      plus the board's (simulated rail and power-good delays, I2C over FUSE);
#   2. CPU of each daemon and of ubbsim while the board sits powered and
#      idle at scale 1, as a share of one core, from utime+stime of
#      /proc/PID/stat;
#   3. peak RSS (VmHWM) of each daemon and of ubbsim.
# Waits on the main road (cold board, eight OAMs, host enable up from the
# start), in ms, as bootwright's main thread requests them at scale 1
# (checked with strace), poll periods included: the simulated rails are
# good 200 ms after their control write, so each rail's 100 ms settle is
# followed by about nine 10 ms power-good polls, as on a board whose rails
# take that long.  The wait for the own D-Bus thread is an event, not a
# period, and is not counted.
#   standby 1: 3 x 100 after SMC_FPGA_PROG_CTRL + 200 after the registers   500
#   FPGA rails: 5 rails x 100 + 43 x 10 power-good polls, then 3000        3930
#   UBB FPGA configuration: 1000 with PROG_B low, 100, TULKA_DBREQ_L
#              polls; standby 2: retimer rails off, 1500, retimer, new and
#              OAM rails on, the FRU-scan 3000 (17 x 100 and 103 x 10 in
#              all, with 1000 + 1500 + 3000)                            8230
#   base power-on: 1000 + 1000 + 1000 + 5000 (fanout) + 1000, then
#              7 x 100 module power-good polls                          9700
#   sum                                                                22360
# Usage: bench/bench_bootwright.sh PROGRAM (BUILD/bench/bootwright/...)
# BENCH_CPU_SECONDS sets the idle window of step 2 (default 30).
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_bootwright.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0:detect_leaks=0}
ROAD_MS=22360
mandated_ms() { # SCALE (the list is in board time)
    echo "$ROAD_MS"
}
WINDOW=${BENCH_CPU_SECONDS:-30}

# One board with logkeeperd, fusewarden and bootwright: prints
# "bringup=SECONDS", then with a window W > 0 "cpu_NAME=SECONDS" over W
# seconds of the powered board, and "hwm_NAME=KB" for each process.
run_board() { # SCALE WINDOW
    UBB_TIME_SCALE=$1 "$HERE/../sim/env/board-env" bash -c '
        set -uo pipefail
        window=$0
        . "$UBB_SOURCE_DIR/sim/env/process.sh"
        declare -A pids=([ubbsim]=$UBBSIM_PID)
        serve() { # NAME BUSNAME [ARG...]
            local name=$1 bus=$2
            shift 2
            start_tied "$UBB_BUILD_DIR/$name/$name" "$@" >"$UBB_ENV_WORK/$name.log" 2>&1
            pids[$name]=$TIED_PID
            WAIT_WHILE_ALIVE=$TIED_PID wait_for 60 bus_name_owned "$bus" ||
                { echo "$name did not come up" >&2; exit 1; }
        }
        serve logkeeperd xyz.openbmc_project.ZalvoLog
        serve fusewarden xyz.openbmc_project.rm
        # bootwright reads the eROT while it starts: its endpoint first.
        serve busdock xyz.openbmc_project.MCTP.SMBus15 -b 15

        # The signal carries its own time stamp, so the wait for it costs
        # the board nothing.
        monitor=$UBB_ENV_WORK/power-signals.log
        stdbuf -oL dbus-monitor --system \
            "type=signal,interface=org.freedesktop.DBus.Properties,member=PropertiesChanged,path=/xyz/openbmc_project/Bootwright" \
            >"$monitor" 2>&1 &
        monitor_up() { grep -q NameLost "$monitor"; }
        wait_for 30 monitor_up || { echo "dbus-monitor did not start" >&2; exit 1; }
        # time=T of the first signal whose body names BasePowerStatus "On".
        on_time() {
            awk "/^signal / { base = 0; for (i = 1; i <= NF; i++) if (\$i ~ /^time=/) t = substr(\$i, 6) }
                 /string \"BasePowerStatus\"/ { base = 1; next }
                 base && /string \"On\"/ { print t; exit }
                 /^   *dict entry/ { base = 0 }" "$monitor"
        }

        ubbsim-ctl line set GPU_BASE_PWR_EN 1 >/dev/null
        start=$(date +%s.%N)
        start_tied "$UBB_BUILD_DIR/bootwright/bootwright" >"$UBB_ENV_WORK/bootwright.log" 2>&1
        pids[bootwright]=$TIED_PID
        powered() { [ -n "$(on_time)" ]; }
        if ! WAIT_WHILE_ALIVE=$TIED_PID wait_for 900 powered; then
            echo "base power never came on" >&2
            tail -n 20 "$UBB_ENV_WORK/bootwright.log" >&2
            exit 1
        fi
        echo "bringup=$(awk "BEGIN {print $(on_time) - $start}")"
        if [ "$window" -gt 0 ]; then
            sleep 2
            ticks() { awk "{print \$14 + \$15}" /proc/$1/stat; }
            # Times the process blocked, all threads: each is a round trip
            # to a peer or a sleep, and on a virtual machine each wake-up
            # is the bulk of what an idle daemon costs.
            waits() { cat /proc/$1/task/*/status | awk "/^voluntary_ctxt_switches/ {n += \$2} END {print n}"; }
            declare -A t1 w1
            for name in "${!pids[@]}"; do
                t1[$name]=$(ticks "${pids[$name]}")
                w1[$name]=$(waits "${pids[$name]}")
            done
            sleep "$window"
            for name in "${!pids[@]}"; do
                echo "cpu_$name=$(awk "BEGIN {print ($(ticks "${pids[$name]}") - ${t1[$name]}) / $(getconf CLK_TCK)}")"
                echo "waits_$name=$(($(waits "${pids[$name]}") - ${w1[$name]}))"
            done
        fi
        for name in "${!pids[@]}"; do
            echo "hwm_$name=$(awk "/^VmHWM/ {print \$2}" /proc/${pids[$name]}/status)"
        done
    ' "$2"
}

value() { sed -n "s/^$1=//p" <<<"$2"; }
calc() { awk "BEGIN {print $*}"; }

fast=$(run_board 0.01 0)
fast_up=$(value bringup "$fast")
fast_road=$(calc "0.01 * $(mandated_ms 0.01) / 1000")
fast_ratio=$(calc "$fast_up / $fast_road")
printf 'bring-up at UBB_TIME_SCALE=0.01: %.3f s wall, mandated waits %.3f s, ratio %.2f\n' \
    "$fast_up" "$fast_road" "$fast_ratio"

real=$(run_board 1 "$WINDOW")
real_up=$(value bringup "$real")
real_road=$(calc "$(mandated_ms 1) / 1000")
real_ratio=$(calc "$real_up * 1000 / $(mandated_ms 1)")
printf 'bring-up at UBB_TIME_SCALE=1: %.2f s wall, mandated waits %.2f s, ratio %.3f (target <= 1.05)\n' \
    "$real_up" "$real_road" "$real_ratio"
printf 'idle CPU while powered (scale 1, %d s window), %% of one core, and wake-ups per second:\n' "$WINDOW"
daemons=0
for name in logkeeperd fusewarden busdock bootwright ubbsim; do
    share=$(calc "$(value "cpu_$name" "$real") * 100 / $WINDOW")
    printf '  %-11s %6.3f %%  %6.1f/s\n' "$name" "$share" \
        "$(calc "$(value "waits_$name" "$real") / $WINDOW")"
    [ "$name" = ubbsim ] || daemons=$(calc "$daemons + $share")
done
printf '  %-11s %6.3f %% (target <= 0.5)\n' "daemons" "$daemons"
printf 'peak RSS (VmHWM), kB, scale 0.01 run / scale 1 run (target <= 8192 per daemon):\n'
peak_kb=0 peak_name=
for name in logkeeperd fusewarden busdock bootwright ubbsim; do
    printf '  %-11s %6s / %6s\n' "$name" "$(value "hwm_$name" "$fast")" "$(value "hwm_$name" "$real")"
    for kb in $(value "hwm_$name" "$fast") $(value "hwm_$name" "$real"); do
        if [ "$name" != ubbsim ] && [ "$kb" -gt "$peak_kb" ]; then
            peak_kb=$kb peak_name=$name
        fi
    done
done

if [ -n "${BENCH_RESULTS:-}" ]; then
    {
        printf 'bring-up at UBB_TIME_SCALE=0.01\t%.3f s\t%.3f s (mandated waits)\t%.2f\t1\n' \
            "$fast_up" "$fast_road" "$fast_ratio"
        printf 'bring-up at UBB_TIME_SCALE=1\t%.2f s\t%.2f s (mandated waits)\t%.3f\t1\n' \
            "$real_up" "$real_road" "$real_ratio"
        printf 'idle CPU of the daemons, powered\t%.3f %% of one core (%d s)\t\t\t1\n' \
            "$daemons" "$WINDOW"
        printf 'peak RSS of the largest daemon\t%s kB (%s)\t\t\t2\n' "$peak_kb" "$peak_name"
    } >>"$BENCH_RESULTS"
fi
