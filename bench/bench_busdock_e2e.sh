#!/bin/bash
# Runs bench_busdock_e2e in the board environment with busdock serving bus
# 15.  Usage: bench/bench_busdock_e2e.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_busdock_e2e.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# PROGRAM is BUILD/bench/busdock/bench_busdock_e2e.
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
exec "$HERE/../sim/env/board-env" bash -c '
    "$UBB_BUILD_DIR/busdock/busdock" -b 15 >/dev/null 2>&1 &
    for _ in $(seq 500); do
        busctl status xyz.openbmc_project.MCTP.SMBus15 >/dev/null 2>&1 && break
        sleep 0.01
    done
    "$0"
    kill -TERM $!; wait $! || true' "$PROG"
