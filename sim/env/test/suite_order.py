#!/usr/bin/env python3
"""The suites that must run alone start before every other suite.

meson runs a suite marked is_parallel: false only once every running suite
has ended.  Queued among the others, it holds the whole run until the
longest suite then running has ended, with the other cores idle.
Usage: suite_order.py BUILD_DIR
"""
import json
import subprocess
import sys


def main(build):
    tests = json.loads(subprocess.run(
        ["meson", "introspect", build, "--tests"], check=True,
        capture_output=True, text=True).stdout)
    alone = [t for t in tests if not t["is_parallel"]]
    beside = [t for t in tests if t["is_parallel"]]
    if not alone or not beside:
        return 0
    first_beside = max(t["priority"] for t in beside)
    late = sorted((t["priority"], t["name"]) for t in alone
                  if t["priority"] <= first_beside)
    for priority, name in late:
        print(f"{name}: runs alone but has priority {priority}, not above "
              f"{first_beside} (the first suite that runs beside others)")
    print(f"{len(alone)} suites run alone, {len(late)} of them late")
    return 1 if late else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
