#!/bin/bash
# The whole board up at UBB_TIME_SCALE=1 and idle: each daemon's CPU beside
# the floor of the operations it did in the same time (I2C transfers by bus,
# GPIO line requests and reads, D-Bus calls made and answered and signals
# sent, sideband calls, processes started, timer wake-ups), each at its unit
# cost measured by a bare loop against the same board in the same run; and
# the board's own share (ubbsim, the platform stand-ins).
#   Usage: bench/bench_idle.sh PROGRAM (BUILD/bench/idle/bench_idle)
# BENCH_IDLE_SETTLE, BENCH_IDLE_SECONDS and BENCH_IDLE_TRACE_SECONDS set the
# settling time and each run's two windows (defaults 20, 40, 40 s: windows
# of one length see a task of a long period as often), BENCH_IDLE_RUNS the
# number of runs (default 3), each with unit costs of its own, of which the
# min, median and max are printed.
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_idle.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=1
"$HERE/../sim/env/board-env" "$HERE/../sim/env/serve-board" \
    "$HERE/idle/idle_window.sh" "$(dirname "$PROG")/idle_units"
