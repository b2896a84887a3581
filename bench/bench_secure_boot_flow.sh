#!/bin/bash
# Runs bench_secure_boot_flow in the board environment, three times, each
# on a fresh board (the environment's consistent one: both store sides
# alike, every device holding side A's images, VR updates switched on and
# finding every VR up to date), with busdock serving bus 15 and fusewarden
# the RM digests.  The board's waits are scaled by UBB_TIME_SCALE (0.01
# unless set), so that the figures are the flow's work.
#   Usage: bench/bench_secure_boot_flow.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_secure_boot_flow.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=${UBB_TIME_SCALE:-0.01}
for run in 1 2 3; do
    echo "-- run $run"
    "$HERE/../sim/env/board-env" bash -c '
        set -euo pipefail
        . "$UBB_SOURCE_DIR/bench/secure_boot_daemons.sh"
        "$0"' "$PROG"
done
