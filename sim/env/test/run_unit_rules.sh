#!/bin/bash
# Inside the board environment (journal and bus only): run-unit restarts a
# program that ends exactly when its unit's Restart= rule says, after the
# unit's RestartSec= on the scaled clock, within the start limit; a stopped
# unit leaves nothing running.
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
