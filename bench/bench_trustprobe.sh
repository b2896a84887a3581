#!/bin/bash
# Runs bench_trustprobe as bench_busdock_e2e runs: in the board environment
# with busdock serving bus 15.  Usage: bench/bench_trustprobe.sh PROGRAM
exec "$(dirname "${BASH_SOURCE[0]}")/bench_busdock_e2e.sh" "$@"
