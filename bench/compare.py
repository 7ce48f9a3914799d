"""Before/after rows: our times in two results.json files of bench.py.

  /usr/bin/python3 bench/compare.py BEFORE.json AFTER.json [ROW[:OP,OP...] ...]

Prints, for every picture set present in both files, a markdown table of
every operation of ours present in both (only the given rows, and of those
only the given operations, when named), with the ratio after / before.
When AFTER.json also holds Tk's times and the floor (a run with peers),
the table gives after ÷ Tk 8.6 and after ÷ floor too, so that one whole run
shows every goal at once.
"""
import json
import sys

before, after = (json.load(open(p)) for p in sys.argv[1:3])
only = {}
for arg in sys.argv[3:]:
    name, _, ops = arg.partition(":")
    only[name] = ops.split(",") if ops else None
ORDER = ["file", "binary", "base64", "write", "data"]
TITLES = {
    "large": "4000 × 3000 photo-like",
    "smooth": "2000 × 1500 smooth",
    "drawing": "2000 × 1500 drawing",
    "batch": "100 × 256² photo-like",
}


def ms(v):
    return "%.0f" % (v * 1000) if v >= 0.0995 else "%.1f" % (v * 1000)


def ratio(a, p):
    """a ÷ p as text, or empty when the peer has no time."""
    if not isinstance(p, list) or p[0] <= 0:
        return ""
    return "%.2f" % (a[0] / p[0])


for s in ("large", "smooth", "drawing", "batch"):
    if s not in before or s not in after:
        continue
    print("\n| format (%s) | operation | before ms | after ms | after ÷ before"
          " | after ÷ Tk 8.6 | after ÷ floor |" % TITLES[s])
    print("|---|---|---:|---:|---:|---:|---:|")
    for name, r in after[s].items():
        if name.startswith("_") or (only and name not in only):
            continue
        b_row = before[s].get(name, {})
        for op in ORDER:
            if only and only[name] and op not in only[name]:
                continue
            a, b = r.get("ours " + op), b_row.get("ours " + op)
            if not isinstance(a, list):
                continue
            tk = r.get("tk " + op)
            fl = r.get("floor read") if op in ("file", "binary", "base64") else None
            if op == "file" and "floor file" in r:
                fl = r["floor file"]
            if isinstance(b, list):
                print("| %s | %s | %s | %s | %.2f | %s | %s |" % (
                    name, op, ms(b[0]), ms(a[0]), a[0] / b[0], ratio(a, tk), ratio(a, fl)))
            else:
                print("| %s | %s | | %s | new | %s | %s |" % (
                    name, op, ms(a[0]), ratio(a, tk), ratio(a, fl)))
