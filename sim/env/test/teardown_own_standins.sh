#!/bin/bash
# Taking the board down ends the stand-ins the board started, and no
# process that has come to hold the pid of one that had already ended
# (`end_standins`, the first step of `board_down`).
# Run inside the board environment.
set -euo pipefail
fail() {
    echo "FAIL: $*"
    exit 1
}
[ -n "${UBB_BMC_STATE_PID:-}" ] || fail "the board exports no stand-in pid"
standin=$UBB_BMC_STATE_PID
kill -TERM "$standin"
for _ in $(seq 600); do
    kill -0 "$standin" 2>/dev/null || break
    sleep 0.1
done
! kill -0 "$standin" 2>/dev/null || fail "the stand-in outlived SIGTERM"

# Another process now holds the ended stand-in's number, as one soon does
# on a busy machine.
sleep 600 &
innocent=$!
trap 'kill "$innocent" 2>/dev/null || :' EXIT
chassis=$UBB_CHASSIS_PID
UBB_BMC_STATE_PID=$innocent end_standins
sleep 0.5
kill -0 "$innocent" 2>/dev/null ||
    fail "ending the stand-ins sent SIGTERM to pid $innocent, which is not its stand-in"
! kill -0 "$chassis" 2>/dev/null || fail "ending the stand-ins left the chassis stand-in running"
echo "PASS"
