#!/bin/bash
# Runs bench_secure_boot_construction in the board environment with busdock
# serving bus 15 and a bus monitor recording the method calls to
# bootwright's name, from which the program counts its own-property writes.
#   Usage: bench/bench_secure_boot_construction.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_secure_boot_construction.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
exec "$HERE/../sim/env/board-env" bash -c '
    set -euo pipefail
    . "$UBB_SOURCE_DIR/sim/env/process.sh"
    start_tied "$UBB_BUILD_DIR/busdock/busdock" -b 15 >/dev/null 2>&1
    wait_for 60 bus_name_owned xyz.openbmc_project.MCTP.SMBus15 ||
        { echo "busdock did not come up" >&2; exit 1; }
    log=$UBB_ENV_WORK/construction-calls.log
    stdbuf -oL dbus-monitor --system \
        "type=method_call,destination=xyz.openbmc_project.Bootwright,member=Set" \
        "type=method_call,destination=xyz.openbmc_project.Bootwright,member=Ping" \
        >"$log" 2>&1 &
    monitor_up() { grep -q NameLost "$log"; }
    wait_for 30 monitor_up || { echo "dbus-monitor did not start" >&2; exit 1; }
    "$0" "$log"' "$PROG"
