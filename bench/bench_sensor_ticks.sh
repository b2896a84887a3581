#!/bin/bash
# Runs bench_sensor_ticks with a system bus of its own (board-env without
# the board), on the shipped sensor configuration of this checkout.
#   Usage: bench/bench_sensor_ticks.sh PROGRAM [SECONDS]
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_sensor_ticks.sh PROGRAM [SECONDS]}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_TIME_SCALE=1
"$HERE/../sim/env/board-env" --no-board "$PROG" "$(cd "$HERE/.." && pwd)" "${2:-20}"
