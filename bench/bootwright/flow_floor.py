#!/usr/bin/env python3
"""The secure-boot flow's floor, from what it did and what each thing costs.

  flow_floor.py count TRACE OUTPUT > COUNTS.json
      TRACE is `strace -f -ttt -yy` of one run of bench_secure_boot_flow,
      OUTPUT that run's standard output (its "flow_window").  Counts, for
      each thread that worked in the flow, its waits (nanosleep, at the
      length asked for), its I2C transfers by bus, its eROT exchanges
      (calls to busdock), its other D-Bus calls and signals, its flash
      reads (/dev/mtdN, by size read), and the bytes it
      read from the image store, the scratch area and the IFWI dump (each
      hashed once with SHA-384).
  flow_floor.py i2c COUNTS.json
      The BUS:ADDR list for the unit costs (BENCH_FLOW_I2C).
  flow_floor.py mtd COUNTS.json
      The DEVICE:SIZE list of the flash read-backs' reads (BENCH_FLOW_MTD).
  flow_floor.py report COUNTS.json OUTPUT...
      Each untraced run's flow time against the floor made of the counts at
      that run's unit costs; min, median and max over the runs.

The floor follows the flow's shape: its own thread runs alone before and
after the parallel verification tasks, and waits for them in between.  So
floor = the flow thread's chain + the parallel phase's bound, where a chain
is the sum of a thread's waits and operations at their shortest unit cost,
and the parallel phase lasts at least its longest task's chain and at least
all its eROT exchanges back to back (busdock hands the one eROT one
exchange at a time).
"""

import json
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                ".."))
import trace_calls  # noqa: E402

LINE = re.compile(r"^(\d+) +([\d.]+) +(.*)$")
START = re.compile(r"^(\w+)\((.*)$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
FD = re.compile(r"^(\d+)<([^>]*)>")
RESULT = re.compile(r"\) += (-?\d+)")
MTD = re.compile(r"^/dev/(mtd\d+)$")
SLEEP = re.compile(r"\{tv_sec=(\d+), tv_nsec=(\d+)\}")
HASHED = ("/var/lib/images/", "/tmp/secure-boot/", "/tmp/ifwi_dump")
EROT_SERVICE = "xyz.openbmc_project.MCTP.SMBus15"


def flow_window(output):
    with open(output) as f:
        for line in f:
            if line.startswith("flow_window "):
                start, end = line.split()[1:3]
                return float(start), float(end)
    raise SystemExit(f"flow_floor: no flow_window in {output}")


def new_chain():
    return {"sleep_s": 0.0, "i2c": {}, "mtd": {}, "erot": 0, "dbus-call": 0,
            "dbus-signal": 0, "sha384-byte": 0}


def syscalls(trace):
    """(tid, time, name, text) of each call, an unfinished call joined with
    its resumption (time of the start)."""
    pending = {}
    with open(trace, encoding="latin-1") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            tid, ts, rest = m.group(1), float(m.group(2)), m.group(3)
            resumed = RESUMED.match(rest)
            if resumed:
                if tid in pending:
                    t0, name, text = pending.pop(tid)
                    yield tid, t0, name, text + resumed.group(2)
                continue
            start = START.match(rest)
            if not start:
                continue
            if rest.endswith("<unfinished ...>"):
                text = start.group(2)[:-len("<unfinished ...>")].rstrip()
                pending[tid] = (ts, start.group(1), text)
            else:
                yield tid, ts, start.group(1), start.group(2)


def add_call(chain, name, text, addresses, chunks):
    fd = FD.match(text)
    target = fd.group(2) if fd else ""
    if name in ("nanosleep", "clock_nanosleep"):
        asked = SLEEP.search(text)
        if asked:
            chain["sleep_s"] += int(asked.group(1)) + 1e-9 * int(asked.group(2))
    elif name == "ioctl" and trace_calls.i2c_ioctl(text):
        bus, kind, argument = trace_calls.i2c_ioctl(text)
        if kind == "transfer":
            chain["i2c"][bus] = chain["i2c"].get(bus, 0) + 1
        elif kind == "address":
            addresses.setdefault(bus, argument)
    elif name == "sendmsg":
        kind = trace_calls.dbus_message(text)
        if kind == "signal" or kind == "call-no-reply":
            chain["dbus-signal"] += 1
        elif kind == "call":
            chain["erot" if EROT_SERVICE in text else "dbus-call"] += 1
    elif name == "read" and MTD.match(target):
        # A flash read-back: one read through the device's driver, priced
        # by the device and the size read (dd reads whole blocks, then the
        # rest byte by byte).
        got = RESULT.search(text)
        if got and int(got.group(1)) > 0:
            read = f"{MTD.match(target).group(1)}:{got.group(1)}"
            chain["mtd"][read] = chain["mtd"].get(read, 0) + 1
            chunks[read] = chunks.get(read, 0) + 1
    elif name == "read" and target.startswith(HASHED):
        got = RESULT.search(text)
        if got and int(got.group(1)) > 0:
            chain["sha384-byte"] += int(got.group(1))


def phase_threads(trace, main, start, end, first, last):
    """The verification tasks: the threads that began and ended inside one
    stretch of the flow thread without a traced call or a wait of its own
    (it waits for them there)."""
    busy = []
    for tid, ts, name, text in syscalls(trace):
        if tid != main or not start <= ts <= end:
            continue
        asked = SLEEP.search(text) if "nanosleep" in name else None
        length = (int(asked.group(1)) + 1e-9 * int(asked.group(2))
                  if asked else 0.0)
        busy.append((ts, ts + length))
    gaps = [(a[1], b[0]) for a, b in zip(busy, busy[1:]) if b[0] > a[1]]
    if not gaps:
        return []
    others = [t for t in last if t != main and first[t] >= start]

    def begun(gap):
        return [t for t in others if gap[0] < first[t] < gap[1]]
    # The tasks all start at once: the stretch in which most threads begin.
    gap_start, gap_end = max(gaps, key=lambda g: (len(begun(g)), g[1] - g[0]))
    return [t for t in begun((gap_start, gap_end)) if last[t] < gap_end]


CLONE_RESULT = re.compile(r"= (\d+)$")


def count(trace, output):
    start, end = flow_window(output)
    first, last, chains, addresses, chunks = {}, {}, {}, {}, {}
    # A process a thread starts (dd of a read-back) works while that thread
    # waits for it: its calls are on the starting thread's chain.
    owner = {}
    main = None
    for tid, ts, name, text in syscalls(trace):
        main = main or tid
        tid = owner.get(tid, tid)
        if name in ("clone", "clone3", "vfork", "fork"):
            child = CLONE_RESULT.search(text)
            if child and "CLONE_THREAD" not in text:
                owner[child.group(1)] = tid
            continue
        first.setdefault(tid, ts)
        if not start <= ts <= end:
            continue
        last[tid] = ts
        add_call(chains.setdefault(tid, new_chain()), name, text, addresses,
                 chunks)
    tasks = [chains[t] for t in phase_threads(trace, main, start, end, first,
                                              last)]
    return {"flow": chains.get(main, new_chain()),
            "tasks": tasks,
            "i2c_addresses": addresses, "mtd_chunks": chunks}


def chain_seconds(chain, units):
    seconds = chain["sleep_s"]
    for bus, n in chain["i2c"].items():
        seconds += n * units.get("i2c-" + bus, 0.0)
    for device, n in chain.get("mtd", {}).items():
        seconds += n * units.get(device, 0.0)
    for kind in ("erot", "dbus-call", "dbus-signal", "sha384-byte"):
        seconds += chain[kind] * units.get(kind, 0.0)
    return seconds


def floor_seconds(counts, units):
    tasks = counts["tasks"]
    phase = max([chain_seconds(c, units) for c in tasks] +
                [sum(c["erot"] for c in tasks) * units.get("erot", 0.0)])
    return chain_seconds(counts["flow"], units) + phase


def read_run(output):
    run = {"units": {}}
    with open(output) as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "unit" and words[2] != "failed":
                run["units"][words[1]] = float(words[2])
            elif len(words) == 2 and words[0] == "flow_ms":
                run["flow_ms"] = float(words[1])
            elif len(words) == 2 and words[0] == "erot_wire_ms_400khz":
                run["wire_ms"] = float(words[1])
    return run


def describe(counts):
    flow, tasks = counts["flow"], counts["tasks"]
    def ops(c):
        i2c = sum(c["i2c"].values())
        mtd = sum(c.get("mtd", {}).values())
        return (f"waits {1e3 * c['sleep_s']:.1f} ms, I2C {i2c}, flash "
                f"reads {mtd}, eROT "
                f"{c['erot']}, D-Bus calls {c['dbus-call']}, signals "
                f"{c['dbus-signal']}, hashed {c['sha384-byte']} B")
    lines = [f"  flow thread: {ops(flow)}"]
    for i, c in enumerate(tasks):
        lines.append(f"  task {i + 1}: {ops(c)}")
    return "\n".join(lines)


def report(counts_path, outputs):
    with open(counts_path) as f:
        counts = json.load(f)
    print("what the flow did (traced run):")
    print(describe(counts))
    flows, ratios, floors, wires = [], [], [], []
    for output in outputs:
        run = read_run(output)
        if "flow_ms" not in run:
            print(f"  {os.path.basename(output)}: the flow did not finish")
            continue
        floor_ms = 1e3 * floor_seconds(counts, run["units"])
        flows.append(run["flow_ms"])
        floors.append(floor_ms)
        ratios.append(run["flow_ms"] / floor_ms if floor_ms > 0 else 0)
        wires.append(run.get("wire_ms", 0))
        units = ", ".join(f"{k} {v * 1e6:.2f} us"
                          for k, v in sorted(run["units"].items()))
        print(f"  run {len(flows)}: flow {run['flow_ms']:.1f} ms, floor "
              f"{floor_ms:.1f} ms, ratio {ratios[-1]:.2f} ({units})")
    if not flows:
        print("no run finished")
        return 1

    def spread(values):
        return (f"{min(values):.2f} / {statistics.median(values):.2f} / "
                f"{max(values):.2f}")

    print(f"SecureBootFlow over {len(flows)} runs, min / median / max:")
    print(f"  flow  {spread(flows)} ms")
    print(f"  floor {spread(floors)} ms")
    print(f"  ratio {spread(ratios)}"
          + ("" if min(ratios) >= 1 else "   BELOW THE FLOOR"))
    print(f"  eROT wire time at 400 kHz (the real board's estimate, not the "
          f"floor): {statistics.median(wires):.1f} ms")
    results = os.environ.get("BENCH_RESULTS")
    if results:
        with open(results, "a") as f:
            f.write("\t".join([
                "secure boot flow",
                f"{statistics.median(flows):.1f} ms (min {min(flows):.1f}, "
                f"max {max(flows):.1f})",
                f"{statistics.median(floors):.1f} ms",
                f"{statistics.median(ratios):.2f} (min {min(ratios):.2f}, "
                f"max {max(ratios):.2f})",
                str(len(flows))]) + "\n")
    return 0 if min(ratios) >= 1 else 1


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "count" and len(sys.argv) == 4:
        json.dump(count(sys.argv[2], sys.argv[3]), sys.stdout)
        return 0
    if mode == "i2c" and len(sys.argv) == 3:
        with open(sys.argv[2]) as f:
            counts = json.load(f)
        buses = set(counts["flow"]["i2c"])
        for c in counts["tasks"]:
            buses |= set(c["i2c"])
        print(" ".join(f"{b}:{counts['i2c_addresses'].get(b, '0x50')}"
                       for b in sorted(buses, key=int)))
        return 0
    if mode == "mtd" and len(sys.argv) == 3:
        with open(sys.argv[2]) as f:
            counts = json.load(f)
        print(" ".join(sorted(counts.get("mtd_chunks", {}))))
        return 0
    if mode == "report" and len(sys.argv) >= 4:
        return report(sys.argv[2], sys.argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
