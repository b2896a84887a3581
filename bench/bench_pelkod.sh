#!/bin/bash
# Runs a pelkod benchmark in the board environment (pelkod needs the simulated
# board to start).  Usage: bench/bench_pelkod.sh PROGRAM
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec "$HERE/../sim/env/board-env" "$1"
