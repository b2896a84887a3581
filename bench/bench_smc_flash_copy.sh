#!/bin/bash
# Runs bench_smc_flash_copy in the board environment on a board whose SMC
# boot flash has its full size: both chips 44,171,264 bytes, the backup's
# three update partitions covering it, both chips holding the same image.
#   Usage: bench/bench_smc_flash_copy.sh PROGRAM
set -euo pipefail
PROG=$(realpath "${1:?usage: bench_smc_flash_copy.sh PROGRAM}")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export UBB_BUILD_DIR=${UBB_BUILD_DIR:-$(dirname "$(dirname "$(dirname "$PROG")")")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=44171264
python3 - "$HERE/../sim/ubbsim/board.json" "$work/board.json" "$size" <<'PY'
import json, sys
board = json.load(open(sys.argv[1]))
size = int(sys.argv[3])
parts = {"bmc": (0, size), "bmc_backup": (0, size),
         "bmc_backup_update": (0, size - 8192),
         "smc_ahdr_update": (size - 8192, 4096),
         "apcfg_update": (size - 4096, 4096)}
for device in board["devices"]:
    if device.get("model") == "smc-flash":
        offset, length = parts[device["options"]["name"]]
        device["options"]["size"] = length
        if "of" in device["options"]:
            device["options"]["offset"] = offset
json.dump(board, open(sys.argv[2], "w"), indent=1)
PY
export UBB_BOARD_JSON="$work/board.json"
exec "$HERE/../sim/env/board-env" bash -c '
    set -euo pipefail
    image=/run/smc-image.bin
    head -c '"$size"' /dev/urandom >"$image"
    ubbsim-ctl smcflash bmc load "$image" >/dev/null
    ubbsim-ctl smcflash bmc_backup load "$image" >/dev/null
    rm -f "$image"
    "$0"' "$PROG"
