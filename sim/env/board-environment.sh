# Sourced by sim-view and join-board: the board's environment, as the
# board's own commands get it (board-env's, board-up's and the user's UBB_
# settings, the tools' PATH, the preloaded GPIO library, the sanitizers'
# options), so that a command joined from another terminal runs as they do.

# board_variable NAME: NAME is part of the board's environment.  What
# join-board sets for the joined command itself is not.
board_variable() {
    case $1 in
        UBB_IN_BOARD_ENV | UBB_BOARD_PID | UBB_BOARD_STARTED | UBB_SIM_VIEW_STREAM) return 1 ;;
        UBB_* | UBBSIM_* | PATH | LD_PRELOAD | ASAN_OPTIONS | UBSAN_OPTIONS | LSAN_OPTIONS) return 0 ;;
    esac
    return 1
}

# board_environment: NAME=VALUE, one a line, for each exported variable of
# the board's environment (one whose value holds a line break is left out).
board_environment() {
    local name
    while read -r name; do
        board_variable "$name" || continue
        [[ ${!name} == *$'\n'* ]] && continue
        printf '%s=%s\n' "$name" "${!name}"
    done < <(compgen -e)
}
