#!/bin/bash
# Runs bench_sensorwatchd_ubb on the simulated board with the daemons
# serving (unscaled clock), once base power is on and sensorwatchd's UBB
# round is past its settle.
#   Usage: bench/bench_sensorwatchd_ubb.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_sensorwatchd_ubb.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=1
cat > "$UBB_BUILD_DIR/bench_sensorwatchd_ubb.run" <<SCRIPT
#!/bin/bash
for _ in \$(seq 300); do
    busctl --system --timeout=2 get-property xyz.openbmc_project.Bootwright \
        /xyz/openbmc_project/Bootwright xyz.openbmc_project.Bootwright.Power_Status \
        BasePowerStatus 2>/dev/null | grep -q '"On"' && break
    sleep 1
done
sleep 15
exec "$PROG" "\$UBB_PID_sensorwatchd" 30
SCRIPT
chmod +x "$UBB_BUILD_DIR/bench_sensorwatchd_ubb.run"
trap 'rm -f "$UBB_BUILD_DIR/bench_sensorwatchd_ubb.run"' EXIT
"$HERE/../sim/env/board-env" "$HERE/../sim/env/serve-board" \
    "$UBB_BUILD_DIR/bench_sensorwatchd_ubb.run"
