#!/bin/sh
# Stand-in for the OAMs' IFWI programming script, installed at /usr/sbin
# in the board environment:
#   oamfw-burn.sh IMAGE VERSION
# writes IMAGE into the IFWI flash of every present OAM.  The run is
# recorded ("ubbsim-ctl script args oamfw-burn.sh N") and exits with the
# status a test planned ("script plan oamfw-burn.sh STATUS", 0 by
# default); it marks its use of the UBB SPI path for the overlap count.
set -u
status=$(ubbsim-ctl script ran oamfw-burn.sh "$@") || {
    echo "oamfw-burn: the board does not answer" >&2
    exit 1
}
[ "$status" -eq 0 ] || exit "$status"
[ $# -eq 2 ] || { echo "usage: oamfw-burn.sh IMAGE VERSION" >&2; exit 2; }
ubbsim-ctl spi begin >/dev/null || exit 1
presence=$(ubbsim-ctl reg get 3 0x56 0x63) || status=1
n=0
while [ "$status" -eq 0 ] && [ "$n" -lt 8 ]; do
    if [ $((presence & (1 << n))) -eq 0 ]; then
        ubbsim-ctl spi load "ifwi-$n" "$1" >/dev/null || status=1
    fi
    n=$((n + 1))
done
ubbsim-ctl spi end >/dev/null
echo "oamfw-burn: $1 written to the present OAMs (version $2)"
exit "$status"
