#!/bin/bash
# Runs bench_ubb_spi in the board environment with busdock serving bus 15;
# the board's waits run 100 times faster.  Usage: bench/bench_ubb_spi.sh
# PROGRAM
export UBB_TIME_SCALE=0.01
exec "$(dirname "${BASH_SOURCE[0]}")/bench_busdock_e2e.sh" "$@"
