#!/bin/bash
# Inside serve-board: sim-view's state block shows wellnessd's verdicts
# once the board is ready.
set -uo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$UBB_SOURCE_DIR/sim/env/sim-view" --until-ready --then true 2>"$out" || {
    cat "$out"
    exit 1
}
status=0
for line in '^  ConsolidatedhealthofUBB [0-9]' '^  OAM health  [0-9]' \
    '^  SMCVNICStatus +[14]$' '^  SMCStatus +(true|false)$' \
    '^  EROT_HEALTH_STATUS +[0-9]+$' '^  CertValidate +[0-9]+$' \
    '^  UBB_POWER_CAP +[0-9]+$' '^  NPMStatus +(true|false)$'; do
    grep -Eq "$line" "$out" || { echo "missing: $line"; status=1; }
done
[ "$status" = 0 ] || cat "$out"
exit "$status"
