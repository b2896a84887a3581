#!/bin/sh
# Stand-in for the retimer programming script, installed at /usr/sbin in
# the board environment:
#   lanechip-burn-signed.sh IMAGE VERSION 0xMM
# programs IMAGE into the retimers whose bits MM sets (two upper-case hex
# digits; VERSION is "0x" and eight lower-case hex digits).  The run is
# recorded ("ubbsim-ctl script args lanechip-burn-signed.sh N") and exits
# with the status a test planned ("script plan lanechip-burn-signed.sh
# STATUS", 0 by default).
set -u
status=$(ubbsim-ctl script ran lanechip-burn-signed.sh "$@") || {
    echo "lanechip-burn-signed: the board does not answer" >&2
    exit 1
}
[ "$status" -eq 0 ] || exit "$status"
usage() {
    echo "usage: lanechip-burn-signed.sh IMAGE 0xVVVVVVVV 0xMM" >&2
    exit 2
}
[ $# -eq 3 ] || usage
printf '%s\n' "$2" | grep -Eqx '0x[0-9a-f]{8}' || usage
printf '%s\n' "$3" | grep -Eqx '0x[0-9A-F]{2}' || usage
[ -r "$1" ] || { echo "lanechip-burn-signed: cannot read $1" >&2; exit 1; }
mask=$(($3))
n=0
while [ "$n" -lt 8 ]; do
    if [ $((mask & (1 << n))) -ne 0 ]; then
        ubbsim-ctl retimer "$n" load "$1" >/dev/null || exit 1
    fi
    n=$((n + 1))
done
echo "lanechip-burn-signed: $1 programmed into retimers $3 (version $2)"
