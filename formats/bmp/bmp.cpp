/*
 * bmp.cpp --
 *
 *	The "bmp" photo format: Windows and OS/2 bitmaps. Reads the OS/2
 *	core (12-byte), Windows (40-byte) and OS/2 2.x (64-byte) info
 *	headers with bottom-up rows of 1, 4, 8, 16, 24 or 32 bits per pixel,
 *	and run-length data of 4 and 8 bits. Writes an uncompressed 8-bit
 *	palette picture or a 24-bit picture, with a resolution that the
 *	-format value may give.
 */
#include "frame.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

/* Pixels per metre written when no resolution is given: 75 dpi, with the
 * inch taken as 39 per metre. */
const int DEFAULT_RESOLUTION = 2925;

/* What the header parser found. */
struct BmpHeader {
    int width;
    int height;
    int bits;
    int compression;
    int colours;		/* palette entries (or 1 << bits) */
    uint32_t masks[3];		/* red, green, blue for compression 3 */
};

/*
 * Reads the file header and the info header. Without a palette buffer it
 * stops after the size (enough for matching). With one it goes on to the
 * channel masks and the palette (blue, green, red per entry; at least 256
 * entries, zero-filled, so that any 8-bit index stays inside it) and skips
 * to the first pixel byte. Returns 1 for a usable header, else 0.
 */
int
ReadBmpHeader(DataHandle *handle, BmpHeader *hdr, RasBuffer<unsigned char> *palette)
{
    unsigned char buf[64];
    if (!RasReadExact(handle, buf, 2) || buf[0] != 'B' || buf[1] != 'M') {
	return 0;
    }
    /* File offsets 2 to 25. */
    if (!RasReadExact(handle, buf + 2, 24)) {
	return 0;
    }
    if (buf[15] != 0 || buf[16] != 0 || buf[17] != 0) {
	return 0;
    }
    const int headerSize = buf[14];
    if (headerSize != 12 && headerSize != 40 && headerSize != 64) {
	return 0;
    }
    const uint32_t dataOffset = RasLe32(buf + 10);
    hdr->compression = 0;
    hdr->colours = 0;
    hdr->masks[0] = hdr->masks[1] = hdr->masks[2] = 0;
    if (headerSize == 12) {
	hdr->width = (int) RasLe16(buf + 18);
	hdr->height = (int) RasLe16(buf + 20);
	hdr->bits = buf[24];
    } else {
	hdr->width = (int32_t) RasLe32(buf + 18);
	hdr->height = (int32_t) RasLe32(buf + 22);
	/* File offsets 26 to 49. */
	if (!RasReadExact(handle, buf + 26, 24)) {
	    return 0;
	}
	hdr->bits = buf[28];
	hdr->compression = buf[30];
	hdr->colours = (int) RasLe16(buf + 46);
    }
    if (hdr->width <= 0 || hdr->height <= 0) {
	return 0;		/* top-down pictures too */
    }
    if (palette == NULL) {
	return 1;
    }

    /* The rest of the info header. */
    if (headerSize > 36) {
	if (!RasReadExact(handle, buf, (size_t) (headerSize - 36))) {
	    return 0;
	}
    }
    int64_t consumed = 14 + headerSize;
    if (hdr->compression == 3) {
	if (!RasReadExact(handle, buf, 12)) {
	    return 0;
	}
	for (int i = 0; i < 3; i++) {
	    hdr->masks[i] = RasLe32(buf + 4 * i);
	}
	consumed += 12;
    }
    if (hdr->colours == 0 && hdr->bits <= 23) {
	hdr->colours = 1 << hdr->bits;
    }
    if (hdr->bits <= 15) {
	const int entrySize = headerSize == 12 ? 3 : 4;
	const size_t entries = hdr->colours > 256 ? (size_t) hdr->colours : 256;
	if (!palette->Alloc(3 * entries)) {
	    return 0;
	}
	for (int i = 0; i < hdr->colours; i++) {
	    if (!RasReadExact(handle, buf, (size_t) entrySize)) {
		return 0;
	    }
	    memcpy(palette->Get() + 3 * (size_t) i, buf, 3);
	}
	consumed += (int64_t) hdr->colours * entrySize;
    }

    /* Skip whatever lies between the palette and the pixels. A data offset
     * that points back into the headers skips nothing: the pixels are taken
     * to follow the palette. The end of the data here is found by the pixel
     * reads. */
    int64_t gap = (int64_t) dataOffset - consumed;
    while (gap > 0) {
	size_t piece = gap > (int64_t) sizeof(buf) ? sizeof(buf) : (size_t) gap;
	if (!RasReadExact(handle, buf, piece)) {
	    break;
	}
	gap -= (int64_t) piece;
    }
    return 1;
}

/* Reads past n bytes; false when the data ends first. */
bool
SkipBytes(DataHandle *handle, size_t n)
{
    unsigned char buf[4096];
    while (n > 0) {
	size_t piece = n > sizeof(buf) ? sizeof(buf) : n;
	if (!RasReadExact(handle, buf, piece)) {
	    return false;
	}
	n -= piece;
    }
    return true;
}

/* Read-ahead over the channel for run-length data, switched off on every
 * way out of the reader. */
/* Channel of a 16-bit pixel: ((pixel & mask) >> right) << left, low 8 bits. */
struct Channel16 {
    uint32_t mask;
    int right;
    int left;
};

void
SetupChannel(Channel16 *c, uint32_t mask)
{
    c->mask = mask;
    c->right = 0;
    c->left = 0;
    if (mask == 0) {
	return;
    }
    while (!((mask >> c->right) & 1)) {
	c->right++;
    }
    int n = __builtin_popcount(mask);
    if (n <= 8) {
	c->left = 8 - n;
    } else {
	/* A channel wider than a byte keeps its 8 most significant bits. */
	c->right += n - 8;
    }
}

inline unsigned char
Apply(const Channel16 &c, unsigned pixel)
{
    return (unsigned char) ((((pixel & c.mask) >> c.right) << c.left) & 0xFF);
}

int
ReadBmpImage(Tcl_Interp *interp, DataHandle *handle, const char *name,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    BmpHeader hdr;
    RasBuffer<unsigned char> palette;
    if (!ReadBmpHeader(handle, &hdr, &palette)) {
	/* Matching passed, so the headers ended early. */
	Tcl_AppendResult(interp, "Unexpected EOF", (char *) NULL);
	return TCL_ERROR;
    }
    const unsigned char *pal = palette.Get();

    const bool uncompressed = hdr.compression == 0 || hdr.compression == 3;
    if (uncompressed) {
	if (hdr.bits != 1 && hdr.bits != 4 && hdr.bits != 8 && hdr.bits != 16
		&& hdr.bits != 24 && hdr.bits != 32) {
	    RasAppendNumber(interp, "%lld", hdr.bits);
	    Tcl_AppendResult(interp, "-bits BMP file not (yet) supported", (char *) NULL);
	    return TCL_ERROR;
	}
    } else if (hdr.bits != 4 && hdr.bits != 8) {
	Tcl_AppendResult(interp, "RLE compression not supported for ", (char *) NULL);
	RasAppendNumber(interp, "%lld", hdr.bits);
	Tcl_AppendResult(interp, "-bit pixel values", (char *) NULL);
	return TCL_ERROR;
    }

    Channel16 chan16[3];
    if (hdr.bits == 16) {
	if (hdr.compression == 3) {
	    for (int i = 0; i < 3; i++) {
		SetupChannel(&chan16[i], hdr.masks[i]);
	    }
	} else {
	    chan16[0] = {0x7C00, 10, 3};
	    chan16[1] = {0x03E0, 5, 3};
	    chan16[2] = {0x001F, 0, 3};
	}
    }

    /* The pixel limit, the clipped region and a photo that can hold it,
     * before anything of the picture's size is allocated. */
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
    RasReadAhead readAhead(hdr.compression == 1 || hdr.compression == 2);

    RasBuffer<unsigned char> out;
    if (!out.Alloc(3 * (size_t) width)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block;
    block.pixelPtr = out.Get();
    block.width = width;
    block.height = 1;
    block.pitch = 3 * width;
    block.pixelSize = 3;
    block.offset[0] = 2;
    block.offset[1] = 1;
    block.offset[2] = 0;
    block.offset[3] = 2;	/* same as red: no alpha */
    RasRowPutter putter(interp, photo, block, destX, destY, width, height,
	    TK_PHOTO_COMPOSITE_SET);

    if (uncompressed) {
	/* Only the bytes of a row up to the region's right edge are kept; the
	 * rest is read past. A header may promise rows of gigabytes, which
	 * must not cost memory that the photo itself does not need. */
	const size_t rowBytes = (((size_t) hdr.bits * (size_t) hdr.width + 31) / 32) * 4;
	const size_t keepBytes = (((size_t) hdr.bits * (size_t) (srcX + width) + 31) / 32) * 4;
	const size_t tailBytes = rowBytes - keepBytes;
	RasBuffer<unsigned char> row;
	if (!row.Alloc(keepBytes)) {
	    RasNoMemory(interp, name);
	    return TCL_ERROR;
	}
	unsigned char *src = row.Get();
	/* Rows below the region come first in the file. */
	for (int i = hdr.height - srcY - height; i > 0; i--) {
	    if (!SkipBytes(handle, rowBytes)) {
		return putter.Flush();
	    }
	}
	for (int y = destY + height - 1; y >= destY; y--) {
	    /* Pixel data that ends early leaves the rest of the region as the
	     * photo had it; a row is put when its region's bytes arrived. */
	    if (!RasReadExact(handle, src, keepBytes)) {
		return putter.Flush();
	    }
	    unsigned char *dst = out.Get();
	    block.pixelPtr = dst;
	    switch (hdr.bits) {
	    case 1:
		for (int x = srcX; x < srcX + width; x++, dst += 3) {
		    int index = (src[x >> 3] >> (7 - (x & 7))) & 1;
		    memcpy(dst, pal + 3 * index, 3);
		}
		break;
	    case 4:
		for (int x = srcX; x < srcX + width; x++, dst += 3) {
		    int index = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
		    memcpy(dst, pal + 3 * index, 3);
		}
		break;
	    case 8:
		for (int x = srcX; x < srcX + width; x++, dst += 3) {
		    memcpy(dst, pal + 3 * (size_t) src[x], 3);
		}
		break;
	    case 16:
		for (int x = srcX; x < srcX + width; x++, dst += 3) {
		    unsigned pixel = RasLe16(src + 2 * (size_t) x);
		    dst[0] = Apply(chan16[2], pixel);
		    dst[1] = Apply(chan16[1], pixel);
		    dst[2] = Apply(chan16[0], pixel);
		}
		break;
	    case 24:
		block.pixelPtr = src + 3 * (size_t) srcX;
		break;
	    case 32:
		for (int x = srcX; x < srcX + width; x++, dst += 3) {
		    memcpy(dst, src + 4 * (size_t) x, 3);
		}
		break;
	    }
	    if (putter.Put(y, block.pixelPtr) != TCL_OK) {
		return TCL_ERROR;
	    }
	    if (!SkipBytes(handle, tailBytes)) {
		return putter.Flush();
	    }
	}
	return putter.Flush();
    }

    /*
     * Run-length data, RLE8 or RLE4 by the bit count. Pairs of bytes: a
     * count above 0 repeats the value (two alternating nibbles for RLE4);
     * a count of 0 escapes: 0 end of line, 1 end of picture, 2 delta, and
     * 3 to 255 an absolute run padded to an even number of bytes. Pixels
     * that no run sets (after a delta or an early end of line) show
     * palette entry 0; rows that a delta passes over are not stored.
     */
    const int fileWidth = hdr.width;
    /* The row buffer ends at the region's right edge: pixels further right
     * are never shown, and the file width may be huge. */
    const int lineWidth = srcX + width;
    RasBuffer<unsigned char> line;
    if (!line.Alloc(3 * (size_t) lineWidth)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    unsigned char *rowBuf = line.Get();
    auto clearRow = [&]() {
	for (int x = 0; x < lineWidth; x++) {
	    memcpy(rowBuf + 3 * (size_t) x, pal, 3);
	}
    };
    clearRow();
    block.pixelPtr = rowBuf + 3 * (size_t) srcX;

    int r = hdr.height - 1;	/* picture row, 0 at the top */
    int x = 0;
    bool dirty = false;
    auto storeRow = [&]() -> int {
	if (r >= srcY && r < srcY + height) {
	    if (putter.Put(destY + r - srcY, block.pixelPtr) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	if (r >= 0) {
	    clearRow();
	}
	dirty = false;
	return TCL_OK;
    };
    auto setPixel = [&](int index) {
	if (x < fileWidth && r >= 0) {
	    if (x < lineWidth) {
		memcpy(rowBuf + 3 * (size_t) x, pal + 3 * index, 3);
	    }
	    dirty = true;
	}
	if (x < fileWidth) {
	    x++;
	}
    };
    const bool rle4 = hdr.bits == 4;
    unsigned char pair[2];
    unsigned char data[256];
    for (;;) {
	if (!RasReadExact(handle, pair, 2)) {
	    Tcl_AppendResult(interp, "Unexpected EOF", (char *) NULL);
	    return TCL_ERROR;
	}
	int count = pair[0];
	int value = pair[1];
	if (count > 0) {
	    for (int i = 0; i < count; i++) {
		setPixel(rle4 ? ((i & 1) ? (value & 0x0F) : (value >> 4)) : value);
	    }
	    continue;
	}
	switch (value) {
	case 0:		/* end of line */
	    if (storeRow() != TCL_OK) {
		return TCL_ERROR;
	    }
	    if (r >= 0) {
		r--;
	    }
	    x = 0;
	    break;
	case 1:		/* end of picture; it may close the last line */
	    if (dirty && storeRow() != TCL_OK) {
		return TCL_ERROR;
	    }
	    return putter.Flush();
	case 2: {	/* delta: right and up */
	    if (!RasReadExact(handle, pair, 2)) {
		Tcl_AppendResult(interp, "Unexpected EOF", (char *) NULL);
		return TCL_ERROR;
	    }
	    int dx = pair[0];
	    int dy = pair[1];
	    if (dy != 0) {
		if (storeRow() != TCL_OK) {
		    return TCL_ERROR;
		}
		r = r - dy < -1 ? -1 : r - dy;
	    }
	    x = x + dx > fileWidth ? fileWidth : x + dx;
	    break;
	}
	default: {	/* absolute run */
	    int bytes = rle4 ? (value + 1) / 2 : value;
	    if (bytes & 1) {
		bytes++;
	    }
	    if (!RasReadExact(handle, data, (size_t) bytes)) {
		Tcl_AppendResult(interp, "Unexpected EOF", (char *) NULL);
		return TCL_ERROR;
	    }
	    for (int i = 0; i < value; i++) {
		setPixel(rle4 ? ((i & 1) ? (data[i >> 1] & 0x0F) : (data[i >> 1] >> 4))
			: data[i]);
	    }
	    break;
	}
	}
    }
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
InvalidFormat(Tcl_Interp *interp, Tcl_Obj *format)
{
    Tcl_AppendResult(interp, "invalid format: \"", Ras_ObjStringEx(format, NULL), "\"",
	    (char *) NULL);
    return TCL_ERROR;
}

/* A resolution number: 0 to 1e20. */
int
GetResolution(Tcl_Interp *interp, Tcl_Obj *obj, double *valuePtr)
{
    if (Tcl_GetDoubleFromObj(interp, obj, valuePtr) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!(*valuePtr >= 0.0 && *valuePtr <= 1e20)) {
	Tcl_AppendResult(interp, "Wrong resolution: \"", Ras_ObjStringEx(obj, NULL), "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* Rounds to pixels per metre; the header field holds a signed 32-bit value. */
int
PixelsPerMetre(Tcl_Interp *interp, Tcl_Obj *obj, double value, int *result)
{
    double v = value + 0.5;
    if (!(v < 2147483648.0)) {
	Tcl_AppendResult(interp, "Wrong resolution: \"", Ras_ObjStringEx(obj, NULL), "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    *result = (int) v;
    return TCL_OK;
}

/*
 * The -format value of a write: "bmp", "bmp RES" or "bmp -resolution RES",
 * where RES is "x ?y? ?unit?" and unit one of c (per cm), i (per inch),
 * m (per mm), p (per point). Without a unit the numbers give only the
 * ratio of the two directions.
 */
int
ParseBmpOptions(Tcl_Interp *interp, Tcl_Obj *format, int *xResPtr, int *yResPtr)
{
    int objc = 0;
    Tcl_Obj **objv = NULL;
    if (Ras_ObjListElements(interp, format, &objc, &objv) != TCL_OK) {
	return TCL_ERROR;
    }
    *xResPtr = *yResPtr = DEFAULT_RESOLUTION;
    Tcl_Obj *resObj;
    if (objc <= 1) {
	return TCL_OK;
    } else if (objc == 2) {
	resObj = objv[1];
    } else if (objc == 3) {
	const char *opt = Ras_ObjStringEx(objv[1], NULL);
	if (strlen(opt) < 2 || !RasPrefixMatch(opt, "-resolution")) {
	    return InvalidFormat(interp, format);
	}
	resObj = objv[2];
    } else {
	return InvalidFormat(interp, format);
    }

    int n = 0;
    Tcl_Obj **elems = NULL;
    if (Ras_ObjListElements(interp, resObj, &n, &elems) != TCL_OK) {
	return TCL_ERROR;
    }
    if (n < 1 || n > 3) {
	Tcl_AppendResult(interp, "Wrong resolution parameters: \"",
		Ras_ObjStringEx(resObj, NULL), "\"", (char *) NULL);
	return TCL_ERROR;
    }
    double x, y = 0.0;
    if (GetResolution(interp, elems[0], &x) != TCL_OK) {
	return TCL_ERROR;
    }
    char unit = '\0';
    if (n >= 2) {
	const char *last = Ras_ObjStringEx(elems[n - 1], NULL);
	if (last[0] != '\0' && last[1] == '\0' && strchr("cimp", last[0]) != NULL) {
	    unit = last[0];
	    n--;
	}
    }
    if (n == 3) {
	Tcl_AppendResult(interp, "Wrong unit: \"", Ras_ObjStringEx(elems[2], NULL), "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    Tcl_Obj *yObj = n == 2 ? elems[1] : elems[0];
    if (n == 2 && GetResolution(interp, elems[1], &y) != TCL_OK) {
	return TCL_ERROR;
    }

    if (unit != '\0') {
	double factor = unit == 'c' ? 100.0
		: unit == 'i' ? 39.37007874015748
		: unit == 'm' ? 1000.0
		: 2834.645669291339;
	if (PixelsPerMetre(interp, elems[0], x * factor, xResPtr) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (n == 2) {
	    return PixelsPerMetre(interp, yObj, y * factor, yResPtr);
	}
	*yResPtr = *xResPtr;
	return TCL_OK;
    }
    if (x == 0.0) {
	*xResPtr = *yResPtr = 0;
    } else if (n == 2) {
	return PixelsPerMetre(interp, yObj, y * DEFAULT_RESOLUTION / x, yResPtr);
    }
    return TCL_OK;
}

int
WriteFailed(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "Error writing \"", name, "\"", (char *) NULL);
    return TCL_ERROR;
}

int
WriteBmpImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    int xRes, yRes;
    if (ParseBmpOptions(interp, format, &xRes, &yRes) != TCL_OK) {
	return TCL_ERROR;
    }
    const int width = block->width > 0 ? block->width : 0;
    const int height = block->height > 0 ? block->height : 0;
    const int alphaOff = RasAlphaOffset(block);
    const int redOff = block->offset[0];
    const int greenOff = block->offset[1];
    const int blueOff = block->offset[2];
    const uint32_t TRANSPARENT_GREY = 0xD9D9D9;

    auto colourAt = [&](int x, int y) -> uint32_t {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch
		+ (size_t) x * block->pixelSize;
	if (alphaOff >= 0 && p[alphaOff] == 0) {
	    return TRANSPARENT_GREY;
	}
	return ((uint32_t) p[redOff] << 16) | ((uint32_t) p[greenOff] << 8) | p[blueOff];
    };

    /* Distinct colours in order of first appearance, up to 257. */
    uint32_t palette[256];
    int numColours = 0;
    bool many = false;
    RasColourIndex index;
    for (int y = 0; y < height && !many; y++) {
	for (int x = 0; x < width; x++) {
	    uint32_t c = colourAt(x, y);
	    if (index.Find(c) < 0) {
		if (numColours == 256) {
		    many = true;
		    break;
		}
		index.Add(c, numColours);
		palette[numColours++] = c;
	    }
	}
    }
    const bool indexed = !many && (int64_t) width * height > 511;
    const int bytesPerPixel = indexed ? 1 : 3;
    const size_t rowSize = ((size_t) width * bytesPerPixel + 3) & ~(size_t) 3;
    const uint32_t dataOffset = indexed ? 1078 : 54;

    unsigned char header[54];
    memset(header, 0, sizeof(header));
    header[0] = 'B';
    header[1] = 'M';
    PutLe32(header + 2, (uint32_t) (rowSize * height + dataOffset));
    PutLe32(header + 10, dataOffset);
    PutLe32(header + 14, 40);
    PutLe32(header + 18, (uint32_t) width);
    PutLe32(header + 22, (uint32_t) height);
    PutLe16(header + 26, 1);
    PutLe16(header + 28, indexed ? 8 : 24);
    PutLe32(header + 34, (uint32_t) (rowSize * height));
    PutLe32(header + 38, (uint32_t) xRes);
    PutLe32(header + 42, (uint32_t) yRes);
    PutLe32(header + 46, indexed ? 256 : 0);
    PutLe32(header + 50, indexed ? 256 : 0);
    if (Ras_WriteBlock(handle, (const char *) header, sizeof(header)) != (int64_t) sizeof(header)) {
	return WriteFailed(interp, name);
    }
    if (indexed) {
	unsigned char entries[1024];
	memset(entries, 0, sizeof(entries));
	for (int i = 0; i < numColours; i++) {
	    entries[4 * i] = (unsigned char) palette[i];
	    entries[4 * i + 1] = (unsigned char) (palette[i] >> 8);
	    entries[4 * i + 2] = (unsigned char) (palette[i] >> 16);
	}
	if (Ras_WriteBlock(handle, (const char *) entries, sizeof(entries))
		!= (int64_t) sizeof(entries)) {
	    return WriteFailed(interp, name);
	}
    }

    RasBuffer<unsigned char> row;
    if (!row.Alloc(rowSize)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (int y = height - 1; y >= 0; y--) {
	unsigned char *dst = row.Get();
	for (int x = 0; x < width; x++) {
	    uint32_t c = colourAt(x, y);
	    if (indexed) {
		*dst++ = (unsigned char) index.Find(c);
	    } else {
		*dst++ = (unsigned char) c;
		*dst++ = (unsigned char) (c >> 8);
		*dst++ = (unsigned char) (c >> 16);
	    }
	}
	if (Ras_WriteBlock(handle, (const char *) row.Get(), rowSize) != (int64_t) rowSize) {
	    return WriteFailed(interp, name);
	}
    }
    return TCL_OK;
}

/* ---- The six procedures ------------------------------------------------ */

int
FileMatch(Tcl_Channel chan, const char *, Tcl_Obj *, int *widthPtr, int *heightPtr,
	Tcl_Interp *)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    BmpHeader hdr;
    if (!ReadBmpHeader(&handle, &hdr, NULL)) {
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
    if (!Ras_BeginRead(data, 'B', &handle)) {
	return 0;
    }
    BmpHeader hdr;
    if (!ReadBmpHeader(&handle, &hdr, NULL)) {
	return 0;
    }
    *widthPtr = hdr.width;
    *heightPtr = hdr.height;
    return 1;
}

int
FileRead(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName, Tcl_Obj *,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    DataHandle handle;
    RasReadChannelHandle(&handle, chan);
    return ReadBmpImage(interp, &handle, fileName, photo, destX, destY, width, height,
	    srcX, srcY);
}

int
StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    DataHandle handle;
    Ras_BeginRead(data, 'B', &handle);
    return ReadBmpImage(interp, &handle, "InlineData", photo, destX, destY, width, height,
	    srcX, srcY);
}

Tk_PhotoImageFormat bmpFormat = {
    (char *) "bmp", FileMatch, StringMatch,
    FileRead, StringRead,
    RasFileWriteProc<WriteBmpImage>, RasStringWriteProc<WriteBmpImage>, NULL
};

} // namespace

RAS_EXPORT int
Rastrixbmp_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&bmpFormat};
    return RasInitPlugin(interp, "rastr::bmp", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixbmp_SafeInit(Tcl_Interp *interp)
{
    return Rastrixbmp_Init(interp);
}
