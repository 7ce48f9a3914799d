/*
 * ico.cpp --
 *
 *	The "ico" photo format: Windows icon files. Reads one icon of the
 *	directory (-index), with 1, 4 or 8 bits through a palette, or 24 or
 *	32 bits, transparency from the 1-bit AND mask or, for 32 bits, from
 *	each pixel's fourth byte. Writes a one-icon file of 8 bits with a
 *	256-entry palette, or of 24 bits, with a mask from the alpha channel.
 */
#include "frame.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

enum { OPT_VERBOSE, OPT_INDEX, OPT_COUNT };
const char *const optionNames[] = {"-verbose", "-index", NULL};

struct IcoOptions {
    int index;
    int verbose;
};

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

/* Options for a match procedure, which must leave the result alone. */
bool
ParseMatchOptions(Tcl_Interp *interp, Tcl_Obj *format, IcoOptions *opts)
{
    opts->index = 0;
    opts->verbose = 0;
    if (interp == NULL) {
	return format == NULL;
    }
    Tcl_Obj *saved = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(saved);
    int code = ParseIcoOptions(interp, format, opts);
    Tcl_SetObjResult(interp, saved);
    Tcl_DecrRefCount(saved);
    return code == TCL_OK;
}

struct IcoDirEntry {
    unsigned char width;	/* as stored: 0 stands for 256 */
    unsigned char height;
    unsigned colours;		/* a stored 0 has become 256 */
    unsigned char reserved;
    unsigned planes;
    unsigned bits;
    uint32_t size;
    uint32_t offset;
};

struct IcoDirectory {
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

/* The 6-byte file header (reserved 0, type 1, count not 0) and the
 * directory entries. */
bool
ReadIcoDirectory(DataHandle *handle, IcoDirectory *dir)
{
    unsigned char buf[16];
    if (!RasReadExact(handle, buf, 6) || RasLe16(buf) != 0 || RasLe16(buf + 2) != 1
	    || RasLe16(buf + 4) == 0) {
	return false;
    }
    dir->count = (int) RasLe16(buf + 4);
    if (!dir->entries.Alloc((size_t) dir->count)) {
	return false;
    }
    for (int i = 0; i < dir->count; i++) {
	if (!RasReadExact(handle, buf, 16)) {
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

/* Names the size of the chosen icon. An index outside the directory still
 * counts as an icon (of the first entry's size), so that the reader can say
 * what is wrong. */
int
MatchIco(DataHandle *handle, Tcl_Obj *format, int *widthPtr, int *heightPtr,
	Tcl_Interp *interp)
{
    IcoOptions opts;
    if (!ParseMatchOptions(interp, format, &opts)) {
	return 0;
    }
    IcoDirectory dir;
    if (!ReadIcoDirectory(handle, &dir)) {
	return 0;
    }
    unsigned index = (unsigned) opts.index;
    const IcoDirEntry &e = dir.entries[index < (unsigned) dir.count ? index : 0];
    *widthPtr = EntryWidth(e);
    *heightPtr = EntryHeight(e);
    return 1;
}

int
ReadIcoImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    char msg[200];
    IcoOptions opts;
    if (ParseIcoOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    IcoDirectory dir;
    if (!ReadIcoDirectory(handle, &dir)) {
	Tcl_AppendResult(interp, "Error reading header", (char *) NULL);
	return TCL_ERROR;
    }
    if ((unsigned) opts.index >= (unsigned) dir.count) {
	snprintf(msg, sizeof(msg), "Invalid icon index: %d", opts.index);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }
    const IcoDirEntry &entry = dir.entries[(size_t) opts.index];

    /* The data of the chosen icon. Reading goes forward only, and data that
     * would start inside the directory cannot be an icon's. */
    const int64_t here = 6 + 16 * (int64_t) dir.count;
    if ((int64_t) entry.offset < here) {
	snprintf(msg, sizeof(msg), "Invalid icon data offset: %u", (unsigned) entry.offset);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }
    unsigned char buf[64];
    for (int64_t gap = (int64_t) entry.offset - here; gap > 0; ) {
	size_t piece = gap > (int64_t) sizeof(buf) ? sizeof(buf) : (size_t) gap;
	if (!RasReadExact(handle, buf, piece)) {
	    break;	/* the info header read reports it */
	}
	gap -= (int64_t) piece;
    }

    /* Info header: size, width, height (colour and mask rows), planes,
     * bits, compression, image size, resolutions, colours used and
     * important. */
    if (!RasReadExact(handle, buf, 40)) {
	Tcl_AppendResult(interp, "Error reading info header", (char *) NULL);
	return TCL_ERROR;
    }
    const int infoWidth = (int32_t) RasLe32(buf + 4);
    const uint32_t infoHeight = RasLe32(buf + 8);
    const int planes = (int) RasLe16(buf + 12);
    const int bits = (int) RasLe16(buf + 14);
    const uint32_t compression = RasLe32(buf + 16);
    if (compression != 0) {
	snprintf(msg, sizeof(msg), "Unsupported compression type (%d)", (int) compression);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }
    if (RasCheckPixelLimit(interp, infoWidth, (int64_t) (infoHeight >> 1)) != TCL_OK) {
	return TCL_ERROR;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
	snprintf(msg, sizeof(msg), "%d-bits ICO file not supported", bits);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }

    /* Palette: always 256 entries, so that any index stays inside it;
     * indices past the entries read show black. A directory that stores 0
     * colours (shown as 256) for an icon of fewer than 8 bits has the
     * 1 << bits entries that such icons always carry: reading 256 would
     * take the pixels for palette. */
    unsigned char palette[256 * 3];
    memset(palette, 0, sizeof(palette));
    if (bits != 24 && bits != 32) {
	unsigned entries = entry.colours;
	if (entries == 256 && bits < 8) {
	    entries = 1u << bits;
	}
	for (unsigned i = 0; i < entries; i++) {
	    if (!RasReadExact(handle, buf, 4)) {
		Tcl_AppendResult(interp, "Error reading color map", (char *) NULL);
		return TCL_ERROR;
	    }
	    palette[3 * i] = buf[2];
	    palette[3 * i + 1] = buf[1];
	    palette[3 * i + 2] = buf[0];
	}
    }

    const int iconWidth = infoWidth;
    const int iconHeight = (int) (infoHeight >> 1);
    if (iconWidth != EntryWidth(entry) || iconHeight != EntryHeight(entry)) {
	snprintf(msg, sizeof(msg), "ICO sizes don't match (%dx%d) vs. (%dx%d)",
		infoWidth, iconHeight, EntryWidth(entry), EntryHeight(entry));
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }

    /* A region: the whole icon when asked for its size, and also when no
     * offset is given at all. */
    if (destX == 0 && destY == 0 && srcX == 0 && srcY == 0) {
	width = iconWidth;
	height = iconHeight;
    }
    RasRegion rg;
    if (RasBeginRegion(interp, photo, iconWidth, iconHeight, destX, destY, width, height,
	    srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    width = rg.width;
    height = rg.height;

    if (opts.verbose) {
	RasReport report("Reading image:", name);
	report.Line("  No. of icons : %d\n", dir.count);
	report.Line("  Icon %d:\n", opts.index);
	report.Line("    Width and Height: %dx%d\n", infoWidth, iconHeight);
	report.Line("    Number of colors: %d\n", (int) entry.colours);
	report.Line("    Number of planes: %d\n", planes);
	report.Line("    Bits per pixel:   %d\n", bits);
	report.Line("    Size in bytes:    %d\n", (int) entry.size);
	report.Line("    File offset:      %d\n", (int) entry.offset);
    }

    if (Ras_ExpandPhoto(interp, photo, destX + width, destY + height) != TCL_OK) {
	return TCL_ERROR;
    }

    /* The whole icon, RGBA, rows bottom first as in the file. */
    const size_t rowPixels = (size_t) iconWidth;
    const size_t colourRow = (((size_t) iconWidth * (size_t) bits + 31) / 32) * 4;
    const size_t maskRow = (((size_t) iconWidth + 31) / 32) * 4;
    RasBuffer<unsigned char> picture;
    RasBuffer<unsigned char> row;
    if (!picture.Alloc((size_t) iconHeight * rowPixels * 4) || !row.Alloc(colourRow)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    unsigned char *src = row.Get();
    for (int y = 0; y < iconHeight; y++) {
	/* Rows that the data does not hold read as zero bytes. */
	if (!RasReadExact(handle, src, colourRow)) {
	    memset(src, 0, colourRow);
	}
	unsigned char *dst = picture.Get() + (size_t) y * rowPixels * 4;
	for (int x = 0; x < iconWidth; x++, dst += 4) {
	    int index;
	    switch (bits) {
	    case 1:
		index = (src[x >> 3] >> (7 - (x & 7))) & 1;
		break;
	    case 4:
		index = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
		break;
	    case 8:
		index = src[x];
		break;
	    case 24:
		dst[0] = src[3 * x + 2];
		dst[1] = src[3 * x + 1];
		dst[2] = src[3 * x];
		dst[3] = 255;
		continue;
	    default:	/* 32 */
		dst[0] = src[4 * x + 2];
		dst[1] = src[4 * x + 1];
		dst[2] = src[4 * x];
		dst[3] = src[4 * x + 3];
		continue;
	    }
	    memcpy(dst, palette + 3 * index, 3);
	    dst[3] = 255;
	}
    }
    if (bits != 32) {
	for (int y = 0; y < iconHeight; y++) {
	    if (!RasReadExact(handle, src, maskRow)) {
		memset(src, 0, maskRow);
	    }
	    unsigned char *dst = picture.Get() + (size_t) y * rowPixels * 4;
	    for (int x = 0; x < iconWidth; x++, dst += 4) {
		if ((src[x >> 3] >> (7 - (x & 7))) & 1) {
		    dst[3] = 0;
		}
	    }
	}
    }

    Tk_PhotoImageBlock block;
    block.width = width;
    block.pixelSize = 4;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = 3;
    /* The region at once: its top row first, rows going up in memory. */
    block.height = height;
    block.pitch = -4 * iconWidth;
    block.pixelPtr = picture.Get() + ((size_t) (iconHeight - 1 - srcY) * rowPixels
	    + (size_t) srcX) * 4;
    return Ras_PutPhotoBlock(interp, photo, &block, destX, destY, width, height,
	    TK_PHOTO_COMPOSITE_SET);
}

/* ---- Writing ----------------------------------------------------------- */

inline void
PutLe16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char) v;
    p[1] = (unsigned char) (v >> 8);
}

inline void
PutLe32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char) v;
    p[1] = (unsigned char) (v >> 8);
    p[2] = (unsigned char) (v >> 16);
    p[3] = (unsigned char) (v >> 24);
}

int
WriteFailed(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "Error writing \"", name, "\"", (char *) NULL);
    return TCL_ERROR;
}

/*
 * A block whose three colour offsets are equal (grey, as Tk hands over for
 * "write -grayscale") goes through the same path: each of red, green and
 * blue reads the grey byte, so the colours counted and the rows written
 * agree with the header.
 */
int
WriteIcoImage(Tcl_Interp *interp, const char *name, Tcl_Obj *, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    if (block->width > 255 || block->height > 255) {
	Tcl_AppendResult(interp, "ICO images must be less than 256 pixels.", (char *) NULL);
	return TCL_ERROR;
    }
    const int width = block->width > 0 ? block->width : 0;
    const int height = block->height > 0 ? block->height : 0;
    const int alphaOff = RasAlphaOffset(block);
    const int redOff = block->offset[0];
    const int greenOff = block->offset[1];
    const int blueOff = block->offset[2];

    auto pixelAt = [&](int x, int y) -> const unsigned char * {
	return block->pixelPtr + (size_t) y * block->pitch + (size_t) x * block->pixelSize;
    };
    auto colourOf = [&](const unsigned char *p) -> uint32_t {
	return ((uint32_t) p[redOff] << 16) | ((uint32_t) p[greenOff] << 8) | p[blueOff];
    };
    auto transparent = [&](const unsigned char *p) -> bool {
	return alphaOff >= 0 && p[alphaOff] == 0;
    };

    /* Distinct colours in order of first appearance, each with whether its
     * first pixel was opaque; a 257th colour ends the count. */
    uint32_t colours[256];
    unsigned char opaque[256];
    int numColours = 0;
    bool many = false;
    RasColourIndex index;
    for (int y = 0; y < height && !many; y++) {
	const unsigned char *p = pixelAt(0, y);
	for (int x = 0; x < width; x++, p += block->pixelSize) {
	    uint32_t c = colourOf(p);
	    if (index.Find(c) < 0) {
		if (numColours == 256) {
		    many = true;
		    break;
		}
		index.Add(c, numColours);
		colours[numColours] = c;
		opaque[numColours] = transparent(p) ? 0 : 1;
		numColours++;
	    }
	}
    }
    const bool indexed = !many;
    const int bits = indexed ? 8 : 24;
    const int paletteEntries = indexed ? 256 : 0;
    const size_t colourRow = ((size_t) width * (indexed ? 1 : 3) + 3) & ~(size_t) 3;
    const size_t maskRow = (((size_t) width + 31) / 32) * 4;
    const uint32_t dataSize = (uint32_t) (height * colourRow + height * maskRow
	    + 4 * paletteEntries + 40);

    unsigned char header[62];
    memset(header, 0, sizeof(header));
    /* File header and the one directory entry. */
    PutLe16(header + 0, 0);
    PutLe16(header + 2, 1);
    PutLe16(header + 4, 1);
    header[6] = (unsigned char) width;
    header[7] = (unsigned char) height;
    header[8] = 0;		/* 256 colours, or none */
    header[9] = 0;
    PutLe16(header + 10, 1);
    PutLe16(header + 12, (unsigned) bits);
    PutLe32(header + 14, dataSize);
    PutLe32(header + 18, 22);
    /* Info header; the height counts colour and mask rows. */
    PutLe32(header + 22, 40);
    PutLe32(header + 26, (uint32_t) width);
    PutLe32(header + 30, (uint32_t) (2 * height));
    PutLe16(header + 34, 1);
    PutLe16(header + 36, (unsigned) bits);
    if (Ras_WriteBlock(handle, (const char *) header, sizeof(header)) != (int64_t) sizeof(header)) {
	return WriteFailed(interp, name);
    }
    if (indexed) {
	unsigned char entries[1024];
	memset(entries, 0, sizeof(entries));
	for (int i = 0; i < numColours; i++) {
	    entries[4 * i] = (unsigned char) colours[i];
	    entries[4 * i + 1] = (unsigned char) (colours[i] >> 8);
	    entries[4 * i + 2] = (unsigned char) (colours[i] >> 16);
	    entries[4 * i + 3] = opaque[i];
	}
	if (Ras_WriteBlock(handle, (const char *) entries, sizeof(entries))
		!= (int64_t) sizeof(entries)) {
	    return WriteFailed(interp, name);
	}
    }

    RasBuffer<unsigned char> row;
    if (!row.Alloc(colourRow > maskRow ? colourRow : maskRow)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (int y = height - 1; y >= 0; y--) {
	unsigned char *dst = row.Get();
	memset(dst, 0, colourRow);
	const unsigned char *p = pixelAt(0, y);
	for (int x = 0; x < width; x++, p += block->pixelSize) {
	    uint32_t c = colourOf(p);
	    if (indexed) {
		/* The last entry of that colour: black points into the
		 * zero-filled tail of the palette when there is one. */
		int found = c == 0 && numColours < 256 ? 255 : index.Find(c);
		*dst++ = (unsigned char) found;
	    } else {
		*dst++ = (unsigned char) c;
		*dst++ = (unsigned char) (c >> 8);
		*dst++ = (unsigned char) (c >> 16);
	    }
	}
	if (Ras_WriteBlock(handle, (const char *) row.Get(), colourRow) != (int64_t) colourRow) {
	    return WriteFailed(interp, name);
	}
    }
    for (int y = height - 1; y >= 0; y--) {
	unsigned char *dst = row.Get();
	memset(dst, 0, maskRow);
	const unsigned char *p = pixelAt(0, y);
	for (int x = 0; x < width; x++, p += block->pixelSize) {
	    if (transparent(p)) {
		dst[x >> 3] |= (unsigned char) (0x80 >> (x & 7));
	    }
	}
	if (Ras_WriteBlock(handle, (const char *) dst, maskRow) != (int64_t) maskRow) {
	    return WriteFailed(interp, name);
	}
    }
    return TCL_OK;
}

/* ---- The six procedures ------------------------------------------------ */

int
FileMatch(Tcl_Channel chan, const char *, Tcl_Obj *format, int *widthPtr, int *heightPtr,
	Tcl_Interp *interp)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    return MatchIco(&handle, format, widthPtr, heightPtr, interp);
}

int
StringMatch(Tcl_Obj *data, Tcl_Obj *format, int *widthPtr, int *heightPtr, Tcl_Interp *interp)
{
    DataHandle handle;
    if (!Ras_BeginRead(data, 0, &handle)) {
	return 0;
    }
    return MatchIco(&handle, format, widthPtr, heightPtr, interp);
}

Tk_PhotoImageFormat icoFormat = {
    (char *) "ico", FileMatch, StringMatch,
    RasFileReadProc<ReadIcoImage>, RasStringReadProc<ReadIcoImage, 0>,
    RasFileWriteProc<WriteIcoImage>, RasStringWriteProc<WriteIcoImage>, NULL
};

} // namespace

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
