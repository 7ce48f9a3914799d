"""Benchmark driver: generates the test images, runs every measurement in a
process of its own several times and writes a markdown table.

Run through bench/run.sh, which builds what this needs and sets:
  RAS_BENCH_LIB    the build's lib folder (TCLLIBPATH for our packages)
  RAS_BENCH_TOOLS  the folder with rastr-bench-codecs and libbenchfloor.so
  RAS_BENCH_DIR    scratch folder for images and outputs (outside the repo)
  RAS_BENCH_RUNS   runs per measurement (median taken), default 3
  RAS_BENCH_ONLY   optional: space-separated row names to run (e.g. "png ppm")
  RAS_BENCH_SETS   optional: any of "large" (a photo-like picture), "smooth"
                   (gradients), "drawing" (flat areas, lines, text), each
                   of them one large image, and "batch" (many small
                   photo-like ones); default all four
  RAS_BENCH_OPS    optional: our operations to run (default all five)
  RAS_BENCH_PEERS  0: measure only our plug-ins (for before/after rows)
  RAS_BENCH_TIMEOUT  seconds one process may take (default 90)
  RAS_BENCH_REPEAT_BELOW  a run whose process took longer than this many
                   seconds (default 4) is not repeated
"""
import array
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

from PIL import Image, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.environ["RAS_BENCH_LIB"]
TOOLS = os.environ["RAS_BENCH_TOOLS"]
SCRATCH = os.environ["RAS_BENCH_DIR"]
RUNS = int(os.environ.get("RAS_BENCH_RUNS", "3"))
ONLY = os.environ.get("RAS_BENCH_ONLY", "").split()
SETS = os.environ.get("RAS_BENCH_SETS", "large smooth drawing batch").split()
OPS = os.environ.get("RAS_BENCH_OPS", "file binary base64 write data").split()
PEERS = os.environ.get("RAS_BENCH_PEERS", "1") != "0"
TIMEOUT = float(os.environ.get("RAS_BENCH_TIMEOUT", "90"))
TIMED_OUT = "timeout"
REPEAT_BELOW = float(os.environ.get("RAS_BENCH_REPEAT_BELOW", "4"))
PY = "/usr/bin/python3"      # Debian's, with Pillow
MAGICK = "/usr/bin/convert"  # Debian's ImageMagick
TIME = "/usr/bin/time"

LARGE = (4000, 3000)
KIND = (2000, 1500)  # the smooth and the drawing picture
KIND_SETS = ("smooth", "drawing")
BATCH = (256, 256, 100)

# name: row label; fmt: our -format value; ourw: our -format value for
# writing when the default would compress what the row's file does not;
# ext: file
# suffix; make: how the test file is written (by Pillow or ImageMagick);
# tk: Tk 8.6 reads and writes it itself; pil/im: Pillow and ImageMagick
# read it; pilw/imw: their writer (Pillow format name; ImageMagick
# "prefix:" and options); floor: png/jpeg/tiff (bare codec) or put (file
# bytes + one photo put; file rows against one read of the file + the put); sets: which image sets have this row; crop: a
# smaller picture for this row (icons are less than 256 pixels wide); ops:
# the operations that apply (XBM and XPM data is plain text, never base64,
# and "binary" then means the text; DTED is read only).
TEXT_OPS = ("file", "binary", "write", "data")
ROWS = [
    dict(name="ppm", fmt="ppm", ext="ppm", make=("pil", "PPM", {}), tk=True,
         pilw="PPM", imw=("ppm:", []), floor="put"),
    dict(name="png", fmt="png", ext="png", make=("pil", "PNG", {}), tk=True,
         pilw="PNG", imw=("png:", []), floor="png"),
    dict(name="gif", fmt="gif", ext="gif", make=("pil", "GIF", {"quantize": 254}), tk=True,
         pilw="GIF", imw=("gif:", []), floor=None),
    dict(name="jpeg", fmt="jpeg", ext="jpg", make=("pil", "JPEG", {"quality": 90}),
         pilw="JPEG", imw=("jpeg:", ["-quality", "75"]), floor="jpeg"),
    dict(name="tiff", fmt="tiff", ext="tif", make=("pil", "TIFF", {}),
         pilw="TIFF", imw=("tiff:", ["-compress", "none"]), floor="tiff"),
    dict(name="tiff-deflate", fmt="tiff", ext="tif",
         make=("pil", "TIFF", {"compression": "tiff_adobe_deflate"}),
         pilw="TIFF", imw=("tiff:", ["-compress", "zip"]), floor="tiff",
         ourw="tiff -compression deflate"),
    dict(name="bmp", fmt="bmp", ext="bmp", make=("pil", "BMP", {}),
         pilw="BMP", imw=("bmp3:", []), floor="put"),
    dict(name="pcx", fmt="pcx", ext="pcx", make=("pil", "PCX", {}),
         pilw="PCX", imw=("pcx:", []), floor=None),
    dict(name="tga", fmt="tga", ext="tga", make=("pil", "TGA", {}),
         pilw="TGA", imw=("tga:", ["-compress", "none"]), floor="put",
         ourw="tga -compression none"),
    dict(name="tga-rle", fmt="tga", ext="tga", make=("pil", "TGA", {"compression": "tga_rle"}),
         pilw="TGA", imw=("tga:", ["-compress", "rle"]), floor=None,
         ourw="tga -compression rle"),
    dict(name="sun", fmt="sun", ext="ras", make=("im", "sun:", []),
         pilw=None, imw=("sun:", []), floor="put", ourw="sun -compression none"),
    dict(name="sgi", fmt="sgi", ext="rgb", make=("pil", "SGI", {}),
         pilw="SGI", imw=("sgi:", ["-compress", "none"]), floor="put",
         ourw="sgi -compression none"),
    dict(name="xbm", fmt="xbm", ext="xbm", make=("pil", "XBM", {"bilevel": 1}),
         pilw="XBM", imw=("xbm:", []), floor=None, ops=TEXT_OPS),
    # the same bitmap read opaque (clear bits in a background colour)
    dict(name="xbm-opaque", fmt="xbm -background white", ext="xbm",
         make=("pil", "XBM", {"bilevel": 1}), pilw=None, im=False, imw=None, floor=None,
         ops=("file", "binary")),
    # Pillow reads only one character per pixel: not these files
    dict(name="xpm", fmt="xpm", ext="xpm", make=("im", "xpm:", [], "gif"), pil=False,
         pilw=None, imw=("xpm:", []), floor=None, ops=TEXT_OPS),
    dict(name="ico", fmt="ico", ext="ico", make=("im", "ico:", [], "bmp"),
         pilw=None, imw=("ico:", []), floor=None, sets=["batch"], crop=(255, 255)),
    dict(name="raw", fmt="raw", ext="raw", make=("raw",), pil=False, im=False,
         pilw=None, imw=None, floor="put"),
    dict(name="dted", fmt="dted", ext="dt1", make=("dted",), pil=False, im=False,
         pilw=None, imw=None, floor=None, ops=("file", "binary", "base64")),
    dict(name="webp", fmt="webp", ext="webp", make=("pil", "WEBP", {"quality": 80}),
         pilw="WEBP", imw=("webp:", ["-quality", "75"]), floor="webp"),
    dict(name="webp-lossless", fmt="webp", ext="webp", make=("pil", "WEBP", {"lossless": True}),
         pilw="WEBP:lossless=1", imw=("webp:", ["-define", "webp:lossless=true"]), floor="webp",
         ourw="webp -lossless 1"),
    # The codec libraries' formats, their files made by the codecs' own
    # encoders (Pillow, as installed, reads and writes only JPEG 2000;
    # ImageMagick reads and writes all but QOI and JPEG XL, AVIF and HEIF
    # through libheif). Our writers at the speed settings said in ourw.
    dict(name="qoi", fmt="qoi", ext="qoi",
         make=("tool", ["{tools}/rastr-bench-codecs", "qoi-write", "{in}", "{out}"], "ppm"),
         pil=False, im=False, pilw=None, imw=None, floor="qoi"),
    dict(name="jp2", fmt="jp2", ext="jp2",
         make=("tool", ["opj_compress", "-i", "{in}", "-o", "{out}"], "ppm"),
         pilw="JPEG2000", imw=("jp2:", []), floor="jp2"),
    dict(name="jp2-lossy", fmt="jp2", ext="jp2",
         make=("tool", ["opj_compress", "-i", "{in}", "-o", "{out}", "-r", "20", "-I"], "ppm"),
         pilw=None, imw=("jp2:", ["-quality", "40"]), floor="jp2", ourw="jp2 -rate 20"),
    dict(name="avif", fmt="avif", ext="avif",
         make=("tool", ["avifenc", "-s", "8", "-j", "1", "{in}", "{out}"], "png"),
         pil=False, pilw=None, imw=("avif:", ["-quality", "75"]), floor="avif",
         ourw="avif -speed 8"),
    dict(name="heif", fmt="heif", ext="heic",
         make=("tool", ["heif-enc", "-q", "75", "{in}", "-o", "{out}"], "png"),
         pil=False, pilw=None, imw=("heic:", ["-quality", "75"]), floor="heif"),
    dict(name="jxl", fmt="jxl", ext="jxl",
         make=("tool", ["cjxl", "{in}", "{out}", "-d", "1", "-e", "7"], "png"),
         pil=False, im=False, pilw=None, imw=None, floor="jxl"),
    # a drawing of the set's size (Pillow reads no SVG; ImageMagick renders
    # with its own SVG code); the floor is rsvg-convert, one process a file
    dict(name="svg", fmt="svg", ext="svg", make=("svg",), pil=False,
         pilw=None, imw=None, floor="rsvg", sets=["large", "batch"],
         ops=("file", "binary", "base64")),
]


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def plugin_present(fmt):
    return os.path.exists(os.path.join(LIB, "rastr1.4.8", "librastrix%s148.so" % fmt))


# ---- Test images ---------------------------------------------------------

def source_image(w, h, seed):
    """A picture with smooth areas, edges and grain, so that the compressed
    formats compress it as they would a photograph (neither flat nor noise)."""
    base = Image.effect_mandelbrot((w, h), (-2.2 + seed * 0.01, -1.2, 1.0, 1.2), 60)
    grad = Image.linear_gradient("L").resize((w, h))
    noise = Image.effect_noise((w, h), 24).filter(ImageFilter.BoxBlur(1))
    r = Image.blend(base, grad, 0.5)
    g = Image.blend(base.transpose(Image.Transpose.FLIP_LEFT_RIGHT), noise, 0.35)
    b = Image.blend(grad.transpose(Image.Transpose.ROTATE_180), noise, 0.5)
    return Image.merge("RGB", (r, g, b))


def smooth_image(w, h):
    """Gradients only: what screenshots of shaded surfaces, renders and
    skies look like to a compressor."""
    x = Image.linear_gradient("L").resize((w, h))
    y = x.transpose(Image.Transpose.ROTATE_90).resize((w, h))
    r = Image.radial_gradient("L").resize((w, h))
    return Image.merge("RGB", (x, Image.blend(y, r, 0.5), r.transpose(Image.Transpose.FLIP_TOP_BOTTOM)))


def drawing_image(w, h):
    """A drawing: flat areas, outlines, lines and text on a white ground,
    as diagrams, charts and screenshots of user interfaces have them."""
    from PIL import ImageDraw
    im = Image.new("RGB", (w, h), (255, 255, 255))
    d = ImageDraw.Draw(im)
    palette = [(200, 30, 30), (30, 120, 200), (40, 160, 60), (250, 200, 40), (90, 90, 90)]
    for i in range(60):
        x0, y0 = (i * 97) % (w - 200), (i * 61) % (h - 150)
        c = palette[i % len(palette)]
        if i % 3 == 0:
            d.rectangle((x0, y0, x0 + 180, y0 + 120), fill=c, outline=(0, 0, 0), width=2)
        elif i % 3 == 1:
            d.ellipse((x0, y0, x0 + 140, y0 + 140), fill=c, outline=(0, 0, 0), width=3)
        else:
            d.line((x0, y0, x0 + 400, y0 + 90), fill=c, width=4)
    for y in range(0, h, 37):
        d.text((10, y), "label %d: the quick brown fox jumps over the lazy dog" % y, fill=(0, 0, 0))
    return im


def write_raw(im, path):
    """A RAW file with its text header and 8-bit RGB samples, top row first."""
    w, h = im.size
    head = ("Magic=RAW\nWidth=%d\nHeight=%d\nNumChan=3\nByteOrder=Intel\n"
            "ScanOrder=TopDown\nPixelType=byte\n" % (w, h))
    with open(path, "wb") as f:
        f.write(head.encode("ascii"))
        f.write(im.tobytes())


def write_dted(im, path):
    """A DTED file: 3428-byte header block (the row and column counts at
    offsets 361 and 365), then one record per column, west to east: 8-byte
    header, heights from south to north (16-bit big-endian), 4-byte
    checksum."""
    w, h = im.size
    grey = im.getchannel("R").tobytes()
    head = bytearray(b" " * 3428)
    head[0:3] = b"UHL"
    head[80:83] = b"DSI"
    head[728:731] = b"ACC"
    head[361:369] = b"%04d%04d" % (h, w)
    with open(path, "wb") as f:
        f.write(head)
        for x in range(w):
            heights = array.array("H", [v * 10 for v in grey[x::w][::-1]])
            if sys.byteorder == "little":
                heights.byteswap()
            col = b"\xaa" + b"\0" * 7 + heights.tobytes() + b"\0\0\0\0"
            f.write(col)


def write_svg(size, path):
    """An SVG drawing of w x h pixels: a gradient ground, a grid of shapes
    with strokes, transparency and transforms, and lines of text."""
    w, h = size
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 400 300">' % (w, h),
           '<defs><linearGradient id="g" x2="1" y2="1"><stop offset="0" stop-color="#fc6"/>'
           '<stop offset="1" stop-color="#36c" stop-opacity="0.7"/></linearGradient>'
           '<radialGradient id="r"><stop offset="0" stop-color="#fff"/>'
           '<stop offset="1" stop-color="#c03" stop-opacity="0"/></radialGradient></defs>',
           '<rect width="400" height="300" fill="url(#g)"/>']
    for j in range(10):
        for i in range(14):
            x, y = 14 + i * 28, 14 + j * 28
            out.append('<g transform="translate(%d %d) rotate(%d)">'
                       '<rect x="-9" y="-9" width="18" height="18" rx="4" fill="url(#r)" '
                       'stroke="#222" stroke-width="1.2" opacity="0.85"/>'
                       '<path d="M-6 4 L0 -6 L6 4 Z" fill="#0a6" fill-opacity="0.6"/></g>'
                       % (x, y, (i * 17 + j * 29) % 90))
    for k in range(6):
        out.append('<text x="10" y="%d" font-family="DejaVu Sans" font-size="11" fill="#111">'
                   'Line %d of text over the drawing, rendered by the font engine</text>'
                   % (40 + k * 45, k))
    out.append('</svg>')
    with open(path, "w") as f:
        f.write("\n".join(out))


def make_file(row, im, path, scratch):
    kind = row["make"][0]
    if kind == "pil":
        fmt, opts = row["make"][1], dict(row["make"][2])
        if opts.get("quantize"):
            # our writer keeps two entries of its table for itself
            im = im.quantize(opts.pop("quantize"))
        if opts.pop("bilevel", None):
            # the smooth part of the picture, thresholded: a bitmap of
            # shapes rather than of grain (see doc/benchmarks.md on why)
            im = im.getchannel("R").point(lambda v: 255 if v > 128 else 0).convert("1")
        im.save(path, fmt, **opts)
    elif kind == "im":
        prefix, opts = row["make"][1], row["make"][2]
        via = row["make"][3] if len(row["make"]) > 3 else "ppm"
        tmp = os.path.join(scratch, "via." + via)
        if row.get("crop"):
            im = im.crop((0, 0) + row["crop"])
        (im.quantize(254) if via == "gif" else im).save(tmp)
        subprocess.run([MAGICK, tmp] + opts + [prefix + path], check=True)
    elif kind == "raw":
        write_raw(im, path)
    elif kind == "dted":
        write_dted(im, path)
    elif kind == "svg":
        write_svg(im.size, path)
    elif kind == "tool":
        # a codec's own encoder, from a PPM or PNG of the picture
        cmd, via = row["make"][1], row["make"][2]
        tmp = os.path.join(scratch, "via." + via)
        im.save(tmp)
        subprocess.run([a.replace("{in}", tmp).replace("{out}", path).replace("{tools}", TOOLS)
                        for a in cmd], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    else:
        return False
    return True


def generate(sets):
    """Writes every test file once (kept between runs); returns the file lists."""
    files = {}
    os.makedirs(SCRATCH, exist_ok=True)
    for s in sets:
        d = os.path.join(SCRATCH, s)
        os.makedirs(d, exist_ok=True)
        if s == "large":
            sources = [(os.path.join(d, "src"), lambda: source_image(*LARGE, 0))]
        elif s == "smooth":
            sources = [(os.path.join(d, "src"), lambda: smooth_image(*KIND))]
        elif s == "drawing":
            sources = [(os.path.join(d, "src"), lambda: drawing_image(*KIND))]
        else:
            sources = [(os.path.join(d, "src%03d" % i),
                        (lambda i=i: source_image(BATCH[0], BATCH[1], i)))
                       for i in range(BATCH[2])]
        cache = {}
        for row in ROWS:
            if s not in row.get("sets", ["large", "batch"]) and not (
                    s in KIND_SETS and "large" in row.get("sets", ["large"])):
                continue
            paths = []
            for stem, mk in sources:
                p = "%s-%s.%s" % (stem, row["name"], row["ext"])
                if not os.path.exists(p):
                    if stem not in cache:
                        cache[stem] = mk()
                    try:
                        if not make_file(row, cache[stem], p, d):
                            paths = None
                            break
                    except Exception as e:  # a writer that cannot make it
                        log("cannot make", p, e)
                        paths = None
                        break
                paths.append(p)
            if paths:
                files[(s, row["name"])] = paths
        # a one-pixel image for ImageMagick's start-up time
        tiny = os.path.join(d, "tiny.ppm")
        if not os.path.exists(tiny):
            Image.new("RGB", (1, 1)).save(tiny)
    return files


# ---- Running -------------------------------------------------------------

def run_once(cmd, env=None):
    """Runs cmd under /usr/bin/time -v; returns (wall seconds, usec printed or
    None, peak RSS in KiB), or None when it failed."""
    full = [TIME, "-v"] + cmd
    t0 = time.perf_counter()
    try:
        p = subprocess.run(full, capture_output=True, text=True, env=env, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        log("timeout:", " ".join(cmd[:6]), "...")
        return TIMED_OUT
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        log("failed:", " ".join(cmd[:6]), "...", p.stderr.strip().splitlines()[-3:])
        return None
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    u = re.search(r"usec (\d+)", p.stdout)
    return wall, (int(u.group(1)) if u else None), int(m.group(1)) if m else 0


def measure(cmd, env=None, runs=None):
    """Median over runs of (in-process usec or wall, peak KiB)."""
    times, peaks = [], []
    for _ in range(runs or RUNS):
        r = run_once(cmd, env)
        if r is None or r == TIMED_OUT:
            return r
        wall, usec, peak = r
        times.append(usec / 1e6 if usec is not None else wall)
        peaks.append(peak)
        if wall > REPEAT_BELOW:
            break
    return statistics.median(times), statistics.median(peaks)


def tcl_env(ours):
    env = dict(os.environ)
    if ours:
        env["TCLLIBPATH"] = LIB
    else:
        env.pop("TCLLIBPATH", None)
    env["RAS_BENCH_FLOOR"] = os.path.join(TOOLS, "libbenchfloor.so")
    return env


def tcl(packages, op, fmt, files, outdir):
    return ["tclsh", os.path.join(HERE, "measure.tcl"), packages, op, fmt, outdir] + files


def save(results):
    with open(os.path.join(SCRATCH, "results.json"), "w") as f:
        json.dump(results, f, indent=1)


def run_set(s, files, results):
    outdir = os.path.join(SCRATCH, s, "out")
    os.makedirs(outdir, exist_ok=True)
    tiny = os.path.join(SCRATCH, s, "tiny.ppm")
    im_start = measure([MAGICK, tiny, "null:"], runs=max(RUNS, 5))
    idle_ours = measure(tcl("rastr::ppm", "idle", "ppm", [], outdir), tcl_env(True), 1)
    idle_tk = measure(tcl("", "idle", "ppm", [], outdir), tcl_env(False), 1)
    idle_pil = measure([PY, "-c", "import PIL.Image"], runs=1)
    results[s] = {"_idle": {"ours": idle_ours[1], "tk": idle_tk[1], "pil": idle_pil[1],
                            "im": im_start[1]}}
    for row in ROWS:
        name = row["name"]
        if ONLY and name not in ONLY:
            continue
        key = (s, name)
        if key not in files:
            continue
        plugin = row["fmt"].split()[0]	# the format name, without options
        if not plugin_present(plugin):
            log("skip", name, "(plug-in not built)")
            continue
        fl = files[key]
        r = results[s][name] = {}
        save(results)
        pkg = "rastr::" + plugin
        log("==", s, name, time.strftime("%H:%M:%S"))
        for op in OPS:
            if op not in row.get("ops", OPS):
                continue
            fmt = row.get("ourw", row["fmt"]) if op in ("write", "data") else row["fmt"]
            r["ours " + op] = measure(tcl(pkg, op, fmt, fl, outdir), tcl_env(True))
            if row.get("tk") and PEERS:
                r["tk " + op] = measure(tcl("", op, row["fmt"], fl, outdir), tcl_env(False))
        if not PEERS:
            continue
        if row.get("pil", True):
            r["pil read"] = measure([PY, os.path.join(HERE, "peer_pil.py"), "read"] + fl)
            if row["pilw"]:
                r["pil write"] = measure([PY, os.path.join(HERE, "peer_pil.py"), "write",
                                          row["pilw"], outdir] + fl)
        if row.get("im", True):
            m = measure([MAGICK] + fl + ["null:"])
            if m == TIMED_OUT:
                r["im read"] = m
            elif m:
                r["im read"] = (max(m[0] - im_start[0] * 1, 0.0), m[1])
                if row["imw"]:
                    prefix, opts = row["imw"]
                    # one process reads every file and writes each once;
                    # the same reading alone is subtracted
                    cmd = [MAGICK]
                    for i, f in enumerate(fl):
                        cmd += [f] + opts + ["-write", "%s%s/im%d" % (prefix, outdir, i), "+delete"]
                    cmd += [tiny, "null:"]
                    w = measure(cmd)
                    if w == TIMED_OUT:
                        r["im write"] = w
                    elif w:
                        r["im write"] = (max(w[0] - m[0], 0.0), w[1])
        fk = row.get("floor")
        if fk == "put":
            w, h = (LARGE if s == "large" else KIND if s in KIND_SETS else BATCH[:2])
            r["floor read"] = measure(tcl("benchfloor", "floor", "%d %d" % (w, h), fl, outdir),
                                      tcl_env(False))
            # the floor of a read from a file: one read of it, then the put
            r["floor file"] = measure(tcl("benchfloor", "floorfile", "%d %d" % (w, h), fl,
                                          outdir), tcl_env(False))
        elif fk == "rsvg":
            r["floor read"] = measure(["sh", "-c", 'for f; do rsvg-convert "$f" -o "$0"; done',
                                       os.path.join(outdir, "rsvg.png")] + fl)
        elif fk:
            r["floor read"] = measure([os.path.join(TOOLS, "rastr-bench-codecs"), fk] + fl)


# ---- Table ---------------------------------------------------------------

def ms(v):
    return "%.0f" % (v * 1000) if v >= 0.0995 else "%.1f" % (v * 1000)


def cell(ours, peer, idle=None, present=False):
    """Peer time (ratio ours / peer), and its extra memory when idle is given."""
    if peer == TIMED_OUT:
        return "> %.0f s" % TIMEOUT
    if ours == TIMED_OUT:
        ours = None
    if not peer:
        return "fails" if present else ""
    if not ours:
        return ms(peer[0])
    t = ms(peer[0]) if peer[0] <= 0 else "%s (%.2f×)" % (ms(peer[0]), ours[0] / peer[0])
    if idle is not None:
        t += " %.0fM" % ((peer[1] - idle) / 1024.0)
    return t


def table(results):
    out = []
    for s in SETS:
        if s not in results:
            continue
        res = results[s]
        idle = res["_idle"]["ours"]
        if s == "large":
            title = "One %d × %d image" % LARGE
            photo = LARGE[0] * LARGE[1] * 4 / 1048576.0
        elif s in KIND_SETS:
            title = "One %d × %d %s picture" % (KIND + (s,))
            photo = KIND[0] * KIND[1] * 4 / 1048576.0
        else:
            title = "A batch of %d images of %d × %d (times for all of them)" % (BATCH[2], BATCH[0], BATCH[1])
            photo = BATCH[0] * BATCH[1] * 4 / 1048576.0
        out.append("### %s\n" % title)
        out.append("Times in ms (median of %d runs, each in a fresh process; one run when it took over %.0f s); in brackets"
                   " ours ÷ peer (below 1 means we are faster), then the peer's extra memory."
                   " Extra memory (MiB): peak resident size of the process less that of"
                   " an idle one of its kind (ours: %.0f MiB), to set against the photo's"
                   " own %.1f MiB.\n" % (RUNS, REPEAT_BELOW, idle / 1024.0, photo))
        out.append("| format | operation | ours ms | extra MiB | Tk 8.6 | Pillow | ImageMagick | floor |")
        out.append("|---|---|---:|---:|---:|---:|---:|---:|")
        for row in ROWS:
            r = res.get(row["name"])
            if not r:
                continue
            for op in OPS:
                o = r.get("ours " + op)
                if o == TIMED_OUT:
                    out.append("| %s | %s | > %.0f s | | | | | |" % (row["name"], op, TIMEOUT))
                    continue
                if o is None:
                    if ("ours " + op) in r:
                        out.append("| %s | %s | error | | | | | |" % (row["name"], op))
                    continue
                peerop = "read" if op in ("file", "binary", "base64") else "write"
                tk = r.get("tk " + op)
                pil = r.get("pil " + peerop) if op in ("file", "write") else None
                im = r.get("im " + peerop) if op in ("file", "write") else None
                fl = r.get("floor read") if op in ("file", "binary", "base64") else None
                if op == "file" and "floor file" in r:
                    fl = r["floor file"]
                ids = res["_idle"]
                out.append("| %s | %s | %s | %.0f | %s | %s | %s | %s |" % (
                    row["name"], op, ms(o[0]), (o[1] - idle) / 1024.0,
                    cell(o, tk, ids["tk"], ("tk " + op) in r),
                    cell(o, pil, ids["pil"]), cell(o, im, ids["im"]),
                    cell(o, fl, ids["tk"] if row["floor"] == "put" else 0)))
        out.append("")
    return "\n".join(out)


def machine():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, %s, Python %s" % (cpu, os.cpu_count(), platform.platform(),
                                             platform.python_version())


def main():
    t0 = time.time()
    files = generate(SETS)
    log("images ready in %.0f s" % (time.time() - t0))
    results = {}
    for s in SETS:
        run_set(s, files, results)
    save(results)
    text = "Machine: %s\n\n%s" % (machine(), table(results))
    with open(os.path.join(SCRATCH, "results.md"), "w") as f:
        f.write(text + "\n")
    print(text)
    log("done in %.0f s; %s" % (time.time() - t0, os.path.join(SCRATCH, "results.md")))


if __name__ == "__main__":
    main()
