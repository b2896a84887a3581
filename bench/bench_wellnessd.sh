#!/bin/bash
# Runs bench_wellnessd on the simulated board with the daemons serving
# (unscaled clock): base power on, the sensor table stand-in in place of
# sensorwatchd's and gpumetricd's objects, wellnessd started on it.
#   Usage: bench/bench_wellnessd.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_wellnessd.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=1 UBB_WELLNESSD=0 UBB_SENSORWATCHD=0 UBB_GPUMETRICD=0
cat > "$UBB_BUILD_DIR/bench_wellnessd.run" <<SCRIPT
#!/bin/bash
for _ in \$(seq 300); do
    busctl --system --timeout=2 get-property xyz.openbmc_project.Bootwright \
        /xyz/openbmc_project/Bootwright xyz.openbmc_project.Bootwright.Power_Status \
        BasePowerStatus 2>/dev/null | grep -q '"On"' && break
    sleep 1
done
"\$UBB_BUILD_DIR/sim/services/sensor-table-standin" >/dev/null 2>&1 &
sleep 2
"\$UBB_BUILD_DIR/wellnessd/wellnessd" >/dev/null 2>&1 &
pid=\$!
sleep 10
"$PROG" "\$pid" 40
kill "\$pid" %1 2>/dev/null || true
SCRIPT
chmod +x "$UBB_BUILD_DIR/bench_wellnessd.run"
trap 'rm -f "$UBB_BUILD_DIR/bench_wellnessd.run"' EXIT
"$HERE/../sim/env/board-env" "$HERE/../sim/env/serve-board" \
    "$UBB_BUILD_DIR/bench_wellnessd.run"
