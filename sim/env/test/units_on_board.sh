#!/bin/bash
# On the board as serve-board runs it: the daemons' units behave as under
# systemd on a controller.  /tmp is mode 1777; each daemon has its unit's
# descriptor limit; its output is in the journal under its identifier (and
# its unit, where run-unit has cgroups) while the log files stay; the
# board's systemctl starts, stops, restarts and shows the system's own
# units and records the platform's; a killed daemon's children (here
# bootwright's SMC flash copy, held in its dd) are gone before its unit
# starts it again.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=sim/env/process.sh
. "$HERE/../process.sh"
WORK=${UBB_ENV_WORK:?run me through serve-board}
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
current_pid() { cat "$WORK/$1.pid" 2>/dev/null; }
# running PID: PID is a live process (not a zombie).
running() {
    local stat
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}
started_anew() { # NAME OLD-PID
    local pid
    pid=$(current_pid "$1")
    [ -n "$pid" ] && [ "$pid" != "$2" ] && running "$pid"
}
journal_has() { # TEXT MATCH...
    local text=$1
    shift
    journalctl --sync 2>/dev/null
    # grep reads it all: an early end would fail the pipe.
    journalctl -q -o cat "$@" 2>/dev/null | grep -F -- "$text" >/dev/null
}

# /tmp as on a controller: anyone may create there, nobody may remove
# another's file.
[ "$(stat -c %a /tmp)" = 1777 ] || fail "/tmp has mode $(stat -c %a /tmp), not 1777"
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
: >/tmp/units-root-file
if nobody sh -c ': >/tmp/units-nobody-file' 2>/dev/null; then
    [ "$(stat -c %u /tmp/units-nobody-file)" = 65534 ] || fail "uid 65534's file in /tmp is not its own"
else
    fail "uid 65534 cannot create a file in /tmp"
fi
nobody rm -f /tmp/units-root-file 2>/dev/null
[ -e /tmp/units-root-file ] || fail "uid 65534 removed root's file in /tmp (no sticky bit)"
rm -f /tmp/units-root-file /tmp/units-nobody-file

# Each daemon runs with its unit's LimitNOFILE= (systemd's 1024 soft limit
# where the unit sets none).
for unit_file in /lib/systemd/system/*.service; do
    name=${unit_file##*/}
    name=${name%.service}
    name=${name%@}
    pid=$(current_pid "$name")
    if [ -z "$pid" ] || ! running "$pid"; then continue; fi
    limit=$(sed -n 's/^LimitNOFILE=//p' "$unit_file" | tail -n 1)
    soft=${limit%%:*}
    soft=${soft:-1024}
    seen=$(awk '/^Max open files/ { print $4 }' "/proc/$pid/limits")
    [ "$seen" = "$soft" ] || fail "$name runs with $seen descriptors, not its unit's $soft"
done

# The oneshot reportseed runs as its unit says too: held in its run (the
# telemetry service it calls stopped), it has its unit's descriptor limit
# and runs as a process of its unit (its cgroup, or a session of its own),
# and its unit is "activating" until it has exited, then "active (exited)".
reportseed=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' /lib/systemd/system/reportseed.service 2>/dev/null)
if [ -x "$reportseed" ] && [ -n "${UBB_TELEMETRY_PID:-}" ]; then
    # The board's own run first (it starts once the boot has finished).
    wait_for 300 grep -q -e '^active (exited)' -e '^failed' "$WORK/reportseed.state" ||
        fail "reportseed's first run did not end: $(cat "$WORK/reportseed.state" 2>/dev/null)"
    old=$(current_pid reportseed)
    kill -STOP "$UBB_TELEMETRY_PID"
    systemctl restart reportseed >"$WORK/reportseed-restart.out" 2>&1 &
    job=$!
    before=$failures
    # The program itself, past the execs that start it (setsid, setpriv).
    is_reportseed() { [ "$(cat "/proc/$(current_pid reportseed)/comm" 2>/dev/null)" = reportseed ]; }
    if wait_for 120 started_anew reportseed "$old" && wait_for 60 is_reportseed; then
        pid=$(current_pid reportseed)
        seen=$(awk '/^Max open files/ { print $4 }' "/proc/$pid/limits" 2>/dev/null)
        [ "$seen" = 1024 ] || fail "reportseed runs with $seen descriptors, not its unit's 1024"
        if [ -n "${UBB_CGROUP_ROOT:-}" ]; then
            grep -q '/reportseed\.service$' "/proc/$pid/cgroup" ||
                fail "reportseed runs outside its unit's cgroup: $(cat "/proc/$pid/cgroup")"
        fi
        sid=$(awk '{ sub(/.*\) /, ""); print $4 }' "/proc/$pid/stat")
        [ "$sid" = "$pid" ] ||
            fail "reportseed runs in session $sid, not in one of its own unit"
        out=$(systemctl status reportseed 2>&1)
        grep -q 'Active: activating (start)' <<<"$out" ||
            fail "status does not say the running reportseed is activating: $out"
    else
        fail "systemctl restart reportseed started no new reportseed"
    fi
    if [ "$failures" != "$before" ]; then
        echo "--- reportseed's run (pid ${pid:-none}, was $old): its unit $(cat "$WORK/reportseed.state")" >&2
        tail -n 20 "$WORK/reportseed.log" >&2
    fi
    kill -CONT "$UBB_TELEMETRY_PID"
    wait "$job" || fail "systemctl restart reportseed exits $?: $(cat "$WORK/reportseed-restart.out")"
    out=$(systemctl status reportseed 2>&1) ||
        fail "systemctl status of the exited reportseed is not 0: $out"
    grep -q 'Active: active (exited)' <<<"$out" || fail "status does not say reportseed exited: $out"
fi

# The daemons' output in the journal, as their units' StandardOutput=journal
# puts it, and still in the log files the tests read.
for name in bootwright logkeeperd fusewarden busdock; do
    [ -s "$WORK/$name.log" ] || continue
    line=$(grep -m 1 '[[:alnum:]]' "$WORK/$name.log")
    wait_for 30 journal_has "$line" -t "$name" ||
        fail "$name's line '$line' is not in the journal under $name"
    unit=$name
    [ "$name" = busdock ] && unit=busdock@15
    if [ -n "${UBB_CGROUP_ROOT:-}" ]; then
        wait_for 30 journal_has "$line" -u "$unit" ||
            fail "$name's line '$line' is not in the journal of unit $unit"
    fi
done
grep -q 'Leave Boot Critical Section' "$WORK/bootwright.log" ||
    fail "bootwright's log file lacks its start-up"
if [ -n "${UBB_CGROUP_ROOT:-}" ]; then
    wait_for 30 journal_has "" -u gpumetricd || fail "no journal lines of unit gpumetricd"
fi

# systemctl on the system's own units acts on them and says how they are.
bus=xyz.openbmc_project.VorelService
out=$(systemctl status gpumetricd 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "systemctl status of a running gpumetricd exits $rc: $out"
grep -q 'Active: active (running)' <<<"$out" || fail "status does not say gpumetricd runs: $out"
grep -q "Main PID: $(current_pid gpumetricd) " <<<"$out" || fail "status names no main pid $(current_pid gpumetricd): $out"

old=$(current_pid gpumetricd)
out=$(systemctl restart gpumetricd.service 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "systemctl restart gpumetricd exits $rc: $out"
if started_anew gpumetricd "$old"; then
    running "$old" && fail "the old gpumetricd $old still runs after the restart"
    bus_name_owned "$bus" || fail "gpumetricd does not serve once systemctl restart returned"
else
    fail "systemctl restart started no new gpumetricd (pid $(current_pid gpumetricd), was $old)"
fi

old=$(current_pid gpumetricd)
out=$(systemctl stop gpumetricd 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "systemctl stop gpumetricd exits $rc: $out"
running "$old" && fail "gpumetricd $old still runs after systemctl stop"
# The bus lets the name go once it has seen the connection close.
wait_for 60 eval "! bus_name_owned $bus" || fail "$bus has an owner after systemctl stop"
out=$(systemctl status gpumetricd 2>&1)
rc=$?
[ "$rc" = 3 ] || fail "systemctl status of a stopped gpumetricd exits $rc, not 3: $out"
grep -q 'Active: inactive (dead)' <<<"$out" || fail "status does not say gpumetricd is stopped: $out"
sleep 1
running "$(current_pid gpumetricd)" && fail "a stopped gpumetricd was started again"

out=$(systemctl start gpumetricd 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "systemctl start gpumetricd exits $rc: $out"
started_anew gpumetricd "$old" || fail "systemctl start started no gpumetricd"
bus_name_owned "$bus" || fail "gpumetricd does not serve once systemctl start returned"
systemctl status gpumetricd >/dev/null 2>&1 || fail "systemctl status of the started gpumetricd is not 0"

# The platform's units are recorded, as the tests plan them.
runs() { ubbsim-ctl tool systemctl get | awk '{ print $2 }'; }
before=$(runs)
out=$(systemctl restart tether_link.service 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "the platform's systemctl restart exits $rc"
[ -z "$out" ] || fail "the platform unit's recorded restart prints '$out'"
[ "$(runs)" = $((before + 1)) ] || fail "the platform unit's restart is not recorded"
ubbsim-ctl tool systemctl get | grep -q 'restart tether_link.service' ||
    fail "the recorder does not hold the platform unit's restart"

# A unit that is neither the system's nor the platform's is not found, as
# systemd answers; nothing is recorded for it.
before=$(runs)
while read -r verb unit want text; do
    out=$(systemctl "$verb" "$unit" 2>&1)
    rc=$?
    [ "$rc" = "$want" ] || fail "systemctl $verb $unit exits $rc, not $want: $out"
    [ "$out" = "$text" ] || fail "systemctl $verb $unit says '$out', not '$text'"
done <<'EOF'
restart no-such-unit 5 Failed to restart no-such-unit.service: Unit no-such-unit.service not found.
start busdock.service 5 Failed to start busdock.service: Unit busdock.service not found.
stop tether_link@1 5 Failed to stop tether_link@1.service: Unit tether_link@1.service not found.
status no-such-unit 4 Unit no-such-unit.service could not be found.
EOF
[ "$(runs)" = "$before" ] || fail "systemctl runs on units that do not exist were recorded"

# bootwright killed while its SMC flash copy's dd runs (held here, as on a
# slow flash): no process of the killed run is left when its unit starts
# it again.  The daemons that call bootwright are stopped first (their
# units' runners get SIGTERM): one waiting on the restarting bootwright
# stalls the object mapper's scan that bootwright's start-up waits for.
for name in wellnessd gpumetricd linkwatchd sensorwatchd; do
    [ -f "$WORK/$name.unit-pid" ] || continue
    runner=$(cat "$WORK/$name.unit-pid")
    kill -TERM "$runner" 2>/dev/null
    wait_for 200 eval "! kill -0 $runner 2>/dev/null" || fail "$name's unit did not stop"
done
real_dd=$WORK/dd.real
cp /usr/bin/dd "$real_dd"
cat >/usr/bin/dd.new <<EOF
#!/bin/sh
if [ -e "$WORK/dd.hold" ]; then
    echo \$\$ >>"$WORK/dd.held"
    while [ -e "$WORK/dd.hold" ]; do sleep 0.05; done
fi
exec "$real_dd" "\$@"
EOF
chmod 755 /usr/bin/dd.new
mv -f /usr/bin/dd.new /usr/bin/dd
# The copy runs at bootwright's start until the eROT marks it done.
ubbsim-ctl erot state set persist '"00000000000000000000000000000000"' >/dev/null ||
    fail "the eROT's persist record cannot be cleared"
: >"$WORK/dd.hold"
rm -f "$WORK/dd.held"
old=$(current_pid bootwright)
kill -KILL "$old"
if wait_for 300 test -s "$WORK/dd.held"; then
    read -r held <"$WORK/dd.held"
    killed=$(current_pid bootwright)
    kill -KILL "$killed"
    if wait_for 120 started_anew bootwright "$killed"; then
        running "$held" &&
            fail "the killed bootwright's dd ($held) still runs as its unit starts it again"
    else
        fail "bootwright not started again after its kill during the flash copy"
    fi
else
    fail "bootwright's restart ran no dd of its SMC flash copy"
fi
rm -f "$WORK/dd.hold"
wait_for 300 bus_name_owned xyz.openbmc_project.Bootwright ||
    fail "bootwright does not serve after its flash copy was let go"
cp "$real_dd" /usr/bin/dd

[ "$failures" = 0 ] || exit 1
echo "the board's units behave as under systemd"
