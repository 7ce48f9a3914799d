"""Before/after reads measured alternately, for a loaded machine.

  /usr/bin/python3 bench/alternate.py BEFORE_LIB AFTER_LIB RUNS ROW:OP[,OP...] ...

BEFORE_LIB and AFTER_LIB are the lib folders of two builds (for instance
build-bench/lib of a copy of main and of the working tree); the pictures
are those bench.py made in RAS_BENCH_DIR (run bench/run.sh once first, or
its generate step). Each measurement runs RUNS times in fresh processes,
before and after taking turns, so that a change of load touches both
alike; prints the medians, their ratio and the spread of each side.
RAS_BENCH_SETS (default "large"; also smooth, drawing, batch) picks the
pictures; the row "floor" with op "put" measures the floor of the row's
picture (RAS_BENCH_TOOLS), "floorfile" the floor of a read from a file
(one read of the file and one put), for instance floor:tga floorfile:tga.
Ops: file, binary, base64, read (into an empty photo), write, data.
Either lib may be "tk": Tk 8.6's own handler of the format, in a process
that never loads rastr (for gif, png and ppm). BEFORE_LIB may also be
"floor" or "floorfile": that side then runs the floor of each row's
picture, by turns with the row, so that after ÷ before is the row's
ratio to its floor under the same load. RAS_BENCH_PIN=N runs every
process on CPU N (taskset): on a shared machine the scheduler's moves
otherwise add their own noise.
"""
import os
import shutil
import tempfile
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRATCH = os.environ["RAS_BENCH_DIR"]
SETS = os.environ.get("RAS_BENCH_SETS", "large").split()
PIN = os.environ.get("RAS_BENCH_PIN", "")
SIZES = {"large": (4000, 3000), "smooth": (2000, 1500), "drawing": (2000, 1500),
         "batch": (256, 256)}
EXT = {"ppm": "ppm", "tiff": "tif", "tiff-deflate": "tif", "tga": "tga", "tga-rle": "tga",
       "sun": "ras", "sgi": "rgb", "sgi-rle": "rgb", "raw": "raw", "bmp": "bmp", "pcx": "pcx", "gif": "gif",
       "png": "png", "jpeg": "jpg"}
FLOORS = {"floor": "floor", "floorfile": "floorfile"}
FMT = {"tiff-deflate": "tiff", "tga-rle": "tga", "sgi-rle": "sgi"}


def once(lib, row, op, paths, size, outdir):
    env = dict(os.environ)
    if lib and lib != "tk" and lib not in FLOORS:
        env["TCLLIBPATH"] = lib
    else:
        env.pop("TCLLIBPATH", None)
    if lib in FLOORS:
        row = lib
    if row in FLOORS:
        env["RAS_BENCH_FLOOR"] = os.path.join(os.environ["RAS_BENCH_TOOLS"], "libbenchfloor.so")
        cmd = ["benchfloor", FLOORS[row], "%d %d" % size]
    else:
        fmt = FMT.get(row, row)
        cmd = ["" if lib == "tk" else "rastr::" + fmt, op, fmt]
    pin = ["taskset", "-c", PIN] if PIN else []
    out = subprocess.run(pin + ["tclsh", os.path.join(HERE, "measure.tcl"), cmd[0], cmd[1],
                                cmd[2], outdir] + paths,
                         capture_output=True, text=True, env=env, check=True)
    return int(out.stdout.split()[1]) / 1000.0


def pictures(s, src):
    d = os.path.join(SCRATCH, s)
    if s == "batch":
        return [os.path.join(d, "src%03d-%s.%s" % (i, src, EXT[src])) for i in range(100)]
    return [os.path.join(d, "src-%s.%s" % (src, EXT[src]))]


def main():
    before, after, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    print("| set | row | op | before ms | after ms | after ÷ before | spread before | spread after |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    outdir = tempfile.mkdtemp(prefix="rastr-alternate-")
    for s in SETS:
        for arg in sys.argv[4:]:
            row, _, ops = arg.partition(":")
            floor = row in FLOORS
            src = row if not floor else ops
            paths = pictures(s, src)
            for op in (ops.split(",") if not floor else [FLOORS[row]]):
                b, a = [], []
                for _ in range(runs):
                    b.append(once(before if not floor else "", row, op, paths, SIZES[s], outdir))
                    a.append(once(after if not floor else "", row, op, paths, SIZES[s], outdir))
                mb, ma = statistics.median(b), statistics.median(a)
                print("| %s | %s | %s | %.1f | %.1f | %.2f | %.0f-%.0f | %.0f-%.0f |" % (
                    s, row, op, mb, ma, ma / mb, min(b), max(b), min(a), max(a)), flush=True)
    shutil.rmtree(outdir, ignore_errors=True)


if __name__ == "__main__":
    main()
