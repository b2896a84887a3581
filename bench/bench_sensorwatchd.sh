#!/bin/bash
# Runs bench_sensorwatchd on the simulated board with the daemons serving
# (unscaled clock), once sensorwatchd polls eight booted OAMs.
#   Usage: bench/bench_sensorwatchd.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_sensorwatchd.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
export UBB_TIME_SCALE=1
cat > "$UBB_BUILD_DIR/bench_sensorwatchd.run" <<SCRIPT
#!/bin/bash
for _ in \$(seq 120); do
    busctl --system --timeout=2 get-property xyz.openbmc_project.Telemetry_Service \
        /xyz/openbmc_project/Telemetry_Service \
        xyz.openbmc_project.Telemetry_Service.Status TelemetryReady 2>/dev/null |
        grep -q true && break
    sleep 1
done
exec "$PROG" "\$UBB_PID_sensorwatchd" 30
SCRIPT
chmod +x "$UBB_BUILD_DIR/bench_sensorwatchd.run"
trap 'rm -f "$UBB_BUILD_DIR/bench_sensorwatchd.run"' EXIT
"$HERE/../sim/env/board-env" "$HERE/../sim/env/serve-board" \
    "$UBB_BUILD_DIR/bench_sensorwatchd.run"
