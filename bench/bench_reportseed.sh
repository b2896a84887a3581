#!/bin/bash
# Runs bench_reportseed in the board environment (GPIO and telemetry
# stand-ins).  Usage: bench/bench_reportseed.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_reportseed.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# PROGRAM is BUILD/bench/reportseed/bench_reportseed.
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
exec "$HERE/../sim/env/board-env" "$PROG"
