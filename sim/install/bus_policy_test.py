#!/usr/bin/env python3
"""Run on the board (board-env serve-board): the system bus as a caller
without privileges meets it.  Every well-known name that an installed
program owns has a bus policy and a unit that waits for it; anyone may
introspect such a service and read its properties, while property writes,
the root-only methods and owning names are refused by the bus itself."""

import json
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

# The installed tree's units and policies (those the board's bus reads).
IMAGE = os.environ["UBB_IMAGE_DIR"]
UNIT_DIR = IMAGE + sys.argv[1]
POLICY_DIR = IMAGE + sys.argv[2]
CALL_TIMEOUT = "60"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# The refusal of dbus-daemon's policy check, not of the service.
BUS_REFUSAL = "Rejected send message"

# The methods that only root may call, per service: path, interface, member
# and arguments (dbus-send's notation) that the method would accept.
ROOT_ONLY_METHODS = {
    "xyz.openbmc_project.ZalvoLog": (
        "/xyz/openbmc_project/ZalvoLog", "xyz.openbmc_project.ZalvoLog.API",
        "AddSpiLog",
        ["string:from nobody", "string:spi0", "string:target", "byte:3"]),
    "xyz.openbmc_project.rm": (
        "/xyz/openbmc_project/rm/Ctrl", "xyz.openbmc_project.rmIntf",
        "UpdateAllFuncAreaAddr", []),
    "xyz.openbmc_project.MCTP.SMBus15": (
        "/xyz/openbmc_project/mctp", "xyz.openbmc_project.MCTP.Endpoint",
        "MctpSendRecv",
        ["byte:100", "byte:148", "uint16:1000", "array:byte:127,0"]),
    "xyz.openbmc_project.Bootwright": (
        "/xyz/openbmc_project/Bootwright",
        "xyz.openbmc_project.Bootwright.SecureImageInfo.EROT", "ARBCommit",
        []),
    "xyz.openbmc_project.VRMon": (
        "/xyz/openbmc_project/VRMon_Ctrl",
        "xyz.openbmc_project.VRMon.Interface", "DumpAllDACReg", []),
    "xyz.openbmc_project.RetimerMon": (
        "/xyz/openbmc_project/RetimerSDK/LTSSM",
        "xyz.openbmc_project.Retimer.LTSSM", "RetimerLTSSM", ["int32:0"]),
}
# dbus-send's names of the basic types.
SEND_TYPES = {"y": "byte", "b": "boolean", "n": "int16", "q": "uint16",
              "i": "int32", "u": "uint32", "x": "int64", "t": "uint64",
              "d": "double", "s": "string"}
# Named by their units or started after the board is ready: waited for.
EXPECTED_NAMES = [
    "xyz.openbmc_project.ZalvoLog", "xyz.openbmc_project.rm",
    "xyz.openbmc_project.MCTP.SMBus15", "xyz.openbmc_project.Bootwright",
    "xyz.openbmc_project.VorelMon", "xyz.openbmc_project.VRMon",
    "xyz.openbmc_project.Telemetry_Service",
    "xyz.openbmc_project.Status.OamBoot", "xyz.openbmc_project.VorelService",
    "xyz.openbmc_project.wellnessd", "xyz.openbmc_project.RetimerMon",
]
BASIC_TYPES = set(SEND_TYPES)

failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what, flush=True)


def busctl(args, as_nobody=False):
    argv = ["busctl", "--system", "--timeout=" + CALL_TIMEOUT] + args
    if as_nobody:
        argv = NOBODY + argv
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return subprocess.run(argv, capture_output=True, text=True, env=env)


def refused_by_bus(name, path, iface, member, args):
    """The bus's own refusal (not the service's) of a call by nobody."""
    argv = NOBODY + ["dbus-send", "--system", "--print-reply",
                     "--reply-timeout=" + CALL_TIMEOUT + "000",
                     "--dest=" + name, path, iface + "." + member] + args
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    r = subprocess.run(argv, capture_output=True, text=True, env=env)
    return r.returncode != 0 and BUS_REFUSAL in r.stderr, r.stdout + r.stderr


def refused_write(name, path, iface, prop, sig, value):
    return refused_by_bus(name, path, "org.freedesktop.DBus.Properties",
                          "Set", ["string:" + iface, "string:" + prop,
                                  "variant:%s:%s" % (SEND_TYPES[sig], value)])


def bus_call(member, *args):
    r = busctl(["--json=short", "call", "org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus", member] +
               list(args))
    if r.returncode != 0:
        raise RuntimeError(member + ": " + r.stderr)
    return json.loads(r.stdout)["data"][0]


def wait_for_names():
    deadline = time.monotonic() + 600
    while True:
        missing = set(EXPECTED_NAMES) - set(bus_call("ListNames"))
        if not missing or time.monotonic() > deadline:
            for name in sorted(missing):
                fail(name + " never appeared on the bus")
            return
        time.sleep(1)


def units():
    """ExecStart program -> (unit file, its [Service] keys)."""
    found = {}
    for unit in sorted(os.listdir(UNIT_DIR)):
        keys = {}
        with open(os.path.join(UNIT_DIR, unit)) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, value = line.strip().split("=", 1)
                    keys[key] = value
        if "ExecStart" in keys:
            # The board links the tree's programs at their installed paths.
            program = os.path.realpath(keys["ExecStart"].split()[0])
            found[program] = (unit, keys)
    return found


def root_owned_names():
    """Names that some installed policy lets root own."""
    names = set()
    for conf in os.listdir(POLICY_DIR):
        root = ET.parse(os.path.join(POLICY_DIR, conf)).getroot()
        for policy in root.iter("policy"):
            if policy.get("user") == "root":
                names |= {a.get("own") for a in policy.iter("allow")}
    return names


def installed_owners(programs):
    """Well-known name -> the installed program that owns it."""
    owners = {}
    for name in bus_call("ListNames"):
        if name.startswith(":") or name == "org.freedesktop.DBus":
            continue
        pid = bus_call("GetConnectionUnixProcessID", "s", name)
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            continue
        if exe in programs:
            owners[name] = exe
    return owners


def check_units_and_policies(programs, owners):
    policies = root_owned_names()
    for name, exe in sorted(owners.items()):
        unit, keys = programs[exe]
        if name not in policies:
            fail("%s (owned by %s) has no bus policy" % (name, exe))
        bus_name = keys.get("BusName", "").replace(
            "%i", keys.get("DefaultInstance", ""))
        if keys.get("Type") != "dbus" or bus_name not in owners:
            fail("%s owns %s but %s is not Type=dbus with a BusName= it owns"
                 % (exe, name, unit))


def objects_of(name):
    r = busctl(["--list", "tree", name])
    return [p for p in r.stdout.split() if p.startswith("/")]


def introspect(name, path, as_nobody=False):
    r = busctl(["--json=short", "call", name, path,
                "org.freedesktop.DBus.Introspectable", "Introspect"],
               as_nobody)
    if r.returncode != 0:
        return None, r.stderr
    return json.loads(r.stdout)["data"][0], ""


def a_property(name):
    """(path, interface, property, signature, writable) of the service's own
    properties, writable ones first."""
    best = None
    for path in objects_of(name):
        xml, _ = introspect(name, path)
        if xml is None:
            continue
        for iface in ET.fromstring(xml).iter("interface"):
            if iface.get("name").startswith("org.freedesktop.DBus"):
                continue
            for prop in iface.iter("property"):
                if prop.get("type") not in BASIC_TYPES:
                    continue
                found = (path, iface.get("name"), prop.get("name"),
                         prop.get("type"), prop.get("access") == "readwrite")
                if found[4]:
                    return found
                best = best or found
    return best


def check_service(name):
    prop = a_property(name)
    path = prop[0] if prop else (objects_of(name) or ["/"])[0]
    xml, err = introspect(name, path, as_nobody=True)
    if xml is None:
        fail("%s: introspection refused to nobody: %s" % (name, err.strip()))
    if name == "xyz.openbmc_project.ZalvoLog":
        r = busctl(["call", name, "/", "org.freedesktop.DBus.ObjectManager",
                    "GetManagedObjects"], as_nobody=True)
        if r.returncode != 0:
            fail("%s: object manager refused to nobody: %s" % (name, r.stderr))
    if not prop:
        # Methods only: a write of any property is the bus's to refuse.
        refused, out = refused_write(name, path, name + ".API", "Any", "s",
                                     "")
        if not refused:
            fail("%s: the bus let nobody write a property: %s" %
                 (name, out.strip()))
    if prop:
        path, iface, member, sig, _ = prop
        r = busctl(["--json=short", "get-property", name, path, iface,
                    member], as_nobody=True)
        if r.returncode != 0:
            fail("%s: read of %s refused to nobody: %s" %
                 (name, member, r.stderr.strip()))
        root = busctl(["--json=short", "get-property", name, path, iface,
                       member])
        value = json.loads(root.stdout)["data"] if root.returncode == 0 else ""
        if isinstance(value, bool):
            value = "true" if value else "false"
        refused, out = refused_write(name, path, iface, member, sig, value)
        if not refused:
            fail("%s: the bus let nobody write %s: %s" %
                 (name, member, out.strip()))
    method = ROOT_ONLY_METHODS.get(name)
    if method:
        path, iface, member, args = method
        refused, out = refused_by_bus(name, path, iface, member, args)
        if not refused:
            fail("%s: the bus let nobody call %s: %s" %
                 (name, member, out.strip()))
    print("checked", name, "property", prop[2] if prop else "(none)",
          flush=True)


def check_deny_by_default():
    r = busctl(["call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", "su",
                "xyz.openbmc_project.NoPolicy", "0"], as_nobody=True)
    if r.returncode == 0:
        fail("nobody owns a name that no policy names: " + r.stdout)


def main():
    wait_for_names()
    programs = units()
    owners = installed_owners(programs)
    for name in EXPECTED_NAMES:
        if name not in owners:
            fail(name + " is not owned by an installed program")
    check_units_and_policies(programs, owners)
    for name in sorted(owners):
        check_service(name)
    check_deny_by_default()
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
