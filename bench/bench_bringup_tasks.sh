#!/bin/bash
# Runs bench_bringup_tasks in the board environment: busdock serving bus 15,
# fusewarden serving the RM hashes, side A of the image store generated and
# every OAM plugged with side A's IFWI, retimer and RM images.  Three runs,
# each a fresh process (the VR step releases the RM check once a process),
# their result rows joined as one (median, min and max).
#   Usage: bench/bench_bringup_tasks.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_bringup_tasks.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
exec "$HERE/../sim/env/board-env" bash -c '
    set -euo pipefail
    . "$UBB_SOURCE_DIR/bench/secure_boot_daemons.sh"
    store=/var/lib/images
    rm -rf "$store/A"
    "$UBB_BUILD_DIR/sim/imagegen/ubb-imagegen" --out "$store/A" >/dev/null
    oam_bus=(5 6 7 8 9 10 11 0)
    for n in 0 1 2 3 4 5 6 7; do
        ubbsim-ctl oam plug $n >/dev/null
        ubbsim-ctl spi load ifwi-$n "$store/A/ifwi.bin" >/dev/null
        ubbsim-ctl retimer $n load "$store/A/retimer.bin" >/dev/null
        ubbsim-ctl rm load ${oam_bus[$n]} 0x56 "$store/A/rm.bin" >/dev/null
    done
    # Failover bits of RM and IFWI set, so both clear them.
    ubbsim-ctl erot state set persist \"000102030405060708090c0b0c0d0e0f\" >/dev/null
    rm -f /var/lib/bootwright/enable_railflash /var/lib/bootwright/force_bundleupdate
    echo "UBB_TIME_SCALE=${UBB_TIME_SCALE:-1}"
    for run in 1 2 3; do
        echo "-- run $run"
        BENCH_RESULTS=${BENCH_RESULTS:+$UBB_ENV_WORK/rows.$run} "$0"
    done
    if [ -n "${BENCH_RESULTS:-}" ]; then
        python3 "$UBB_SOURCE_DIR/bench/results_runs.py" "$UBB_ENV_WORK"/rows.* >>"$BENCH_RESULTS"
    fi' "$PROG"
