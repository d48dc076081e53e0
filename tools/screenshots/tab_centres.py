#!/usr/bin/env python3
"""Prints the centre (x y, window coordinates) of every tab caption in a
screenshot of the main window: the second band of dark text rows from the top
is the tab bar (the first is the menu bar; the thin lines under the menus'
mnemonic letters are no band); within it, runs of dark columns separated by
wide gaps are the captions."""
import subprocess
import sys

png = sys.argv[1]
width, height = (int(v) for v in subprocess.check_output(["identify", "-format", "%w %h", png]).split())
raw = subprocess.check_output(["convert", png, "-depth", "8", "rgb:-"])


def dark(x, y):
    i = (y * width + x) * 3
    return raw[i] + raw[i + 1] + raw[i + 2] < 250


def runs(flags, gap):
    out, start, last = [], None, None
    for i, f in enumerate(flags):
        if not f:
            continue
        if start is None or i - last > gap:
            if start is not None:
                out.append((start, last))
            start = i
        last = i
    if start is not None:
        out.append((start, last))
    return out


rows = [r for r in runs([any(dark(x, y) for x in range(width)) for y in range(height // 3)], 1) if r[1] - r[0] >= 3]
if len(rows) < 2:
    sys.exit("no tab bar found")
top, bottom = rows[1]
columns = runs([any(dark(x, y) for y in range(top, bottom + 1)) for x in range(width)], 8)
for left, right in columns:
    print((left + right) // 2, (top + bottom) // 2)
