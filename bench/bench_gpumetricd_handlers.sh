#!/bin/bash
# Runs bench_gpumetricd_handlers as bench_gpumetricd runs: on the simulated
# board with the daemons serving, unscaled clock.
exec "$(dirname "${BASH_SOURCE[0]}")/bench_gpumetricd.sh" "$@"
