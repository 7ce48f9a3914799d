"""One Pillow measurement in a process of its own, run by bench.py.

  peer_pil.py read FILE...          decode each file to RGBA
  peer_pil.py write FMT OUTDIR FILE...   encode each (decoded beforehand);
                                         FMT may carry save options, as
                                         WEBP:lossless=1

Only the operation is timed. Prints "usec N".
"""
import os
import sys
import time

from PIL import Image

op = sys.argv[1]
if op == "read":
    files = sys.argv[2:]
    t0 = time.perf_counter()
    for f in files:
        with Image.open(f) as im:
            rgba = im.convert("RGBA")
            rgba.load()
    t1 = time.perf_counter()
elif op == "write":
    fmt, outdir = sys.argv[2:4]
    fmt, *pairs = fmt.split(":")
    opts = {k: int(v) for k, v in (p.split("=") for p in pairs)}
    images = []
    for f in sys.argv[4:]:
        with Image.open(f) as im:
            im.load()
            if fmt not in ("GIF", "XBM") and im.mode not in ("RGB", "RGBA"):
                im = im.convert("RGB")
            images.append(im)
    t0 = time.perf_counter()
    for i, im in enumerate(images):
        im.save(os.path.join(outdir, "pil%d" % i), fmt, **opts)
    t1 = time.perf_counter()
else:
    sys.exit("unknown op " + op)
print("usec %d" % int((t1 - t0) * 1e6))
