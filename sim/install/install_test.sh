#!/bin/bash
# The build as a packager installs it, into a scratch folder: every unit and
# bus policy of service_files/ is in the tree, each unit passes
# systemd-analyze verify and starts a program of the tree, every bus name a
# unit waits for has a policy that lets root own it, and the settings files
# are there with their modes.
# Usage: install_test.sh UNIT_DIR POLICY_DIR   (installed paths)
set -uo pipefail
BUILD=${UBB_BUILD_DIR:?}
SRC=${UBB_SOURCE_DIR:?}
UNIT_DIR=$1
POLICY_DIR=$2
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! meson install -C "$BUILD" --no-rebuild --quiet --destdir "$D" >"$D.log" 2>&1; then
    cat "$D.log"
    rm -f "$D.log"
    echo "FAIL: meson install"
    exit 1
fi
rm -f "$D.log"

unit_key() { # UNIT KEY
    sed -n "s/^$2=//p" "$1" | head -n 1
}

for source in "$SRC"/service_files/*.conf; do
    [ -f "$D$POLICY_DIR/${source##*/}" ] || fail "bus policy ${source##*/} not installed"
done
units=()
for source in "$SRC"/service_files/*.service; do
    if [ -f "$D$UNIT_DIR/${source##*/}" ]; then
        units+=("$D$UNIT_DIR/${source##*/}")
    else
        fail "unit ${source##*/} not installed"
    fi
done
# systemd-analyze verify loads the targets and sockets that the units
# depend on from the same root: the system's own units, beside ours.
cp -rn "$UNIT_DIR/." "$D$UNIT_DIR/" 2>/dev/null
for unit in "${units[@]}"; do
    program=$(unit_key "$unit" ExecStart)
    program=${program%% *}
    case $program in
        /*) [ -x "$D$program" ] || fail "${unit##*/}: $program is not in the tree" ;;
        *) fail "${unit##*/}: ExecStart= names no installed path: $program" ;;
    esac
    # A template is checked through its default instance.
    instance=${unit##*/}
    case $instance in
        *@.service)
            instance=${instance%@.service}@$(unit_key "$unit" DefaultInstance).service
            ;;
    esac
    # Its warnings too (an unknown Type= is only a warning).
    out=$(systemd-analyze verify --root="$D" --man=no --generators=no \
        "$instance" 2>&1)
    if [ $? != 0 ] || [ -n "$out" ]; then
        fail "${unit##*/}: systemd-analyze verify: $out"
    fi
    bus_name=$(unit_key "$unit" BusName)
    bus_name=${bus_name//%i/$(unit_key "$unit" DefaultInstance)}
    if [ -n "$bus_name" ] &&
        ! grep -qs "<allow own=\"$bus_name\"/>" "$D$POLICY_DIR"/*.conf; then
        fail "${unit##*/}: no bus policy lets root own $bus_name"
    fi
done

# The settings and tools that the image ships, with their modes.
while read -r path mode; do
    if [ ! -f "$D$path" ]; then
        fail "$path not installed"
    elif [ "$(stat -c %a "$D$path")" != "$mode" ]; then
        fail "$path has mode $(stat -c %a "$D$path"), not $mode"
    fi
done <<'EOF'
/etc/fusewarden/rm-passwords 600
/etc/pelkod/settings 600
/etc/erotlib/settings 644
/etc/wellnessd/settings 644
/etc/retimerMon/retimer_config.json 644
/usr/sbin/railflash 755
/usr/bin/fusewarden 755
/usr/bin/trustprobe 755
/usr/bin/originmap 755
EOF

echo "install test: $failures failed"
[ "$failures" = 0 ]
