#!/bin/sh
# On a board brought up by serve-board: bootwright has published the
# stored components' header versions and the eROT's BKC versions, and
# recorded the boot's outcome once the log partition was there.
set -u
fail=0
bootwright=xyz.openbmc_project.Bootwright
path=/xyz/openbmc_project/Bootwright
prefix=xyz.openbmc_project.Bootwright.SecureImageInfo.
bkc=$(ubbsim-ctl erot state | python3 -c 'import json,sys; print("0x%08x" % json.load(sys.stdin)["bkc"]["2048"])')

get() {
    busctl --timeout=10 get-property "$bootwright" "$path" "$prefix$1" "$2" |
        sed 's/^s "\(.*\)"$/\1/'
}

for pair in ifwi:IFWI retimer:Retimer vr:VR rm:RMC fwbundle:BUNDLE; do
    file=/var/lib/images/A/${pair%%:*}.ahdr
    interface=${pair#*:}
    want=$(od -An -tx4 -j12 -N4 "$file" | tr -d ' ')
    got=$(get "$interface" Version)
    if [ "$got" != "0x$want" ]; then
        echo "$interface Version: $got, header 0x$want"
        fail=1
    fi
    # The manifest names no VR version.
    want=$bkc
    [ "$interface" = VR ] && want=NaN
    got=$(get "$interface" BKC_Version)
    if [ "$got" != "$want" ]; then
        echo "$interface BKC_Version: $got, manifest $want"
        fail=1
    fi
done

# The outcome is written by a thread of its own: give it a moment.
n=0
until journalctl --sync 2>/dev/null &&
    journalctl -o json REDFISH_MESSAGE_ID=OpenBMC.0.2.0.BootSuccess |
    grep -q 'Secure boot success.'; do
    n=$((n + 1))
    if [ $n -gt 60 ]; then
        echo "no BootSuccess in the journal"
        fail=1
        break
    fi
    sleep 1
done
exit $fail
