#!/bin/bash
# Runs bench_gpumetricd on the simulated board with the daemons serving
# (unscaled clock); the program waits for GPU3's host driver to be up.
#   Usage: bench/bench_gpumetricd.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_gpumetricd.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=1
"$HERE/../sim/env/board-env" "$HERE/../sim/env/serve-board" "$PROG" 2000
