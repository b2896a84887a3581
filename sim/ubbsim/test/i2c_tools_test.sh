#!/bin/bash
# The real i2c-tools against the simulated board (run inside board-env).
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }

expect "cold SMC 0x03" "$(i2cget -y 4 0x25 0x03)" 0x30
i2cset -y 4 0x25 0x08 0x01
expect "SMC 0x08 read back" "$(i2cget -y 4 0x25 0x08)" 0x01
expect "SMC 0x08 as the board holds it" "$(ubbsim-ctl reg get 4 0x25 0x08)" 0x01
# Power good of rail 1 comes after the model's delay (200 ms scaled).
for _ in $(seq 100); do
    [ "$(i2cget -y 4 0x25 0x01)" = 0x80 ] && break
    sleep 0.05
done
expect "rail 1 power good" "$(i2cget -y 4 0x25 0x01)" 0x80

found() { tr -s ' ' '\n' <<<"$1" | grep -xE '[0-9a-f]{2}' | tr '\n' ' '; }
expect "i2cdetect bus 3" "$(found "$(i2cdetect -y -r 3)")" "56 "
expect "i2cdetect bus 14" "$(found "$(i2cdetect -y -r 14)")" "20 27 4c 50 "

# A NACK injected through the control CLI, then cleared.
ubbsim-ctl fault 4 0x25 nack
if i2cget -y 4 0x25 0x03 >/dev/null 2>&1; then fail "nack ignored"; fi
ubbsim-ctl fault 4 0x25 clear
i2cget -y 4 0x25 0x03 >/dev/null

# Word and PEC transfers (i2cget's w mode, p suffix).
i2cset -y 4 0x1c 0xd1 0x0a
expect "hot-swap word" "$(i2cget -y 4 0x1c 0xd1 w)" 0x000a
expect "PEC read" "$(i2cget -y 4 0x1c 0xd1 bp)" 0x0a

# A missing bus cannot be opened.
ubbsim-ctl bus 6 missing
if i2cget -y 6 0x56 0x00 >/dev/null 2>&1; then fail "missing bus opened"; fi
ubbsim-ctl bus 6 present
if ubbsim-ctl nonsense 2>/dev/null; then fail "ubbsim-ctl exit code on error"; fi
echo PASS
