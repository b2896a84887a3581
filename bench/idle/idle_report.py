#!/usr/bin/env python3
"""Each daemon's idle CPU against the floor of the work it did.

  idle_report.py run OUT UNITS_PROGRAM BOARD_JSON
  idle_report.py summary OUT...

Run inside the board environment by idle_window.sh, after each run's two
windows:
  OUT/cpu        NAME PID CPU_SECONDS WINDOW_SECONDS HWM_KB USS_KB, a line each
  OUT/trace.NAME strace -f -yy -T of the daemon over the count window
  OUT/trace_seconds
The operations the daemon did in the count window (its own threads only:
what the processes it started did is in the cost of starting them) are
classed and counted, each kind's unit cost is measured here with a bare loop
against the same board (idle_units), and the floor is the sum of count
x unit cost over the CPU window, each unit measured after the run's windows.
A wait that slept for milliseconds wakes
colder than one in a tight loop: it is priced as a wake-up as well, at what
a bare timer loop with that period costs beyond the 1 ms loop's, the period
rounded down to 3, 10, 30 or 100 ms; and the first step a thread takes
after a sleep of 10 ms or more (the cold: kinds) is priced again at what the
same step costs beyond its tight loop when it comes 10 ms after the last.
"run" prints the run's table and
writes OUT/result.json; "summary" prints each daemon's min, median and max
over the runs and appends the result rows (benchmark, figure, floor, ratio,
runs; tab-separated) to $BENCH_RESULTS when set.
"""

import collections
import json
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                ".."))
import trace_calls  # noqa: E402

# Tools whose starts are measured by starting them again: they only read.
READ_ONLY_TOOLS = {"i2cget", "ping"}
WAITS = {"epoll_wait", "epoll_pwait", "epoll_pwait2", "poll", "select",
         "pselect6", "clock_nanosleep", "nanosleep"}
SIDEBAND_SOCKET = "/run/ubbsim/sideband.sock"
BUS_KINDS = {"call": "dbus-made", "reply": "dbus-answered",
             "signal": "dbus-signal", "call-no-reply": "dbus-signal"}

# A floor below this share of a core (0.4 ms in 40 s) gives no ratio: a
# daemon that sleeps through the window is one wake-up from any figure.
MEASURABLE = 0.001
# The first step a thread takes after sleeping this long (ms) or longer
# finds nothing of itself in the caches: it is priced again as its loop
# paced this far apart costs beyond the tight loop.
COLD_FIRST_SLEEP = 10
LOOP_STEPS, PACED_STEPS = "1000", "100"
# The shortest sleep of each cold wake-up's bucket, in ms, longest first.
COLD_SLEEPS = (100, 30, 10, 3)
DURATION = re.compile(r" <(\d+\.\d+)>$")
WAIT_RESUMED = re.compile(r"^(\d+) +<\.\.\. (\w+) resumed>")
LINE = re.compile(r"^(\d+) +(\w+)\((.*)$")
FD = re.compile(r"^(\d+)<([^>]*)>")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
I2C_OPEN = re.compile(r'"/dev/i2c-(\d+)".*\) = \d+')


def unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape")


class Work:
    """What one daemon's threads did, from its trace."""

    def __init__(self):
        self.counts = collections.Counter()
        self.i2c_address = {}
        self.gpio_line = None
        self.gpio_requested = set()
        self.sideband_request = None
        self.spawned = collections.Counter()


EXEC_RESUMED = re.compile(r"^(\d+) +<\.\.\. execve resumed>.*= (-?\d+)")
CLONE = re.compile(r"^(\d+) +(?:<\.\.\. )?(?:clone3?|vfork|fork)\b.*= (\d+)$")


def spawning_tids(lines):
    """The tids that start another program (the processes started, whose
    own work is in the cost of starting them), and of those the ones the
    daemon itself started (a started script's own starts are in its
    cost)."""
    tids, parents = set(), {}
    for line in lines:
        m = LINE.match(line)
        if m and m.group(2) == "execve":
            tids.add(m.group(1))
        c = CLONE.match(line.rstrip("\n"))
        if c:
            parents[c.group(2)] = c.group(1)
    direct = {t for t in tids if parents.get(t) not in (None, *tids)}
    return tids, direct


def cold_sleep(seconds):
    """The cold wake-up bucket of a wait that slept this long, or None."""
    for ms in COLD_SLEEPS:
        if seconds * 1000 >= ms:
            return f"slept-{ms}ms"
    return None


def split_durations(lines):
    """The lines without strace -T's trailing <seconds>, and the seconds
    each wait slept by the index of the line where it ended (a whole line,
    or the resumed half of one)."""
    bare, slept = [], {}
    for line in lines:
        line = line.rstrip("\n")
        m = DURATION.search(line)
        if m:
            line = line[:m.start()]
            call = LINE.match(line) or WAIT_RESUMED.match(line)
            if call and call.group(2) in WAITS | {"ppoll"}:
                slept[len(bare)] = float(m.group(1))
        bare.append(line)
    return bare, slept


def read_trace(path):
    work = Work()
    try:
        with open(path, encoding="latin-1") as f:
            lines, slept = split_durations(f.readlines())
    except OSError:
        return work
    children, direct = spawning_tids(lines)
    sideband_fds = set()
    pending_exec = {}
    # The threads whose last wait slept COLD_FIRST_SLEEP or longer and
    # that have taken no step since.
    woke_cold = set()

    def step(tid, kind):
        work.counts[kind] += 1
        if tid in woke_cold:
            woke_cold.discard(tid)
            work.counts["cold:" + kind] += 1

    def started(argv):
        if len(argv) > 1:
            work.spawned[tuple(unescape(a) for a in argv[1:])] += 1
            work.counts["spawn"] += 1
    for i, line in enumerate(lines):
        # A shorter wait (a poll that finds its answer at once) is no step.
        if i in slept and slept[i] * 1000 >= COLD_FIRST_SLEEP:
            woke_cold.add(line.split(None, 1)[0])
        resumed = EXEC_RESUMED.match(line.rstrip())
        if resumed and resumed.group(1) in pending_exec:
            argv = pending_exec.pop(resumed.group(1))
            if resumed.group(2) == "0":
                started(argv)
            continue
        m = LINE.match(line)
        if not m:
            continue
        tid, call, args = m.groups()
        if tid in children:
            # A path search tries each folder: only the execve that
            # succeeded started the tool.
            if call == "execve" and tid in direct:
                argv = STRING.findall(args)
                if line.rstrip().endswith("<unfinished ...>"):
                    pending_exec[tid] = argv
                elif line.rstrip().endswith(") = 0"):
                    started(argv)
            continue
        fd = FD.match(args)
        target = fd.group(2) if fd else ""
        if call in WAITS:
            work.counts["wait"] += 1
        elif call == "ppoll":
            work.counts["ppoll"] += 1
        elif call == "ioctl" and trace_calls.i2c_ioctl(args):
            bus, kind, argument = trace_calls.i2c_ioctl(args)
            if kind == "transfer":
                step(tid, "i2c-" + bus)
            else:
                # Setting the address or PEC of the descriptor: no transfer,
                # but a request to the bus's driver (the board's, here).
                step(tid, "i2c-set-" + bus)
                if kind == "address":
                    work.i2c_address.setdefault(bus, argument)
        elif call in ("open", "openat") and I2C_OPEN.search(args):
            # The Parts open the bus for some accesses: a successful open
            # (and its close) is a request to the bus's driver too.
            step(tid, "i2c-open-" + I2C_OPEN.search(args).group(1))
        elif call in ("read", "write") and "i2c-" in target:
            step(tid, "i2c-" + re.search(r"i2c-(\d+)", target).group(1))
        elif call == "connect" and SIDEBAND_SOCKET in args and fd:
            sideband_fds.add((tid, fd.group(1)))
            step(tid, "sideband")
        elif call in ("sendto", "write", "send"):
            text = STRING.search(args)
            text = unescape(text.group(1)) if text else ""
            if fd and (tid, fd.group(1)) in sideband_fds:
                sideband_fds.discard((tid, fd.group(1)))
                if work.sideband_request is None:
                    work.sideband_request = text.rstrip("\n")
            elif text.startswith("line get "):
                step(tid, "gpio-read")
                work.gpio_line = work.gpio_line or text.split()[2]
            elif text.startswith("line request "):
                step(tid, "gpio-request")
                work.gpio_line = work.gpio_line or text.split()[2]
                work.gpio_requested.add(text.split()[2])
        elif call in ("sendmsg", "writev"):
            kind = trace_calls.dbus_message(args)
            if kind:
                step(tid, BUS_KINDS[kind])
    # A blocking bus call waits for its reply, and a call to answer wakes
    # the daemon: those wake-ups are in the calls' unit costs.
    waits = work.counts.pop("wait", 0) + work.counts.pop("ppoll", 0)
    work.counts["wake"] = max(
        0, waits - work.counts["dbus-made"] - work.counts["dbus-answered"])
    for i, seconds in slept.items():
        bucket = cold_sleep(seconds)
        if bucket and lines[i].split(None, 1)[0] not in children:
            work.counts[bucket] += 1
    return work


class Units:
    """Unit costs (CPU microseconds an operation), measured once each."""

    def __init__(self, program, board):
        self.program = program
        self.board = board
        self.cache = {}
        self.failed = set()
        self.remarks = []

    def measure(self, key, args, paced=False):
        """The figure of one idle_units run; one that prints several keeps
        each under its own name (after "paced " when paced)."""
        prefix = "paced " if paced else ""
        key = prefix + key
        if key not in self.cache:
            env = dict(os.environ)
            if paced:
                env["IDLE_UNITS_PACE_US"] = str(COLD_FIRST_SLEEP * 1000)
                args = [PACED_STEPS if a == LOOP_STEPS else a for a in args]
            r = subprocess.run([self.program] + args, capture_output=True,
                               text=True, timeout=600, env=env)
            found = dict(re.findall(r"^(\S+) us_per_op=([\d.]+)$", r.stdout,
                                    re.M))
            self.remarks += r.stderr.splitlines()
            for kind, us in found.items():
                self.cache[key if len(found) == 1 else prefix + kind] = (
                    float(us))
            if key not in self.cache:
                self.failed.add(key)
                self.cache[key] = None
        return self.cache[key]

    def board_address(self, bus):
        for device in self.board.get("devices", []):
            if str(device.get("bus")) == bus:
                return device["address"]
        return "0x50"

    def loop(self, kind, work):
        """(cache key, idle_units arguments, figure's name) of a kind of
        operation's bare loop, or None."""
        if kind.startswith("i2c-open-"):
            return kind, ["i2c-open", kind[9:], LOOP_STEPS], kind
        if kind.startswith("i2c-set-"):
            bus = kind[8:]
            address = work.i2c_address.get(bus) or self.board_address(bus)
            return kind, ["i2c-set", bus, address, LOOP_STEPS], kind
        if kind.startswith("i2c-"):
            bus = kind[4:]
            address = work.i2c_address.get(bus) or self.board_address(bus)
            return kind, ["i2c", bus, address, LOOP_STEPS], kind
        if kind in ("gpio-read", "gpio-request"):
            return kind, [kind, work.gpio_line or "", LOOP_STEPS], kind
        if kind.startswith("dbus-"):
            return "dbus-made", ["dbus", LOOP_STEPS], kind
        if kind == "sideband" and work.sideband_request:
            key = "sideband:" + work.sideband_request
            return key, ["sideband", work.sideband_request, LOOP_STEPS], key
        if kind == "wake":
            return "wake", ["wake", LOOP_STEPS], "wake"
        return None

    def figure(self, kind, work, paced=False):
        loop = self.loop(kind, work)
        if loop is None:
            return None
        key, args, name = loop
        self.measure(key, args, paced)
        return self.cache.get(("paced " if paced else "") + name)

    def cost(self, kind, work):
        if kind.startswith("slept-"):
            ms = int(kind[6:-2])
            cold = self.measure(f"wake every {ms} ms",
                                ["wake", str(max(50, 5000 // ms)),
                                 str(ms * 1000)])
            hot = self.cost("wake", work)
            if cold is None or hot is None:
                return None
            return max(0.0, cold - hot)
        if kind.startswith("cold:"):
            # What the step costs beyond its tight loop's when it comes
            # first after a sleep; an answer's own work, its wake-up being
            # priced as one.
            base = kind[5:]
            name = "dbus-answered-work" if base == "dbus-answered" else base
            cold = self.figure(name, work, paced=True)
            hot = self.figure(name, work)
            if cold is None or hot is None:
                return None
            return max(0.0, cold - hot)
        return self.figure(kind, work)

    def spawn_cost(self, argv):
        tool = os.path.basename(argv[0])
        if tool not in READ_ONLY_TOOLS:
            return None
        return self.measure("spawn:" + tool, ["spawn", "100"] + list(argv))


def floor_seconds(work, units, scale, notes):
    """Sum of count x unit cost, counts scaled to the CPU window."""
    total = 0.0
    for kind, n in sorted(work.counts.items()):
        if kind == "spawn" or n == 0:
            continue
        us = units.cost(kind, work)
        if us is None:
            notes.append(f"{kind} x{n} unmeasured")
            continue
        total += n * scale * us * 1e-6
    for argv, n in work.spawned.items():
        us = units.spawn_cost(argv)
        if us is None:
            notes.append(f"{os.path.basename(argv[0])} x{n} unmeasured")
            continue
        total += n * scale * us * 1e-6
    return total


def summary(counts, scale):
    parts = []
    for kind, n in sorted(counts.items()):
        if n:
            parts.append(f"{kind} {n * scale:.0f}")
    return ", ".join(parts)


def run(out, program, board_json):
    with open(board_json) as f:
        board = json.load(f)
    with open(os.path.join(out, "trace_seconds")) as f:
        trace_seconds = float(f.read())
    units = Units(program, board)
    result = {}
    print(f"{'daemon':<12} {'CPU %':>7} {'floor %':>8} {'ratio':>6} "
          f"{'VmHWM kB':>9} {'USS kB':>7}  operations in the CPU window")
    with open(os.path.join(out, "cpu")) as f:
        entries = [line.split() for line in f if line.strip()]
    works = {name: read_trace(os.path.join(out, "trace." + name))
             for name, *_ in entries
             if name != "ubbsim" and not name.endswith("-standin")}
    # The bare GPIO loops keep off every line a daemon requests.
    os.environ["BENCH_IDLE_BUSY_LINES"] = "\n".join(
        sorted(set().union(*(w.gpio_requested for w in works.values()))))
    for name, _pid, cpu, window, hwm, uss in sorted(entries):
        cpu, window = float(cpu), float(window)
        share = 100 * cpu / window
        if name == "ubbsim" or name.endswith("-standin"):
            print(f"{name:<12} {share:7.3f} {'':>8} {'':>6} {hwm:>9} {uss:>7}"
                  "  (the board, serving the daemons)")
            result[name] = {"cpu": share, "board": True}
            continue
        work = works[name]
        scale = window / trace_seconds
        notes = []
        floor = floor_seconds(work, units, scale, notes)
        floor_share = 100 * floor / window
        ratio = (f"{share / floor_share:.2f}"
                 if floor_share >= MEASURABLE else "-")
        ops = summary(work.counts, scale)
        if notes:
            ops += "; " + ", ".join(notes)
        print(f"{name:<12} {share:7.3f} {floor_share:8.3f} {ratio:>6} "
              f"{hwm:>9} {uss:>7}  {ops}")
        result[name] = {"cpu": share, "floor": floor_share}
    print("unit costs, CPU us an operation:")
    for key, us in sorted(units.cache.items()):
        print(f"  {key:<40} {'failed' if us is None else f'{us:.2f}'}")
    for remark in units.remarks:
        print(f"  {remark}")
    with open(os.path.join(out, "result.json"), "w") as f:
        json.dump(result, f)


def spread(values, digits):
    return (f"{min(values):.{digits}f} / "
            f"{statistics.median(values):.{digits}f} / "
            f"{max(values):.{digits}f}")


def summarize(outs):
    """Each daemon's CPU, floor and ratio over the runs: min / median /
    max (a daemon whose floor is below MEASURABLE has no ratio)."""
    runs = []
    for out in outs:
        try:
            with open(os.path.join(out, "result.json")) as f:
                runs.append(json.load(f))
        except (OSError, ValueError):
            print(f"{out}: the run left no result")
    names = sorted(set().union(*runs)) if runs else []
    print(f"over {len(runs)} runs, min / median / max:")
    print(f"{'daemon':<26} {'CPU % core':<24} {'floor % core':<24} ratio")
    rows = []
    for name in names:
        seen = [r[name] for r in runs if name in r]
        cpu = [s["cpu"] for s in seen]
        if seen[0].get("board"):
            print(f"{name:<26} {spread(cpu, 3):<24} (the board)")
            rows.append((f"idle {name} (board)",
                         f"{statistics.median(cpu):.3f} % core", "", "",
                         str(len(seen))))
            continue
        floor = [s["floor"] for s in seen]
        ratios = [s["cpu"] / s["floor"] for s in seen
                  if s["floor"] >= MEASURABLE]
        text = spread(ratios, 2) if ratios else "-"
        print(f"{name:<26} {spread(cpu, 3):<24} {spread(floor, 3):<24} {text}")
        rows.append((
            f"idle {name}", f"{statistics.median(cpu):.3f} % core",
            f"{statistics.median(floor):.3f} % core",
            f"{statistics.median(ratios):.2f} (min {min(ratios):.2f}, max "
            f"{max(ratios):.2f})" if ratios else "-", str(len(seen))))
    results = os.environ.get("BENCH_RESULTS")
    if results:
        with open(results, "a") as f:
            for row in rows:
                f.write("\t".join(row) + "\n")
    return 0 if runs else 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "run":
        run(*sys.argv[2:5])
        return 0
    if len(sys.argv) > 2 and sys.argv[1] == "summary":
        return summarize(sys.argv[2:])
    print("usage: idle_report.py run OUT UNITS_PROGRAM BOARD_JSON | summary "
          "OUT...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
