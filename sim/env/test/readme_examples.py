#!/usr/bin/env python3
"""The README's examples, run as a newcomer runs them, on the board as
"./ubb sim" brings it up (sim-view --serve --until-ready --then this).

Every example of README.md that names ./ubb or a command on the board is
found in its code blocks and code spans.  What can run unattended runs:
"./ubb sim COMMAND..." as COMMAND here (this script is such a COMMAND), the
board shell's examples through join-board, as "./ubb sim --shell" runs
them; where the README shows what an example prints, the output must match
it ("..." stands for any text) and where it says what an example exits
with, the status must be that; the others must succeed.  A "systemctl
restart UNIT" of the board shell must leave a new pid of UNIT in its pid
file that serves, as a second terminal sees it.  Examples that
change the board's state for good run last.  The board shell itself: it
starts in the checkout, its prompt names the board even when the user's
start-up file sets one, and it ends, saying so, when its board ends.

Usage: readme_examples.py README
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ["UBB_SOURCE_DIR"]
SESSION = os.environ["UBB_SIM_SESSION"]
JOIN = [os.path.join(SOURCE, "sim/env/join-board")]


def terminal_environment():
    """The environment of a second terminal on the host: this one without
    the board's (board-environment.sh names it), a login's PATH."""
    names = subprocess.run(
        ["bash", "-c", '. "$1" || exit 1; for n in $(compgen -e); do board_variable "$n" || echo "$n"; done',
         "-", os.path.join(SOURCE, "sim/env/board-environment.sh")],
        capture_output=True, text=True, check=True).stdout.split()
    env = {n: os.environ[n] for n in names if n in os.environ}
    env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    return env


TERMINAL = terminal_environment()

# What runs on the board shell (the first word of an example).
BOARD_COMMANDS = ("ubbsim-ctl", "python3", "i2cget", "i2cset", "i2cdump",
                  "busctl", "journalctl", "systemctl")

# Examples that are not run: a prefix of the example, and why.
NOT_UNATTENDED = [
    ("./ubb sim --shell", "an interactive shell: checked below"),
    ("./ubb sim --until-ready", "how this check itself started its board"),
    ("./ubb test", "the whole test run, this check among it"),
    ("./ubb bench", "the benchmarks: minutes of a quiet machine"),
    ("./ubb sim --no-wait", "a board of its own; the form is a template"),
    ("journalctl -f", "follows the journal until stopped"),
    ("busctl monitor", "follows the bus until stopped"),
]
# "./ubb sim" alone: the live view, which runs until Ctrl-C.
LIVE_VIEW = "./ubb sim"

# Examples that change the board for good (a powered-down or missing OAM, a
# critical rail fault): they run after every other example.
ONE_WAY = [re.compile(p) for p in (
    r"^ubbsim-ctl oam unplug ",
    r"^ubbsim-ctl rail \d+ drop",
)]

failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text, file=sys.stderr, flush=True)


def paragraphs(text):
    """The README's prose paragraphs and its indented code lines."""
    prose, code, current = [], [], []
    for line in text.splitlines():
        if line.startswith("    ") and not current:
            code.append(line[4:])
            continue
        if not line.strip():
            if current:
                prose.append(" ".join(current))
            current = []
            continue
        current.append(line.strip())
    if current:
        prose.append(" ".join(current))
    return prose, code


def examples(text):
    """(example, shown output or None, exit status) in the README's
    order."""
    prose, code = paragraphs(text)
    found = []
    for line in code:
        # "command    # comment": the comment is not part of the example.
        command = re.split(r"\s{2,}#", line, maxsplit=1)[0].strip()
        found.append((command, None, 0))
    for paragraph in prose:
        for match in re.finditer(
                r"`([^`]+)`(?:\s+prints\s+`([^`]+)`|\s+exits\s+(\d+))?",
                paragraph):
            shown = match.group(2) and re.sub(r"\s+", " ", match.group(2))
            found.append((re.sub(r"\s+", " ", match.group(1)).strip(),
                          shown, int(match.group(3) or 0)))
    # Shown outputs of code blocks: "command   # result ..." lines whose
    # comment begins as the client's output does.
    for line in code:
        parts = re.split(r"\s{2,}#\s*", line, maxsplit=1)
        if len(parts) == 2 and re.match(r"result \d", parts[1]):
            found = [(c, parts[1].strip(), e) if c == parts[0].strip() and o is None
                     else (c, o, e) for c, o, e in found]
    wanted = []
    for command, shown, status in found:
        # A bare name ("ubbsim-ctl", "./ubb") is a mention, not an example.
        if " " not in command:
            continue
        if command.startswith("./ubb ") or command.split(" ")[0] in BOARD_COMMANDS:
            wanted.append((command, shown, status))
    return wanted


def is_template(command):
    """A form, not an example: COMMAND..., "...", an upper-case name."""
    return "..." in command or re.search(r"\b(COMMAND|ARG)\b", command) is not None


def matches(shown, output):
    """A line of OUTPUT is what the README shows ("..." any text)."""
    pattern = ".*".join(re.escape(part) for part in shown.split("..."))
    return any(re.fullmatch(pattern, line.strip()) for line in output.splitlines())


def run(argv, timeout=120):
    """ARGV's status and output; join-board runs as a second terminal's."""
    env = TERMINAL if argv[:1] == JOIN else None
    try:
        done = subprocess.run(argv, cwd=SOURCE, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL, env=env)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:
        return None, "", f"no end after {timeout} s"


captured = {}


def fill_in(command):
    """An example naming an earlier answer (0xLOCKID): that answer."""
    if "LOCKID" in command:
        if "LOCKID" not in captured:
            return None
        command = command.replace("0xLOCKID", captured["LOCKID"])
    return command


def check(command, shown, argv, status=0):
    rc, out, err = run(argv)
    print(f"example: {command}\n  status {rc}\n  " +
          "\n  ".join((out + err).rstrip().splitlines()[:12]), flush=True)
    if rc != status:
        fail(f"{command!r} exits {rc}, not {status}: {err.strip() or out.strip()}")
        return out
    if shown is not None and not matches(shown, out):
        fail(f"{command!r} prints {out.strip()!r}, the README shows {shown!r}")
    lock = re.search(r"lockId (0x[0-9A-Fa-f]+)", out)
    if lock:
        captured["LOCKID"] = lock.group(1)
    return out


def power_status():
    rc, out, _ = run(["busctl", "--system", "get-property",
                      "xyz.openbmc_project.Bootwright", "/xyz/openbmc_project/Bootwright",
                      "xyz.openbmc_project.Bootwright.Power_Status", "BasePowerStatus"], 30)
    return out.strip() if rc == 0 else None


def wait_power(want, seconds=300):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if power_status() == want:
            return True
        time.sleep(0.5)
    return False


def joined(command, timeout=120):
    """COMMAND run by a shell joined to the board, as a second terminal
    runs it: its status and output."""
    return run(JOIN + [SESSION, "bash", "-c", command], timeout)


def current_pid(name):
    """The pid the board's unit NAME runs now (its pid file), or None."""
    rc, out, _ = joined(f"cat /run/board-env/{shlex.quote(name)}.pid")
    return out.strip() if rc == 0 and out.strip().isdigit() else None


def check_restart(command, shown, status):
    """A joined shell's "systemctl restart UNIT": a new process of UNIT
    runs (its pid file), no longer the old one, and it serves its unit's
    bus name once the command has returned."""
    unit = command.split(" ")[2]
    name = re.sub(r"(@[^.]*)?\.service$", "", unit)
    old = current_pid(name)
    check(command, shown, JOIN + [SESSION, "bash", "-c", command], status)
    if status != 0:
        return
    new = current_pid(name)
    if old is None or new is None or new == old:
        fail(f"{command!r}: the pid of {name} was {old}, is {new}")
        return
    rc, _, _ = joined(f"kill -0 {old}")
    if rc == 0:
        fail(f"{command!r}: the old {name} {old} still runs")
    rc, bus, _ = joined(f"sed -n 's/^BusName=//p' /lib/systemd/system/{name}.service")
    if bus.strip():
        rc, out, err = joined("busctl --system call org.freedesktop.DBus /org/freedesktop/DBus "
                              f"org.freedesktop.DBus GetConnectionUnixProcessID s {bus.strip()}")
        if rc != 0 or out.strip() != f"u {new}":
            fail(f"{command!r}: {bus.strip()} is not served by the new {name} {new}: "
                 f"{(out + err).strip()}")


def run_examples(readme):
    found = examples(readme)
    if not any(c.startswith("./ubb sim ") for c, _, _ in found):
        fail("no ./ubb sim example found in the README")
    later = []
    for command, shown, status in found:
        if command == LIVE_VIEW or any(command.startswith(p) for p, _ in NOT_UNATTENDED):
            continue
        if is_template(command):
            continue
        if command.startswith("./ubb sim "):
            # This script runs as such a COMMAND: the COMMAND runs as it does.
            rest = command[len("./ubb sim "):]
            check(command, shown, ["bash", "-c", rest])
            continue
        if command.split(" ")[1] in ("help", "--help", "-h"):
            # Nothing built: ./ubb itself runs.
            check(command, shown, ["bash", "-c", command])
            continue
        if command.startswith("./ubb"):
            fail(f"{command!r}: an ./ubb example this check does not know")
            continue
        if any(p.search(command) for p in ONE_WAY):
            later.append((command, shown, status))
            continue
        if re.fullmatch(r"systemctl restart \S+", command):
            check_restart(command, shown, status)
            continue
        filled = fill_in(command)
        if filled is None:
            fail(f"{command!r} names an answer no earlier example gave")
            continue
        check(command, shown, JOIN + [SESSION, "bash", "-c", filled], status)
        # The host's enable line: the power goes as the README says.
        if re.fullmatch(r"ubbsim-ctl line set GPU_BASE_PWR_EN 0", command):
            if not wait_power('s "Off"'):
                fail(f"{command!r}: base power not off ({power_status()})")
            # "... 1" powers the board up again.
            if "`... 1` to power up" in readme:
                again = "ubbsim-ctl line set GPU_BASE_PWR_EN 1"
                check(again, None, JOIN + [SESSION, "bash", "-c", again])
                if not wait_power('s "On"'):
                    fail(f"{again!r}: base power not on again ({power_status()})")
    for command, shown, status in later:
        check(command, shown, JOIN + [SESSION, "bash", "-c", command], status)


def joined_shell(session, script_lines, home, seconds=90, on_prompt=None,
                 status=None):
    """An interactive board shell on a terminal (script(1)) that is typed
    SCRIPT_LINES; returns what the terminal showed and whether the shell
    ended in time (its exit status appended to the list STATUS).  Its
    input stays open: an end of input would end it."""
    proc = subprocess.Popen(
        ["script", "-qec", shlex.join(JOIN + [session]), "/dev/null"],
        cwd="/", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, env=dict(TERMINAL, HOME=home))
    shown = []
    reader = threading.Thread(target=lambda: shown.append(proc.stdout.read()))
    reader.start()
    for line in script_lines:
        proc.stdin.write((line + "\n").encode())
    proc.stdin.flush()
    if on_prompt:
        on_prompt()
    try:
        proc.wait(timeout=seconds)
        ended = True
        if status is not None:
            status.append(proc.returncode)
    except subprocess.TimeoutExpired:
        proc.kill()
        ended = False
    proc.stdin.close()
    reader.join()
    return b"".join(shown).decode(errors="replace").replace("\r", ""), ended


def ensure_terminals():
    """The board's /dev is an overlay without the host's devpts: a
    terminal of its own for script(1) (this board's mounts alone)."""
    try:
        os.close(os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY))
        return
    except OSError:
        pass
    for argv in (["mount", "-n", "-t", "devpts", "-o", "newinstance,ptmxmode=0666",
                  "devpts", "/dev/pts"],
                 ["mount", "-n", "--bind", "/dev/pts/ptmx", "/dev/ptmx"]):
        subprocess.run(argv, check=True)


def check_board_shell():
    ensure_terminals()
    # A joined command starts in the checkout.
    rc, out, err = run(JOIN + [SESSION, "pwd"])
    if rc != 0 or out.strip() != SOURCE:
        fail(f"a joined command starts in {out.strip() or err.strip()!r}, not {SOURCE}")
    with tempfile.TemporaryDirectory() as home:
        # The user's start-up file sets a prompt of its own.
        with open(os.path.join(home, ".bashrc"), "w") as rc_file:
            rc_file.write("PS1='host$ '\n")
        out, ended = joined_shell(SESSION, ["pwd", "exit"], home)
        if not ended:
            fail(f"the board shell did not end on exit: {out!r}")
        if "[ubb-board] " not in out or "host$ " in out:
            fail(f"the board shell's prompt does not name the board: {out!r}")
        if SOURCE not in out:
            fail(f"the board shell does not start in the checkout: {out!r}")
        # A board that ends: a process of this board stands for it.
        stand_in = subprocess.Popen(["sleep", "600"])
        session = os.path.join(home, "session")
        with open(SESSION) as real, open(session, "w") as copy:
            for line in real:
                copy.write(f"pid={stand_in.pid}\n" if line.startswith("pid=") else line)
        start = time.monotonic()

        def end_board():
            # The shell waits at its prompt when its board ends.
            time.sleep(5)
            stand_in.kill()
            stand_in.wait()
        out, ended = joined_shell(session, ["echo joined"], home, on_prompt=end_board)
        if not ended:
            fail(f"the board shell stays after its board ended: {out!r}")
        elif "the simulated board has ended" not in out:
            fail(f"the board shell ended without a word: {out!r}")
        print(f"board shell ended {time.monotonic() - start:.0f} s after it started",
              flush=True)


def main():
    with open(sys.argv[1]) as f:
        readme = f.read()
    check_board_shell()
    run_examples(readme)
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        return 1
    print("README examples: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
