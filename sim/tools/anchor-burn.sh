#!/bin/sh
# Stand-in for the platform script that programs a named device from an
# image file, installed at /usr/sbin in the board environment:
#   anchor-burn.sh IMAGE DEVICE
# Only "smc-fpga-pldm" (the inactive SMC FPGA) is known: the eROT model's
# inactive SMC FPGA digest becomes IMAGE's.  The run is recorded
# ("ubbsim-ctl script args anchor-burn.sh N") and exits with the status a
# test planned ("script plan anchor-burn.sh STATUS", 0 by default).
set -u
status=$(ubbsim-ctl script ran anchor-burn.sh "$@") || {
    echo "anchor-burn: the board does not answer" >&2
    exit 1
}
[ "$status" -eq 0 ] || exit "$status"
[ $# -eq 2 ] && [ "$2" = smc-fpga-pldm ] || {
    echo "usage: anchor-burn.sh IMAGE smc-fpga-pldm" >&2
    exit 2
}
digest=$(sha384sum "$1" | cut -d' ' -f1) || exit 1
ubbsim-ctl erot smcfpga inactive "$digest" >/dev/null || exit 1
echo "anchor-burn: $1 programmed into $2"
