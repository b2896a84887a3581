#!/bin/bash
# An environment killed outright leaves its cgroup slice behind, sometimes
# with a daemon of its units still in it.  The next environment must start
# anyway, end what was left and remove the slice.
# Usage: stale_environments.sh BOARD_ENV  (as root, outside any environment)
set -euo pipefail
BOARD_ENV=$1

# shellcheck source=sim/env/process.sh
. "$(dirname "$0")/../process.sh"
tree=$(cgroup2_tree)
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
parent=$tree${own%/}
if [ -z "$tree" ] || ! mkdir "$parent/stale-check-$$" 2>/dev/null; then
    echo "SKIP: no cgroup2 tree root may add to"
    exit 77
fi
rmdir "$parent/stale-check-$$"

# Alive and not yet a zombie (it is this script's child until reaped).
running() { [ -n "$(sed -n 's/^State:\t\([^Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)" ]; }
leftover=""
slices=()
cleanup() {
    [ -z "$leftover" ] || kill -KILL "$leftover" 2>/dev/null || :
    for slice in "${slices[@]}"; do
        [ -d "$slice" ] && find "$slice" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    :
}
trap cleanup EXIT

# Each slice is named after a stand-in for its environment, which lives
# until the slice is whole (an environment starting meanwhile leaves the
# slice of a live one alone) and is then killed outright.
# One slice with a unit whose daemon still runs, one with nothing in it.
sleep 600 &
busy_owner=$!
sleep 600 &
empty_owner=$!
busy_slice=$parent/board-env-$busy_owner.slice
empty_slice=$parent/board-env-$empty_owner.slice
slices=("$busy_slice" "$empty_slice")
mkdir -p "$busy_slice/leftover.service" "$empty_slice"
sleep 600 &
leftover=$!
echo "$leftover" >"$busy_slice/leftover.service/cgroup.procs"
kill -KILL "$busy_owner" "$empty_owner"
wait "$busy_owner" "$empty_owner" 2>/dev/null || :

fail=0
if ! timeout 120 "$BOARD_ENV" --no-board true; then
    echo "FAIL: board-env did not start beside the slices of killed environments"
    fail=1
fi
for slice in "$busy_slice" "$empty_slice"; do
    if [ -d "$slice" ]; then
        echo "FAIL: $slice is still there"
        fail=1
    fi
done
if running "$leftover"; then
    echo "FAIL: the daemon left in a killed environment's slice still runs"
    fail=1
fi
kill -KILL "$leftover" 2>/dev/null || :
wait "$leftover" 2>/dev/null || :
leftover=""
[ "$fail" = 0 ] && echo "PASS: killed environments' slices removed, their leftovers ended"
exit "$fail"
