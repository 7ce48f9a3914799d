/*
 * ico.cpp --
 *
 *	The "ico" photo format: Windows icon and cursor files. Reads one entry
 *	of the directory (-index): a PNG stream through libpng, or a bitmap
 *	through the shared decoder (formats/dib) with transparency from the
 *	1-bit AND mask or, for 32 bits, from each pixel's alpha. Writes a
 *	one-icon file: a PNG entry for sides of 256 pixels, a 32-bit entry for
 *	a photo with partial alpha, else 8 bits with a 256-entry palette or 24
 *	bits, with a mask from the alpha channel.
 */
#include "dib.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

/* ---- Options ----------------------------------------------------------- */

enum { OPT_VERBOSE, OPT_INDEX, OPT_COUNT };
const char *const optionNames[] = {"-verbose", "-index", NULL};

struct IcoOptions {
    int index;
    int verbose;
};

/* The -format options of a read: -verbose BOOL and -index N (default 0).
 * Returns TCL_OK, or TCL_ERROR with the reason. */
int
ParseIcoOptions(Tcl_Interp *interp, Tcl_Obj *format, IcoOptions *opts)
{
    const char *values[OPT_COUNT] = {"0", "0"};
    if (RasParseOptions(interp, format, optionNames, values) != TCL_OK) {
	return TCL_ERROR;
    }
    if (ParseBoolWord(interp, values[OPT_VERBOSE], "verbose", &opts->verbose) != TCL_OK) {
	return TCL_ERROR;
    }
    opts->index = atoi(values[OPT_INDEX]);
    return TCL_OK;
}

/* ---- Header and probe --------------------------------------------------- */

struct IcoDirEntry {
    unsigned char width;	/* as stored: 0 stands for 256 */
    unsigned char height;
    unsigned colours;		/* a stored 0 has become 256 */
    unsigned char reserved;
    unsigned planes;		/* of a cursor: the hotspot's x */
    unsigned bits;		/* of a cursor: the hotspot's y */
    uint32_t size;
    uint32_t offset;
};

struct IcoDirectory {
    int type;			/* 1 icon, 2 cursor */
    int count;
    RasBuffer<IcoDirEntry> entries;
};

inline int
EntryWidth(const IcoDirEntry &e)
{
    return e.width ? e.width : 256;
}

inline int
EntryHeight(const IcoDirEntry &e)
{
    return e.height ? e.height : 256;
}

/* Reads the 6-byte file header (reserved 0, type 1 for icons or 2 for
 * cursors, count not 0) and the directory entries. False when the data is
 * not an icon file or ends inside the directory. */
bool
ReadIcoDirectory(DibStream *stream, IcoDirectory *dir)
{
    unsigned char buf[16];
    if (!stream->Read(buf, 6) || RasLe16(buf) != 0
	    || (RasLe16(buf + 2) != 1 && RasLe16(buf + 2) != 2) || RasLe16(buf + 4) == 0) {
	return false;
    }
    dir->type = (int) RasLe16(buf + 2);
    dir->count = (int) RasLe16(buf + 4);
    if (!dir->entries.Alloc((size_t) dir->count)) {
	return false;
    }
    for (int i = 0; i < dir->count; i++) {
	if (!stream->Read(buf, 16)) {
	    dir->entries.Release();
	    return false;
	}
	IcoDirEntry &e = dir->entries[(size_t) i];
	e.width = buf[0];
	e.height = buf[1];
	e.colours = buf[2] ? buf[2] : 256;
	e.reserved = buf[3];
	e.planes = RasLe16(buf + 4);
	e.bits = RasLe16(buf + 6);
	e.size = RasLe32(buf + 8);
	e.offset = RasLe32(buf + 12);
    }
    return true;
}

/* Returns 1 with the size of the chosen icon for an icon or cursor file,
 * else 0 (also for options the reader would refuse). An index outside the
 * directory still counts as an icon (of the first entry's size), so that
 * the reader can say what is wrong. */
int
ProbeIco(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    IcoOptions opts = {0, 0};
    if (interp == NULL ? format != NULL : ParseIcoOptions(interp, format, &opts) != TCL_OK) {
	return 0;
    }
    DibStream stream(handle);
    IcoDirectory dir;
    if (!ReadIcoDirectory(&stream, &dir)) {
	return 0;
    }
    unsigned index = (unsigned) opts.index;
    const IcoDirEntry &e = dir.entries[index < (unsigned) dir.count ? index : 0];
    *widthPtr = EntryWidth(e);
    *heightPtr = EntryHeight(e);
    /* A PNG entry has its own size in its header (Tk makes the photo as
     * large as the match says before the reader runs). Entries within the
     * first megabytes are looked at. */
    const uint64_t here = stream.Position();
    if (index < (unsigned) dir.count && e.offset >= here && e.offset - here < (1u << 24)
	    && stream.Skip(e.offset - here)) {
	unsigned char head[24];
	uint32_t w, h;
	if (stream.Read(head, sizeof(head)) && DibIsPng(head, sizeof(head))) {
	    DibPngSize(head, sizeof(head), &w, &h);
	    if (w > 0 && h > 0 && w <= 0x7fffffff && h <= 0x7fffffff) {
		*widthPtr = (int) w;
		*heightPtr = (int) h;
	    }
	}
    }
    return 1;
}

/* ---- Entry header -------------------------------------------------------- */

/* The whole file in memory. */
struct IcoFile {
    const unsigned char *bytes;
    size_t length;
};

int
Fail(Tcl_Interp *interp, const char *message)
{
    Tcl_AppendResult(interp, message, (char *) NULL);
    return TCL_ERROR;
}

/* How an entry is stored: "PNG", "BMP" (a device-independent bitmap), or
 * "missing" when its offset lies past the data. */
const char *
EntryKind(const IcoFile &file, const IcoDirEntry &e)
{
    if (e.offset >= file.length) {
	return "missing";
    }
    return DibIsPng(file.bytes + e.offset, file.length - e.offset) ? "PNG" : "BMP";
}

/* The -verbose report of the directory and the chosen entry, on stdout. */
void
Report(const char *name, const IcoDirectory &dir, const IcoFile &file, int index,
	int width, int height, int bits)
{
    RasReport report("Reading image:", name);
    report.Line("  No. of %s : %d\n", dir.type == 2 ? "cursors" : "icons", dir.count);
    for (int i = 0; i < dir.count; i++) {
	const IcoDirEntry &e = dir.entries[(size_t) i];
	report.Line("    %d: %dx%d %s\n", i, EntryWidth(e), EntryHeight(e), EntryKind(file, e));
    }
    const IcoDirEntry &entry = dir.entries[(size_t) index];
    report.Line("  %s %d:\n", dir.type == 2 ? "Cursor" : "Icon", index);
    report.Line("    Width and Height: %dx%d\n", width, height);
    report.Line("    Number of colors: %d\n", (int) entry.colours);
    if (dir.type == 2) {
	report.Line("    Hotspot:          %d,%d\n", (int) entry.planes, (int) entry.bits);
	report.Line("    Bits per pixel:   %d\n", bits);
    } else {
	report.Line("    Number of planes: %d\n", (int) entry.planes);
	report.Line("    Bits per pixel:   %d\n", bits);
    }
    report.Line("    Size in bytes:    %d\n", (int) entry.size);
    report.Line("    File offset:      %d\n", (int) entry.offset);
    report.Line("    Stored as:        %s\n", EntryKind(file, entry));
}

/*
 * Reads and checks the info header of a bitmap entry and the masks that
 * may follow it: uncompressed data only, the stored height (which counts
 * the colour and the mask rows) halved and matching the directory's size,
 * within the pixel limit, a bit count the decoder knows. Leaves *dib as
 * the colour rows' header (bottom-up). Returns TCL_OK, or TCL_ERROR with
 * the reason.
 */
int
ReadIconInfo(Tcl_Interp *interp, DibStream *stream, const IcoDirEntry &entry, DibHeader *dib)
{
    char msg[200];
    unsigned char buf[124];
    if (!stream->Read(buf, 4)) {
	return Fail(interp, "Error reading info header");
    }
    const uint32_t infoSize = RasLe32(buf);
    if ((!DibHeaderSizeKnown(infoSize) || infoSize < 40) && infoSize != 12) {
	snprintf(msg, sizeof(msg), "Unsupported info header size (%u)", (unsigned) infoSize);
	return Fail(interp, msg);
    }
    if (!stream->Read(buf + 4, infoSize - 4)) {
	return Fail(interp, "Error reading info header");
    }
    DibParseHeader(buf, infoSize, dib);
    if (dib->kind != DIB_RGB && dib->kind != DIB_BITFIELDS) {
	snprintf(msg, sizeof(msg), "Unsupported compression type (%d)", (int) dib->compression);
	return Fail(interp, msg);
    }
    /* The stored height, unsigned, halved. */
    const uint32_t stored = dib->topDown ? (uint32_t) -dib->height : (uint32_t) dib->height;
    const int64_t iconWidth = dib->width;
    const int64_t iconHeight = stored >> 1;
    dib->height = iconHeight;
    dib->topDown = false;
    if (RasCheckPixelLimit(interp, iconWidth, iconHeight) != TCL_OK) {
	return TCL_ERROR;
    }
    if (iconWidth != EntryWidth(entry) || iconHeight != EntryHeight(entry)) {
	snprintf(msg, sizeof(msg), "ICO sizes don't match (%dx%d) vs. (%dx%d)",
		(int) iconWidth, (int) iconHeight, EntryWidth(entry), EntryHeight(entry));
	return Fail(interp, msg);
    }
    const unsigned bits = dib->bits;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24
	    && bits != 32) {
	snprintf(msg, sizeof(msg), "%d-bits ICO file not supported", (int) bits);
	return Fail(interp, msg);
    }
    const unsigned maskBytes = DibMaskBytes(*dib);
    if (maskBytes > 0) {
	unsigned char masks[16];
	if (!stream->Read(masks, maskBytes)) {
	    return Fail(interp, "Error reading info header");
	}
	DibTakeMasks(dib, masks);
    }
    return TCL_OK;
}

/*
 * The palette of an entry of 8 bits or fewer: the directory's number of
 * colours, or the info header's when smaller (some writers store 0 colours
 * in the directory but only the colours used in the palette); indices past
 * it show black. A directory that stores 0 colours (shown as 256) for an
 * icon of fewer than 8 bits has the 1 << bits entries that such icons
 * always carry: reading 256 would take the pixels for palette. Returns
 * TCL_OK, or TCL_ERROR when the data ends first.
 */
int
ReadIconPalette(Tcl_Interp *interp, DibStream *stream, const IcoDirEntry &entry,
	const DibHeader &dib, DibPalette *palette)
{
    if (dib.bits > 8) {
	return TCL_OK;
    }
    unsigned entries = entry.colours;
    if (entries == 256 && dib.bits < 8) {
	entries = 1u << dib.bits;
    }
    if (dib.coloursUsed > 0 && dib.coloursUsed < entries) {
	entries = dib.coloursUsed;
    }
    if (!palette->Read(stream, dib, entries)) {
	return Fail(interp, "Error reading color map");
    }
    return TCL_OK;
}

/* ---- Reading ----------------------------------------------------------- */

/* Decoded rows into a picture of RGBA rows, top first. */
class PictureSink : public DibRowSink {
public:
    PictureSink(unsigned char *p, int w) : pixels(p), width(w) {}
    int Row(int y, const unsigned char *rgba) override
    {
	memcpy(pixels + (size_t) y * 4 * width, rgba, 4 * (size_t) width);
	return TCL_OK;
    }
private:
    unsigned char *pixels;
    int width;
};

/* Makes transparent the pixels whose bit is set in the 1-bit AND mask that
 * follows the colour rows (bottom-up, rows padded to 4 bytes; rows that the
 * data does not hold leave their pixels as they are). Returns TCL_OK, or
 * TCL_ERROR when no memory. */
int
ApplyAndMask(Tcl_Interp *interp, const char *name, DibStream *stream, DibPicture *picture)
{
    const int w = picture->width;
    const size_t maskRow = (((size_t) w + 31) / 32) * 4;
    RasBuffer<unsigned char> row;
    if (!row.Alloc(maskRow)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    unsigned char *src = row.Get();
    for (int y = picture->height - 1; y >= 0; y--) {
	size_t n = stream->Some(src, maskRow);
	memset(src + n, 0, maskRow - n);
	unsigned char *dst = picture->pixels + (size_t) y * 4 * w;
	for (int x = 0; x < w; x++, dst += 4) {
	    if ((src[x >> 3] >> (7 - (x & 7))) & 1) {
		dst[3] = 0;
	    }
	}
    }
    return TCL_OK;
}

/*
 * The pixels of an entry stored as a device-independent bitmap: its info
 * header, palette, colour rows and the AND mask (32-bit entries take their
 * alpha from each pixel's fourth byte and have no mask read). Rows that
 * the data does not hold read as zero bytes. Returns TCL_OK with the
 * picture, or TCL_ERROR with the reason.
 */
int
ReadBitmapEntry(Tcl_Interp *interp, const char *name, const IcoOptions &opts,
	const IcoDirectory &dir, const IcoFile &file, DibPicture *picture)
{
    const IcoDirEntry &entry = dir.entries[(size_t) opts.index];
    DibStream stream(file.bytes + entry.offset, file.length - entry.offset);
    DibHeader dib;
    DibPalette palette;
    if (ReadIconInfo(interp, &stream, entry, &dib) != TCL_OK
	    || ReadIconPalette(interp, &stream, entry, dib, &palette) != TCL_OK) {
	return TCL_ERROR;
    }
    const int w = (int) dib.width, h = (int) dib.height;
    if (opts.verbose) {
	Report(name, dir, file, opts.index, w, h, (int) dib.bits);
    }
    size_t bytes = 4 * (size_t) w * (size_t) h;
    picture->pixels = (unsigned char *) Tcl_AttemptAlloc((unsigned) (bytes ? bytes : 1));
    if (picture->pixels == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    picture->width = w;
    picture->height = h;
    PictureSink sink(picture->pixels, w);
    DibTarget target;
    target.keepWidth = w;
    target.firstRow = 0;
    target.endRow = h;
    target.zeroFill = true;
    target.alpha32 = true;
    if (DibDecodePixels(interp, name, &stream, dib, palette, target, &sink) != TCL_OK) {
	return TCL_ERROR;
    }
    return dib.bits == 32 ? TCL_OK : ApplyAndMask(interp, name, &stream, picture);
}

/* The pixels of an entry stored as a PNG stream (from its offset to the
 * end of the data: libpng stops at the stream's end). */
int
ReadPngEntry(Tcl_Interp *interp, const char *name, const IcoOptions &opts,
	const IcoDirectory &dir, const IcoFile &file, DibPicture *picture)
{
    const IcoDirEntry &entry = dir.entries[(size_t) opts.index];
    const unsigned char *png = file.bytes + entry.offset;
    const size_t n = file.length - entry.offset;
    if (opts.verbose) {
	uint32_t w, h;
	DibPngSize(png, n, &w, &h);
	Report(name, dir, file, opts.index, (int) (w & 0x7fffffff), (int) (h & 0x7fffffff),
		(int) entry.bits);
    }
    return DibDecodePng(interp, png, n, picture);
}

/* The read core: the whole file, its directory, the chosen entry decoded,
 * then its region put into the photo. */
int
ReadIcoImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    char msg[200];
    IcoOptions opts;
    if (ParseIcoOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    /* The whole file in memory: entries may lie in any order. */
    RasBytes buffer;
    IcoFile file;
    if (!RasReadWholeInput(handle, &buffer, &file.bytes, &file.length)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    DibStream head(file.bytes, file.length);
    IcoDirectory dir;
    if (!ReadIcoDirectory(&head, &dir)) {
	return Fail(interp, "Error reading header");
    }
    if ((unsigned) opts.index >= (unsigned) dir.count) {
	snprintf(msg, sizeof(msg), "Invalid icon index: %d", opts.index);
	return Fail(interp, msg);
    }
    const IcoDirEntry &entry = dir.entries[(size_t) opts.index];
    /* Data that would start inside the directory cannot be an icon's. */
    if ((int64_t) entry.offset < 6 + 16 * (int64_t) dir.count) {
	snprintf(msg, sizeof(msg), "Invalid icon data offset: %u", (unsigned) entry.offset);
	return Fail(interp, msg);
    }
    if (entry.offset >= file.length) {
	return Fail(interp, "Error reading info header");
    }

    DibPicture picture;
    const bool png = DibIsPng(file.bytes + entry.offset, file.length - entry.offset);
    if ((png ? ReadPngEntry(interp, name, opts, dir, file, &picture)
	    : ReadBitmapEntry(interp, name, opts, dir, file, &picture)) != TCL_OK) {
	return TCL_ERROR;
    }

    /* A region: the whole icon when asked for its size, and also when no
     * offset is given at all. */
    if (destX == 0 && destY == 0 && srcX == 0 && srcY == 0) {
	width = picture.width;
	height = picture.height;
    }
    return DibPutPicture(interp, photo, picture, destX, destY, width, height, srcX, srcY);
}

/* ---- Writing ---------------------------------------------------------- */

/* The 6-byte header and the one directory entry of a file of one icon,
 * whose data follows at offset 22, into p. */
void
PutDirectory(unsigned char *p, int width, int height, unsigned bits, uint32_t dataSize)
{
    RasPutLe16(p, 0);
    RasPutLe16(p + 2, 1);		/* an icon */
    RasPutLe16(p + 4, 1);		/* one entry */
    p[6] = (unsigned char) (width & 0xFF);	/* 256 is stored as 0 */
    p[7] = (unsigned char) (height & 0xFF);
    p[8] = 0;				/* 256 colours, or none */
    p[9] = 0;
    RasPutLe16(p + 10, 1);		/* planes */
    RasPutLe16(p + 12, bits);
    RasPutLe32(p + 14, dataSize);
    RasPutLe32(p + 18, 22);
}

/* The directory and the info header of a bitmap entry (whose height counts
 * colour and mask rows). TCL_OK, or TCL_ERROR with the message. */
int
WriteBitmapHeaders(Tcl_Interp *interp, const char *name, DataHandle *handle, int width,
	int height, unsigned bits, uint32_t dataSize, uint32_t imageSize)
{
    unsigned char header[62];
    memset(header, 0, sizeof(header));
    PutDirectory(header, width, height, bits, dataSize);
    DibInfoFields info = {40, (uint32_t) width, (uint32_t) (2 * height), bits, 0, imageSize,
	0, 0, 0};
    DibPutInfoHeader(header + 22, info);
    return DibWrite(interp, name, handle, header, sizeof(header));
}

/* The AND mask rows of the width x height pixels of a block: a set bit for
 * each fully transparent pixel. TCL_OK, or TCL_ERROR with the message. */
int
WriteMaskRows(Tcl_Interp *interp, const char *name, DataHandle *handle,
	const Tk_PhotoImageBlock *block, int width, int height, int alphaOff)
{
    const size_t maskRow = (((size_t) width + 31) / 32) * 4;
    return DibWriteRowsUp(interp, name, handle, height, maskRow,
	    [&](int y, unsigned char *dst) {
		const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
		for (int x = 0; x < width; x++, p += block->pixelSize) {
		    if (alphaOff >= 0 && p[alphaOff] == 0) {
			dst[x >> 3] |= (unsigned char) (0x80 >> (x & 7));
		    }
		}
	    });
}

/* Some pixel has an alpha other than 0 and 255, which the 1-bit mask
 * cannot hold. */
bool
HasPartialAlpha(const Tk_PhotoImageBlock *block)
{
    const int alphaOff = RasAlphaOffset(block);
    if (alphaOff < 0) {
	return false;
    }
    for (int y = 0; y < block->height; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	for (int x = 0; x < block->width; x++, p += block->pixelSize) {
	    if (p[alphaOff] != 0 && p[alphaOff] != 255) {
		return true;
	    }
	}
    }
    return false;
}

/* An entry of 256 pixels a side (the most the directory's bytes can
 * name) as a PNG stream, as Windows has stored large icons since Vista. */
int
WritePngIcon(Tcl_Interp *interp, const char *name, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    const int width = block->width, height = block->height;
    const int alphaOff = RasAlphaOffset(block);
    RasBuffer<unsigned char> rgba;
    if (!rgba.Alloc(4 * (size_t) width * (size_t) height, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    unsigned char *dst = rgba.Get();
    for (int y = 0; y < height; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	for (int x = 0; x < width; x++, p += block->pixelSize, dst += 4) {
	    dst[0] = p[block->offset[0]];
	    dst[1] = p[block->offset[1]];
	    dst[2] = p[block->offset[2]];
	    dst[3] = alphaOff >= 0 ? p[alphaOff] : 255;
	}
    }
    RasBytes png;
    if (DibEncodePng(interp, rgba.Get(), width, height, &png) != TCL_OK) {
	return TCL_ERROR;
    }
    unsigned char dir[22];
    PutDirectory(dir, width, height, 32, (uint32_t) png.used);
    if (DibWrite(interp, name, handle, dir, sizeof(dir)) != TCL_OK) {
	return TCL_ERROR;
    }
    return DibWrite(interp, name, handle, png.p, png.used);
}

/* A 32-bit entry: blue, green, red, alpha per pixel, and the AND mask of
 * the fully transparent pixels for readers that use it. */
int
WriteAlphaIcon(Tcl_Interp *interp, const char *name, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    const int width = block->width, height = block->height;
    const int alphaOff = RasAlphaOffset(block);
    const size_t colourRow = 4 * (size_t) width;
    const size_t maskRow = (((size_t) width + 31) / 32) * 4;
    const uint32_t dataSize = (uint32_t) (40 + height * (colourRow + maskRow));
    if (WriteBitmapHeaders(interp, name, handle, width, height, 32, dataSize,
	    (uint32_t) (height * colourRow)) != TCL_OK) {
	return TCL_ERROR;
    }
    if (DibWriteRowsUp(interp, name, handle, height, colourRow,
	    [&](int y, unsigned char *row) { DibBgraRow(block, y, alphaOff, row); })
	    != TCL_OK) {
	return TCL_ERROR;
    }
    return WriteMaskRows(interp, name, handle, block, width, height, alphaOff);
}

/*
 * The write core: a PNG entry for a side of 256 pixels, a 32-bit entry for
 * partial alpha, else 8 bits with a palette of 256 entries (the reserved
 * byte of an entry is 1 when the colour's first pixel was opaque) when the
 * photo has at most 256 colours, or 24 bits; then the AND mask. A block
 * whose three colour offsets are equal (grey, as Tk hands over for "write
 * -grayscale") goes through the same path: each of red, green and blue
 * reads the grey byte, so the colours counted and the rows written agree
 * with the header. Returns TCL_OK, or TCL_ERROR with the message.
 */
int
WriteIcoImage(Tcl_Interp *interp, const char *name, Tcl_Obj *, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    if (block->width > 256 || block->height > 256) {
	Tcl_AppendResult(interp, "ICO images must not be larger than 256 x 256 pixels.",
		(char *) NULL);
	return TCL_ERROR;
    }
    const int width = block->width > 0 ? block->width : 0;
    const int height = block->height > 0 ? block->height : 0;
    const int alphaOff = RasAlphaOffset(block);
    const DibRgb rgb(block);
    if (width == 256 || height == 256) {
	return WritePngIcon(interp, name, handle, block);
    }
    if (HasPartialAlpha(block)) {
	return WriteAlphaIcon(interp, name, handle, block);
    }

    auto pixelAt = [&](int x, int y) -> const unsigned char * {
	return block->pixelPtr + (size_t) y * block->pitch + (size_t) x * block->pixelSize;
    };
    auto colourAt = [&](int x, int y) -> uint32_t { return rgb.Of(pixelAt(x, y)); };
    /* Whether each colour's first pixel was opaque. */
    unsigned char opaque[256];
    DibColours colours;
    DibCollectColours(width, height, colourAt,
	    [&](int i, int x, int y) {
		opaque[i] = alphaOff >= 0 && pixelAt(x, y)[alphaOff] == 0 ? 0 : 1;
	    },
	    &colours);
    const bool indexed = !colours.many;
    const unsigned bits = indexed ? 8 : 24;
    const int paletteEntries = indexed ? 256 : 0;
    const size_t colourRow = ((size_t) width * (indexed ? 1 : 3) + 3) & ~(size_t) 3;
    const size_t maskRow = (((size_t) width + 31) / 32) * 4;
    const uint32_t dataSize = (uint32_t) (height * colourRow + height * maskRow
	    + 4 * paletteEntries + 40);
    if (WriteBitmapHeaders(interp, name, handle, width, height, bits, dataSize, 0) != TCL_OK) {
	return TCL_ERROR;
    }
    if (indexed) {
	unsigned char entries[1024];
	DibPutPalette(entries, colours.colour, colours.count, opaque);
	if (DibWrite(interp, name, handle, entries, sizeof(entries)) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    int code = DibWriteRowsUp(interp, name, handle, height, colourRow,
	    [&](int y, unsigned char *dst) {
		for (int x = 0; x < width; x++) {
		    uint32_t c = colourAt(x, y);
		    if (indexed) {
			/* The last entry of that colour: black points into the
			 * zero-filled tail of the palette when there is one. */
			int found = c == 0 && colours.count < 256 ? 255 : colours.index.Find(c);
			*dst++ = (unsigned char) found;
		    } else {
			*dst++ = (unsigned char) c;
			*dst++ = (unsigned char) (c >> 8);
			*dst++ = (unsigned char) (c >> 16);
		    }
		}
	    });
    if (code != TCL_OK) {
	return TCL_ERROR;
    }
    return WriteMaskRows(interp, name, handle, block, width, height, alphaOff);
}

/* ---- The format -------------------------------------------------------- */

/* Icon files start with a reserved zero word. */
constexpr RasFormatDesc icoDesc = {
    "ico", 0, nullptr, ReadIcoImage, WriteIcoImage, 0, ProbeIco
};

Tk_PhotoImageFormat icoFormat = RasFormatRecord<icoDesc>();

} // namespace

/* Registers the "ico" format and provides rastr::ico. */
RAS_EXPORT int
Rastrixico_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&icoFormat};
    return RasInitPlugin(interp, "rastr::ico", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixico_SafeInit(Tcl_Interp *interp)
{
    return Rastrixico_Init(interp);
}
