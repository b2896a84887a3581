#!/bin/bash
# On the board as "./ubb sim" runs it (serve-board, then sim-view
# --until-ready --then this script): bootwright itself marks the VR FRU
# scan complete and sensorwatchd serves; each daemon killed with SIGKILL is
# started again as its unit says (after its RestartSec=, scaled), serves
# again, and the restart is logged and shown by sim-view; a daemon whose
# unit restarts it only on failure stays down after a clean SIGTERM.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=sim/env/process.sh
. "$HERE/../process.sh"
WORK=${UBB_ENV_WORK:?run me through serve-board}
UNITS=$UBB_SOURCE_DIR/service_files
SCALE=${UBB_TIME_SCALE:-1}
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

scan_complete() {
    busctl --system --timeout=5 get-property xyz.openbmc_project.Bootwright \
        /xyz/openbmc_project/Bootwright xyz.openbmc_project.Bootwright.SecureImageInfo.VR \
        VRFruScanComplete 2>/dev/null | grep -qx 's "1"'
}
wait_for 300 scan_complete || fail "VRFruScanComplete is not \"1\""
wait_for 300 bus_name_owned xyz.openbmc_project.VorelMon || fail "sensorwatchd does not serve"

pelkod_listening() {
    grep -q ':17EB 00000000:0000 0A' /proc/net/tcp 2>/dev/null
}
serving() { # NAME BUS
    if [ "$2" = - ]; then pelkod_listening; else bus_name_owned "$2"; fi
}
current_pid() { cat "$WORK/$1.pid" 2>/dev/null; }
started_anew() { # NAME OLD-PID
    local pid
    pid=$(current_pid "$1")
    [ -n "$pid" ] && [ "$pid" != "$2" ] && kill -0 "$pid" 2>/dev/null
}
restarts() { cat "$WORK/$1.restarts" 2>/dev/null; }
restart_sec() { # UNIT: RestartSec= in seconds (the units give whole seconds)
    sed -n 's/^RestartSec=\([0-9]*\)s\{0,1\}$/\1/p' "$UNITS/$1" | tail -n 1
}
logged() { # TEXT
    journalctl -t board-env -o cat 2>/dev/null | grep -qF "$1"
}

# kill_and_watch NAME UNIT BUS: SIGKILL to the daemon; its unit starts it
# again after its RestartSec= (scaled), it serves again, and the end is
# counted and logged.
kill_and_watch() {
    local name=$1 unit=$2 bus=$3 old before delay start gap
    if ! wait_for 120 serving "$name" "$bus"; then
        fail "$name does not serve before the kill"
        return
    fi
    old=$(current_pid "$name")
    before=$(restarts "$name")
    delay=$(awk -v s="$(restart_sec "$unit")" -v k="$SCALE" 'BEGIN { print s * k }')
    start=$(date +%s.%N)
    kill -KILL "$old"
    if ! wait_for 180 started_anew "$name" "$old"; then
        fail "$name (Restart=always/on-failure) not started again after SIGKILL"
        return
    fi
    gap=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    awk -v g="$gap" -v d="$delay" 'BEGIN { exit !(g >= d * 0.9) }' ||
        fail "$name started again after $gap s, before its RestartSec= ($delay s scaled)"
    wait_for 180 serving "$name" "$bus" || fail "$name does not serve again after its restart"
    [ "$(restarts "$name")" = $((before + 1)) ] ||
        fail "$name: restart count $(restarts "$name"), not $((before + 1))"
    wait_for 60 logged "$name: ended (killed by signal KILL)" || fail "$name: its end is not logged"
    echo "$name: restarted after SIGKILL in $gap s (RestartSec= $delay s scaled)"
}

# daemon | unit | bus name ("-": pelkod's port)
daemons=(
    "pelkod|pelkod.service|-"
    "wellnessd|wellnessd.service|xyz.openbmc_project.wellnessd"
    "gpumetricd|gpumetricd.service|xyz.openbmc_project.VorelService"
    "linkwatchd|linkwatchd.service|xyz.openbmc_project.RetimerMon"
    "sensorwatchd|sensorwatchd.service|xyz.openbmc_project.VorelMon"
    "busdock|busdock@.service|xyz.openbmc_project.MCTP.SMBus15"
    "fusewarden|fusewarden.service|xyz.openbmc_project.rm"
    "logkeeperd|logkeeperd.service|xyz.openbmc_project.ZalvoLog"
)
for entry in "${daemons[@]}"; do
    IFS='|' read -r name unit bus <<<"$entry"
    kill_and_watch "$name" "$unit" "$bus"
done

# sim-view's state block shows the counts (before bootwright's restart runs
# its start-up again).
view=$("$HERE/../sim-view" --until-ready 2>&1)
grep -q '^  Restarts .* logkeeperd 1' <<<"$view" || fail "sim-view shows no restart count: $view"

kill_and_watch bootwright bootwright.service xyz.openbmc_project.Bootwright

# A clean SIGTERM ends an on-failure unit for good.
old=$(current_pid gpumetricd)
kill -TERM "$old"
wait_for 60 eval "! kill -0 $old 2>/dev/null" || fail "gpumetricd ignores SIGTERM"
sleep "$(awk -v k="$SCALE" 'BEGIN { print 5 * k + 5 }')"
if [ "$(current_pid gpumetricd)" != "$old" ] || kill -0 "$old" 2>/dev/null; then
    fail "gpumetricd (Restart=on-failure) started again after a clean SIGTERM"
fi
wait_for 60 eval "! bus_name_owned xyz.openbmc_project.VorelService" ||
    fail "VorelService has an owner after the SIGTERM"
wait_for 60 logged "gpumetricd: ended (killed by signal TERM); Restart=on-failure: not restarted" ||
    fail "gpumetricd's end is not logged"

[ "$failures" = 0 ] || exit 1
echo "every daemon was restarted as its unit says"
