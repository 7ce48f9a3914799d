#!/bin/bash
# Seed corpora: small valid files of every format, generated here (never
# downloaded) from one 7 x 5 pattern with ImageMagick, by hand for RAW and
# DTED, and with our own writers when RASTR_LIB names a built plug-in
# folder; plus the JPEG fixtures committed under tests/fixtures/.
#
#   fuzz/seeds.sh OUTDIR
#
# writes OUTDIR/<format>/*. Tools that are missing are skipped.
set -u
out=${1:?usage: seeds.sh OUTDIR}
here=$(cd "$(dirname "$0")/.." && pwd)
convert=/usr/bin/convert
py=/usr/bin/python3
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The pattern as a binary PPM (and one with alpha as PAM for the converters).
$py - "$tmp" <<'EOF'
import sys
w, h = 7, 5
px = bytes(v for y in range(h) for x in range(w)
           for v in ((x * 37 + y * 11) & 255, (x * 5 + y * 61) & 255, (x * y * 40 + 7) & 255))
open(sys.argv[1] + "/p.ppm", "wb").write(b"P6 %d %d 255\n" % (w, h) + px)
alpha = bytes(((x + y) * 40) & 255 for y in range(h) for x in range(w))
rgba = bytes(b for i in range(w * h) for b in (px[3*i], px[3*i+1], px[3*i+2], alpha[i]))
open(sys.argv[1] + "/a.pam", "wb").write(
    b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h) + rgba)
EOF
p=$tmp/p.ppm
a=$tmp/a.pam

# seed FORMAT NAME convert-args... [CODER:-]: a last argument such as
# bmp3:- names ImageMagick's coder for the output file.
seed() {
    local fmt=$1 name=$2
    shift 2
    local args=("$@") dest="$out/$fmt/$name"
    local last=${args[-1]}
    if [[ $last == *:- ]]; then
        unset 'args[-1]'
        dest=${last%-}$dest
    fi
    mkdir -p "$out/$fmt"
    [ -x $convert ] && $convert "${args[@]}" "$dest" 2>/dev/null || rm -f "$out/$fmt/$name"
}

seed ppm p6.ppm $p
seed ppm p5.pgm $p -colorspace gray pgm:-
seed ppm p3.ppm $p -compress none
seed ppm p2.pgm $p -colorspace gray -compress none
seed ppm p6-16.ppm $p -depth 16
printf 'P5 3 2 65535\n\0\1\0\2\1\0\377\377\200\0\0\0' > "$out/ppm/p5-16.pgm"
seed ppm p4.pbm $p -monochrome pbm:-
seed ppm p1.pbm $p -monochrome -compress none pbm:-
seed ppm rgba.pam $a
seed ppm grey16.pam $p -colorspace gray -depth 16 pam:-
printf 'P7\nWIDTH 3\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n\0\1\1\0\1\1' > "$out/ppm/bw-alpha.pam"

seed bmp rgb24.bmp $p bmp3:-
seed bmp pal8.bmp $p -type palette bmp3:-
seed bmp rle8.bmp $p -type palette -compress rle bmp3:-
seed bmp mono.bmp $p -monochrome bmp3:-
seed bmp os2.bmp $p bmp2:-
seed bmp rgba.bmp $a bmp:-
seed bmp rgb16.bmp $p -define bmp:subtype=RGB565 bmp:-
# Every header size, bit field layout, RLE24 and the embedded PNG and JPEG
# streams: the BMP suite beside the project, where it is (its files are all
# below 33 KB).
suite=$here/../shared/testdata/bmpsuite
if [ -d "$suite" ]; then
    for f in "$suite"/g/*.bmp "$suite"/q/*.bmp "$suite"/b/*.bmp; do
        cp "$f" "$out/bmp/suite-$(basename "$(dirname "$f")")-$(basename "$f")"
    done
fi

seed gif plain.gif $p
seed gif interlaced.gif $p -interlace GIF
seed gif trans.gif $a
seed gif anim.gif $p \( $p -negate \) \( $p -flip \)

seed ico icon.ico $p
seed ico rgba.ico $a
seed ico two.ico $p \( $p -resize 3x3 \)
# A 256-pixel entry is stored as PNG; a cursor has its hotspot where an
# icon has planes and bits.
seed ico png256.ico $p -filter point -resize 256x256! -colors 4
seed ico cursor.cur $a ico:-
[ -f "$out/ico/cursor.cur" ] && printf '\002' | dd of="$out/ico/cursor.cur" bs=1 seek=2 conv=notrunc 2>/dev/null

seed jpeg base.jpg $p -quality 80
seed jpeg prog.jpg $p -interlace JPEG
seed jpeg grey.jpg $p -colorspace gray
seed jpeg cmyk.jpg $p -colorspace CMYK
seed jpeg sub.jpg $p -sampling-factor 2x2
cp "$here"/tests/fixtures/jpeg/*.jpg "$out/jpeg/" 2>/dev/null
# Arithmetic coding (sequential and progressive), and ImageMagick's CMYK
# file (YCCK, by the transform byte of its Adobe marker) marked as plain
# CMYK.
if command -v cjpeg >/dev/null; then
    cjpeg -arithmetic -outfile "$out/jpeg/arith.jpg" $p 2>/dev/null
    cjpeg -arithmetic -progressive -outfile "$out/jpeg/arith-prog.jpg" $p 2>/dev/null
fi
if [ -f "$out/jpeg/cmyk.jpg" ]; then
    $py - "$out/jpeg/cmyk.jpg" "$out/jpeg/cmyk-transform0.jpg" <<'EOF'
import sys
d = bytearray(open(sys.argv[1], "rb").read())
i = d.find(b"\xff\xee")
if i >= 0 and d[i + 4:i + 9] == b"Adobe":
    d[i + 15] = 0
    open(sys.argv[2], "wb").write(bytes(d))
EOF
fi

seed pcx rgb.pcx $p
seed pcx pal.pcx $p -type palette
seed pcx mono.pcx $p -monochrome
seed pcx rgba.pcx $a
# The 16-colour layouts (1 bit in 2 to 4 planes, 2 and 4 bits in one) and
# a 1-bit plane, laid by hand, one of each run-length encoded.
$py - "$out/pcx" <<'EOF2'
import struct, sys
def pcx(name, w, h, bits, planes, rle):
    bpl = ((w * bits + 15) // 16) * 2
    pal = bytes((i * 37) & 255 for i in range(48))
    hdr = struct.pack('<BBBBHHHHHH', 10, 5, 1 if rle else 0, bits, 0, 0, w - 1, h - 1, 72, 72)
    hdr += pal + b'\0' + struct.pack('<BHH', planes, bpl, 1) + b'\0' * 58
    body = bytes(((y * 7 + p * 3 + i) * 29) & 255 for y in range(h) for p in range(planes) for i in range(bpl))
    if rle:
        body = b''.join(b'\xc1' + bytes([v]) if v >= 0xc0 or i % 5 == 0 else bytes([v]) for i, v in enumerate(body))
    open(sys.argv[1] + "/" + name, "wb").write(hdr + body)
pcx("ega.pcx", 7, 5, 1, 4, True)
pcx("cga.pcx", 7, 5, 2, 1, False)
pcx("nibble.pcx", 7, 5, 4, 1, True)
pcx("eight.pcx", 9, 3, 1, 3, False)
pcx("mono-rle.pcx", 9, 3, 1, 1, True)
EOF2

seed png rgb.png $p
seed png rgba.png $a
seed png pal.png $p png8:-
seed png grey16.png $p -colorspace gray -depth 16
seed png interlaced.png $p -interlace PNG
seed png trns.png $a png8:-
# gAMA chunks: 16-bit and 8-bit samples corrected for the display.
if command -v pnmtopng >/dev/null; then
    pnmtopng -gamma 1.0 $p > "$out/png/gamma1.png" 2>/dev/null
    $convert $p -depth 16 ppm:- 2>/dev/null | pnmtopng -gamma 0.7 > "$out/png/gamma16.png" 2>/dev/null
fi

seed sgi rle.sgi $p -compress RLE
seed sgi plain.sgi $p -compress none
seed sgi rgba.sgi $a
seed sgi grey.sgi $p -colorspace gray
seed sgi deep.sgi $p -depth 16

seed sun rgb.ras $p sun:-
seed sun rle.ras $p -compress RLE sun:-
seed sun pal.ras $p -type palette sun:-
seed sun mono.ras $p -monochrome sun:-
seed sun rgba.ras $a sun:-

seed tga rgb.tga $p -compress none
seed tga rle.tga $p -compress RLE
seed tga rgba.tga $a
seed tga pal.tga $p -type palette
seed tga grey.tga $p -colorspace gray
seed tga grey-rle.tga $p -colorspace gray -compress RLE
seed tga rgb16.tga $a -depth 5 -compress RLE
seed tga pal-rle.tga $p -type palette -compress RLE
seed tga right.tga $a -orient TopRight
# Kinds ImageMagick does not write: Pillow's grey (1 and 8 bits, grey and
# alpha) with the TGA 2.0 footer, and hand-laid colour maps of 16-bit
# indices and 15- and 32-bit entries starting past 0, one with an
# extension area whose attribute type says premultiplied alpha.
$py - "$tmp" "$out/tga" <<'EOF2' 2>/dev/null
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
try:
    from PIL import Image
    im = Image.open(src + "/p.ppm")
    im.convert("1").save(dst + "/pil-1.tga", compression="tga_rle")
    im.convert("L").save(dst + "/pil-l.tga", orientation=-1)
    im.convert("LA").save(dst + "/pil-la.tga", compression="tga_rle")
except Exception:
    pass
def mapped(name, ibits, ebits, first, rle, ext=None):
    n, w, h = 12, 7, 5
    cols = [((i * 53) & 255, (i * 97 + 30) & 255, (i * 31 + 200) & 255, (i * 40) & 255) for i in range(n)]
    def entry(c):
        r, g, b, a = c
        if ebits in (15, 16):
            return struct.pack('<H', ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3) | (0x8000 if a >= 128 else 0))
        return bytes([b, g, r]) if ebits == 24 else bytes([b, g, r, a])
    hdr = struct.pack('<BBBHHBhhHHBB', 0, 1, 9 if rle else 1, first, n, ebits, 0, 0, w, h, ibits,
                      0x30 | (8 if ebits == 32 else 0))
    idx = [first + (x * 5 + y * 3) % n for y in range(h) for x in range(w)]
    size = ibits // 8
    px = b''.join(struct.pack('<B' if size == 1 else '<H', i) for i in idx)
    if rle:
        px = b''.join((b'\x82' + px[i:i + size]) if i % 3 == 0 else (b'\x00' + px[i:i + size])
                      for i in range(0, len(px), size))
    body = hdr + b''.join(entry(c) for c in cols) + px
    if ext is not None:
        area = bytearray(495)
        area[0:2] = struct.pack('<H', 495)
        area[494] = ext
        body += bytes(area) + struct.pack('<II', len(body), 0) + b'TRUEVISION-XFILE.\0'
    open(dst + "/" + name, 'wb').write(body)
mapped("map16.tga", 16, 24, 300, True)
mapped("map15.tga", 8, 15, 2, False)
mapped("map32-pre.tga", 8, 32, 3, True, ext=4)
EOF2

seed tiff none.tif $p -compress none
seed tiff lzw.tif $p -compress lzw
seed tiff zip.tif $p -compress zip
seed tiff jpeg.tif $p -compress jpeg
seed tiff packbits.tif $p -compress rle
seed tiff pal.tif $p -type palette
seed tiff grey16.tif $p -colorspace gray -depth 16
seed tiff rgba.tif $a
seed tiff tiled.tif $p -define tiff:tile-geometry=16x16
seed tiff two.tif $p \( $p -negate \)
seed tiff be.tif $p -endian MSB
seed tiff assoc-planar.tif $a -define tiff:alpha=associated -interlace plane
seed tiff rgba16-tiles.tif $a -depth 16 -define tiff:tile-geometry=16x16 -compress lzw
seed tiff grey-alpha.tif $a -colorspace gray
seed tiff float.tif $p -depth 32 -define quantum:format=floating-point -compress zip
seed tiff double-be.tif $p -depth 64 -define quantum:format=floating-point -compress zip -endian MSB
seed tiff int12.tif $p -depth 12
seed tiff int32.tif $p -depth 32
if command -v tiffcp >/dev/null && [ -f "$out/tiff/none.tif" ]; then
    tiffcp -8 "$out/tiff/none.tif" "$out/tiff/bigtiff.tif" 2>/dev/null
    tiffcp -8 -t -w 16 -l 16 -c zip "$out/tiff/assoc-planar.tif" "$out/tiff/bigtiff-tiles.tif" 2>/dev/null
    cp "$out/tiff/lzw.tif" "$out/tiff/orient6.tif" && tiffset -s 274 6 "$out/tiff/orient6.tif" 2>/dev/null
    cp "$out/tiff/rgba16-tiles.tif" "$out/tiff/orient7.tif" && tiffset -s 274 7 "$out/tiff/orient7.tif" 2>/dev/null
fi

seed jp2 rgb.jp2 $p
seed jp2 rgba.jp2 $a
seed jp2 grey16.j2k $p -colorspace gray -depth 16
seed jp2 lossy.jp2 $p -quality 40
if command -v opj_compress >/dev/null; then
    mkdir -p "$out/jp2"
    opj_compress -i $p -o "$out/jp2/tiled.j2k" -t 4,4 -n 2 -p RPCL -SOP -EPH >/dev/null 2>&1
    opj_compress -i $p -o "$out/jp2/layers.jp2" -r 20,5,1 -n 2 -I >/dev/null 2>&1
    opj_compress -i $p -o "$out/jp2/sub.j2k" -s 2,2 -n 2 >/dev/null 2>&1
fi

seed avif rgb.avif $p -quality 60
seed avif rgba.avif $a
if command -v avifenc >/dev/null && command -v pamtopng >/dev/null; then
    mkdir -p "$out/avif"
    pamtopng $a > $tmp/a.png 2>/dev/null
    pnmtopng $p > $tmp/p.png 2>/dev/null
    avifenc -s 10 -y 420 -d 10 $tmp/p.png "$out/avif/yuv420-10.avif" >/dev/null 2>&1
    avifenc -s 10 -y 400 $tmp/p.png "$out/avif/grey.avif" >/dev/null 2>&1
    avifenc -s 10 -d 12 $tmp/a.png "$out/avif/alpha12.avif" >/dev/null 2>&1
    avifenc -s 10 --irot 1 --imir 0 $tmp/p.png "$out/avif/irot.avif" >/dev/null 2>&1
    avifenc -s 10 $tmp/p.png $tmp/a.png "$out/avif/sequence.avif" >/dev/null 2>&1
fi

seed heif rgb.heic $p -quality 60 heic:-
seed heif rgba.heic $a heic:-
if command -v heif-enc >/dev/null && command -v pamtopng >/dev/null; then
    mkdir -p "$out/heif"
    pamtopng $a > $tmp/a.png 2>/dev/null
    pnmtopng $p > $tmp/p.png 2>/dev/null
    pamdepth 65535 $a 2>/dev/null | pamtopng > $tmp/a16.png 2>/dev/null
    heif-enc -q 50 $tmp/p.png $tmp/a.png -o "$out/heif/two.heic" >/dev/null 2>&1
    heif-enc -b 10 -q 50 $tmp/a16.png -o "$out/heif/deep.heic" >/dev/null 2>&1
    heif-enc -L $tmp/p.png -o "$out/heif/lossless.heic" >/dev/null 2>&1
    [ -f "$out/heif/two.heic" ] && $py "$here/tests/fixtures/heif/transform.py" \
        "$out/heif/two.heic" "$out/heif/rotated.heic" 1 0 2>/dev/null
fi

if command -v cjxl >/dev/null && command -v pamtopng >/dev/null; then
    mkdir -p "$out/jxl"
    pamtopng $a > $tmp/a.png 2>/dev/null
    pnmtopng $p > $tmp/p.png 2>/dev/null
    pamdepth 65535 $p 2>/dev/null | pnmtopng > $tmp/p16.png 2>/dev/null
    cjxl $tmp/p.png "$out/jxl/lossy.jxl" -d 1 >/dev/null 2>&1
    cjxl $tmp/a.png "$out/jxl/alpha.jxl" -d 0 >/dev/null 2>&1
    cjxl $tmp/p16.png "$out/jxl/deep.jxl" -d 0 --container=1 >/dev/null 2>&1
    cjxl $tmp/p.png "$out/jxl/modular.jxl" -m 1 -e 3 >/dev/null 2>&1
    [ -x $convert ] && $convert -delay 10 $p \( $p -negate \) -loop 0 $tmp/anim.gif 2>/dev/null \
        && cjxl $tmp/anim.gif "$out/jxl/anim.jxl" -d 0 >/dev/null 2>&1
fi

seed xbm mono.xbm $p -monochrome
seed xpm rgb.xpm $p
seed xpm rgba.xpm $a
mkdir -p "$out/xbm" "$out/xpm"
printf '#define t_width 3\n#define t_height 2\n#define t_x_hot 1\n#define t_y_hot 0\nstatic unsigned char t_bits[] = {\n 0x05, 0x02 };\n' > "$out/xbm/hand.xbm"
printf '/* XPM */\nstatic char *t[] = {\n"3 2 3 1",\n"  c None",\n". c #ff0000 m black",\n"x c red s sym",\n" .x",\n"x. "};\n' > "$out/xpm/hand.xpm"
mkdir -p "$out/pixmap"
cp "$out"/xpm/* "$out/pixmap/"

# SVG: the icon fixture and small documents of the features that matter.
mkdir -p "$out/svg"
cp "$here"/tests/fixtures/svg/*.svg "$out/svg/" 2>/dev/null
printf '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 6"><circle cx="4" cy="3" r="2" fill="red" opacity=".5"/></svg>\n' > "$out/svg/viewbox.svg"
printf '<?xml version="1.0"?>\n<!DOCTYPE svg [<!ENTITY e "x">]>\n<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="1in" height="5mm"><defs><filter id="f"><feGaussianBlur stdDeviation="1"/></filter><pattern id="p" width="2" height="2" patternUnits="userSpaceOnUse"><rect width="1" height="1"/></pattern></defs><rect width="20" height="10" fill="url(#p)" filter="url(#f)"/><use xlink:href="#f"/><text x="1" y="9" font-size="4">&e;</text></svg>\n' > "$out/svg/features.svg"

# WebP: lossy, lossless and with alpha from the codec's own tools, and an
# animation of three frames.
seed webp magick.webp $p -quality 50
if command -v cwebp >/dev/null; then
    $convert $p "$tmp/p.png" && $convert $a "$tmp/a.png"
    cwebp -quiet -q 60 "$tmp/p.png" -o "$out/webp/lossy.webp"
    cwebp -quiet -lossless "$tmp/a.png" -o "$out/webp/lossless-alpha.webp"
    cwebp -quiet -q 60 -alpha_q 50 "$tmp/a.png" -o "$out/webp/lossy-alpha.webp"
    $convert $p -negate "$tmp/n.png"
    img2webp -loop 2 -lossless "$tmp/p.png" -lossy "$tmp/a.png" -mixed "$tmp/n.png" \
        -o "$out/webp/anim.webp" >/dev/null 2>&1
fi

# Bare and headed raw matrices, and a minimal DTED file: these are laid out
# by hand (no converter writes them).
mkdir -p "$out/raw" "$out/dted"
$py - "$out" <<'EOF'
import struct, sys
o = sys.argv[1]
w, h = 7, 5
samples = [((x * 37 + y * 11) & 255) for y in range(h) for x in range(w)]
open(o + "/raw/bytes.raw", "wb").write(bytes(samples))
open(o + "/raw/short3.raw", "wb").write(struct.pack(">%dH" % (w * h * 3), *[s * 200 for s in samples * 3]))
open(o + "/raw/float.raw", "wb").write(struct.pack("<12f", *[i * 0.5 - 1 for i in range(12)]))
hdr = b"Magic=RAW\nWidth=%d\nHeight=%d\nNumChan=1\nByteOrder=Intel\nScanOrder=TopDown\nPixelType=byte\n" % (w, h)
open(o + "/raw/headed.raw", "wb").write(hdr + bytes(samples))
hdr = b"Magic=RAW\nWidth=3\nHeight=2\nNumChan=3\nByteOrder=Motorola\nScanOrder=BottomUp\nPixelType=short\n"
open(o + "/raw/headed16.raw", "wb").write(hdr + struct.pack(">18H", *range(0, 18000, 1000)))

# DTED: a 3428-byte header block (user header label "UHL1", the row count
# as 4 digits at offset 361 and the column count at 365), then one record
# per column, west to east: 8-byte column header (sentinel 0xAA, block
# count, longitude and latitude counts), the heights from south to north
# (16-bit, big-endian) and a 4-byte checksum.
cols, rows = 4, 3
h = bytearray(b" " * 3428)
for off, text in ((0, b"UHL1"), (4, b"0100000E"), (12, b"0450000N"), (20, b"0030"),
                  (24, b"0060"), (28, b"0020"), (32, b"U  "), (139, b"DTED1"),
                  (361, b"%04d" % rows), (365, b"%04d" % cols), (369, b"00")):
    h[off:off + len(text)] = text
recs = b""
for c in range(cols):
    elev = [(c * 7 + r * 3) * 10 - 5 for r in range(rows)]
    recs += struct.pack(">BBHHH", 0xAA, 0, c, c, 0) + struct.pack(">%dh" % rows, *elev) + b"\0\0\0\0"
open(o + "/dted/small.dt0", "wb").write(bytes(h) + recs)
EOF

# Our own writers, where a built plug-in folder is given in RASTR_LIB.
if [ -n "${RASTR_LIB:-}" ] && [ -n "${DISPLAY:-}" ]; then
    TCLLIBPATH=$RASTR_LIB tclsh <<EOF 2>/dev/null
package require Tk
wm withdraw .
image create photo src -file $p -format ppm
foreach {fmt opts} {bmp {} gif {} pcx {-compression none} pcx {-compression rle}
                    tga {-compression none} tga {-compression rle} sun {-compression none}
                    sun {-compression rle} sgi {-compression none} sgi {-compression rle}
                    png {} jpeg {} tiff {} ppm {-ascii 1} ico {} raw {} qoi {}
                    webp {} webp {-lossless 1}
                    jp2 {} jp2 {-rate 10} avif {-speed 10} heif {} jxl {} jxl {-lossless 1}} {
    if {[catch {package require rastr::\$fmt}]} continue
    set name [string map {" " "" - ""} "ours\$opts"].\$fmt
    file mkdir $out/\$fmt
    catch {src write $out/\$fmt/\$name -format [list \$fmt {*}\$opts]}
}
exit
EOF
fi
find "$out" -type f -size 0 -delete
for d in "$out"/*/; do
    echo "$(basename "$d"): $(ls "$d" | wc -l) seeds"
done
