# Start-up file of the board shell (join-board): the user's own start-up
# file, then a prompt that names the board, and the shell ends with its
# board.  Debian's bash has read /etc/bash.bashrc before this file; the
# prompt is set after both, and set again before each prompt should a
# PROMPT_COMMAND of theirs replace it.
# shellcheck source=/dev/null
[ -f ~/.bashrc ] && . ~/.bashrc

# The board runs while the process of its session does (the same process:
# its start time tells it from a later one with the same pid).
__ubb_board_runs() {
    local stat
    read -r stat 2>/dev/null <"/proc/$UBB_BOARD_PID/stat" || return 1
    stat=${stat##*) }
    set -- $stat
    [ "${20}" = "$UBB_BOARD_STARTED" ]
}
__ubb_board_ended() {
    printf '\nubb: the simulated board has ended; leaving its shell\n' >&2
}

PS1='[ubb-board] \w\$ '
__ubb_board_prompt() {
    if ! __ubb_board_runs; then
        __ubb_board_ended
        exit 0
    fi
    case $PS1 in
        *'[ubb-board]'*) ;;
        *) PS1="[ubb-board] $PS1" ;;
    esac
}
# Bash runs each element of the array, a user's own command first.
PROMPT_COMMAND+=(__ubb_board_prompt)

# A shell waiting at its prompt, or on a command, hears of the end at once:
# the watcher hangs up the command the shell waits on, then wakes the shell
# with SIGALRM, which interrupts its prompt (readline catches it) and whose
# trap ends the shell with status 0 after its notice.
if [ -n "${UBB_BOARD_PID:-}" ]; then
    trap '__ubb_board_ended; exit 0' ALRM
    # The watcher is the shell's child while the shell runs: once the user
    # has left, it ends too (and signals nobody else).
    __ubb_shell_runs() {
        local stat
        read -r stat 2>/dev/null <"/proc/$BASHPID/stat" || return 1
        stat=${stat##*) }
        set -- $stat
        [ "$2" = $$ ]
    }
    # The terminal's foreground process group, when it is not the shell's:
    # the command the shell waits on.
    __ubb_foreground_job() {
        local stat
        read -r stat 2>/dev/null <"/proc/$$/stat" || return 1
        stat=${stat##*) }
        set -- $stat
        [ "${6}" -gt 0 ] && [ "${6}" != "${3}" ] && echo "${6}"
    }
    (
        exec {nap}<> <(:)
        while __ubb_board_runs; do
            __ubb_shell_runs || exit 0
            read -r -t 1 -u "$nap" _ 2>/dev/null
        done
        __ubb_shell_runs || exit 0
        job=$(__ubb_foreground_job) && kill -HUP -- "-$job" 2>/dev/null
        kill -ALRM $$
    ) &
    disown $!
fi
