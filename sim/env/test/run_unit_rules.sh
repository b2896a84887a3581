#!/bin/bash
# Inside the board environment (journal and bus only): run-unit restarts a
# program that ends exactly when its unit's Restart= rule says, after the
# unit's RestartSec= on the scaled clock, within the start limit; nothing
# of a run outlives it; the daemon has the unit's descriptor limit and its
# output is in the journal.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RUN_UNIT=$HERE/../run-unit
# shellcheck source=sim/env/process.sh
. "$HERE/../process.sh"
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
export UBB_ENV_WORK=$DIR
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A program that ends as told at its first start and stays up at the next:
# each start appends its time to $DIR/NAME.starts.
program() { # NAME END
    cat >"$DIR/$1.sh" <<EOF
#!/bin/sh
ulimit -c 0
date +%s.%N >>"$DIR/$1.starts"
[ "\$(wc -l <"$DIR/$1.starts")" -gt 1 ] && exec sleep 600
$2
EOF
    chmod +x "$DIR/$1.sh"
}

starts() { [ -f "$DIR/$1.starts" ] && wc -l <"$DIR/$1.starts" || echo 0; }
has_starts() { [ "$(starts "$1")" -ge "$2" ]; }
alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# rule ("" for none) | how the first run ends | restarted
cases=(
    "|exit 1|no"
    "always|exit 0|yes"
    "always|kill -TERM \$\$|yes"
    "on-failure|exit 3|yes"
    "on-failure|kill -KILL \$\$|yes"
    "on-failure|kill -SEGV \$\$|yes"
    "on-failure|kill -TERM \$\$|no"
    "on-failure|exit 0|no"
    "on-success|exit 0|yes"
    "on-success|kill -HUP \$\$|yes"
    "on-success|exit 3|no"
    "on-abnormal|kill -KILL \$\$|yes"
    "on-abnormal|exit 3|no"
    "on-abort|kill -ABRT \$\$|yes"
    "on-watchdog|kill -KILL \$\$|no"
)
n=0
for entry in "${cases[@]}"; do
    IFS='|' read -r rule end restarted <<<"$entry"
    n=$((n + 1))
    name=case$n
    {
        echo "[Service]"
        echo "Type=simple"
        [ -n "$rule" ] && echo "Restart=$rule"
        echo "RestartSec=100ms"
    } >"$DIR/$name.service"
    program "$name" "$end"
    UBB_TIME_SCALE=1 "$RUN_UNIT" "$DIR/$name.service" "$name" "$DIR/$name.log" \
        "$DIR/$name.sh" 2>>"$DIR/run-unit.err" &
    unit=$!
    what="Restart=${rule:-(none)}, first run '$end'"
    if [ "$restarted" = yes ]; then
        if ! wait_for 60 has_starts "$name" 2; then
            fail "$what: not restarted"
        elif [ "$(cat "$DIR/$name.restarts")" != 1 ]; then
            fail "$what: restart count $(cat "$DIR/$name.restarts"), not 1"
        fi
        daemon=$(cat "$DIR/$name.pid")
        kill -TERM "$unit"
        wait "$unit"
        wait_for 30 gone "$daemon" || fail "$what: the daemon outlived its stopped unit"
    else
        wait_for 60 gone "$unit" || fail "$what: the unit still runs"
        wait "$unit"
        sleep 0.5
        [ "$(starts "$name")" = 1 ] || fail "$what: started $(starts "$name") times"
        [ "$(cat "$DIR/$name.restarts")" = 0 ] || fail "$what: restart count not 0"
    fi
done

# The delay is the unit's RestartSec= on the scaled clock: 4 s at 0.5.
printf '[Service]\nRestart=on-failure\nRestartSec=4\n' >"$DIR/delay.service"
program delay "exit 1"
UBB_TIME_SCALE=0.5 "$RUN_UNIT" "$DIR/delay.service" delay "$DIR/delay.log" \
    "$DIR/delay.sh" 2>>"$DIR/run-unit.err" &
unit=$!
if wait_for 60 has_starts delay 2; then
    gap=$(awk 'NR == 1 { first = $1 } NR == 2 { printf "%.2f", $1 - first }' "$DIR/delay.starts")
    awk -v g="$gap" 'BEGIN { exit !(g >= 2.0) }' || fail "restarted after $gap s, before RestartSec=4 at scale 0.5"
else
    fail "RestartSec=4 at scale 0.5: not restarted"
fi
kill -TERM "$unit"
wait "$unit"

# A stop during the restart delay: nothing starts after it.
printf '[Service]\nRestart=always\nRestartSec=30\n' >"$DIR/pending.service"
program pending "exit 1"
UBB_TIME_SCALE=1 "$RUN_UNIT" "$DIR/pending.service" pending "$DIR/pending.log" \
    "$DIR/pending.sh" 2>>"$DIR/run-unit.err" &
unit=$!
wait_for 60 grep -q 'pending: ended' "$DIR/run-unit.err" || fail "pending: no end logged"
kill -TERM "$unit"
wait_for 30 gone "$unit" || fail "a stop during the restart delay did not end the unit"
[ "$(starts pending)" = 1 ] || fail "started again after a stop during the restart delay"

# An end that repeats too quickly hits the start limit (3 starts in 60 s).
printf '[Service]\nRestart=always\nRestartSec=0\nStartLimitIntervalSec=60\nStartLimitBurst=3\n' \
    >"$DIR/burst.service"
printf '#!/bin/sh\ndate >>"%s/burst.starts"\nexit 1\n' "$DIR" >"$DIR/burst.sh"
chmod +x "$DIR/burst.sh"
UBB_TIME_SCALE=1 "$RUN_UNIT" "$DIR/burst.service" burst "$DIR/burst.log" \
    "$DIR/burst.sh" 2>>"$DIR/run-unit.err" &
unit=$!
if wait_for 60 gone "$unit"; then
    wait "$unit"
    [ "$(starts burst)" = 3 ] || fail "start limit: started $(starts burst) times, not 3"
else
    fail "start limit: the unit still restarts"
    kill -TERM "$unit"
fi

# What the daemon started goes with it, as under KillMode=control-group:
# its children (one ignoring SIGTERM, one in a session of its own, which
# only a cgroup holds) are gone when the next run starts, and when the unit
# stops.  Each start records which of the last run's processes still live
# at that moment.
alive_of() { # FILE: the pids in FILE that still run (zombies have ended)
    local pid state
    [ -f "$1" ] || return 0
    while read -r pid; do
        state=$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$pid/stat" 2>/dev/null)
        [ -n "$state" ] && [ "$state" != Z ] && echo "$pid"
    done <"$1"
}
{
    echo '#!/bin/bash'
    echo 'ulimit -c 0'
    echo "dir=$DIR"
    cat <<'PROGRAM'
if [ -f "$dir/leaver.children" ]; then
    while read -r pid; do
        state=$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$pid/stat" 2>/dev/null)
        [ -n "$state" ] && [ "$state" != Z ] && echo "$pid" >>"$dir/leaver.left"
    done <"$dir/leaver.children"
fi
: >"$dir/leaver.children.new"
sleep 600 &
echo $! >>"$dir/leaver.children.new"
bash -c 'trap "" TERM; while :; do sleep 1; done' &
echo $! >>"$dir/leaver.children.new"
if [ -n "${UBB_CGROUP_ROOT:-}" ]; then
    setsid sleep 600 &
    echo $! >>"$dir/leaver.children.new"
fi
mv "$dir/leaver.children.new" "$dir/leaver.children"
date +%s.%N >>"$dir/leaver.starts"
[ "$(wc -l <"$dir/leaver.starts")" -gt 1 ] && exec sleep 600
exit 1
PROGRAM
} >"$DIR/leaver.sh"
chmod +x "$DIR/leaver.sh"
printf '[Service]\nRestart=on-failure\nRestartSec=100ms\nTimeoutStopSec=2\n' >"$DIR/leaver.service"
UBB_TIME_SCALE=1 "$RUN_UNIT" "$DIR/leaver.service" leaver "$DIR/leaver.log" \
    "$DIR/leaver.sh" 2>>"$DIR/run-unit.err" &
unit=$!
if wait_for 120 has_starts leaver 2; then
    [ -s "$DIR/leaver.left" ] &&
        fail "the first run's processes $(tr '\n' ' ' <"$DIR/leaver.left")were left when the unit started again"
    kill -TERM "$unit"
    wait_for 60 gone "$unit" || fail "a unit with a child that ignores SIGTERM did not stop"
    wait "$unit"
    left=$(alive_of "$DIR/leaver.children" | tr '\n' ' ')
    [ -z "$left" ] || fail "processes $left of the unit outlived its stop"
else
    fail "leaver: not restarted"
    kill -TERM "$unit"
    wait "$unit"
fi

# The daemon gets the unit's LimitNOFILE= (soft and hard), systemd's
# 1024:524288 where the unit sets none (the hard limit as far as this
# machine lets root raise it).
default_hard=524288
if ! (ulimit -Hn 524288) 2>/dev/null; then
    default_hard=$(ulimit -Hn)
fi
# LimitNOFILE= ("" for none) | soft | hard
limits=(
    "|1024|$default_hard"
    "4096|4096|4096"
    "512:2048|512|2048"
)
n=0
for entry in "${limits[@]}"; do
    IFS='|' read -r limit soft hard <<<"$entry"
    n=$((n + 1))
    {
        echo "[Service]"
        [ -n "$limit" ] && echo "LimitNOFILE=$limit"
    } >"$DIR/limit$n.service"
    printf '#!/bin/bash\necho "$(ulimit -Sn) $(ulimit -Hn)" >"%s/limit%s.seen"\nexec sleep 600\n' \
        "$DIR" "$n" >"$DIR/limit$n.sh"
    chmod +x "$DIR/limit$n.sh"
    "$RUN_UNIT" "$DIR/limit$n.service" "limit$n" - "$DIR/limit$n.sh" 2>>"$DIR/run-unit.err" &
    unit=$!
    if wait_for 60 test -s "$DIR/limit$n.seen"; then
        [ "$(cat "$DIR/limit$n.seen")" = "$soft $hard" ] ||
            fail "LimitNOFILE=${limit:-(none)}: the daemon's limits are $(cat "$DIR/limit$n.seen"), not $soft $hard"
    else
        fail "LimitNOFILE=${limit:-(none)}: not started"
    fi
    kill -TERM "$unit"
    wait "$unit"
done

# A oneshot unit is activating while its program runs, then active
# (exited) with RemainAfterExit=yes, inactive without, failed after a
# failure; the runner ends with the program.
oneshots=(
    "yes|0|active (exited)"
    "no|0|inactive (dead; exited with status 0)"
    "yes|2|failed (Result: exit-code; exited with status 2)"
)
n=0
for entry in "${oneshots[@]}"; do
    IFS='|' read -r remain status want <<<"$entry"
    n=$((n + 1))
    printf '[Service]\nType=oneshot\nRemainAfterExit=%s\n' "$remain" >"$DIR/once$n.service"
    printf '#!/bin/sh\nwhile [ ! -e "%s/once%s.go" ]; do sleep 0.05; done\nexit %s\n' \
        "$DIR" "$n" "$status" >"$DIR/once$n.sh"
    chmod +x "$DIR/once$n.sh"
    "$RUN_UNIT" "$DIR/once$n.service" "once$n" - "$DIR/once$n.sh" 2>>"$DIR/run-unit.err" &
    unit=$!
    what="Type=oneshot, RemainAfterExit=$remain, exit $status"
    # The state follows the pid file: both are written once it runs.
    wait_for 60 test -s "$DIR/once$n.pid" || fail "$what: not started"
    wait_for 60 grep -q -e '^activating (start) ' -e '^active' "$DIR/once$n.state"
    grep -q '^activating (start) ' "$DIR/once$n.state" ||
        fail "$what: $(cat "$DIR/once$n.state") while it runs, not activating (start)"
    : >"$DIR/once$n.go"
    if wait_for 60 gone "$unit"; then
        wait "$unit"
        grep -q "^$want " "$DIR/once$n.state" ||
            fail "$what: $(cat "$DIR/once$n.state") once it exited, not $want"
    else
        fail "$what: the unit still runs after its program exited"
        kill -TERM "$unit"
    fi
done

# Its output reaches the journal as StandardOutput=journal (systemd's
# default) puts it there, under SyslogIdentifier= or the program's name,
# and under the unit's name where run-unit has a cgroup; LOG-FILE keeps a
# copy.
printf '[Service]\nSyslogIdentifier=chatty\n' >"$DIR/talker.service"
printf '#!/bin/sh\necho "talker says hello"\necho "talker warns" >&2\nexec sleep 600\n' >"$DIR/talker.sh"
chmod +x "$DIR/talker.sh"
"$RUN_UNIT" "$DIR/talker.service" talker "$DIR/talker.log" "$DIR/talker.sh" 2>>"$DIR/run-unit.err" &
unit=$!
journal_has() { # MATCH... TEXT
    local text=${*: -1}
    journalctl --sync 2>/dev/null
    journalctl -o cat "${@:1:$#-1}" 2>/dev/null | grep -xF -- "$text" >/dev/null
}
for text in "talker says hello" "talker warns"; do
    wait_for 30 journal_has -t chatty "$text" || fail "'$text' is not in the journal under chatty"
    if [ -n "${UBB_CGROUP_ROOT:-}" ]; then
        wait_for 30 journal_has -u talker "$text" || fail "'$text' is not in the journal of unit talker"
    fi
    wait_for 30 grep -qxF "$text" "$DIR/talker.log" || fail "'$text' is not in talker's log file"
done
kill -TERM "$unit"
wait "$unit"

# Each end and restart is in the journal as well.
journalctl --sync 2>/dev/null
line="case4: ended (exited with status 3); Restart=on-failure: restart 1"
wait_for 30 eval "journalctl -t board-env -o cat 2>/dev/null | grep -qF '$line'" ||
    fail "no journal line '$line'"

if [ "$failures" != 0 ]; then
    echo "--- run-unit's messages" >&2
    cat "$DIR/run-unit.err" >&2
    exit 1
fi
echo "run-unit: every rule held"
