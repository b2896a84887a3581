# Sourced by board-env inside the board's mount namespace (bash, with
# set -euo pipefail): starts the simulated board and defines board_down.
#   - ubbsim serves the buses under /run/ubbsim/dev; each i2c-N there is
#     bind-mounted over /dev/i2c-N (the environment's private /dev);
#   - the control socket is /run/ubbsim/control.sock (ubbsim-ctl);
#   - the GPIO stand-in is preloaded into everything started from here.
# UBB_BOARD_JSON names another board description.

UBBSIM_DIR=$UBB_BUILD_DIR/sim/ubbsim
UBBSIM_MNT=/run/ubbsim/dev
UBBSIM_SOCK=/run/ubbsim/control.sock
UBBSIM_LOG=$UBB_ENV_WORK/ubbsim.log

if [ ! -x "$UBBSIM_DIR/ubbsim" ]; then
    echo "board-up: $UBBSIM_DIR/ubbsim is not built" >&2
    exit 98
fi
mkdir -p "$UBBSIM_MNT"
chmod 700 /run/ubbsim
# ubbsim itself runs without the GPIO stand-in and without leak checks
# (FUSE keeps its session until exit).
env -u LD_PRELOAD ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    "$UBBSIM_DIR/ubbsim" --board "${UBB_BOARD_JSON:-$UBB_SOURCE_DIR/sim/ubbsim/board.json}" \
    --mount "$UBBSIM_MNT" --control "$UBBSIM_SOCK" >"$UBBSIM_LOG" 2>&1 &
UBBSIM_PID=$!

_ubbsim_ready() {
    [ -S "$UBBSIM_SOCK" ] && [ -n "$(ls -A "$UBBSIM_MNT" 2>/dev/null)" ]
}
for _ in $(seq 1000); do
    _ubbsim_ready && break
    kill -0 "$UBBSIM_PID" 2>/dev/null || break
    sleep 0.01
done
if ! _ubbsim_ready; then
    echo "board-up: ubbsim did not start" >&2
    cat "$UBBSIM_LOG" >&2
    exit 98
fi

for _f in "$UBBSIM_MNT"/i2c-*; do
    _n=${_f##*/}
    rm -f "/dev/$_n"
    : >"/dev/$_n"
    mount -n --bind "$_f" "/dev/$_n"
done
unset _f _n
export UBBSIM_PID UBBSIM_MNT

export PATH=$UBBSIM_DIR${PATH:+:$PATH}
if [ -f "$UBB_BUILD_DIR/sim/gpiod/libgpiod-sim.so" ]; then
    export LD_PRELOAD=$UBB_BUILD_DIR/sim/gpiod/libgpiod-sim.so${LD_PRELOAD:+:$LD_PRELOAD}
    # The stand-in comes ahead of the sanitizer runtime in the test build.
    case ":${ASAN_OPTIONS:-}:" in
        *:verify_asan_link_order=*) ;;
        *) export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 ;;
    esac
fi

# Exported, so scripts run inside the environment can take the board down.
board_down() {
    local f
    for f in "$UBBSIM_MNT"/i2c-*; do
        [ -e "$f" ] || continue
        umount -n -l "/dev/${f##*/}" 2>/dev/null && rm -f "/dev/${f##*/}"
    done
    if [ -n "${UBBSIM_PID:-}" ] && kill -0 "$UBBSIM_PID" 2>/dev/null; then
        kill -TERM "$UBBSIM_PID" 2>/dev/null || true
        for _ in $(seq 200); do
            kill -0 "$UBBSIM_PID" 2>/dev/null || break
            sleep 0.01
        done
        kill -KILL "$UBBSIM_PID" 2>/dev/null || true
        wait "$UBBSIM_PID" 2>/dev/null || true
    fi
    umount -n -l "$UBBSIM_MNT" 2>/dev/null || true
    UBBSIM_PID=
}
export -f board_down
