# Sourced inside the board environment by the secure-boot benchmarks:
# busdock serving bus 15 and fusewarden the RM digests, tied to the shell.
. "$UBB_SOURCE_DIR/sim/env/process.sh"
start_tied "$UBB_BUILD_DIR/busdock/busdock" -b 15 >/dev/null 2>&1
wait_for 60 bus_name_owned xyz.openbmc_project.MCTP.SMBus15 ||
    { echo "busdock did not come up" >&2; exit 1; }
start_tied "$UBB_BUILD_DIR/fusewarden/fusewarden" >/dev/null 2>&1
wait_for 60 bus_name_owned xyz.openbmc_project.rm ||
    { echo "fusewarden did not come up" >&2; exit 1; }
