"""Before/after rows: our times in two results.json files of bench.py.

  /usr/bin/python3 bench/compare.py BEFORE.json AFTER.json [ROW[:OP,OP...] ...]

Prints a markdown table of every operation of ours present in both (only
the given rows, and of those only the given operations, when named), with
the ratio after / before.
"""
import json
import sys

before, after = (json.load(open(p)) for p in sys.argv[1:3])
only = {}
for arg in sys.argv[3:]:
    name, _, ops = arg.partition(":")
    only[name] = ops.split(",") if ops else None
ORDER = ["file", "binary", "base64", "write", "data"]


def ms(v):
    return "%.0f" % (v * 1000) if v >= 0.0995 else "%.1f" % (v * 1000)


for s in ("large", "batch"):
    if s not in before or s not in after:
        continue
    print("\n%s | operation | before ms | after ms | after ÷ before |" %
          ("| format (4000 × 3000)" if s == "large" else "| format (100 × 256²)"))
    print("|---|---|---:|---:|---:|")
    for name, r in after[s].items():
        if name.startswith("_") or (only and name not in only) or name not in before[s]:
            continue
        for op in ORDER:
            if only and only[name] and op not in only[name]:
                continue
            a, b = r.get("ours " + op), before[s][name].get("ours " + op)
            if isinstance(a, list) and isinstance(b, list):
                print("| %s | %s | %s | %s | %.2f |" % (name, op, ms(b[0]), ms(a[0]), a[0] / b[0]))
