#!/bin/bash
# Runs bench_imagestore in the board environment with busdock serving bus
# 15.  Usage: bench/bench_imagestore.sh PROGRAM
exec "$(dirname "${BASH_SOURCE[0]}")/bench_busdock_e2e.sh" "$@"
