#!/bin/bash
# Runs bench_ubbsim_i2c inside the board environment, so /dev/i2c-4 is
# ubbsim's.  Usage: bench/bench_ubbsim_i2c.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_ubbsim_i2c.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# PROGRAM is BUILD/bench/ubbsim/bench_ubbsim_i2c.
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
exec "$HERE/../sim/env/board-env" "$PROG"
