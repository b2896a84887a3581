# Sourced by board-env inside the board's mount namespace (bash, with
# set -euo pipefail): starts the simulated board and defines board_down.
#   - ubbsim serves the buses under /run/ubbsim/dev; each i2c-N there is
#     bind-mounted over /dev/i2c-N (the environment's private /dev);
#   - the control socket is /run/ubbsim/control.sock (ubbsim-ctl);
#   - the GPIO stand-in is preloaded into everything started from here.
#   - the I2C core's sysfs files (slave devices, FRU EEPROM, controller
#     reset) are ubbsim's, bound over /sys (board-sysfs.sh);
#   - /dev/jtag0 is ubbsim's JTAG controller file, bound the same way, and
#     so are its MTD devices /dev/mtdK (they open while their SPI
#     controller's driver is bound);
#   - /dev/mem is ubbsim's SoC memory file (the reset event word,
#     "ubbsim-ctl resetword VALUE");
#   - /tmp is private, and the platform scripts' stand-ins from sim/tools
#     are installed at their real paths;
#   - the settings files of the image come with the installed tree
#     (board-env); the eROT holds the chain of a test PKI made at start,
#     whose root digest the library's settings then name.
# UBB_BOARD_JSON names another board description.

UBBSIM_DIR=$UBB_BUILD_DIR/sim/ubbsim
UBBSIM_MNT=/run/ubbsim/dev
UBBSIM_SOCK=/run/ubbsim/control.sock
UBBSIM_LOG=$UBB_ENV_WORK/ubbsim.log
UBBSIM_MEM=/run/ubbsim/mem

if [ ! -x "$UBBSIM_DIR/ubbsim" ]; then
    echo "board-up: $UBBSIM_DIR/ubbsim is not built" >&2
    exit 98
fi
mkdir -p "$UBBSIM_MNT" /run/ubbsim/sys
chmod 700 /run/ubbsim
# ubbsim itself runs without the GPIO stand-in and without leak checks
# (FUSE keeps its session until exit).
start_tied env -u LD_PRELOAD ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    "$UBBSIM_DIR/ubbsim" --board "${UBB_BOARD_JSON:-$UBB_SOURCE_DIR/sim/ubbsim/board.json}" \
    --mount "$UBBSIM_MNT" --control "$UBBSIM_SOCK" --mem "$UBBSIM_MEM" --sysfs /run/ubbsim/sys \
    >"$UBBSIM_LOG" 2>&1
UBBSIM_PID=$TIED_PID

_ubbsim_ready() {
    [ -S "$UBBSIM_SOCK" ] && [ -n "$(ls -A "$UBBSIM_MNT" 2>/dev/null)" ]
}
if ! WAIT_WHILE_ALIVE=$UBBSIM_PID wait_for 60 _ubbsim_ready; then
    echo "board-up: ubbsim did not start" >&2
    cat "$UBBSIM_LOG" >&2
    exit 98
fi

for _f in "$UBBSIM_MNT"/i2c-*; do
    _n=${_f##*/}
    rm -f "/dev/$_n"
    : >"/dev/$_n"
    mount -n --bind "$_f" "/dev/$_n"
done
for _f in "$UBBSIM_MNT"/mtd*; do
    [ -e "$_f" ] || continue
    _n=${_f##*/}
    rm -f "/dev/$_n"
    : >"/dev/$_n"
    mount -n --bind "$_f" "/dev/$_n"
done
unset _f _n
# The JTAG controller, like the buses ("ubbsim-ctl jtag missing" makes its
# open fail).
rm -f /dev/jtag0
: >/dev/jtag0
mount -n --bind "$UBBSIM_MNT/jtag0" /dev/jtag0
# The KCS device with its POST-code record ("ubbsim-ctl kcs missing").
rm -f /dev/kcs0
: >/dev/kcs0
mount -n --bind "$UBBSIM_MNT/kcs0" /dev/kcs0
rm -f /dev/mem
: >/dev/mem
mount -n --bind "$UBBSIM_MEM" /dev/mem
. "$UBB_SOURCE_DIR/sim/env/board-sysfs.sh"
# The SMC boot flash's partitions by name, as udev links them.
for _f in /sys/devices/platform/ahb/1e620000.spi/mtd/mtd*/name; do
    [ -e "$_f" ] || continue
    _n=${_f%/name}
    _n=${_n##*/}
    case $_n in *ro) continue ;; esac
    mkdir -p /dev/mtd
    ln -sfn "../$_n" "/dev/mtd/$(head -n 1 "$_f")"
done
unset _f _n
export UBBSIM_PID UBBSIM_MNT

# A private /tmp, as the controller's own (mode 1777: anyone may create
# there, nobody may remove another's file): the platform scripts leave
# marker files there.  It is an overlay of the host's /tmp, so a source or
# build tree under /tmp stays visible (read it; write the host's build
# folder through $UBB_HOST_BUILD_DIR).
mkdir -p /run/ubbsim/tmp.up /run/ubbsim/tmp.work
chmod 1777 /run/ubbsim/tmp.up
mount -n -t overlay overlay \
    -o lowerdir=/tmp,upperdir=/run/ubbsim/tmp.up,workdir=/run/ubbsim/tmp.work /tmp

# The settings files the image ships are the installed tree's (board-env
# copied them into the private /etc).  Tests that need other values write
# their own.
# A test PKI: its root digest replaces the shipped placeholder in the
# library's settings, and the eROT holds its good chain.  Its files are in
# /run/ubbsim/pki for tests (good.der, wrong_root.der, wrong_sig.der,
# five.der, ...), a copy of the one made for the build folder (making it
# starts some seventy programs; a board's changes to its copy are not kept).
UBB_TEST_PKI=/run/ubbsim/pki
_pki_made() {
    local made=$1/.made
    [ -f "$made" ] && ! [ "$UBB_SOURCE_DIR/sim/env/make_test_pki.sh" -nt "$made" ]
}
_build_pki() { # DIR: made once, by one board at a time
    local dir=$1
    _pki_made "$dir" && return 0
    (
        flock 9
        _pki_made "$dir" && exit 0
        rm -rf "$dir.new"
        "$UBB_SOURCE_DIR/sim/env/make_test_pki.sh" "$dir.new" &&
            : >"$dir.new/.made" && rm -rf "$dir" && mv "$dir.new" "$dir"
    ) 9>>"$dir.lock"
}
_pki=${UBB_HOST_BUILD_DIR:-$UBB_BUILD_DIR}/test-pki
if _build_pki "$_pki" >"$UBB_ENV_WORK/pki.log" 2>&1 &&
    cp -a "$_pki" "$UBB_TEST_PKI" 2>>"$UBB_ENV_WORK/pki.log" && rm -f "$UBB_TEST_PKI/.made"; then
    sed -i "s/^root_digest=.*/root_digest=$(cat "$UBB_TEST_PKI/root.sha384")/" \
        /etc/erotlib/settings
    # (A board file without an eROT, as some tool tests use, has no chain.)
    if ! _certs=$("$UBBSIM_DIR/ubbsim-ctl" erot certs "$UBB_TEST_PKI/good.der" 2>&1); then
        case "$_certs" in
            *"no erot on this board"*) ;;
            *) echo "board-up: $_certs" >&2; exit 1 ;;
        esac
    fi
    unset _certs
    export UBB_TEST_PKI
else
    echo "board-up: no test PKI (see $UBB_ENV_WORK/pki.log)" >&2
fi
unset _pki

# The USB network link to the host: usb0, one end of a veth pair whose
# other end (usb0-host) stays in this namespace too, up and carrying the
# controller's address from the shipped settings.  No route leads out.
_vnic_local=$(sed -n 's/^vnic_local_address=//p' /etc/wellnessd/settings)
ip link add usb0 type veth peer name usb0-host
ip addr add "$_vnic_local/24" dev usb0
ip link set usb0-host up
ip link set usb0 up
unset _vnic_local

# The common sensor configuration of the image (the per-board files come
# with the VR bundles of the read-only image).
install -D -m 644 "$UBB_SOURCE_DIR/sim/env/sensor-config/common_vorel_config.json" \
    /var/lib/bootwright/common_vorel_config.json

# A main-road image store on both sides (the VR bundles there are left as
# they are).
if [ -x "$UBB_BUILD_DIR/sim/imagegen/ubb-imagegen" ]; then
    for _side in A B; do
        "$UBB_BUILD_DIR/sim/imagegen/ubb-imagegen" --out "/var/lib/images/$_side" >/dev/null
    done
    unset _side
fi

# The board's devices hold that store's images, so a fresh board matches
# it: the UBB FPGA's two flash partitions, every OAM's IFWI flash, the
# eight retimers and every OAM's power-manager device (OAM 0 to 7 on buses 5 to 11 and 0).  A board
# description without those devices gets none of it.  One batch: every
# program start costs.
_load=
if [ -f /var/lib/images/A/ifwi.bin ] && "$UBBSIM_DIR/ubbsim-ctl" spi state >/dev/null 2>&1; then
    _load+="spi load fpga-a /var/lib/images/ubb-fpga-A.flash"$'\n'
    _load+="spi load fpga-b /var/lib/images/ubb-fpga-B.flash"$'\n'
    for _n in 0 1 2 3 4 5 6 7; do
        _load+="spi load ifwi-$_n /var/lib/images/A/ifwi.bin"$'\n'
    done
fi
if [ -f /var/lib/images/A/rm.bin ] && "$UBBSIM_DIR/ubbsim-ctl" reg get 5 0x56 0 >/dev/null 2>&1; then
    for _n in 5 6 7 8 9 10 11 0; do
        _load+="rm load $_n 0x56 /var/lib/images/A/rm.bin"$'\n'
    done
fi
# The store holds one retimer image for all eight retimers.
if [ -f /var/lib/images/A/retimer.bin ] && "$UBBSIM_DIR/ubbsim-ctl" retimer 0 state >/dev/null 2>&1; then
    for _n in 0 1 2 3 4 5 6 7; do
        _load+="retimer $_n load /var/lib/images/A/retimer.bin"$'\n'
    done
fi
[ -z "$_load" ] || "$UBBSIM_DIR/ubbsim-ctl" --batch <<<"$_load" >/dev/null
unset _load _n

# Platform scripts, driven by ubbsim.
mkdir -p /usr/share/images /run/initramfs/log_nv
# The persistent log partition, mounted as on the board, so /proc/mounts
# names it (tests unmount and mount it to hold the check back).
mount -n -t tmpfs -o size=1m,mode=0755 log_nv /run/initramfs/log_nv
install -m 755 "$UBB_SOURCE_DIR/sim/tools/pmdev_revive.sh" /usr/share/images/
# /usr/bin and /usr/sbin are private (as for the installed tree's programs)
# for the platform scripts' stand-ins.
private_dir /usr/bin
private_dir /usr/sbin
install -m 755 "$UBB_SOURCE_DIR/sim/tools/Rail_trouble_snap-v0.9.1.sh" /usr/bin/
# ping and systemctl at their real paths: they send nothing and restart
# nothing, ubbsim holds their plans ("ubbsim-ctl tool NAME ...").
install -m 755 "$UBB_SOURCE_DIR/sim/tools/ping" "$UBB_SOURCE_DIR/sim/tools/systemctl" /usr/bin/
# The read-only root image's VR bundles (fusewarden's tool and railflash,
# which bootwright runs, are the installed tree's).
mkdir -p /run/initramfs/ro
cp -a "$UBB_SOURCE_DIR/sim/env/ro-image/." /run/initramfs/ro/
# Both sides of the image carry the same bundles: a board running from
# side B finds its VR configuration too.
mkdir -p /run/initramfs/ro/var/lib/images/B
cp -a /run/initramfs/ro/var/lib/images/A/vr-bundle /run/initramfs/ro/var/lib/images/B/
# The flash programming scripts' stand-ins, driven by ubbsim.
install -m 755 "$UBB_SOURCE_DIR/sim/tools/gatearray-burn.sh" \
    "$UBB_SOURCE_DIR/sim/tools/oamfw-burn.sh" \
    "$UBB_SOURCE_DIR/sim/tools/lanechip-burn-signed.sh" \
    "$UBB_SOURCE_DIR/sim/tools/anchor-burn.sh" /usr/sbin/
# The SMC flash copy's erase tool (Debian's needs real MTD character
# devices and the kernel's MTD class; see the stand-in).
install -m 755 "$UBB_SOURCE_DIR/sim/tools/flash_eraseall" /usr/sbin/

# The vendor libraries that the installed daemons link (sideband, retimer
# image and retimer access) are the platform's: their stand-ins at the
# library path, beside the tree's own library.
_libdir=$(cd "$UBB_IMAGE_DIR" 2>/dev/null && find usr/lib* -name 'libzalvolib.so.0' -printf '%h\n' | head -n 1)
private_dir "/${_libdir:-usr/lib}"
for _f in "$UBB_BUILD_DIR"/sim/sideband/libviruzavo64.so.* \
    "$UBB_BUILD_DIR"/sim/retimer/libhopforge.so.* \
    "$UBB_BUILD_DIR"/sim/retimer/libaries_api.so.*; do
    [ -f "$_f" ] && ln -sfn "$_f" "/${_libdir:-usr/lib}/${_f##*/}"
done
unset _f _libdir

export PATH=$UBBSIM_DIR${PATH:+:$PATH}
if [ -f "$UBB_BUILD_DIR/sim/gpiod/libgpiod-sim.so" ]; then
    export LD_PRELOAD=$UBB_BUILD_DIR/sim/gpiod/libgpiod-sim.so${LD_PRELOAD:+:$LD_PRELOAD}
    # The stand-in comes ahead of the sanitizer runtime in the test build.
    case ":${ASAN_OPTIONS:-}:" in
        *:verify_asan_link_order=*) ;;
        *) export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 ;;
    esac
fi

# Platform D-Bus services: object mapper, FRU device service (reads the FRU
# EEPROMs above), chassis state manager, telemetry report manager.  Their pids are exported so a test
# can take one away.
UBB_SERVICES_DIR=$UBB_BUILD_DIR/sim/services
# proc_start PID: when process PID started (clock ticks since boot), or
# nothing once it is gone.  A pid names one process only together with it:
# once a process has ended, its number soon belongs to another.
proc_start() {
    local stat
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo "${20}"
}
_start_service() { # VAR PROGRAM NAME
    start_tied env -u LD_PRELOAD "$UBB_SERVICES_DIR/$2" >"$UBB_ENV_WORK/$2.log" 2>&1
    export "$1=$TIED_PID"
    export "${1}_START=$(proc_start "$TIED_PID")"
    WAIT_WHILE_ALIVE=$TIED_PID wait_for 60 bus_name_owned "$3" && return 0
    echo "board-up: $2 did not take $3" >&2
    cat "$UBB_ENV_WORK/$2.log" >&2
    exit 98
}
if [ -x "$UBB_SERVICES_DIR/object-mapper-standin" ]; then
    _start_service UBB_OBJECT_MAPPER_PID object-mapper-standin \
        xyz.openbmc_project.ObjectMapper
    _start_service UBB_FRU_DEVICE_PID fru-device-standin \
        xyz.openbmc_project.FruDevice
    _start_service UBB_CHASSIS_PID chassis-standin \
        xyz.openbmc_project.State.Chassis
    _start_service UBB_TELEMETRY_PID telemetry-standin \
        xyz.openbmc_project.Telemetry
fi
# The BMC state manager: a requested reboot is a line in its log.
if [ -x "$UBB_SERVICES_DIR/bmc-state-standin" ]; then
    _start_service UBB_BMC_STATE_PID bmc-state-standin \
        xyz.openbmc_project.State.BMC
fi

# The crash-dump service and the software updater's update status.
if [ -x "$UBB_SERVICES_DIR/crashdump-standin" ]; then
    _start_service UBB_CRASHDUMP_PID crashdump-standin com.zalvo.crashdump
    _start_service UBB_SW_UPDATER_PID software-updater-standin \
        xyz.openbmc_project.Software.BMC.Updater
fi

# end_standins: SIGTERM to the platform stand-ins still running.  One that
# a test has already ended is not there to end: its pid may be another
# process's by now.
end_standins() {
    local f started
    for f in UBB_SW_UPDATER_PID UBB_CRASHDUMP_PID UBB_BMC_STATE_PID UBB_TELEMETRY_PID UBB_CHASSIS_PID UBB_FRU_DEVICE_PID UBB_OBJECT_MAPPER_PID; do
        [ -n "${!f:-}" ] || continue
        started=${f}_START
        [ -n "${!started:-}" ] && [ "$(proc_start "${!f}")" = "${!started}" ] &&
            kill -TERM "${!f}" 2>/dev/null || true
    done
}

# Exported, so scripts run inside the environment can take the board down.
board_down() {
    local f devs=()
    end_standins
    for f in "$UBBSIM_MNT"/i2c-* "$UBBSIM_MNT"/mtd*; do
        [ -e "$f" ] && devs+=("/dev/${f##*/}")
    done
    # One umount and one rm for all (each program start costs).
    if [ ${#devs[@]} -gt 0 ]; then
        umount -n -l "${devs[@]}" 2>/dev/null
        rm -f "${devs[@]}" 2>/dev/null
    fi
    # ubbsim's sysfs tree ends its loop only once no bind of it is left:
    # before that, ubbsim would wait for it until killed.
    board_sysfs_down
    if [ -n "${UBBSIM_PID:-}" ] && kill -0 "$UBBSIM_PID" 2>/dev/null; then
        kill -TERM "$UBBSIM_PID" 2>/dev/null || true
        for _ in $(seq 200); do
            kill -0 "$UBBSIM_PID" 2>/dev/null || break
            nap 0.01
        done
        kill -KILL "$UBBSIM_PID" 2>/dev/null || true
        wait "$UBBSIM_PID" 2>/dev/null || true
    fi
    umount -n -l /dev/jtag0 2>/dev/null && rm -f /dev/jtag0
    umount -n -l /dev/kcs0 2>/dev/null && rm -f /dev/kcs0
    umount -n -l "$UBBSIM_MNT" 2>/dev/null || true
    umount -n -l /dev/mem 2>/dev/null || true
    # Back to the host's /tmp, where the environment's work folder lives.
    umount -n -l /tmp 2>/dev/null || true
    UBBSIM_PID=
}
export -f board_down end_standins nap proc_start
