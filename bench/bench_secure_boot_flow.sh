#!/bin/bash
# Runs bench_secure_boot_flow in the board environment, each run on a fresh
# board (the environment's consistent one: both store sides alike, every
# device holding side A's images, VR updates switched on and finding every
# VR up to date), with busdock serving bus 15 and fusewarden the RM
# digests.  The board's waits are scaled by UBB_TIME_SCALE (0.01 unless
# set).  A first run under strace counts what the flow does, thread by
# thread (its figure is not used: tracing slows it); then
# BENCH_FLOW_RUNS (default 5) untraced runs each time the flow and measure
# the unit costs, and bench/bootwright/flow_floor.py sets each run against
# the floor of those counts at that run's costs.
#   Usage: bench/bench_secure_boot_flow.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_secure_boot_flow.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=${UBB_TIME_SCALE:-0.01}
RUNS=${BENCH_FLOW_RUNS:-5}
FLOOR=$HERE/bootwright/flow_floor.py
WORK=$(mktemp -d "$UBB_BUILD_DIR/bench-flow.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# board_run OUTPUT [TRACE]: one run on a fresh board; the trace goes to the
# build folder as the environment sees it.
board_run() {
    local output=$1 trace=${2:-}
    "$HERE/../sim/env/board-env" bash -c '
        set -euo pipefail
        . "$UBB_SOURCE_DIR/bench/secure_boot_daemons.sh"
        # (Not exec: busdock and fusewarden are children of this shell.)
        if [ -n "$1" ]; then
            strace -f --seccomp-bpf -qq -ttt -yy -s 512 -o "$UBB_HOST_BUILD_DIR/$1" \
                -e trace=nanosleep,clock_nanosleep,ioctl,sendmsg,read,clone,clone3,vfork,fork "$0"
        else
            "$0"
        fi' "$PROG" "$trace" >"$output"
}

echo "-- traced run (counts)"
board_run "$WORK/traced.out" "${WORK#"$UBB_BUILD_DIR"/}/trace"
python3 "$FLOOR" count "$WORK/trace" "$WORK/traced.out" >"$WORK/counts.json"
BENCH_FLOW_I2C=$(python3 "$FLOOR" i2c "$WORK/counts.json")
BENCH_FLOW_MTD=$(python3 "$FLOOR" mtd "$WORK/counts.json")
export BENCH_FLOW_I2C BENCH_FLOW_MTD
outputs=()
for run in $(seq "$RUNS"); do
    echo "-- run $run"
    if board_run "$WORK/run.$run"; then
        grep -v '^unit \|^flow_window ' "$WORK/run.$run" || true
    else
        echo "run $run failed:"
        cat "$WORK/run.$run"
    fi
    outputs+=("$WORK/run.$run")
done
python3 "$FLOOR" report "$WORK/counts.json" "${outputs[@]}"
