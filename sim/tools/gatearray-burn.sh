#!/bin/sh
# Stand-in for the UBB FPGA flash programming script, installed at
# /usr/sbin in the board environment:
#   gatearray-burn.sh IMAGE A|B [VERSION]
# writes IMAGE into that partition of the UBB FPGA's flash (the image
# copy gives no version).  The run is
# recorded ("ubbsim-ctl script args gatearray-burn.sh N") and exits with
# the status a test planned ("script plan gatearray-burn.sh STATUS", 0 by
# default); it marks its use of the UBB SPI path for the overlap count.
set -u
status=$(ubbsim-ctl script ran gatearray-burn.sh "$@") || {
    echo "gatearray-burn: the board does not answer" >&2
    exit 1
}
[ "$status" -eq 0 ] || exit "$status"
[ $# -le 3 ] || { echo "usage: gatearray-burn.sh IMAGE A|B [VERSION]" >&2; exit 2; }
case "${2:-}" in
    A) flash=fpga-a ;;
    B) flash=fpga-b ;;
    *) echo "usage: gatearray-burn.sh IMAGE A|B [VERSION]" >&2; exit 2 ;;
esac
ubbsim-ctl spi begin >/dev/null || exit 1
ubbsim-ctl spi load "$flash" "$1" >/dev/null || status=1
ubbsim-ctl spi end >/dev/null
echo "gatearray-burn: $1 written to partition $2${3:+ (version $3)}"
exit "$status"
