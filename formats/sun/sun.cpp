/*
 * sun.cpp --
 *
 *	The "sun" photo format: Sun raster files. Reads depths 1, 8 (grey or
 *	colour-mapped), 24 and 32, plain (types 0, 1, 3, 4, 5) or run-length
 *	encoded (type 2). Writes 24- or 32-bit images, run-length encoded
 *	unless "-compression none" is given.
 *
 *	A file starts with eight big-endian 32-bit words (magic, width,
 *	height, depth, length, type, maptype, maplength), then maplength bytes
 *	of colour map (three planes: all reds, all greens, all blues), then
 *	the scanlines from the top, each padded to an even number of bytes.
 *	True-colour pixels are blue, green, red, with an X (alpha) byte
 *	first at depth 32; type 3 stores red first (X, red, green, blue).
 */
#include "frame.h"

#include <climits>
#include <cstdio>

namespace {

/* ---- Header ------------------------------------------------------------ */

const uint32_t SUN_MAGIC = 0x59A66A95u;

enum {
    RT_STANDARD = 1,		/* plain scanlines */
    RT_BYTE_ENCODED = 2,	/* run-length encoded scanlines */
    RT_FORMAT_RGB = 3,		/* plain, red first instead of blue first */
    RT_MAX_TYPE = 5
};
const int RMT_EQUAL_RGB = 1;	/* a map of three equal planes follows */

/* The run-length escape: 0x80 n v is n + 1 copies of v, 0x80 0 is 0x80. */
const int RLE_ESC = 0x80;

struct SunHeader {
    uint32_t magic;
    int32_t width;
    int32_t height;
    int32_t depth;
    int32_t length;
    int32_t type;
    int32_t maptype;
    int32_t maplength;
};

/* The eight big-endian words of the header; true when they were all
 * there and the magic number is Sun's. */
bool
ReadSunHeader(DataHandle *handle, SunHeader *hdr)
{
    uint32_t words[8];
    for (int i = 0; i < 8; i++) {
	unsigned char b[4];
	if (Ras_ReadBlock(handle, (char *) b, 4) != 4) {
	    return false;
	}
	words[i] = RasBe32(b);
    }
    hdr->magic = words[0];
    hdr->width = (int32_t) words[1];
    hdr->height = (int32_t) words[2];
    hdr->depth = (int32_t) words[3];
    hdr->length = (int32_t) words[4];
    hdr->type = (int32_t) words[5];
    hdr->maptype = (int32_t) words[6];
    hdr->maplength = (int32_t) words[7];
    return hdr->magic == SUN_MAGIC;
}

/* The verbose report of a header on stdout. */
void
ReportHeader(const char *verb, const char *name, const SunHeader *hdr)
{
    RasReport report(verb, name);
    report.Line("\tSize in pixel   : %d x %d\n", (int) hdr->width, (int) hdr->height);
    report.Line("\tDepth of pixels : %d\n", (int) hdr->depth);
    report.Line("\tCompression     : %s\n", hdr->type == RT_STANDARD ? "None"
	    : hdr->type == RT_BYTE_ENCODED ? "RLE" : "Unknown");
    report.Line("\tColormap type   : %d\n", (int) hdr->maptype);
}

void
AppendSized(Tcl_Interp *interp, const char *fmt, long long value)
{
    RasAppendNumber(interp, fmt, value);
}

/* The size a match hands to Tk. The header words are signed and only the
 * magic is checked, but Tk must never be given a negative size: with one
 * side negative it sizes the photo from a negative product and overruns
 * it. Such an image has no pixels to read. */
void
ReportSize(const SunHeader *hdr, int *widthPtr, int *heightPtr)
{
    *widthPtr = hdr->width > 0 ? hdr->width : 0;
    *heightPtr = hdr->height > 0 ? hdr->height : 0;
}

/* ---- Probe ------------------------------------------------------------- */

/* The probe: the header's magic, with the size made fit for Tk. */
int
ProbeSun(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    SunHeader hdr;
    if (!ReadSunHeader(handle, &hdr)) {
	return 0;
    }
    ReportSize(&hdr, widthPtr, heightPtr);
    return 1;
}

/* ---- Reading ----------------------------------------------------------- */

/* The run state of one encoded read: the copies of value still owed. */
struct RunState {
    int count;
    int value;
};

inline int
ReadOne(DataHandle *handle)
{
    unsigned char c;
    return Ras_ReadBlock(handle, (char *) &c, 1) == 1 ? c : -1;
}

/* Next byte of the scanline stream, or -1 at the end of the data. */
int
NextByte(DataHandle *handle, RunState *run)
{
    if (run == nullptr) {
	return ReadOne(handle);
    }
    if (run->count > 0) {
	run->count--;
	return run->value;
    }
    int c = ReadOne(handle);
    if (c != RLE_ESC) {
	return c;
    }
    int n = ReadOne(handle);
    if (n <= 0) {
	return n == 0 ? RLE_ESC : -1;
    }
    int v = ReadOne(handle);
    if (v < 0) {
	return -1;
    }
    run->count = n;
    run->value = v;
    return v;
}

/* Fills up to count pixels of size bytes; returns the whole pixels filled.
 * The bytes of an incomplete last pixel are cleared again. */
size_t
ReadPixels(DataHandle *handle, RunState *run, unsigned char *dst, size_t count, size_t size)
{
    if (run == nullptr) {
	int64_t got = Ras_ReadBlock(handle, (char *) dst, count * size);
	if (got <= 0) {
	    return 0;
	}
	size_t whole = (size_t) got / size;
	memset(dst + whole * size, 0, (size_t) got - whole * size);
	return whole;
    }
    for (size_t i = 0; i < count; i++) {
	for (size_t k = 0; k < size; k++) {
	    int c = NextByte(handle, run);
	    if (c < 0) {
		memset(dst + i * size, 0, k);
		return i;
	    }
	    dst[i * size + k] = (unsigned char) c;
	}
    }
    return count;
}

/* Switches the base library's read-ahead on for an encoded read and off
 * again on every way out. */
/*
 * Reads the colour map: n = maplength / 3 entries per plane. Only the
 * first 256 entries of each plane can be addressed by a pixel, so larger
 * planes are read through and dropped rather than held.
 */
bool
ReadColorMap(DataHandle *handle, uint32_t mapLength, unsigned char map[3][256], int *entries)
{
    uint32_t n = mapLength / 3;
    if (n == 0) {
	return false;
    }
    char scratch[4096];
    for (int plane = 0; plane < 3; plane++) {
	uint32_t left = n;
	uint32_t pos = 0;
	while (left > 0) {
	    size_t chunk = left < sizeof(scratch) ? left : sizeof(scratch);
	    if (Ras_ReadBlock(handle, scratch, chunk) != (int64_t) chunk) {
		return false;
	    }
	    for (size_t i = 0; i < chunk && pos + i < 256; i++) {
		map[plane][pos + i] = (unsigned char) scratch[i];
	    }
	    pos += (uint32_t) chunk;
	    left -= (uint32_t) chunk;
	}
    }
    *entries = n > 256 ? 256 : (int) n;
    return true;
}

void
UnexpectedEof(Tcl_Interp *interp, int line)
{
    AppendSized(interp, "Unexpected EOF while reading scanline %lld", line);
}

/* Checks the header's type and depth before the photo is touched. Returns
 * the bytes per stored pixel (1 for depths 1 and 8), or 0 with the message
 * in the result. */
int
CheckSunHeader(Tcl_Interp *interp, const SunHeader *hdr)
{
    if ((uint32_t) hdr->type > RT_MAX_TYPE) {
	AppendSized(interp, "Unknown Sun Raster type: %lld", hdr->type);
	return 0;
    }
    switch (hdr->depth) {
    case 32: return 4;
    case 24: return 3;
    case 8: case 1: return 1;
    default:
	AppendSized(interp, "Image has invalid pixel depth: %lld", hdr->depth);
	return 0;
    }
}

/* The colour map, or the bytes that stand in its place (passed over).
 * Returns false, with the message in the result, when the map is short. */
bool
ReadSunMap(Tcl_Interp *interp, DataHandle *handle, const SunHeader *hdr,
	unsigned char map[3][256], int *entriesPtr)
{
    const uint32_t mapLength = (uint32_t) hdr->maplength;
    memset(map, 0, 3 * 256);
    *entriesPtr = 0;
    if (hdr->maptype == RMT_EQUAL_RGB && mapLength != 0) {
	if (!ReadColorMap(handle, mapLength, map, entriesPtr)) {
	    Tcl_AppendResult(interp, "Unable to read color map", (char *) NULL);
	    return false;
	}
    } else if (mapLength != 0) {
	(void) RasSkip(handle, mapLength);
    }
    return true;
}

/* What the rows of one image share while they are read. */
struct SunRows {
    const SunHeader *hdr;
    int bytesPerPixel;
    size_t fileWidth, lineBytes;
    bool padded;			/* a stored line has an odd length */
    RunState *run;			/* NULL: not run-length encoded */
    unsigned char (*bits)[8];		/* depth 1: the pixels of each byte */
};

/* Reads one scanline as stored into dst (one byte per pixel for depths 1
 * and 8). Returns false when the data ends early; a short last scanline
 * (y == lastRow) is accepted, its missing pixels black. */
bool
ReadSunLine(DataHandle *handle, const SunRows &r, int y, int lastRow, unsigned char *dst)
{
    memset(dst, 0, r.lineBytes);
    if (r.hdr->depth == 1) {
	for (size_t x = 0; x < r.fileWidth; x += 8) {
	    int c = NextByte(handle, r.run);
	    if (c < 0) {
		return false;
	    }
	    size_t n = r.fileWidth - x < 8 ? r.fileWidth - x : 8;
	    memcpy(dst + x, r.bits[c], n);
	}
	return !r.padded || NextByte(handle, r.run) >= 0;
    }
    size_t got = ReadPixels(handle, r.run, dst, r.fileWidth, (size_t) r.bytesPerPixel);
    bool padOk = !r.padded || NextByte(handle, r.run) >= 0;
    return padOk && (got >= r.fileWidth || y == lastRow);
}

/* Puts w stored pixels at p in the order of the photo block: RGB from BGR,
 * RGBA from XBGR or XRGB, or, for a mapped image, the map's colours into
 * out (indices past the end of a short map show black). */
void
ArrangeSunPixels(const SunRows &r, unsigned char *p, int w, bool mapped,
	const unsigned char map[3][256], int mapEntries, unsigned char *out)
{
    const int type = r.hdr->type;
    if (r.bytesPerPixel == 3 && type != RT_FORMAT_RGB) {
	for (int x = 0; x < w; x++, p += 3) {
	    unsigned char t = p[0]; p[0] = p[2]; p[2] = t;
	}
    } else if (r.bytesPerPixel == 4 && type != RT_FORMAT_RGB) {
	for (int x = 0; x < w; x++, p += 4) {
	    unsigned char t = p[0]; p[0] = p[3]; p[3] = t;
	    t = p[1]; p[1] = p[2]; p[2] = t;
	}
    } else if (r.bytesPerPixel == 4) {
	/* The RGB variant keeps the X byte first: X, red, green, blue. */
	for (int x = 0; x < w; x++, p += 4) {
	    unsigned char t = p[0];
	    p[0] = p[1]; p[1] = p[2]; p[2] = p[3]; p[3] = t;
	}
    } else if (mapped) {
	for (int x = 0; x < w; x++, out += 3) {
	    int i = p[x];
	    if (i < mapEntries) {
		out[0] = map[0][i];
		out[1] = map[1][i];
		out[2] = map[2][i];
	    } else {
		out[0] = out[1] = out[2] = 0;
	    }
	}
    }
}

/*
 * Uncompressed 24-bit scanlines, which Tk takes as they are (blue first,
 * or red first in the RGB variant): a band of scanlines at a time, from
 * where they lie in a data object or read at once, the region's part of a
 * band in one put. As reading line by line has it, a scanline the data
 * cuts is an error unless it is the line at the region's height less one
 * and has no pad byte, when its missing pixels are black. Returns a Tcl
 * result.
 */
int
PutRgbScanlines(Tcl_Interp *interp, DataHandle *handle, const SunRows &r, const RasRegion &rg,
	Tk_PhotoHandle photo, unsigned char *line)
{
    const size_t stride = r.lineBytes + (r.padded ? 1 : 0);
    const int lines = rg.srcY + rg.height;
    const size_t band = RasBandRowsUpTo(stride, (size_t) lines);
    RasBuffer<unsigned char> scratch;
    if (!scratch.Alloc(band * stride, false)) {
	AppendSized(interp, "Can't allocate memory of size %lld", (long long) (band * stride));
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block;
    block.width = rg.width;
    block.pitch = (int) stride;
    block.pixelSize = 3;
    const bool rgb = r.hdr->type == RT_FORMAT_RGB;
    block.offset[0] = rgb ? 0 : 2;
    block.offset[1] = 1;
    block.offset[2] = rgb ? 2 : 0;
    block.offset[3] = 3;	/* outside the pixel: opaque */
    for (int y0 = 0, n; y0 < lines; y0 += n) {
	n = lines - y0 < (int) band ? lines - y0 : (int) band;
	size_t got = 0;
	const unsigned char *data = RasTakeBytes(handle, scratch.Get(), (size_t) n * stride,
		&got);
	const int whole = (int) (got / stride);
	const int first = y0 < rg.srcY ? rg.srcY : y0, last = y0 + whole;
	if (first < last) {
	    block.pixelPtr = (unsigned char *) data + (size_t) (first - y0) * stride
		    + (size_t) rg.srcX * 3;
	    block.height = last - first;
	    if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + first - rg.srcY,
		    rg.width, last - first, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	if (whole == n) {
	    continue;
	}
	/* the data ends in scanline y */
	const int y = y0 + whole;
	const size_t rest = got - (size_t) whole * stride;
	if (r.padded || y != rg.height - 1) {
	    UnexpectedEof(interp, y);
	    return TCL_ERROR;
	}
	memset(line, 0, r.lineBytes);
	memcpy(line, data + (size_t) whole * stride, rest / 3 * 3);
	if (y >= rg.srcY) {
	    block.pixelPtr = line + (size_t) rg.srcX * 3;
	    block.height = 1;
	    if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + y - rg.srcY,
		    rg.width, 1, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	if (y + 1 < lines) {
	    UnexpectedEof(interp, y + 1);
	    return TCL_ERROR;
	}
	return TCL_OK;
    }
    return TCL_OK;
}

/* The read core: header, checks, region, colour map, then the scanlines up
 * to the last one of the region (those above it are read and dropped). */
int
ReadSunImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    RasRleOptions opts;
    if (RasParseRleOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    SunHeader hdr;
    if (!ReadSunHeader(handle, &hdr)) {
	if (interp != NULL) {
	    Tcl_AppendResult(interp, "Cannot read image data", (char *) NULL);
	}
	return TCL_ERROR;
    }
    if (opts.verbose) {
	ReportHeader("Reading image:", name, &hdr);
    }
    const int bytesPerPixel = CheckSunHeader(interp, &hdr);
    if (bytesPerPixel == 0) {
	return TCL_ERROR;
    }
    /* (A negative side, which the signed header words allow, leaves no
     * pixels to read.) */
    RasRegion rg;
    if (RasBeginRegion(interp, photo, hdr.width, hdr.height, destX, destY, width, height,
	    srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    const int w = rg.width, h = rg.height;
    const bool encoded = hdr.type == RT_BYTE_ENCODED;
    RasReadAhead readAhead(encoded);
    RunState runState = {0, 0};

    unsigned char map[3][256];
    int mapEntries;
    if (!ReadSunMap(interp, handle, &hdr, map, &mapEntries)) {
	return TCL_ERROR;
    }

    /* One scanline as stored, and for mapped images one line of RGB. */
    SunRows r;
    r.hdr = &hdr;
    r.bytesPerPixel = bytesPerPixel;
    r.fileWidth = (size_t) hdr.width;
    r.lineBytes = r.fileWidth * (size_t) bytesPerPixel;
    r.run = encoded ? &runState : nullptr;
    RasBuffer<unsigned char> line;
    if (r.lineBytes > (size_t) INT_MAX || !line.Alloc(r.lineBytes)) {
	AppendSized(interp, "Can't allocate memory of size %lld", (long long) r.lineBytes);
	return TCL_ERROR;
    }
    const bool mapped = hdr.depth == 8 && mapEntries > 0;
    RasBuffer<unsigned char> rgb;
    if (mapped && (r.fileWidth * 3 > (size_t) INT_MAX || !rgb.Alloc(r.fileWidth * 3))) {
	AppendSized(interp, "Can't allocate memory of size %lld",
		(long long) (r.fileWidth * 3));
	return TCL_ERROR;
    }
    if (Ras_ExpandPhoto(interp, photo, destX + w, destY + h) != TCL_OK) {
	return TCL_ERROR;
    }

    /* Depth 1: one byte of eight pixels at a time, a set bit is black. */
    unsigned char bits[256][8];
    if (hdr.depth == 1) {
	for (int v = 0; v < 256; v++) {
	    for (int k = 0; k < 8; k++) {
		bits[v][k] = (v & (0x80 >> k)) ? 0 : 255;
	    }
	}
    }
    r.bits = bits;
    const size_t storedBytes = hdr.depth == 1 ? (r.fileWidth + 7) / 8 : r.lineBytes;
    r.padded = (storedBytes & 1) != 0;

    const bool alpha = bytesPerPixel == 4 && opts.matte;
    Tk_PhotoImageBlock block;
    block.width = w;
    block.height = 1;
    block.pixelSize = bytesPerPixel;
    block.pitch = (int) r.lineBytes;
    block.pixelPtr = line.Get() + (size_t) srcX * bytesPerPixel;
    block.offset[0] = 0;
    block.offset[1] = bytesPerPixel > 1 ? 1 : 0;
    block.offset[2] = bytesPerPixel > 1 ? 2 : 0;
    block.offset[3] = alpha ? 3 : 0;
    if (mapped) {
	block.pixelSize = 3;
	block.pitch = (int) (r.fileWidth * 3);
	block.pixelPtr = rgb.Get() + (size_t) srcX * 3;
	block.offset[1] = 1;
	block.offset[2] = 2;
    }
    const int rule = alpha ? TK_PHOTO_COMPOSITE_OVERLAY : TK_PHOTO_COMPOSITE_SET;

    if (!encoded && hdr.depth == 24 && !mapped) {
	return PutRgbScanlines(interp, handle, r, rg, photo, line.Get());
    }
    const int lastLine = srcY + h - 1;
    int row = destY;
    RasRowPutter putter(interp, photo, block, destX, destY, w, h, rule);
    for (int y = 0; y <= lastLine; y++) {
	if (!ReadSunLine(handle, r, y, h - 1, line.Get())) {
	    UnexpectedEof(interp, y);
	    return TCL_ERROR;
	}
	if (y < srcY) {
	    continue;
	}
	ArrangeSunPixels(r, line.Get() + (size_t) srcX * bytesPerPixel, w, mapped, map,
		mapEntries, mapped ? rgb.Get() + (size_t) srcX * 3 : nullptr);
	if (putter.Put(row, block.pixelPtr) != TCL_OK) {
	    return TCL_ERROR;
	}
	row++;
    }
    return putter.Flush();
}

/* ---- Writing ----------------------------------------------------------- */

/* Collects output bytes and hands them to the handle in blocks; without a
 * handle it only counts them. */
class Output {
public:
    explicit Output(DataHandle *h) : handle(h), used(0), total(0), failed(0) {}
    void Byte(int b)
    {
	total++;
	if (handle == nullptr) {
	    return;
	}
	buf[used++] = (char) b;
	if (used == sizeof(buf)) {
	    Flush();
	}
    }
    void Flush()
    {
	if (used > 0 && Ras_WriteBlock(handle, buf, used) != (int64_t) used) {
	    failed += used;
	}
	used = 0;
    }
    size_t Total() const { return total; }
    size_t Failed() const { return failed; }
private:
    DataHandle *handle;
    char buf[4096];
    size_t used;
    size_t total;
    size_t failed;
};

/* The run-length encoder: runs of up to 256 copies of one byte. */
class Encoder {
public:
    explicit Encoder(Output *o) : out(o), count(0), value(0) {}
    void Byte(int b)
    {
	if (count == 0) {
	    count = 1;
	    value = b;
	} else if (b == value) {
	    if (++count == 257) {
		Run(256, value);
		count = 1;
	    }
	} else {
	    Run(count, value);
	    count = 1;
	    value = b;
	}
    }
    void Finish()
    {
	if (count > 0) {
	    Run(count, value);
	}
	count = 0;
	value = 0;
    }
private:
    void Run(int n, int v)
    {
	if (n >= 3 || (n == 2 && v == RLE_ESC)) {
	    out->Byte(RLE_ESC);
	    out->Byte(n - 1);
	    out->Byte(v);
	} else if (n == 2) {
	    out->Byte(v);
	    out->Byte(v);
	} else if (v == RLE_ESC) {
	    out->Byte(RLE_ESC);
	    out->Byte(0);
	} else {
	    out->Byte(v);
	}
    }
    Output *out;
    int count;
    int value;
};

int
WriteFailed(Tcl_Interp *interp, long long bytes)
{
    AppendSized(interp, "Can't write %lld bytes to image file", bytes);
    return TCL_ERROR;
}

/* Where a block's bytes are, relative to a pixel's red byte. */
struct PixelLayout {
    int red;
    int green;
    int blue;
    int alpha;		/* -1: no alpha byte written */
};

/* Run-length encodes every row (alpha, blue, green, red per pixel, a zero
 * after a row of odd length) into out. */
void
EncodeRows(const Tk_PhotoImageBlock *block, const PixelLayout *lay, size_t width,
	size_t height, bool padded, Output *out)
{
    Encoder enc(out);
    for (size_t y = 0; y < height; y++) {
	const unsigned char *p = block->pixelPtr + lay->red + y * (size_t) block->pitch;
	for (size_t x = 0; x < width; x++, p += block->pixelSize) {
	    if (lay->alpha >= 0) {
		enc.Byte(p[lay->alpha]);
	    }
	    enc.Byte(p[lay->blue]);
	    enc.Byte(p[lay->green]);
	    enc.Byte(p[0]);
	}
	if (padded) {
	    enc.Byte(0);
	}
    }
    enc.Finish();
    out->Flush();
}

/*
 * The write core: a 24-bit picture (32-bit with -matte and an alpha byte
 * in the block), rows padded to an even length, run-length encoded
 * unless -compression none; the header's length field is the data's.
 * Returns a Tcl result (Sun's message when a write falls short).
 */
int
WriteSunImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    RasRleOptions opts;
    if (RasParseRleOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    const int base = block->offset[0] > block->offset[2] ? block->offset[0] : block->offset[2];
    const int alphaAt = base + 1;
    const bool alpha = alphaAt < block->pixelSize && opts.matte;
    const int bytesPerPixel = alpha ? 4 : 3;
    const size_t width = (size_t) (block->width > 0 ? block->width : 0);
    const size_t height = (size_t) (block->height > 0 ? block->height : 0);
    const size_t rowBytes = width * (size_t) bytesPerPixel;
    const bool padded = (rowBytes & 1) != 0;
    PixelLayout lay;
    lay.red = block->offset[0];
    lay.green = block->offset[1] - lay.red;
    lay.blue = block->offset[2] - lay.red;
    lay.alpha = alpha ? alphaAt - lay.red : -1;

    /* The length word holds the bytes of pixel data that follow: readers
     * of encoded files take exactly that many, so an encoded image is
     * measured by a dry run of the encoder first. */
    size_t dataBytes = height * (rowBytes + (padded ? 1 : 0));
    if (opts.compress) {
	Output counter(nullptr);
	EncodeRows(block, &lay, width, height, padded, &counter);
	dataBytes = counter.Total();
    }

    SunHeader hdr;
    hdr.magic = SUN_MAGIC;
    hdr.width = (int32_t) width;
    hdr.height = (int32_t) height;
    hdr.depth = alpha ? 32 : 24;
    hdr.length = (int32_t) (uint32_t) dataBytes;
    hdr.type = opts.compress ? RT_BYTE_ENCODED : RT_STANDARD;
    hdr.maptype = 0;
    hdr.maplength = 0;
    const uint32_t words[8] = {
	hdr.magic, (uint32_t) hdr.width, (uint32_t) hdr.height, (uint32_t) hdr.depth,
	(uint32_t) hdr.length, (uint32_t) hdr.type, 0, 0
    };
    for (uint32_t word : words) {
	unsigned char b[4] = {
	    (unsigned char) (word >> 24), (unsigned char) (word >> 16),
	    (unsigned char) (word >> 8), (unsigned char) word
	};
	if (Ras_WriteBlock(handle, (const char *) b, 4) != 4) {
	    return WriteFailed(interp, 4);
	}
    }

    if (opts.compress) {
	Output out(handle);
	EncodeRows(block, &lay, width, height, padded, &out);
	if (out.Failed() != 0) {
	    return WriteFailed(interp, (long long) out.Failed());
	}
    } else {
	RasBuffer<unsigned char> row;
	if (!row.Alloc(rowBytes)) {
	    AppendSized(interp, "Can't allocate memory of size %lld", (long long) rowBytes);
	    return TCL_ERROR;
	}
	for (size_t y = 0; y < height; y++) {
	    const unsigned char *p = block->pixelPtr + lay.red + y * (size_t) block->pitch;
	    unsigned char *d = row.Get();
	    for (size_t x = 0; x < width; x++, p += block->pixelSize) {
		if (alpha) {
		    *d++ = p[lay.alpha];
		}
		*d++ = p[lay.blue];
		*d++ = p[lay.green];
		*d++ = p[0];
	    }
	    if (Ras_WriteBlock(handle, (const char *) row.Get(), rowBytes) != (int64_t) rowBytes) {
		return WriteFailed(interp, (long long) rowBytes);
	    }
	    if (padded && Ras_WriteBlock(handle, "", 1) != 1) {
		return WriteFailed(interp, 1);
	    }
	}
    }
    if (opts.verbose) {
	ReportHeader("Saving image:", name, &hdr);
    }
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc sunDesc = {
    "sun", 0x59, ProbeSun, ReadSunImage, WriteSunImage
};
Tk_PhotoImageFormat sunFormat = RasFormatRecord<sunDesc>();

} // namespace

RAS_EXPORT int
Rastrixsun_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&sunFormat};
    return RasInitPlugin(interp, "rastr::sun", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixsun_SafeInit(Tcl_Interp *interp)
{
    return Rastrixsun_Init(interp);
}
