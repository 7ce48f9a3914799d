/*
 * pcx.cpp --
 *
 *	The "pcx" photo format: ZSoft PCX pictures of one 1-bit plane
 *	(black and white), 1 bit in 2 to 4 planes or 2 or 4 bits in one (up to
 *	16 colours from the header's palette, EGA style), one 8-bit plane (with
 *	the 256-colour palette that follows the pixel data, or grey without
 *	it), three 8-bit planes (red, green, blue) and four (red, green, blue,
 *	alpha), uncompressed or run-length encoded. Photos are written as
 *	three 8-bit planes.
 */
#include "frame.h"

#include <climits>
#include <cstdio>

namespace {

/* ---- Header ------------------------------------------------------------ */

const int PCX_HEADER_SIZE = 128;
const int PCX_PALETTE_MARK = 12;	/* byte before the 256-colour palette */
const int PCX_PALETTE_SIZE = 768;
const int PCX_MAX_SIZE = 65535;		/* 16-bit window fields */

struct PcxHeader {
    int manufacturer;
    int version;
    int encoding;
    int bitsPerPixel;
    int xmin, ymin, xmax, ymax;
    int hdpi, vdpi;
    int planes;
    int bytesPerLine;
    int paletteInfo;
    unsigned char palette16[48];	/* 16 entries of red, green, blue */
};

/* Pending run of the run-length decoder; a run may continue into the next
 * plane line and the next scan line. Everything after the header (lines,
 * palette mark, palette) is read through its source. */
struct PcxDecoder {
    RasByteSource *src;
    int pending;
    unsigned char value;
};

/* Reads and checks the 128-byte header. */
bool
ReadPcxHeader(DataHandle *handle, int *widthPtr, int *heightPtr, PcxHeader *hdr)
{
    unsigned char buf[PCX_HEADER_SIZE];
    if (Ras_ReadBlock(handle, (char *) buf, PCX_HEADER_SIZE) != PCX_HEADER_SIZE) {
	return false;
    }
    hdr->manufacturer = buf[0];
    hdr->version = buf[1];
    hdr->encoding = buf[2];
    hdr->bitsPerPixel = buf[3];
    hdr->xmin = (int) RasLe16(buf + 4);
    hdr->ymin = RasLe16(buf + 6);
    hdr->xmax = RasLe16(buf + 8);
    hdr->ymax = RasLe16(buf + 10);
    hdr->hdpi = RasLe16(buf + 12);
    hdr->vdpi = RasLe16(buf + 14);
    hdr->planes = buf[65];
    hdr->bytesPerLine = RasLe16(buf + 66);
    hdr->paletteInfo = RasLe16(buf + 68);
    memcpy(hdr->palette16, buf + 16, sizeof(hdr->palette16));

    if (hdr->manufacturer != 10) {
	return false;
    }
    const int bits = hdr->bitsPerPixel;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8) {
	return false;
    }
    /* Two planes exist only of single bits (four colours). */
    if (hdr->planes < 1 || hdr->planes > 4 || (hdr->planes == 2 && bits != 1)) {
	return false;
    }
    int width = hdr->xmax - hdr->xmin + 1;
    int height = hdr->ymax - hdr->ymin + 1;
    if (width <= 0 || height <= 0) {
	return false;
    }
    *widthPtr = width;
    *heightPtr = height;
    return true;
}

/* The -verbose report of a header, on Tcl's stdout. */
void
ReportPcxHeader(const PcxHeader *hdr, const char *name, const char *title)
{
    RasReport report(title, name);
    report.Line("\tSize in pixel   : %d x %d\n", hdr->xmax - hdr->xmin + 1,
	    hdr->ymax - hdr->ymin + 1);
    report.Line("\tNo. of channels : %d\n", hdr->planes);
    report.Line("\tBits per pixel  : %d\n", hdr->bitsPerPixel);
    report.Line("\tBytes per line  : %d\n", hdr->bytesPerLine);
    report.Line("\tRLE compression : %s\n", hdr->encoding != 0 ? "yes" : "no");
}

/* ---- Probe ------------------------------------------------------------- */

/* The probe: a header that checks out. */
int
ProbePcx(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    PcxHeader hdr;
    return ReadPcxHeader(handle, widthPtr, heightPtr, &hdr);
}

/* ---- Reading ----------------------------------------------------------- */

/*
 * Fills buf with count bytes of one plane line. In run-length data a byte
 * with its top two bits set is a count (its low six bits) for the value
 * byte after it; a count of 0 repeats the value no times. What is left of
 * a run at the end of the line stays pending for the next line.
 */
bool
ReadPcxLine(PcxDecoder *dec, unsigned char *buf, size_t count, bool compressed)
{
    if (!compressed) {
	return dec->src->Block(buf, count);
    }
    size_t filled = 0;
    while (filled < count) {
	if (dec->pending > 0) {
	    size_t n = (size_t) dec->pending;
	    if (n > count - filled) {
		n = count - filled;
	    }
	    memset(buf + filled, dec->value, n);
	    filled += n;
	    dec->pending -= (int) n;
	    continue;
	}
	/* Whole packets from the bytes the source holds, a byte at a time
	 * only for the last of them (a run's value may lie past it). A
	 * literal byte is taken as a run of one, so that the next byte's
	 * kind, which noisy pictures make unforeseeable, costs no branch. */
	size_t avail = 0;
	const unsigned char *w = dec->src->Window(&avail);
	size_t i = 0;
	while (i + 1 < avail && filled < count) {
	    const unsigned c = w[i];
	    const bool run = c >= 0xC0;
	    const unsigned char v = run ? w[i + 1] : (unsigned char) c;
	    size_t n = run ? (c & 0x3F) : 1;
	    i += run ? 2 : 1;
	    if (n > count - filled) {
		/* the rest of the run is owed to the next line */
		dec->pending = (int) (n - (count - filled));
		dec->value = v;
		n = count - filled;
	    }
	    buf[filled] = v;	/* (inside the line even for a run of none) */
	    for (size_t k = 1; k < n; k++) {
		buf[filled + k] = v;
	    }
	    filled += n;
	}
	dec->src->Consume(i);
	if (filled >= count || dec->pending > 0) {
	    continue;
	}
	unsigned char c;
	if (!dec->src->One(&c)) {
	    return false;
	}
	if (c >= 0xC0) {
	    if (!dec->src->One(&dec->value)) {
		return false;
	    }
	    dec->pending = c & 0x3F;
	} else {
	    buf[filled++] = c;
	}
    }
    return true;
}

/* The message of data that ends inside scan line row. */
void
AppendLineError(Tcl_Interp *interp, int row)
{
    RasAppendNumber(interp, "Unexpected end-of-file while scanline %lld", row);
}

/* What the row steps of a read share: the header, the decoder, the region
 * and the buffers of one scan line (one plane line per plane) and of one
 * converted row. */
struct PcxRows {
    Tcl_Interp *interp;
    const char *name;
    const PcxHeader *hdr;
    PcxDecoder *dec;
    bool compressed;
    int fileWidth, fileHeight;
    RasRegion rg;
    size_t fileLine;		/* bytes of a plane line in the file */
    size_t lineSize;		/* bytes of a plane line in the buffer */
    size_t pixelSize;		/* bytes of a converted pixel: 1, 3 or 4 */
    unsigned char *lines;	/* planes x lineSize */
    unsigned char *out;		/* one converted row */
    unsigned char *first;	/* its first pixel of the region */
};

/*
 * Checks the kinds of picture the reader knows: 1 bit in one plane, up to
 * 16 colours from the header's palette (1 bit in 2 to 4 planes, EGA
 * style, or 2 or 4 bits in one), 8 bits in one, three or four planes.
 * Returns TCL_OK, or TCL_ERROR with a message naming the combination.
 */
int
CheckPcxKind(Tcl_Interp *interp, const PcxHeader *hdr, bool *indexed, bool *rgba)
{
    const int planes = hdr->planes;
    const int bpp = hdr->bitsPerPixel;
    *indexed = bpp * planes <= 4 && !(bpp == 1 && planes == 1);
    *rgba = bpp == 8 && planes == 4;
    if (!*indexed && !*rgba
	    && !((planes == 1 && (bpp == 1 || bpp == 8)) || (planes == 3 && bpp == 8))) {
	char msg[80];
	snprintf(msg, sizeof(msg), "Image has invalid channel/bpp combination: (%d, %d)",
		planes, bpp);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* Reads the plane lines of scan line row into the line buffer. Returns
 * false, with the message, when the data ends first. */
bool
ReadPcxScanLine(PcxRows *r, int row)
{
    for (int p = 0; p < r->hdr->planes; p++) {
	if (!ReadPcxLine(r->dec, r->lines + p * r->lineSize, r->fileLine, r->compressed)) {
	    AppendLineError(r->interp, row);
	    return false;
	}
    }
    return true;
}

/* Reads the scan lines up to the region's last; those of the region are
 * converted into the row buffer by convert() and put. Returns TCL_OK or
 * TCL_ERROR with the message. */
template <typename Convert>
int
PutPcxRows(PcxRows *r, RasRowPutter *putter, Convert convert)
{
    const int srcY = r->rg.srcY, end = r->rg.srcY + r->rg.height, destY = r->rg.destY;
    unsigned char *first = r->first;
    for (int row = 0; row < end; row++) {
	if (!ReadPcxScanLine(r, row)) {
	    return TCL_ERROR;
	}
	if (row < srcY) {
	    continue;
	}
	convert();
	if (putter->Put(destY + row - srcY, first) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter->Flush();
}

/* The rows of a picture of one 1-bit plane: black and white. Puts the
 * region's rows; returns TCL_OK or TCL_ERROR with the message. */
int
ReadPcxBitRows(PcxRows *r, RasRowPutter *putter)
{
    const unsigned char *line = r->lines;
    unsigned char *out = r->out;
    const int width = r->fileWidth;
    return PutPcxRows(r, putter, [=]() {
	for (int x = 0; x < width; x++) {
	    out[x] = (line[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
	}
    });
}

/* The rows of a picture of up to 16 colours from the header's palette.
 * Puts the region's rows; returns TCL_OK or TCL_ERROR with the message. */
int
ReadPcxIndexedRows(PcxRows *r, RasRowPutter *putter)
{
    const int planes = r->hdr->planes;
    const int bpp = r->hdr->bitsPerPixel;
    const unsigned mask = (1u << bpp) - 1;
    const unsigned char *lines = r->lines, *palette = r->hdr->palette16;
    unsigned char *out = r->out;
    const size_t lineSize = r->lineSize;
    const int width = r->fileWidth;
    return PutPcxRows(r, putter, [=]() {
	for (int x = 0; x < width; x++) {
	    /* The pixel's bits, most significant first in each byte;
	     * plane p gives bits p * bpp and up of the index. */
	    const size_t bit = (size_t) x * bpp;
	    const int shift = 8 - bpp - (int) (bit & 7);
	    unsigned index = 0;
	    for (int p = 0; p < planes; p++) {
		const unsigned v = (lines[p * lineSize + (bit >> 3)] >> shift) & mask;
		index |= v << (p * bpp);
	    }
	    memcpy(out + 3 * x, palette + 3 * index, 3);
	}
    });
}

/* The rows of a picture of three 8-bit planes (red, green, blue) or four
 * (and alpha). Puts the region's rows; returns TCL_OK or TCL_ERROR with
 * the message. */
int
ReadPcxPlaneRows(PcxRows *r, RasRowPutter *putter)
{
    const bool rgba = r->hdr->planes == 4;
    const unsigned char *red = r->lines;
    const unsigned char *green = red + r->lineSize;
    const unsigned char *blue = green + r->lineSize;
    const unsigned char *alpha = blue + r->lineSize;
    unsigned char *out = r->out;
    const size_t pixelSize = r->pixelSize;
    const int width = r->fileWidth;
    return PutPcxRows(r, putter, [=]() {
	if (!rgba) {
	    RasInterleave3(red, green, blue, (size_t) width, out);
	    return;
	}
	for (int x = 0; x < width; x++) {
	    unsigned char *o = out + pixelSize * x;
	    o[0] = red[x];
	    o[1] = green[x];
	    o[2] = blue[x];
	    o[3] = alpha[x];
	}
    });
}

/*
 * The rows of a picture of one 8-bit plane. The palette follows the pixel
 * data, so the picture is held whole first, its rows allocated as their
 * data arrives (a header that promises a huge picture costs memory only
 * for the data that is really there), then the photo is grown and the
 * region put: through the palette when the file has one, else as grey.
 * Only the bytes a file line holds are kept: pixels past them are 0, and a
 * header whose lines are much shorter than the width (down to none at
 * all) must not cost width x height bytes for a few bytes of data.
 * Returns TCL_OK or TCL_ERROR with the message.
 */
int
ReadPcxHeldRows(PcxRows *r, Tk_PhotoHandle photo, RasRowPutter *putter)
{
    const size_t width = (size_t) r->fileWidth;
    const size_t keep = r->fileLine < width ? r->fileLine : width;
    RasRowStore picture;
    if (!picture.Init((size_t) r->fileHeight, keep)) {
	RasNoMemory(r->interp, r->name);
	return TCL_ERROR;
    }
    for (int row = 0; row < r->fileHeight; row++) {
	if (!ReadPcxScanLine(r, row)) {
	    return TCL_ERROR;
	}
	if (keep == 0) {
	    continue;
	}
	unsigned char *dst = picture.Row((size_t) row);
	if (dst == nullptr) {
	    RasNoMemory(r->interp, r->name);
	    return TCL_ERROR;
	}
	memcpy(dst, r->lines, keep);
    }

    unsigned char palette[PCX_PALETTE_SIZE];
    bool havePalette = false;
    unsigned char mark;
    if (r->dec->src->One(&mark) && mark == PCX_PALETTE_MARK) {
	if (!r->dec->src->Block(palette, PCX_PALETTE_SIZE)) {
	    Tcl_AppendResult(r->interp, "Unexpected end-of-file while reading colormap",
		    (char *) NULL);
	    return TCL_ERROR;
	}
	havePalette = true;
    }

    const RasRegion &rg = r->rg;
    if (Ras_ExpandPhoto(r->interp, photo, rg.destX + rg.width, rg.destY + rg.height)
	    != TCL_OK) {
	return TCL_ERROR;
    }
    unsigned char *out = r->out;
    for (int row = rg.srcY; row < rg.srcY + rg.height; row++) {
	const unsigned char *src = keep ? picture.Row((size_t) row) : nullptr;
	if (keep && src == nullptr) {
	    RasNoMemory(r->interp, r->name);
	    return TCL_ERROR;
	}
	for (size_t x = 0; x < width; x++) {
	    const unsigned char index = x < keep ? src[x] : 0;
	    const unsigned char *rgb = havePalette ? palette + 3 * index : nullptr;
	    out[3 * x] = rgb ? rgb[0] : index;
	    out[3 * x + 1] = rgb ? rgb[1] : index;
	    out[3 * x + 2] = rgb ? rgb[2] : index;
	}
	if (putter->Put(rg.destY + row - rg.srcY, r->first) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter->Flush();
}

/*
 * The read core: header, kind of picture, region, then the rows of that
 * kind. Scan lines are streamed into the photo except for one-plane 8-bit
 * pictures, which grow the photo once their pixel data has arrived.
 * Returns TCL_OK, or TCL_ERROR with the message in the result.
 */
int
ReadPcxImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    RasRleOptions opts;
    if (RasParseRleOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    PcxHeader hdr;
    PcxRows r;
    if (!ReadPcxHeader(handle, &r.fileWidth, &r.fileHeight, &hdr)) {
	Tcl_AppendResult(interp, "couldn't read PCX header from \"", name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (opts.verbose) {
	ReportPcxHeader(&hdr, name, "Reading image:");
    }
    bool indexed, rgba;
    if (CheckPcxKind(interp, &hdr, &indexed, &rgba) != TCL_OK) {
	return TCL_ERROR;
    }
    const int planes = hdr.planes;
    const int bpp = hdr.bitsPerPixel;
    const bool heldWhole = planes == 1 && bpp == 8;
    if (RasBeginRegion(interp, photo, r.fileWidth, r.fileHeight, destX, destY, width, height,
	    srcX, srcY, &r.rg, !heldWhole) != TCL_OK) {
	return TCL_ERROR;
    }
    if (r.rg.width == 0) {
	return TCL_OK;
    }

    RasByteSource source(handle);
    PcxDecoder dec = {&source, 0, 0};
    r.interp = interp;
    r.name = name;
    r.hdr = &hdr;
    r.dec = &dec;
    r.compressed = hdr.encoding != 0;
    /* A plane line holds bytes-per-line bytes, but the header does not
     * promise that this covers the width: the line buffer is as long as
     * the larger of the two, and pixels that the file line does not reach
     * stay 0. */
    r.fileLine = (size_t) hdr.bytesPerLine;
    const size_t needed = ((size_t) r.fileWidth * (size_t) bpp + 7) / 8;
    r.lineSize = r.fileLine > needed ? r.fileLine : needed;
    r.pixelSize = bpp == 1 && planes == 1 ? 1 : rgba ? 4 : 3;

    RasBuffer<unsigned char> lines, pixels;
    if (!lines.Alloc(r.lineSize * (size_t) planes)
	    || !pixels.Alloc((size_t) r.fileWidth * r.pixelSize)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    r.lines = lines.Get();
    r.out = pixels.Get();
    r.first = r.out + (size_t) r.rg.srcX * r.pixelSize;

    Tk_PhotoImageBlock block = RasPackedRowLayout(r.rg.width, (int) r.pixelSize,
	    rgba && opts.matte);
    if (!(rgba && opts.matte)) {
	block.offset[3] = (int) r.pixelSize;	/* outside the pixel: opaque */
    }
    block.pixelPtr = r.first;
    block.pitch = (int) ((size_t) r.fileWidth * r.pixelSize);
    RasRowPutter putter(interp, photo, block, r.rg.destX, r.rg.destY, r.rg.width,
	    r.rg.height, TK_PHOTO_COMPOSITE_SET);

    if (planes == 1 && bpp == 1) {
	return ReadPcxBitRows(&r, &putter);
    }
    if (indexed) {
	return ReadPcxIndexedRows(&r, &putter);
    }
    if (planes >= 3) {
	return ReadPcxPlaneRows(&r, &putter);
    }
    return ReadPcxHeldRows(&r, photo, &putter);
}

/* ---- Writing ----------------------------------------------------------- */

/*
 * Run-length encodes one scan line into out (room for 2 bytes per input
 * byte) and returns the encoded length. Runs may cross the plane lines of
 * the scan line but never its end; a single byte that looks like a count
 * (192 or more) is written as a run of one.
 */
size_t
EncodePcxLine(const unsigned char *line, size_t length, unsigned char *out)
{
    size_t n = 0;
    size_t i = 0;
    while (i < length) {
	unsigned char value = line[i];
	size_t run = 1;
	while (i + run < length && run < 63 && line[i + run] == value) {
	    run++;
	}
	if (run >= 2) {
	    out[n++] = (unsigned char) (0xC0 + run);
	    out[n++] = value;
	} else if (value >= 0xC0) {
	    out[n++] = 0xC1;
	    out[n++] = value;
	} else {
	    out[n++] = value;
	}
	i += run;
    }
    return n;
}

/*
 * The write core: three 8-bit planes (red, green, blue), run-length
 * encoded unless -compression none. Returns TCL_OK, or TCL_ERROR with the
 * message.
 */
int
WritePcxImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    RasRleOptions opts;
    if (RasParseRleOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    /* The window and the bytes-per-line field are 16 bits wide; an empty
     * picture cannot be described at all. */
    if (block->width < 1 || block->height < 1 || block->width > PCX_MAX_SIZE
	    || block->height > PCX_MAX_SIZE) {
	char msg[100];
	snprintf(msg, sizeof(msg), "Can't write a PCX image of %d x %d pixels.",
		block->width, block->height);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }

    PcxHeader hdr = {};
    hdr.manufacturer = 10;
    hdr.version = 5;
    hdr.encoding = opts.compress;
    hdr.bitsPerPixel = 8;
    hdr.xmax = block->width - 1;
    hdr.ymax = block->height - 1;
    hdr.hdpi = 300;
    hdr.vdpi = 300;
    hdr.planes = 3;
    hdr.bytesPerLine = block->width;
    hdr.paletteInfo = 1;

    unsigned char buf[PCX_HEADER_SIZE];
    memset(buf, 0, sizeof(buf));
    buf[0] = (unsigned char) hdr.manufacturer;
    buf[1] = (unsigned char) hdr.version;
    buf[2] = (unsigned char) hdr.encoding;
    buf[3] = (unsigned char) hdr.bitsPerPixel;
    RasPutLe16(buf + 4, (unsigned) hdr.xmin);
    RasPutLe16(buf + 6, (unsigned) hdr.ymin);
    RasPutLe16(buf + 8, (unsigned) hdr.xmax);
    RasPutLe16(buf + 10, (unsigned) hdr.ymax);
    RasPutLe16(buf + 12, (unsigned) hdr.hdpi);
    RasPutLe16(buf + 14, (unsigned) hdr.vdpi);
    buf[65] = (unsigned char) hdr.planes;
    RasPutLe16(buf + 66, (unsigned) hdr.bytesPerLine);
    RasPutLe16(buf + 68, (unsigned) hdr.paletteInfo);
    if (Ras_WriteBlock(handle, (const char *) buf, PCX_HEADER_SIZE) != PCX_HEADER_SIZE) {
	Tcl_AppendResult(interp, "Can't write PCX header.", (char *) NULL);
	return TCL_ERROR;
    }

    const size_t w = (size_t) block->width;
    const size_t lineLength = 3 * w;
    RasBuffer<unsigned char> line;
    RasBuffer<unsigned char> encoded;
    if (!line.Alloc(lineLength) || (opts.compress && !encoded.Alloc(2 * lineLength))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (int y = 0; y < block->height; y++) {
	const unsigned char *row = block->pixelPtr + (size_t) y * block->pitch;
	unsigned char *dst = line.Get();
	for (int p = 0; p < 3; p++) {
	    const unsigned char *src = row + block->offset[p];
	    for (size_t x = 0; x < w; x++) {
		*dst++ = src[x * block->pixelSize];
	    }
	}
	const unsigned char *data = line.Get();
	size_t length = lineLength;
	if (opts.compress) {
	    length = EncodePcxLine(line.Get(), lineLength, encoded.Get());
	    data = encoded.Get();
	}
	if (Ras_WriteBlock(handle, (const char *) data, length) != (int64_t) length) {
	    char msg[80];
	    snprintf(msg, sizeof(msg), "Can't write %d bytes to image file.",
		    (int) lineLength);
	    Tcl_AppendResult(interp, msg, (char *) NULL);
	    return TCL_ERROR;
	}
    }
    if (opts.verbose) {
	ReportPcxHeader(&hdr, name, "Saving image:");
    }
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc pcxDesc = {
    "pcx", 10, ProbePcx, ReadPcxImage, WritePcxImage
};

Tk_PhotoImageFormat pcxFormat = RasFormatRecord<pcxDesc>();

} // namespace

/* Registers the "pcx" format and provides rastr::pcx. */
RAS_EXPORT int
Rastrixpcx_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&pcxFormat};
    return RasInitPlugin(interp, "rastr::pcx", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixpcx_SafeInit(Tcl_Interp *interp)
{
    return Rastrixpcx_Init(interp);
}
