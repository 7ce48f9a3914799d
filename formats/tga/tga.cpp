/*
 * tga.cpp --
 *
 *	The "tga" photo format: Truevision TGA true-colour files of 24 bits
 *	(blue, green, red) and 32 bits (blue, green, red, alpha) per pixel,
 *	uncompressed (image type 2) or run-length encoded (image type 10),
 *	stored top row first or bottom row first. Colour-mapped and grey
 *	files are not read.
 */
#include "frame.h"

#include <climits>
#include <cstdio>

namespace {

const int TGA_HEADER_SIZE = 18;
const int TGA_TRUECOLOR = 2;
const int TGA_TRUECOLOR_RLE = 10;
const int TGA_TOP_FIRST = 0x20;		/* image descriptor bits */
const int TGA_RIGHT_TO_LEFT = 0x10;
const int TGA_MAX_SIZE = 65535;		/* 16-bit size fields */


struct TgaOptions {
    int compression;	/* image type to write: 10 or 2 */
    int verbose;
    int matte;
};

/* The header fields, and the state of reading the pixel data. */
struct TgaHeader {
    int idLength;
    int colorMapType;
    int imageType;
    int mapFirst;
    int mapLength;
    int mapEntrySize;
    int xOrigin, yOrigin;
    int width, height;
    int depth;
    int descriptor;

    int bytesPerPixel;
    int owed;			/* pixels still owed by the current packet */
    bool run;			/* kind of that packet */
    unsigned char pixel[4];	/* value of a run packet, as red, green, blue, alpha */
    unsigned char *row;		/* one row, width x bytesPerPixel */
};

int
ParseTgaOptions(Tcl_Interp *interp, Tcl_Obj *format, TgaOptions *opts)
{
    RasRleOptions o;
    if (RasParseRleOptions(interp, format, &o) != TCL_OK) {
	return TCL_ERROR;
    }
    opts->compression = o.compress ? TGA_TRUECOLOR_RLE : TGA_TRUECOLOR;
    opts->verbose = o.verbose;
    opts->matte = o.matte;
    return TCL_OK;
}

bool
ReadByte(DataHandle *handle, int *value)
{
    unsigned char c;
    if (Ras_ReadBlock(handle, (char *) &c, 1) != 1) {
	return false;
    }
    *value = c;
    return true;
}

bool
ReadShort(DataHandle *handle, int *value)
{
    unsigned char b[2];
    if (Ras_ReadBlock(handle, (char *) b, 2) != 2) {
	return false;
    }
    *value = (short) (b[0] | (b[1] << 8));	/* signed, as the format has it */
    return true;
}

bool
Skip(DataHandle *handle, size_t count)
{
    char scratch[1024];
    while (count > 0) {
	size_t n = count < sizeof(scratch) ? count : sizeof(scratch);
	if (Ras_ReadBlock(handle, scratch, n) != (int64_t) n) {
	    return false;
	}
	count -= n;
    }
    return true;
}

/*
 * Reads the header and skips the identification field and the colour map,
 * so that the handle stands at the pixel data.
 */
bool
ReadTgaHeader(DataHandle *handle, TgaHeader *hdr)
{
    memset(hdr, 0, sizeof(*hdr));
    if (!ReadByte(handle, &hdr->idLength) || !ReadByte(handle, &hdr->colorMapType)
	    || !ReadByte(handle, &hdr->imageType) || !ReadShort(handle, &hdr->mapFirst)
	    || !ReadShort(handle, &hdr->mapLength) || !ReadByte(handle, &hdr->mapEntrySize)
	    || !ReadShort(handle, &hdr->xOrigin) || !ReadShort(handle, &hdr->yOrigin)
	    || !ReadShort(handle, &hdr->width) || !ReadShort(handle, &hdr->height)
	    || !ReadByte(handle, &hdr->depth) || !ReadByte(handle, &hdr->descriptor)) {
	return false;
    }
    if (hdr->imageType != TGA_TRUECOLOR && hdr->imageType != TGA_TRUECOLOR_RLE) {
	return false;
    }
    if (hdr->depth != 24 && hdr->depth != 32) {
	return false;
    }
    hdr->bytesPerPixel = hdr->depth / 8;
    if (!Skip(handle, (size_t) hdr->idLength)) {
	return false;
    }
    if (hdr->width <= 0 || hdr->height <= 0) {
	return false;
    }
    if (hdr->mapLength > 0) {
	int entryBytes;
	switch (hdr->mapEntrySize) {
	case 15: case 16: entryBytes = 2; break;
	case 24: entryBytes = 3; break;
	case 32: entryBytes = 4; break;
	default: return false;
	}
	if (!Skip(handle, (size_t) hdr->mapLength * (size_t) entryBytes)) {
	    return false;
	}
    }
    return true;
}

/* Pixels of the file (blue, green, red, alpha) in place as red, green,
 * blue, alpha. */
inline void
SwapRedBlue(unsigned char *p, size_t pixels, int bytesPerPixel)
{
    for (size_t x = 0; x < pixels; x++, p += bytesPerPixel) {
	unsigned char t = p[0];
	p[0] = p[2];
	p[2] = t;
    }
}

/*
 * Fills the row buffer with the next row of the file. Run-length packets
 * may run over the end of a row: what a packet still owes is paid at the
 * start of the next row.
 */
bool
ReadTgaRow(Tcl_Interp *interp, RasByteSource *src, TgaHeader *hdr)
{
    const int bpp = hdr->bytesPerPixel;
    const int width = hdr->width;
    unsigned char *row = hdr->row;

    if (hdr->imageType == TGA_TRUECOLOR) {
	if (!src->Block(row, (size_t) width * bpp)) {
	    goto eof;
	}
	SwapRedBlue(row, (size_t) width, bpp);
	return true;
    }

    for (int x = 0; x < width;) {
	if (hdr->owed == 0) {
	    unsigned char packet;
	    if (!src->One(&packet)) {
		goto eof;
	    }
	    hdr->owed = (packet & 0x7F) + 1;
	    hdr->run = (packet & 0x80) != 0;
	    if (hdr->run) {
		if (!src->Block(hdr->pixel, (size_t) bpp)) {
		    goto eof;
		}
		SwapRedBlue(hdr->pixel, 1, bpp);
	    }
	}
	const int n = hdr->owed < width - x ? hdr->owed : width - x;
	unsigned char *dst = row + (size_t) x * bpp;
	if (hdr->run) {
	    for (int i = 0; i < n; i++) {
		memcpy(dst + (size_t) i * bpp, hdr->pixel, (size_t) bpp);
	    }
	} else {
	    if (!src->Block(dst, (size_t) n * bpp)) {
		goto eof;
	    }
	    SwapRedBlue(dst, (size_t) n, bpp);
	}
	hdr->owed -= n;
	x += n;
    }
    return true;

eof:
    Tcl_AppendResult(interp, "Unexpected end of file", (char *) NULL);
    return false;
}

void
ReportTgaHeader(const TgaHeader *hdr, const char *name, const char *title)
{
    RasReport report(title, name);
    report.Line("\tSize in pixel      : %d x %d\n", hdr->width, hdr->height);
    report.Line("\tNo. of channels    : %d\n", hdr->depth == 24 ? 3 : 4);
    report.Line("\tCompression        : %s\n",
	    hdr->imageType == TGA_TRUECOLOR_RLE ? "RLE" : "None");
    report.Line("\tVertical encoding  : %s\n",
	    (hdr->descriptor & TGA_TOP_FIRST) ? "Top -> Bottom" : "Bottom -> Top");
    report.Line("\tHorizontal encoding: %s\n",
	    (hdr->descriptor & TGA_RIGHT_TO_LEFT) ? "Right -> Left" : "Left -> Right");
}

void
AppendSizeError(Tcl_Interp *interp, size_t size)
{
    RasAppendNumber(interp, "Can't allocate memory of size %lld", (long long) size);
}

int
ReadTgaImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    TgaOptions opts;
    if (ParseTgaOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    TgaHeader hdr;
    if (!ReadTgaHeader(handle, &hdr)) {
	Tcl_AppendResult(interp, "couldn't read TGA header from \"", name, "\"", (char *) NULL);
	return TCL_ERROR;
    }
    if (opts.verbose) {
	ReportTgaHeader(&hdr, name, "Reading image:");
    }
    RasRegion rg;
    if (RasBeginRegion(interp, photo, hdr.width, hdr.height, destX, destY, width, height,
	    srcX, srcY, &rg) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    width = rg.width;
    height = rg.height;
    RasByteSource source(handle);

    const int bpp = hdr.bytesPerPixel;
    const size_t rowBytes = (size_t) hdr.width * bpp;
    RasBuffer<unsigned char> row;
    if (!row.Alloc(rowBytes)) {
	AppendSizeError(interp, rowBytes);
	return TCL_ERROR;
    }
    hdr.row = row.Get();
    hdr.owed = 0;
    hdr.run = false;

    const bool matte = opts.matte && bpp == 4;
    Tk_PhotoImageBlock block;
    block.pixelPtr = row.Get() + (size_t) srcX * bpp;
    block.width = width;
    block.height = 1;
    block.pitch = (int) rowBytes;
    block.pixelSize = bpp;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = matte ? 3 : 0;

    if (hdr.descriptor & TGA_TOP_FIRST) {
	const int rule = matte ? TK_PHOTO_COMPOSITE_OVERLAY : TK_PHOTO_COMPOSITE_SET;
	RasRowPutter putter(interp, photo, block, destX, destY, width, height, rule);
	for (int r = 0; r < srcY + height; r++) {
	    if (!ReadTgaRow(interp, &source, &hdr)) {
		return TCL_ERROR;
	    }
	    if (r >= srcY && putter.Put(destY + r - srcY, block.pixelPtr) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	return putter.Flush();
    }
    RasRowPutter putter(interp, photo, block, destX, destY, width, height,
	    TK_PHOTO_COMPOSITE_SET);
    for (int r = hdr.height - 1; r >= 0; r--) {
	if (!ReadTgaRow(interp, &source, &hdr)) {
	    return TCL_ERROR;
	}
	if (r >= srcY && r < srcY + height
		&& putter.Put(destY + r - srcY, block.pixelPtr) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

bool
WriteBytes(DataHandle *handle, const unsigned char *src, size_t n)
{
    return Ras_WriteBlock(handle, (const char *) src, n) == (int64_t) n;
}

int
WriteTgaImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    TgaOptions opts;
    if (ParseTgaOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    const int alphaOffset = RasAlphaOffset(block);
    const int bpp = (alphaOffset >= 0 && opts.matte) ? 4 : 3;
    const int width = block->width;
    const int height = block->height;

    /* The size fields are 16 bits wide. */
    if (width > TGA_MAX_SIZE || height > TGA_MAX_SIZE) {
	char msg[100];
	snprintf(msg, sizeof(msg), "Can't write a TGA image of %d x %d pixels.",
		width, height);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }

    RasBuffer<unsigned char> chan[4];
    for (int c = 0; c < 4; c++) {
	if (!chan[c].Alloc((size_t) (width > 0 ? width : 0))) {
	    AppendSizeError(interp, (size_t) width);
	    return TCL_ERROR;
	}
    }
    /* Room for one encoded row: at worst one packet byte per pixel. */
    RasBuffer<unsigned char> out;
    if (!out.Alloc((size_t) (width > 0 ? width : 0) * (bpp + 1))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }

    TgaHeader hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.imageType = opts.compression;
    hdr.width = width;
    hdr.height = height;
    hdr.depth = bpp * 8;
    hdr.descriptor = TGA_TOP_FIRST;

    unsigned char head[TGA_HEADER_SIZE];
    memset(head, 0, sizeof(head));
    head[2] = (unsigned char) hdr.imageType;
    head[12] = (unsigned char) (width & 0xFF);
    head[13] = (unsigned char) ((width >> 8) & 0xFF);
    head[14] = (unsigned char) (height & 0xFF);
    head[15] = (unsigned char) ((height >> 8) & 0xFF);
    head[16] = (unsigned char) hdr.depth;
    head[17] = (unsigned char) hdr.descriptor;
    if (!WriteBytes(handle, head, TGA_HEADER_SIZE)) {
	return TCL_ERROR;
    }

    unsigned char *red = chan[0].Get(), *green = chan[1].Get();
    unsigned char *blue = chan[2].Get(), *alpha = chan[3].Get();
    const int channels = bpp;	/* channel rows that take part in packets */
    unsigned char *rows[4] = {red, green, blue, alpha};

    for (int y = 0; y < height; y++) {
	const unsigned char *src = block->pixelPtr + (size_t) y * block->pitch;
	if (opts.compression == TGA_TRUECOLOR) {
	    /* Uncompressed rows need no channel rows: blue, green, red and
	     * alpha straight from the block. */
	    unsigned char *o = out.Get();
	    const int ps = block->pixelSize;
	    const int ro = block->offset[0], go = block->offset[1], bo = block->offset[2];
	    if (bpp == 4) {
		for (int x = 0; x < width; x++, src += ps, o += 4) {
		    o[0] = src[bo];
		    o[1] = src[go];
		    o[2] = src[ro];
		    o[3] = src[alphaOffset];
		}
	    } else {
		for (int x = 0; x < width; x++, src += ps, o += 3) {
		    o[0] = src[bo];
		    o[1] = src[go];
		    o[2] = src[ro];
		}
	    }
	    if (!WriteBytes(handle, out.Get(), (size_t) (o - out.Get()))) {
		return TCL_ERROR;
	    }
	    continue;
	}
	for (int x = 0; x < width; x++) {
	    const unsigned char *p = src + (size_t) x * block->pixelSize;
	    red[x] = p[block->offset[0]];
	    green[x] = p[block->offset[1]];
	    blue[x] = p[block->offset[2]];
	    alpha[x] = alphaOffset >= 0 ? p[alphaOffset] : 255;
	}

	unsigned char *o = out.Get();
	auto putPixel = [&](int x) {
	    *o++ = blue[x];
	    *o++ = green[x];
	    *o++ = red[x];
	    if (bpp == 4) {
		*o++ = alpha[x];
	    }
	};
	auto samePixel = [&](int a, int b) {
	    for (int c = 0; c < channels; c++) {
		if (rows[c][a] != rows[c][b]) {
		    return false;
		}
	    }
	    return true;
	};

	{
	    /* run-length packets */
	    int p = 0;
	    while (p < width) {
		if (p == width - 1) {
		    *o++ = 0;
		    putPixel(p);
		    p++;
		    continue;
		}
		int equal = 1;
		while (p + equal < width && equal < 128 && samePixel(p, p + equal)) {
		    equal++;
		}
		if (equal >= 3) {
		    *o++ = (unsigned char) ((equal - 1) | 0x80);
		    putPixel(p);
		    p += equal;
		    continue;
		}
		/* A raw packet ends where three equal bytes in one channel
		 * would start a better run, at 127 pixels, or at the row end. */
		int s = p + equal;
		while (s < width && s - p < 127) {
		    bool stop = false;
		    for (int c = 0; c < channels && !stop && s + 2 < width; c++) {
			stop = rows[c][s] == rows[c][s + 1] && rows[c][s] == rows[c][s + 2];
		    }
		    if (stop) {
			break;
		    }
		    s++;
		}
		*o++ = (unsigned char) (s - p - 1);
		for (int x = p; x < s; x++) {
		    putPixel(x);
		}
		p = s;
	    }
	}
	if (!WriteBytes(handle, out.Get(), (size_t) (o - out.Get()))) {
	    return TCL_ERROR;
	}
    }

    if (opts.verbose) {
	ReportTgaHeader(&hdr, name, "Saving image:");
    }
    return TCL_OK;
}

/* Inline data: raw when its first byte is 0 (no identification field),
 * else base64 for a first byte of 0 or 42. */
void
BeginTgaRead(Tcl_Obj *data, DataHandle *handle)
{
    if (!Ras_BeginRead(data, 0, handle)) {
	Ras_BeginRead(data, 42, handle);
    }
}

int
FileMatch(Tcl_Channel chan, const char *, Tcl_Obj *, int *widthPtr, int *heightPtr,
	Tcl_Interp *)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    TgaHeader hdr;
    if (!ReadTgaHeader(&handle, &hdr)) {
	return 0;
    }
    *widthPtr = hdr.width;
    *heightPtr = hdr.height;
    return 1;
}

int
StringMatch(Tcl_Obj *data, Tcl_Obj *, int *widthPtr, int *heightPtr, Tcl_Interp *)
{
    DataHandle handle;
    BeginTgaRead(data, &handle);
    TgaHeader hdr;
    if (!ReadTgaHeader(&handle, &hdr)) {
	return 0;
    }
    *widthPtr = hdr.width;
    *heightPtr = hdr.height;
    return 1;
}

int
StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    DataHandle handle;
    BeginTgaRead(data, &handle);
    return ReadTgaImage(interp, &handle, "InlineData", format, photo, destX, destY,
	    width, height, srcX, srcY);
}

Tk_PhotoImageFormat tgaFormat = {
    (char *) "tga", FileMatch, StringMatch,
    RasFileReadProc<ReadTgaImage>, StringRead,
    RasFileWriteProc<WriteTgaImage>, RasStringWriteProc<WriteTgaImage>, NULL
};

} // namespace

RAS_EXPORT int
Rastrixtga_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&tgaFormat};
    return RasInitPlugin(interp, "rastr::tga", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixtga_SafeInit(Tcl_Interp *interp)
{
    return Rastrixtga_Init(interp);
}
