#!/bin/bash
# ubbsim-ctl help against the board's control server (run inside
# board-env): every request it lists is one the server takes, the server
# refuses what it does not list, and CONTROLS.md describes each.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
doc="$(dirname "$0")/../CONTROLS.md"

help=$(ubbsim-ctl help)
[ "$(ubbsim-ctl --help)" = "$help" ] || fail "--help differs from help"
# Each request line: two blanks, the form, two blanks or more, its meaning.
forms=$(sed -n 's/^  \([^ ].*[^ ]\)  \+[^ ].*$/\1/p' <<<"$help")
[ "$(wc -l <<<"$forms")" -gt 20 ] || fail "help lists too few requests"
for basic in "reg get BUS ADDR REG" "reg set BUS ADDR REG VALUE" \
    "reg force BUS ADDR REG MASK VALUE" "reg release BUS ADDR REG" \
    "line get LINE" "line set LINE 0|1" "oam plug N" "oam unplug N" \
    "rail N stuck" "rail N drop" "rail N normal" "rail N delay MS" \
    "fault BUS ADDR nack [0]" "fault BUS ADDR clear" "bus N missing" \
    "gpu N state" "faults"; do
    grep -qxF -- "$basic" <<<"$forms" || fail "help lacks '$basic'"
done

# The leading words of each form, values filled in, reach a handler: an
# error for a missing argument is fine, "unknown request" is not.
value() {
    case $1 in
        BUS) echo 14 ;;
        ADDR) echo 0x50 ;;
        N) echo 0 ;;
        TOOL) echo ping ;;
        FLASH) echo bmc ;;
    esac
}
checked=0
while read -r form; do
    request=()
    for word in $form; do
        if [[ $word =~ ^[a-z][a-z-]*$ ]]; then
            request+=("$word")
        elif [ -n "$(value "$word")" ]; then
            request+=("$(value "$word")")
        else
            break
        fi
    done
    # The server's answer: ok, or an error of the handler.
    if ! reply=$(ubbsim-ctl "${request[@]}" 2>&1); then
        case $reply in
            "ubbsim-ctl: error unknown request"*) fail "help lists '$form' but '${request[*]}' got: $reply" ;;
            "ubbsim-ctl: error "*) ;;
            *) fail "'${request[*]}': no answer from the board: $reply" ;;
        esac
    fi
    grep -qF -- "\`$form\`" "$doc" || fail "CONTROLS.md does not describe '$form'"
    checked=$((checked + 1))
done <<<"$forms"

# What no form lists is refused, also past a known first word.
for request in "reg frob 4 0x25 0" "fault 4 0x25 melt" "gpu 0 fault melt" \
    "erot frob"; do
    # shellcheck disable=SC2086
    if reply=$(ubbsim-ctl $request 2>&1); then
        fail "'$request' accepted: $reply"
    fi
    [[ $reply == "ubbsim-ctl: error "* ]] || fail "'$request': $reply"
done
reply=$(ubbsim-ctl reg frob 4 0x25 0 2>&1) || true
[ "$reply" = "ubbsim-ctl: error unknown request reg frob 4 0x25 0" ] ||
    fail "refusal: $reply"

# help needs no board.
( unshare --net --mount sh -c 'mount -t tmpfs none /run && ubbsim-ctl help' \
    >/dev/null ) || fail "help without a board"
echo "PASS ($checked forms)"
