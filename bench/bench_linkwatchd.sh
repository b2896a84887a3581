#!/bin/bash
# Runs bench_linkwatchd on the simulated board with the daemons serving
# (unscaled clock) and without serve-board's own linkwatchd: the program
# starts the one it measures.
#   Usage: bench/bench_linkwatchd.sh PROGRAM [CYCLES]
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_linkwatchd.sh PROGRAM [CYCLES]}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=1 UBB_LINKWATCHD=0
"$HERE/../sim/env/board-env" "$HERE/../sim/env/serve-board" \
    "$PROG" "$UBB_BUILD_DIR/linkwatchd/linkwatchd" "${2:-12}"
