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

inline void
Put16(unsigned char *p, int v)
{
    p[0] = (unsigned char) (v & 0xFF);
    p[1] = (unsigned char) ((v >> 8) & 0xFF);
}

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

void
AppendLineError(Tcl_Interp *interp, int row)
{
    RasAppendNumber(interp, "Unexpected end-of-file while scanline %lld", row);
}

int
ReadPcxImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    RasRleOptions opts;
    if (RasParseRleOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    PcxHeader hdr;
    int fileWidth, fileHeight;
    if (!ReadPcxHeader(handle, &fileWidth, &fileHeight, &hdr)) {
	Tcl_AppendResult(interp, "couldn't read PCX header from \"", name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (opts.verbose) {
	ReportPcxHeader(&hdr, name, "Reading image:");
    }
    const int planes = hdr.planes;
    const int bpp = hdr.bitsPerPixel;
    /* Pictures of 16 colours at the most take them from the header's
     * palette: 1 bit in 2 to 4 planes (EGA), 2 or 4 bits in one. */
    const bool indexed = bpp * planes <= 4 && !(bpp == 1 && planes == 1);
    const bool rgba = bpp == 8 && planes == 4;
    if (!indexed && !rgba && !((planes == 1 && (bpp == 1 || bpp == 8)) || (planes == 3 && bpp == 8))) {
	char msg[80];
	snprintf(msg, sizeof(msg), "Image has invalid channel/bpp combination: (%d, %d)",
		planes, bpp);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }
    /* Scan lines are streamed into the photo for 1-bit and three-plane
     * pictures; one-plane 8-bit pictures grow the photo once their pixel
     * data has arrived. */
    const bool heldWhole = planes == 1 && bpp == 8;
    RasRegion rg;
    if (RasBeginRegion(interp, photo, fileWidth, fileHeight, destX, destY, width, height,
	    srcX, srcY, &rg, !heldWhole) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    width = rg.width;
    height = rg.height;

    const bool compressed = hdr.encoding != 0;
    RasByteSource source(handle);
    PcxDecoder dec = {&source, 0, 0};

    /*
     * A plane line holds bytes-per-line bytes, but the header does not
     * promise that this covers the width: the line buffer is as long as
     * the larger of the two, and pixels that the file line does not reach
     * stay 0.
     */
    const size_t fileLine = (size_t) hdr.bytesPerLine;
    const size_t needed = ((size_t) fileWidth * (size_t) bpp + 7) / 8;
    const size_t lineSize = fileLine > needed ? fileLine : needed;

    RasBuffer<unsigned char> lines;	/* one plane line per plane */
    RasBuffer<unsigned char> pixels;	/* one converted row */
    const size_t pixelSize = bpp == 1 && planes == 1 ? 1 : rgba ? 4 : 3;
    if (!lines.Alloc(lineSize * (size_t) planes)
	    || !pixels.Alloc((size_t) fileWidth * pixelSize)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }

    Tk_PhotoImageBlock block;
    block.pixelPtr = pixels.Get() + (size_t) srcX * pixelSize;
    block.width = width;
    block.height = 1;
    block.pitch = (int) ((size_t) fileWidth * pixelSize);
    block.pixelSize = (int) pixelSize;
    block.offset[0] = 0;
    block.offset[1] = pixelSize >= 3 ? 1 : 0;
    block.offset[2] = pixelSize >= 3 ? 2 : 0;
    block.offset[3] = rgba && opts.matte ? 3 : 0;

    unsigned char *out = pixels.Get();
    RasRowPutter putter(interp, photo, block, destX, destY, width, height,
	    TK_PHOTO_COMPOSITE_SET);
    if (planes == 1 && bpp == 1) {
	const unsigned char *line = lines.Get();
	for (int row = 0; row < srcY + height; row++) {
	    if (!ReadPcxLine(&dec, lines.Get(), fileLine, compressed)) {
		AppendLineError(interp, row);
		return TCL_ERROR;
	    }
	    if (row < srcY) {
		continue;
	    }
	    for (int x = 0; x < fileWidth; x++) {
		out[x] = (line[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
	    }
	    if (putter.Put(destY + row - srcY, block.pixelPtr) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	return putter.Flush();
    }

    if (indexed) {
	const unsigned mask = (1u << bpp) - 1;
	for (int row = 0; row < srcY + height; row++) {
	    for (int p = 0; p < planes; p++) {
		if (!ReadPcxLine(&dec, lines.Get() + p * lineSize, fileLine, compressed)) {
		    AppendLineError(interp, row);
		    return TCL_ERROR;
		}
	    }
	    if (row < srcY) {
		continue;
	    }
	    for (int x = 0; x < fileWidth; x++) {
		/* The pixel's bits, most significant first in each byte;
		 * plane p gives bits p * bpp and up of the index. */
		const size_t bit = (size_t) x * bpp;
		const int shift = 8 - bpp - (int) (bit & 7);
		unsigned index = 0;
		for (int p = 0; p < planes; p++) {
		    const unsigned v = (lines[p * lineSize + (bit >> 3)] >> shift) & mask;
		    index |= v << (p * bpp);
		}
		memcpy(out + 3 * x, hdr.palette16 + 3 * index, 3);
	    }
	    if (putter.Put(destY + row - srcY, block.pixelPtr) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	return putter.Flush();
    }

    if (planes >= 3) {
	const unsigned char *red = lines.Get();
	const unsigned char *green = red + lineSize;
	const unsigned char *blue = green + lineSize;
	for (int row = 0; row < srcY + height; row++) {
	    for (int p = 0; p < planes; p++) {
		if (!ReadPcxLine(&dec, lines.Get() + p * lineSize, fileLine,
			compressed)) {
		    AppendLineError(interp, row);
		    return TCL_ERROR;
		}
	    }
	    if (row < srcY) {
		continue;
	    }
	    const unsigned char *alpha = blue + lineSize;
	    for (int x = 0; x < fileWidth; x++) {
		unsigned char *o = out + pixelSize * x;
		o[0] = red[x];
		o[1] = green[x];
		o[2] = blue[x];
		if (rgba) {
		    o[3] = alpha[x];
		}
	    }
	    if (putter.Put(destY + row - srcY, block.pixelPtr) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	return putter.Flush();
    }

    /*
     * One 8-bit plane: the palette follows the pixel data, so the picture
     * is held whole first. Rows are allocated as their data arrives, so a
     * header that promises a huge picture costs memory only for the data
     * that is really there.
     */
    /* Only the bytes a file line holds are kept: pixels past them are 0,
     * and a header whose lines are much shorter than the width (down to
     * none at all) must not cost width x height bytes for a few bytes of
     * data. */
    const size_t keep = fileLine < (size_t) fileWidth ? fileLine : (size_t) fileWidth;
    RasRowStore picture;
    if (!picture.Init((size_t) fileHeight, keep)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (int row = 0; row < fileHeight; row++) {
	if (!ReadPcxLine(&dec, lines.Get(), fileLine, compressed)) {
	    AppendLineError(interp, row);
	    return TCL_ERROR;
	}
	if (keep == 0) {
	    continue;
	}
	unsigned char *dst = picture.Row((size_t) row);
	if (dst == nullptr) {
	    RasNoMemory(interp, name);
	    return TCL_ERROR;
	}
	memcpy(dst, lines.Get(), keep);
    }

    unsigned char palette[PCX_PALETTE_SIZE];
    bool havePalette = false;
    unsigned char mark;
    if (source.One(&mark) && mark == PCX_PALETTE_MARK) {
	if (!source.Block(palette, PCX_PALETTE_SIZE)) {
	    Tcl_AppendResult(interp, "Unexpected end-of-file while reading colormap",
		    (char *) NULL);
	    return TCL_ERROR;
	}
	havePalette = true;
    }

    if (Ras_ExpandPhoto(interp, photo, destX + width, destY + height) != TCL_OK) {
	return TCL_ERROR;
    }
    for (int row = srcY; row < srcY + height; row++) {
	const unsigned char *src = keep ? picture.Row((size_t) row) : nullptr;
	if (keep && src == nullptr) {
	    RasNoMemory(interp, name);
	    return TCL_ERROR;
	}
	for (int x = 0; x < fileWidth; x++) {
	    const unsigned char index = (size_t) x < keep ? src[x] : 0;
	    const unsigned char *rgb = havePalette ? palette + 3 * index : nullptr;
	    out[3 * x] = rgb ? rgb[0] : index;
	    out[3 * x + 1] = rgb ? rgb[1] : index;
	    out[3 * x + 2] = rgb ? rgb[2] : index;
	}
	if (putter.Put(destY + row - srcY, block.pixelPtr) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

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
    Put16(buf + 4, hdr.xmin);
    Put16(buf + 6, hdr.ymin);
    Put16(buf + 8, hdr.xmax);
    Put16(buf + 10, hdr.ymax);
    Put16(buf + 12, hdr.hdpi);
    Put16(buf + 14, hdr.vdpi);
    buf[65] = (unsigned char) hdr.planes;
    Put16(buf + 66, hdr.bytesPerLine);
    Put16(buf + 68, hdr.paletteInfo);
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

/* The probe: a header that checks out. */
int
ProbePcx(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    PcxHeader hdr;
    return ReadPcxHeader(handle, widthPtr, heightPtr, &hdr);
}

constexpr RasFormatDesc pcxDesc = {
    "pcx", 10, ProbePcx, ReadPcxImage, WritePcxImage
};
Tk_PhotoImageFormat pcxFormat = RasFormatRecord<pcxDesc>();

} // namespace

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
