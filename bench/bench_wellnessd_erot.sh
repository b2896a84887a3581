#!/bin/bash
# Runs bench_wellnessd_erot on the simulated board (unscaled clock): busdock
# serving bus 15 with the test PKI in the eROT model, base power on, secure
# boot marked "Success", the sensor table stand-in in place of sensorwatchd's
# and gpumetricd's objects.  The benchmark starts wellnessd itself.
#   Usage: bench/bench_wellnessd_erot.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_wellnessd_erot.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=1 UBB_WELLNESSD=0 UBB_SENSORWATCHD=0 UBB_GPUMETRICD=0
cat > "$UBB_BUILD_DIR/bench_wellnessd_erot.run" <<SCRIPT
#!/bin/bash
for _ in \$(seq 300); do
    busctl --system --timeout=2 get-property xyz.openbmc_project.Bootwright \
        /xyz/openbmc_project/Bootwright xyz.openbmc_project.Bootwright.Power_Status \
        BasePowerStatus 2>/dev/null | grep -q '"On"' && break
    sleep 1
done
busctl --system set-property xyz.openbmc_project.Bootwright \
    /xyz/openbmc_project/Bootwright xyz.openbmc_project.Bootwright.SecureBoot_Status \
    Status s Success
"\$UBB_BUILD_DIR/sim/services/sensor-table-standin" >/dev/null 2>&1 &
for _ in \$(seq 60); do
    busctl --system status xyz.openbmc_project.VRMon >/dev/null 2>&1 && break
    sleep 1
done
"$PROG" "\$UBB_BUILD_DIR/wellnessd/wellnessd" 60
kill %1 2>/dev/null || true
SCRIPT
chmod +x "$UBB_BUILD_DIR/bench_wellnessd_erot.run"
trap 'rm -f "$UBB_BUILD_DIR/bench_wellnessd_erot.run"' EXIT
"$HERE/../sim/env/board-env" "$HERE/../sim/env/serve-board" \
    "$UBB_BUILD_DIR/bench_wellnessd_erot.run"
