#!/bin/bash
# Runs bench_oam_vr_cycle on the simulated board (board-env, unscaled
# clock); the program stands in for bootwright and drives the OAM VR rounds
# itself, so no daemon of ours runs beside it.
#   Usage: bench/bench_oam_vr_cycle.sh PROGRAM [CYCLES]
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_oam_vr_cycle.sh PROGRAM [CYCLES]}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=1
"$HERE/../sim/env/board-env" "$PROG" "${2:-10}"
