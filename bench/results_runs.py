#!/usr/bin/env python3
"""The result rows of several runs of one benchmark program, joined.

  results_runs.py ROWS...
Each ROWS file holds the rows one run added (tab-separated: benchmark,
figure, floor, ratio, runs).  Prints one row per benchmark: its figure and
ratio as the median with "(min X, max Y)", its floor as the median, the
runs summed.  A cell is a number with the text after it ("12.3 ms"); the
text and the number of decimals of the first run's cell are kept.
"""

import re
import statistics
import sys

NUMBER = re.compile(r"(-?\d+(?:\.(\d+))?)(.*)", re.S)


def join(cells, spread):
    """The cells of one column, one a run, as one cell."""
    found = [NUMBER.fullmatch(c) for c in cells]
    if not cells or not all(found):
        return cells[0] if cells else ""
    decimals = len(found[0].group(2) or "")
    text = found[0].group(3)
    values = [float(m.group(1)) for m in found]

    def show(value):
        return f"{value:.{decimals}f}"

    cell = show(statistics.median(values)) + text
    if spread and len(values) > 1:
        cell += f" (min {show(min(values))}, max {show(max(values))})"
    return cell


def main():
    runs = {}
    for path in sys.argv[1:]:
        with open(path) as f:
            for line in f:
                cells = line.rstrip("\n").split("\t")
                if len(cells) == 5 and cells[0]:
                    runs.setdefault(cells[0], []).append(cells)
    for name, rows in runs.items():
        column = [[row[i] for row in rows] for i in range(5)]
        print("\t".join([
            name,
            join(column[1], True),
            join(column[2], False),
            join(column[3], True),
            str(sum(int(n) for n in column[4]))]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
