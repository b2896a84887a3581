# Sourced by the board environment's scripts: starting helpers so that
# nothing outlives the script that started it, and waits on the real clock.

# start_tied COMMAND [ARG...]: runs COMMAND in the background, tied to this
# shell: it gets SIGTERM when this shell dies, even by SIGKILL.  Its pid is
# in TIED_PID.
start_tied() {
    if [ -n "${NAP_FD:-}" ]; then
        setpriv --pdeathsig TERM -- "$@" {NAP_FD}<&- &
    else
        setpriv --pdeathsig TERM -- "$@" &
    fi
    TIED_PID=$!
}

# nap SECONDS: a sleep that starts no process (a read that times out on a
# pipe nobody writes): a poll then costs only its check.  The pipe is made
# at the first nap; what start_tied and run_to_end start does not get it.
nap() {
    [ -n "${NAP_FD:-}" ] || exec {NAP_FD}<> <(:)
    read -r -t "$1" -u "$NAP_FD" _ 2>/dev/null || :
}

# wait_for SECONDS COMMAND [ARG...]: true as soon as COMMAND succeeds, false
# once SECONDS of real time have passed.  A process that must stay alive
# meanwhile is named by WAIT_WHILE_ALIVE (a pid).  The checks start programs
# (busctl, grep): their pause grows from 50 ms to a quarter second, so a long
# wait leaves the machine's cores to the daemons it waits for.
wait_for() {
    local deadline=$((SECONDS + $1)) pause_ms=50
    shift
    while :; do
        "$@" && return 0
        if [ -n "${WAIT_WHILE_ALIVE:-}" ] && ! kill -0 "$WAIT_WHILE_ALIVE" 2>/dev/null; then
            return 1
        fi
        [ "$SECONDS" -lt "$deadline" ] || return 1
        nap "$(printf '0.%03d' "$pause_ms")"
        pause_ms=$((pause_ms * 3 / 2))
        [ "$pause_ms" -le 250 ] || pause_ms=250
    done
}

# bus_name_owned NAME: the system bus has an owner for NAME.
bus_name_owned() {
    busctl --system --timeout=5 call org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus NameHasOwner s "$1" 2>/dev/null | grep -q true
}

# run_to_end COMMAND [ARG...]: runs COMMAND (keeping stdin and the terminal)
# and returns its status.  SIGTERM and SIGHUP are passed on to it and end
# this shell, which then runs its EXIT trap; Ctrl-C is left to COMMAND,
# which gets it from the terminal itself.  Afterwards SIGTERM and SIGHUP
# still end this shell through its EXIT trap.
run_to_end() {
    # An asynchronous command would ignore SIGINT and read /dev/null.
    # The tick is this shell's own: COMMAND does not inherit it.
    if [ -n "${NAP_FD:-}" ]; then
        setpriv --pdeathsig TERM -- env -u RUN_TO_END_TICK --default-signal=INT,QUIT "$@" <&0 {NAP_FD}<&- &
    else
        setpriv --pdeathsig TERM -- env -u RUN_TO_END_TICK --default-signal=INT,QUIT "$@" <&0 &
    fi
    local pid=$! rc
    # shellcheck disable=SC2064
    trap "kill -TERM $pid 2>/dev/null; exit 143" TERM
    # shellcheck disable=SC2064
    trap "kill -HUP $pid 2>/dev/null; exit 129" HUP
    trap : INT
    # RUN_TO_END_TICK names a function run every 0.1 s meanwhile.
    if [ -n "${RUN_TO_END_TICK:-}" ]; then
        while kill -0 "$pid" 2>/dev/null; do
            "$RUN_TO_END_TICK"
            nap 0.1
        done
    fi
    while :; do
        wait "$pid"
        rc=$?
        kill -0 "$pid" 2>/dev/null || break
    done
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    trap - INT
    return "$rc"
}

# cgroup2_tree: prints where the machine's cgroup2 tree is mounted (the
# unified tree, or its hybrid mount); nothing when it has none.
cgroup2_tree() {
    local tree
    for tree in /sys/fs/cgroup /sys/fs/cgroup/unified; do
        if [ "$(stat -fc %T "$tree" 2>/dev/null)" = cgroup2fs ]; then
            echo "$tree"
            return 0
        fi
    done
}
