# Sourced by board-up.sh: binds ubbsim's sysfs tree (/run/ubbsim/sys) over
# /sys/bus/i2c, /sys/devices/platform/ahb and the SPI controller's driver
# folder /sys/bus/platform/drivers/aspeed-smc.  sysfs takes no new folders,
# so /sys/bus and /sys/devices/platform become tmpfs folders in which every
# original entry is bound back at its place.

UBBSIM_SYS=/run/ubbsim/sys

# Replaces folder $1 by a tmpfs holding its original entries.
_sysfs_shadow() {
    local dir=$1 keep e name
    keep=/run/ubbsim/sysorig$(echo "$dir" | tr / _)
    mkdir -p "$keep"
    mount -n --bind "$dir" "$keep"
    mount -n -t tmpfs -o mode=755 tmpfs "$dir"
    for e in "$keep"/*; do
        [ -e "$e" ] || [ -L "$e" ] || continue
        name=${e##*/}
        if [ -L "$e" ]; then
            ln -s "$(readlink "$e")" "$dir/$name"
        elif [ -d "$e" ]; then
            mkdir "$dir/$name" && mount -n --bind "$e" "$dir/$name"
        else
            : >"$dir/$name" && mount -n --bind "$e" "$dir/$name"
        fi
    done
}

if [ -d "$UBBSIM_SYS/bus/i2c" ]; then
    [ -d /sys/bus/i2c ] || _sysfs_shadow /sys/bus
    [ -d /sys/devices/platform/ahb ] || _sysfs_shadow /sys/devices/platform
    mkdir -p /sys/bus/i2c /sys/devices/platform/ahb
    mount -n --bind "$UBBSIM_SYS/bus/i2c" /sys/bus/i2c
    mount -n --bind "$UBBSIM_SYS/devices/platform/ahb" /sys/devices/platform/ahb
fi
if [ -d "$UBBSIM_SYS/bus/platform/drivers/aspeed-smc" ]; then
    [ -d /sys/bus/platform/drivers/aspeed-smc ] || _sysfs_shadow /sys/bus/platform/drivers
    mkdir -p /sys/bus/platform/drivers/aspeed-smc
    mount -n --bind "$UBBSIM_SYS/bus/platform/drivers/aspeed-smc" \
        /sys/bus/platform/drivers/aspeed-smc
fi

board_sysfs_down() {
    umount -n -l /sys/bus/i2c /sys/devices/platform/ahb \
        /sys/bus/platform/drivers/aspeed-smc "$UBBSIM_SYS" 2>/dev/null || true
}
export -f board_sysfs_down
