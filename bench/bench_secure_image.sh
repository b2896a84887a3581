#!/bin/bash
# Runs bench_secure_image in the board environment with busdock serving
# bus 15.  Usage: bench/bench_secure_image.sh PROGRAM
exec "$(dirname "${BASH_SOURCE[0]}")/bench_busdock_e2e.sh" "$@"
