#!/bin/sh
# Stand-in for the power-manager devices' recovery script, installed at its
# real path in the board environment.  ubbsim holds the plan of each run
# ("ubbsim-ctl rmrecovery set STATUS RECOVERED UNRECOVERED", bit n = OAM n):
# it leaves /tmp/<n>.rm_recovered or /tmp/<n>.rm_unrecovered per OAM and
# exits with STATUS.
set -eu
plan=$(ubbsim-ctl rmrecovery ran) || {
    echo "pmdev_revive: the board does not answer" >&2
    exit 1
}
# shellcheck disable=SC2086
set -- $plan
status=$1
recovered=$2
unrecovered=$3
n=0
while [ "$n" -lt 8 ]; do
    bit=$((1 << n))
    if [ $((recovered & bit)) -ne 0 ]; then
        : >"/tmp/$n.rm_recovered"
        echo "pmdev_revive: RM on OAM $n recovered"
    fi
    if [ $((unrecovered & bit)) -ne 0 ]; then
        : >"/tmp/$n.rm_unrecovered"
        echo "pmdev_revive: RM on OAM $n not recovered"
    fi
    n=$((n + 1))
done
echo "pmdev_revive: done"
exit "$status"
