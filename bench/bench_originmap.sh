#!/bin/bash
# Runs bench_originmap in the board environment, whose /usr/share is
# private.  Usage: bench/bench_originmap.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_originmap.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# PROGRAM is BUILD/bench/originmap/bench_originmap.
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
exec "$HERE/../sim/env/board-env" --no-board "$PROG"
