#!/usr/bin/env python3
"""The one table at the end of ./ubb bench, and the same as JSON.

  results_table.py ROWS JSON
ROWS holds the benchmarks' result rows, tab-separated: benchmark, figure,
floor, ratio, runs.  Prints the table and writes JSON, a list of objects
with those keys.
"""

import json
import sys

KEYS = ("benchmark", "figure", "floor", "ratio", "runs")


def main():
    rows_path, json_path = sys.argv[1:3]
    rows = []
    with open(rows_path) as f:
        for line in f:
            cells = line.rstrip("\n").split("\t")
            if cells and cells[0]:
                cells += [""] * (len(KEYS) - len(cells))
                rows.append(dict(zip(KEYS, cells[:len(KEYS)])))
    widths = [max([len(k)] + [len(r[k]) for r in rows]) for k in KEYS]
    print("  ".join(k.ljust(w) for k, w in zip(KEYS, widths)).rstrip())
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(r[k].ljust(w) for k, w in zip(KEYS, widths)).rstrip())
    with open(json_path, "w") as f:
        json.dump(rows, f, indent=1)
        f.write("\n")
    print(f"(also in {json_path})")


if __name__ == "__main__":
    main()
