"""What the benchmarks read from `strace -yy` lines: an I2C ioctl's request
(named, or as strace prints a code it has no name for) and argument, and a
D-Bus message's type from its header bytes."""

import re

I2C_SLAVE, I2C_SLAVE_FORCE, I2C_RDWR, I2C_PEC, I2C_SMBUS = (
    0x703, 0x706, 0x707, 0x708, 0x720)
NAMES = {"I2C_SLAVE": I2C_SLAVE, "I2C_SLAVE_FORCE": I2C_SLAVE_FORCE,
         "I2C_RDWR": I2C_RDWR, "I2C_PEC": I2C_PEC, "I2C_SMBUS": I2C_SMBUS}
IOCTL = re.compile(r"^\d+<[^>]*i2c-(\d+)>, (?:_IOC\(_IOC_NONE, 0x7, (0x[0-9a-f]+)"
                   r", 0\)|(\w+)),? ?([^),]*)")
MESSAGE = re.compile(r'iov_base="l\\([1-4])\\([0-7])')


def i2c_ioctl(args):
    """(bus, kind, argument) of an ioctl on /dev/i2c-N, kind "transfer",
    "address" or "pec"; None for any other ioctl."""
    m = IOCTL.match(args)
    if not m:
        return None
    bus, low, name, argument = m.groups()
    request = 0x700 + int(low, 16) if low else NAMES.get(name)
    if request in (I2C_RDWR, I2C_SMBUS):
        return bus, "transfer", argument.strip()
    if request in (I2C_SLAVE, I2C_SLAVE_FORCE):
        return bus, "address", argument.strip()
    if request == I2C_PEC:
        return bus, "pec", argument.strip()
    return None


def dbus_message(args):
    """"call", "call-no-reply", "reply" or "signal" for a sendmsg/writev of
    a D-Bus message; None otherwise."""
    m = MESSAGE.search(args)
    if not m:
        return None
    kind, flags = m.group(1), int(m.group(2))
    if kind == "1":
        return "call-no-reply" if flags & 1 else "call"
    return {"2": "reply", "3": "reply", "4": "signal"}[kind]
