#!/usr/bin/env python3
"""The live view of "./ubb sim" tells the truth (sim-view --serve
--until-ready --then this, on a board whose base power is on).

The view runs on a terminal as a user runs it; its help (key h) is read
from the terminal, and each of its requests is typed on the board as a
person types them, a few seconds apart on the real clock: the board must
end as the help line says (each claim of a line is checked on the board),
its way back ("back: ...") must bring the board back, and the view must
show its state block again when a status it shows changes.  The requests
with no way back run last, each followed by the restart of the SMC's
daemons the help names.  The board shell, when its board ends, leaves with
status 0 after its notice.

Usage: live_view_help.py
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from readme_examples import (ensure_terminals, fail, failures,  # noqa: E402
                             joined_shell)

SOURCE = os.environ["UBB_SOURCE_DIR"]
BUILD = os.environ["UBB_BUILD_DIR"]
WORK = os.environ.get("UBB_ENV_WORK", "/tmp")
VIEW = os.path.join(SOURCE, "sim/env/sim-view")
TYPING_GAP = 3  # seconds between two typed requests
DEADLINE = 120  # real seconds for the board to get where a line says

def run(argv, timeout=60):
    done = subprocess.run(argv, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.strip()


def prop(service, path, interface, name):
    rc, out = run(["busctl", "--system", "--timeout=5", "get-property",
                   service, path, interface, name])
    return out if rc == 0 else None


def power(name):
    return prop("xyz.openbmc_project.Bootwright",
                "/xyz/openbmc_project/Bootwright",
                "xyz.openbmc_project.Bootwright.Power_Status", name)


def sensor(path, name="Value"):
    out = prop("xyz.openbmc_project.VorelMon",
               "/xyz/openbmc_project/sensors/" + path,
               "xyz.openbmc_project.Sensor.Value", name)
    try:
        return float(out.split()[1])
    except (AttributeError, IndexError, ValueError):
        return None


def gpu(n, name):
    return prop("xyz.openbmc_project.VorelService",
                f"/xyz/openbmc_project/Vorel/GPU{n}",
                "xyz.openbmc_project.Sensor.Value", name)


def health(obj, name):
    return prop("xyz.openbmc_project.wellnessd",
                "/xyz/openbmc_project/sensors/" + obj,
                "xyz.openbmc_project.DbusIntf", name)


def eventually(check, seconds=DEADLINE):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.5)
    return check()


def journal_since(cursor, ident, priority=None):
    subprocess.run(["journalctl", "--sync"], capture_output=True)
    argv = ["journalctl", "-o", "json", "--no-pager", "-t", ident,
            "--after-cursor", cursor]
    if priority is not None:
        argv += ["-p", str(priority)]
    rc, out = run(argv)
    return [json.loads(line).get("MESSAGE", "") for line in out.splitlines()
            if line.startswith("{")]


def cursor_now():
    rc, out = run(["journalctl", "-n", "1", "-o", "json", "--no-pager"])
    return json.loads(out.splitlines()[-1])["__CURSOR"] if out else ""


def stops():
    try:
        with open(os.path.join(WORK, "bootwright.log")) as log:
            return log.read().count("Power Sequence Stop")
    except OSError:
        return 0


class View:
    """The live view on a terminal; what it showed so far."""

    def __init__(self, session):
        self.proc = subprocess.Popen(
            ["script", "-qec", VIEW, "/dev/null"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=dict(os.environ, UBB_SIM_SESSION=session))
        self.chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for data in iter(lambda: self.proc.stdout.read1(4096), b""):
            self.chunks.append(data)

    def text(self):
        return b"".join(self.chunks).decode(errors="replace").replace("\r", "")

    def type(self, keys):
        self.proc.stdin.write(keys.encode())
        self.proc.stdin.flush()

    def end(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def help_entries(text):
    """(request, what the help says) of the last help the view printed."""
    start = text.rfind("Drive the board from a second terminal")
    end = text.find("Ctrl-C here ends the board.", start)
    if start < 0 or end < 0:
        return None
    entries = []
    for line in text[start:end].splitlines()[1:]:
        if not line.startswith("  "):
            continue  # a heading
        if line.startswith(" " * 44) and entries:
            entries[-1][1] += " " + line.strip()
        else:
            entries.append([line[2:44].strip(), line[44:].strip()])
    return [(c, re.sub(r"\s+", " ", d)) for c, d in entries]


def way_back(command, says):
    """The request after "back:", with "..." for the request's words up to
    where the way back differs."""
    match = re.search(r"back: (.+?)(?:;|$)", says)
    if not match:
        return None
    back = match.group(1).strip()
    if not back.startswith("... "):
        return back
    tail = back[4:].split()
    words = command.split()
    at = max(i for i, w in enumerate(words) if w == tail[0]) \
        if tail[0] in words else len(words)
    return " ".join(words[:at] + tail)


def block_shows(view, since, pattern):
    """A state block printed after SINCE has a row matching PATTERN."""
    return eventually(lambda: re.search(pattern, view.text()[since:], re.M)
                      is not None)


# What each request of the help does, as the board shows it: the phrases
# its line must say, the check of the board after it, and the check that
# its way back restored the board.  Rows "NAME V (status S)" of a line are
# also looked for in the view's next block.
def base(want):
    return lambda: eventually(lambda: power("BasePowerStatus") == f's "{want}"')


def sensor_is(path, value, status):
    return lambda: eventually(lambda: sensor(path) is not None and
                              abs(sensor(path) - value) < 0.1 and
                              sensor(path, "Status") == status)


def all_of(*checks):
    return lambda: all(c() for c in checks)


def journal_has(ident, text, priority=None):
    def check(cursor):
        return eventually(lambda: any(
            text in m for m in journal_since(cursor, ident, priority)))
    return check


CHECKS = {
    "ubbsim-ctl line set GPU_BASE_PWR_EN 0": (["Off"], base("Off"), None),
    "ubbsim-ctl line set GPU_BASE_PWR_EN 1": (["On"], base("On"), None),
    "ubbsim-ctl reg set 4 0x1c 0x808c 25000": (
        ["25 A", "(status 1)"],
        sensor_is("current/OAM_0_1_HSC_CURRENT", 25, 1),
        sensor_is("current/OAM_0_1_HSC_CURRENT", 28, 1)),
    "ubbsim-ctl reg set 4 0x1c 0x8079 0": (
        ["OAM_0_1_HSC_STATUS 0 (status 1)", "CRITICAL \"abnormal power change\""],
        (sensor_is("status/OAM_0_1_HSC_STATUS", 0, 1),
         journal_has("sensorwatchd", "OAM_0_1_HSC_STATUS abnormal power change", 2)),
        sensor_is("status/OAM_0_1_HSC_STATUS", 2048, 1)),
    "ubbsim-ctl reg set 14 0x4c 0x23 88": (
        ["UBB_TEMP_FRONT 88 (status 2)", "ASSERT"],
        (sensor_is("temperature/UBB_TEMP_FRONT", 88, 2),
         journal_has("sensorwatchd", "ASSERT: Vorel Temperature Sensor - UBB_TEMP_FRONT")),
        sensor_is("temperature/UBB_TEMP_FRONT", 42, 1)),
    "ubbsim-ctl gpu 3 set die_temp 95": (
        ["GPU_3_DIE_TEMP status 3", "GPU_WARMEST_DIE_TEMP 95 (status 2)"],
        all_of(sensor_is("temperature/GPU_3_DIE_TEMP", 95, 3),
               sensor_is("temperature/GPU_WARMEST_DIE_TEMP", 95, 2)),
        sensor_is("temperature/GPU_3_DIE_TEMP", 45, 1)),
    "ubbsim-ctl gpu 3 set host down": (
        ["host drv -"],
        lambda: eventually(lambda: gpu(3, "HostDriverStatus") == "b false"),
        lambda: eventually(lambda: gpu(3, "HostDriverStatus") == "b true")),
    "ubbsim-ctl gpu 3 fault missing": (
        ["booted no", "PCIe na"],
        lambda: eventually(lambda: gpu(3, "PCIeType") == "u 4294967294" and prop(
            "xyz.openbmc_project.Status.OamBoot", "/xyz/openbmc_project/OamBoot/OAM_3",
            "xyz.openbmc_project.OamBoot.Status", "isOamBooted") == "b false"),
        lambda: eventually(lambda: gpu(3, "PCIeType") == "u 5")),
    "ubbsim-ctl tool ping set 1": (
        ["SMCVNICStatus 4"],
        lambda: eventually(lambda: health("VNIC_HEALTH", "SMCVNICStatus") == "u 4"),
        lambda: eventually(lambda: health("VNIC_HEALTH", "SMCVNICStatus") == "u 1")),
    "ubbsim-ctl rail 12 drop": (
        ["CRITICAL", "base power stays On"],
        (lambda: time.sleep(5) or power("BasePowerStatus") == 's "On"',
         journal_has("bootwright", "Unexpected reading value", 2)),
        None),
    "ubbsim-ctl reg set 3 0x56 0x70 0": (
        ["ServerResetStatus True", "True it stays"],
        lambda: eventually(lambda: power("ServerResetStatus") == 's "True"'),
        lambda: time.sleep(5) or power("ServerResetStatus") == 's "True"'),
    "ubbsim-ctl reg force 3 0x56 0x61 0x08 0": (
        ["base power goes Off", "\"Power Sequence Stop\""],
        "stops", lambda: time.sleep(5) or power("BasePowerStatus") == 's "Off"'),
    "ubbsim-ctl oam unplug 3": (
        ["base power goes Off", "\"Power Sequence Stop\""],
        "stops", lambda: time.sleep(5) or power("BasePowerStatus") == 's "Off"'),
    "ubbsim-ctl erot smc-reset now": (
        ["base power On", "ServerResetStatus False"],
        all_of(base("On"),
               lambda: eventually(lambda: power("ServerResetStatus") == 's "False"')),
        None),
}
# Requests that follow until stopped: a person reads them, nothing ends.
FOLLOWERS = ("busctl monitor ", "journalctl -f")
RESTART = "ubbsim-ctl erot smc-reset now"
# The requests the help lists as having no way back but that restart.
ONE_WAY = ("ubbsim-ctl reg set 3 0x56 0x70 0",
           "ubbsim-ctl reg force 3 0x56 0x61 0x08 0", "ubbsim-ctl oam unplug 3")


def type_request(command):
    time.sleep(TYPING_GAP)
    rc, out = run(["bash", "-c", command])
    print(f"typed: {command} -> {rc} {out}", flush=True)
    if rc != 0:
        fail(f"{command!r} exits {rc}: {out}")
    return rc == 0


def try_entry(view, command, says):
    phrases, check, back_check = CHECKS[command]
    for phrase in phrases:
        if phrase not in says:
            fail(f"the help's line for {command!r} does not say {phrase!r}: {says!r}")
    since = len(view.text())
    cursor = cursor_now()
    stopped = stops()
    if not type_request(command):
        return
    checks = check if isinstance(check, tuple) else (check,)
    for c in checks:
        if c == "stops":
            ok = base("Off")() and eventually(lambda: stops() > stopped)
        elif c.__code__.co_argcount == 1:
            ok = c(cursor)
        else:
            ok = c()
        if not ok:
            fail(f"{command!r}: the board does not do what the help says: {says!r} "
                 f"(BasePowerStatus {power('BasePowerStatus')})")
    # The view shows each "NAME V (status S)" of the line in a new block.
    for name, value, status in re.findall(r"(\w+) ([\d.]+) \(status (\d)\)", says):
        if not block_shows(view, since, rf"^  {name} +{re.escape(value)}\S* \(status {status}\)"):
            fail(f"{command!r}: no state block shows {name} {value} (status {status})")
    back = way_back(command, says)
    if back is None:
        return
    if type_request(back) and back_check is not None and not back_check():
        fail(f"{command!r}: its way back {back!r} does not bring the board back")


def check_help(view):
    if not eventually(lambda: help_entries(view.text()) is not None, 300):
        fail(f"the live view printed no help: {view.text()[-2000:]!r}")
        return
    # The key h shows the help again.
    shown = len(view.text())
    view.type("h")
    if not eventually(lambda: "Drive the board" in view.text()[shown:], 30):
        fail("the key h shows no help")
    entries = help_entries(view.text())
    # A request with no way back is listed as one.
    help_text = view.text()[view.text().rfind("Drive the board"):]
    no_way_back = help_text[help_text.find("With no way back"):]
    for command in ONE_WAY:
        if "With no way back" not in help_text or command not in no_way_back:
            fail(f"the help does not list {command!r} among the requests with no way back")
    one_way = False
    for command, says in entries:
        if command.startswith(FOLLOWERS):
            continue
        if command not in CHECKS:
            fail(f"the help's line {command!r} has no check of what it does")
            continue
        if command == RESTART:
            try_entry(view, command, says)
            continue
        if one_way:
            # The board is stopped: the SMC's daemons start again first.
            type_request(RESTART)
            if not base("On")():
                fail(f"{RESTART!r} does not bring base power back on")
        try_entry(view, command, says)
        one_way = one_way or command in ONE_WAY
    text = view.text()
    # Every row with a reading not in says what nan means; the retimer
    # rows show no status they do not have.
    if "status nan" in text:
        fail("a row of the state block shows 'status nan'")
    for block in text.split("==== board state ====")[1:]:
        if re.search(r"^  \w+ +nan", block, re.M) and "nan: no reading yet" not in block:
            fail(f"a block shows nan without saying what it means: {block[:1500]!r}")


def check_shell_end():
    """The board shell leaves with status 0 after its notice when its board
    ends, also while a command runs."""
    session_of = os.environ["UBB_SIM_SESSION"]
    with tempfile.TemporaryDirectory() as home:
        for typed in ("echo joined", "sleep 300"):
            stand_in = subprocess.Popen(["sleep", "600"])
            session = os.path.join(home, "session")
            with open(session_of) as real, open(session, "w") as copy:
                for line in real:
                    copy.write(f"pid={stand_in.pid}\n" if line.startswith("pid=")
                               else line)

            def end_board():
                time.sleep(5)
                stand_in.kill()
                stand_in.wait()
            proc_out = []
            out, ended = joined_shell(session, [typed], home, on_prompt=end_board,
                                      status=proc_out)
            if not ended:
                fail(f"the board shell ({typed}) stays after its board ended: {out!r}")
            elif "the simulated board has ended" not in out:
                fail(f"the board shell ({typed}) ended without its notice: {out!r}")
            elif proc_out != [0]:
                fail(f"the board shell ({typed}) ends with status {proc_out}: {out!r}")


def main():
    ensure_terminals()
    check_shell_end()
    session = os.path.join(BUILD, "live-view-help.view-session")
    view = View(session)
    try:
        check_help(view)
    finally:
        view.end()
    print(view.text()[-3000:], flush=True)
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        return 1
    print("live view help: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
