/*
 * bmp.cpp --
 *
 *	The "bmp" photo format: Windows and OS/2 bitmaps. The file header
 *	(signature, data offset) is read here; the info header in every size,
 *	masks, palette and pixels go through the shared bitmap decoder
 *	(formats/dib), and embedded JPEG and PNG streams through libjpeg and
 *	libpng. Writes an uncompressed 8-bit palette picture or a 24-bit
 *	picture, or with -alpha 1 32-bit pixels with their alpha under a V5
 *	header, with a resolution that the -format value may give.
 */
#include "dib.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

/* Pixels per metre written when no resolution is given: 75 dpi, with the
 * inch taken as 39 per metre. */
const int DEFAULT_RESOLUTION = 2925;

/* ---- Header and probe --------------------------------------------------- */

/* The file header and the info header. */
struct BmpHeaders {
    uint32_t dataOffset;	/* of the pixels, from the start of the file */
    uint32_t infoSize;
    DibHeader dib;		/* valid when the info size is known */
};

/*
 * Reads the 14-byte file header ("BM", file size, two reserved words, data
 * offset) and the info header. Returns 1 when the whole info header was
 * read (unknown sizes below 256 bytes are taken, for the reader to
 * refuse), 0 when the data is not a BMP or ends inside the headers.
 */
int
ReadBmpHeaders(DibStream *stream, BmpHeaders *h)
{
    unsigned char buf[128];
    if (!stream->Read(buf, 2) || buf[0] != 'B' || buf[1] != 'M') {
	return 0;
    }
    if (!stream->Read(buf + 2, 16)) {
	return 0;
    }
    h->dataOffset = RasLe32(buf + 10);
    h->infoSize = RasLe32(buf + 14);
    if (h->infoSize < 12 || h->infoSize > 255) {
	return 0;
    }
    if (!DibHeaderSizeKnown(h->infoSize)) {
	return 1;
    }
    memcpy(buf, buf + 14, 4);
    if (!stream->Read(buf + 4, h->infoSize - 4)) {
	return 0;
    }
    DibParseHeader(buf, h->infoSize, &h->dib);
    return 1;
}

/* A picture size the reader takes: both sides above 0 and within int. */
bool
SizeUsable(const DibHeader &dib)
{
    return dib.width > 0 && dib.height > 0 && dib.width <= INT_MAX && dib.height <= INT_MAX;
}

/* Returns 1 with the picture's size for a BMP (1 x 1 for one that the
 * reader will refuse with its reason), else 0. */
int
ProbeBmp(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    DibStream stream(handle);
    BmpHeaders h;
    if (!ReadBmpHeaders(&stream, &h)) {
	return 0;
    }
    if (DibHeaderSizeKnown(h.infoSize) && SizeUsable(h.dib)) {
	*widthPtr = (int) h.dib.width;
	*heightPtr = (int) h.dib.height;
    } else {
	*widthPtr = *heightPtr = 1;
    }
    return 1;
}

/* ---- Header checks ----------------------------------------------------- */

/*
 * Refuses what the reader does not decode: an unknown info header size, a
 * size outside 1 .. INT_MAX, bit counts that do not suit the compression,
 * top-down run-length data, Huffman 1D data, and pictures over the pixel
 * limit. Returns TCL_OK, or TCL_ERROR with the reason.
 */
int
CheckBmpHeader(Tcl_Interp *interp, const BmpHeaders &h)
{
    if (!DibHeaderSizeKnown(h.infoSize)) {
	RasAppendNumber(interp, "unsupported BMP info header of %lld bytes", h.infoSize);
	return TCL_ERROR;
    }
    const DibHeader &dib = h.dib;
    if (!SizeUsable(dib)) {
	Tcl_AppendResult(interp, "invalid BMP size ", (char *) NULL);
	RasAppendNumber(interp, "%lld", dib.width);
	RasAppendNumber(interp, " x %lld", dib.topDown ? -dib.height : dib.height);
	return TCL_ERROR;
    }
    const unsigned bits = dib.bits;
    switch (dib.kind) {
    case DIB_RGB:
    case DIB_BITFIELDS:
	if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24
		&& bits != 32 && bits != 64) {
	    RasAppendNumber(interp, "%lld", bits);
	    Tcl_AppendResult(interp, "-bits BMP file not (yet) supported", (char *) NULL);
	    return TCL_ERROR;
	}
	break;
    case DIB_RLE4:
    case DIB_RLE8:
	if (bits != 4 && bits != 8) {
	    Tcl_AppendResult(interp, "RLE compression not supported for ", (char *) NULL);
	    RasAppendNumber(interp, "%lld", bits);
	    Tcl_AppendResult(interp, "-bit pixel values", (char *) NULL);
	    return TCL_ERROR;
	}
	/* FALLTHRU */
    case DIB_RLE24:
	if (dib.topDown) {
	    Tcl_AppendResult(interp, "run-length compressed BMP files cannot be top-down",
		    (char *) NULL);
	    return TCL_ERROR;
	}
	break;
    case DIB_HUFFMAN:
	Tcl_AppendResult(interp, "Huffman 1D compressed BMP files are not supported",
		(char *) NULL);
	return TCL_ERROR;
    case DIB_JPEG:
    case DIB_PNG:
	break;
    }
    return RasCheckPixelLimit(interp, dib.width, dib.height);
}

/*
 * Reads what lies between the info header and the pixels: the masks that
 * follow a 40-byte header, the palette, and whatever the data offset
 * passes over. Leaves the stream at the pixels. Returns TCL_OK, or
 * TCL_ERROR with "Unexpected EOF".
 */
int
ReadBmpPalette(Tcl_Interp *interp, DibStream *stream, BmpHeaders *h, DibPalette *palette)
{
    DibHeader &dib = h->dib;
    unsigned char masks[16];
    const unsigned maskBytes = DibMaskBytes(dib);
    if (maskBytes > 0) {
	if (!stream->Read(masks, maskBytes)) {
	    return DibUnexpectedEof(interp);
	}
	DibTakeMasks(&dib, masks);
    }

    /* The palette: the colours-used count, or (when 0) the 1 << bits
     * entries of a palette depth. A data offset inside the palette cuts it
     * there (OS/2 files with short palettes carry no count). */
    uint64_t entries = dib.coloursUsed;
    if (entries == 0 && dib.bits <= 8) {
	entries = (uint64_t) 1 << dib.bits;
    }
    const uint64_t paletteStart = stream->Position();
    if (h->dataOffset >= paletteStart
	    && h->dataOffset < paletteStart + entries * dib.entrySize) {
	entries = (h->dataOffset - paletteStart) / dib.entrySize;
    }
    if (!palette->Read(stream, dib, entries)) {
	return DibUnexpectedEof(interp);
    }

    /* A data offset that points back into the headers skips nothing: the
     * pixels are taken to follow the palette. The end of the data here is
     * found by the pixel reads. */
    if (h->dataOffset > stream->Position()) {
	stream->Skip(h->dataOffset - stream->Position());
    }
    return TCL_OK;
}

/* ---- Reading --------------------------------------------------------- */

/* Picture rows to photo rows, the region's columns only. */
class PutterSink : public DibRowSink {
public:
    PutterSink(RasRowPutter *p, const RasRegion &rg) : putter(p), region(rg) {}
    int Row(int y, const unsigned char *rgba) override
    {
	return putter->Put(region.destY + y - region.srcY, rgba + 4 * (size_t) region.srcX);
    }
private:
    RasRowPutter *putter;
    RasRegion region;
};

/* One row of RGBA pixels, with or without its alpha. */
Tk_PhotoImageBlock
RgbaRow(int width, bool alpha)
{
    Tk_PhotoImageBlock block;
    block.pixelPtr = NULL;
    block.width = width;
    block.height = 1;
    block.pitch = 4 * width;
    block.pixelSize = 4;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = alpha ? 3 : 0;	/* same as red: no alpha */
    return block;
}

/* The picture of an embedded JPEG or PNG stream, which runs from the data
 * offset for the header's image size (or to the end of the data), put into
 * the photo. */
int
ReadEmbedded(Tcl_Interp *interp, DibStream *stream, const DibHeader &dib, const char *name,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    RasBytes bytes;
    if (!stream->Rest(dib.imageSize, &bytes)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    DibPicture picture;
    int code = dib.kind == DIB_PNG
	    ? DibDecodePng(interp, bytes.p, bytes.used, &picture)
	    : DibDecodeJpeg(interp, bytes.p, bytes.used, &picture);
    if (code != TCL_OK) {
	return TCL_ERROR;
    }
    return DibPutPicture(interp, photo, picture, destX, destY, width, height, srcX, srcY);
}

/*
 * Uncompressed 24-bit rows from a handle: Tk takes them as they are (blue
 * first), so they go to the photo without a conversion, a band of rows at
 * a time, from where they lie in a data object or read at once; top-down
 * bands in one put, bottom-up rows one a put. As the decoder has it, a row
 * the data cuts is given only when it holds the region's columns, and the
 * rows after it are not. Returns a Tcl result.
 */
int
PutBgrRows(Tcl_Interp *interp, DibStream *stream, const DibHeader &dib, const char *name,
	Tk_PhotoHandle photo, const RasRegion &rg)
{
    const uint64_t wideRow = ((uint64_t) 24 * (uint64_t) dib.width + 31) / 32 * 4;
    const int H = (int) dib.height;
    /* file rows first .. end - 1 hold the region's rows */
    const int first = dib.topDown ? rg.srcY : H - (rg.srcY + rg.height);
    const int end = dib.topDown ? rg.srcY + rg.height : H - rg.srcY;
    RasBuffer<unsigned char> scratch;
    const size_t band = RasBandRows((size_t) wideRow);
    if (wideRow > (uint64_t) 0x7fffffff || !scratch.Alloc(band * (size_t) wideRow, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    const size_t rowBytes = (size_t) wideRow;
    const size_t keepBytes = ((size_t) 24 * (size_t) (rg.srcX + rg.width) + 31) / 32 * 4;
    if (first > 0 && !stream->Skip((uint64_t) first * rowBytes)) {
	return TCL_OK;
    }
    Tk_PhotoImageBlock block;
    block.width = rg.width;
    block.pitch = (int) rowBytes;
    block.pixelSize = 3;
    block.offset[0] = 2;
    block.offset[1] = 1;
    block.offset[2] = 0;
    block.offset[3] = 3;	/* outside the pixel: opaque */
    for (int i = first, n; i < end; i += n) {
	n = end - i < (int) band ? end - i : (int) band;
	size_t got = 0;
	const unsigned char *data = RasTakeBytes(stream->Handle(), scratch.Get(),
		(size_t) n * rowBytes, &got);
	const bool ended = got < (size_t) n * rowBytes;
	n = (int) (got / rowBytes);
	if (ended && got - (size_t) n * rowBytes >= keepBytes) {
	    n++;	/* a cut row that holds the region's columns */
	}
	for (int k = 0; k < n;) {
	    /* picture row of file row i + k, and how many rows go at once */
	    const int y = dib.topDown ? i + k : H - 1 - (i + k);
	    const int rows = dib.topDown ? n - k : 1;
	    block.pixelPtr = (unsigned char *) data + (size_t) k * rowBytes
		    + (size_t) rg.srcX * 3;
	    block.height = rows;
	    if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + y - rg.srcY,
		    rg.width, rows, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
		return TCL_ERROR;
	    }
	    k += rows;
	}
	if (ended) {
	    break;
	}
    }
    return TCL_OK;
}

/*
 * The pixel rows of the region, decoded from the stream's position into
 * the photo (which grows to hold the region). Returns TCL_OK, or TCL_ERROR
 * with the message.
 */
int
ReadBmpRows(Tcl_Interp *interp, DibStream *stream, const DibHeader &dib,
	const DibPalette &palette, const char *name, Tk_PhotoHandle photo, int destX,
	int destY, int width, int height, int srcX, int srcY)
{
    RasRegion rg;
    if (RasBeginRegion(interp, photo, (int) dib.width, (int) dib.height, destX, destY, width,
	    height, srcX, srcY, &rg) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    /* (rows of a size that a band may hold: the decoder keeps only the
     * region's part of longer ones) */
    if (dib.kind == DIB_RGB && dib.bits == 24 && stream->FromHandle()
	    && dib.width <= (1 << 22)) {
	return PutBgrRows(interp, stream, dib, name, photo, rg);
    }
    RasRowPutter putter(interp, photo, RgbaRow(rg.width, DibHasAlpha(dib, false)),
	    rg.destX, rg.destY, rg.width, rg.height, TK_PHOTO_COMPOSITE_SET);
    PutterSink sink(&putter, rg);
    /* Only the bytes of a row up to the region's right edge are kept; a
     * header may promise rows of gigabytes, which must not cost memory that
     * the photo itself does not need. */
    DibTarget target;
    target.keepWidth = rg.srcX + rg.width;
    target.firstRow = rg.srcY;
    target.endRow = rg.srcY + rg.height;
    target.zeroFill = false;
    target.alpha32 = false;
    if (DibDecodePixels(interp, name, stream, dib, palette, target, &sink) != TCL_OK) {
	return TCL_ERROR;
    }
    return putter.Flush();
}

/* The read core: headers, checks, palette, then the pixel rows or the
 * embedded stream of the region. */
int
ReadBmpImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    DibStream stream(handle);
    BmpHeaders h;
    if (!ReadBmpHeaders(&stream, &h)) {
	/* Matching passed, so the headers ended early. */
	return DibUnexpectedEof(interp);
    }
    if (CheckBmpHeader(interp, h) != TCL_OK) {
	return TCL_ERROR;
    }
    DibPalette palette;
    if (ReadBmpPalette(interp, &stream, &h, &palette) != TCL_OK) {
	return TCL_ERROR;
    }
    if (h.dib.kind == DIB_JPEG || h.dib.kind == DIB_PNG) {
	return ReadEmbedded(interp, &stream, h.dib, name, photo, destX, destY, width, height,
		srcX, srcY);
    }
    return ReadBmpRows(interp, &stream, h.dib, palette, name, photo, destX, destY, width,
	    height, srcX, srcY);
}

/* ---- Writing -------------------------------------------------------- */

/* "invalid format: "<format>"" in the result; TCL_ERROR. */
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
 * The -format value of a write: "bmp", "bmp RES", or "bmp" followed by
 * option and value pairs: "-resolution RES" and "-alpha BOOL". RES is
 * "x ?y? ?unit?" and unit one of c (per cm), i (per inch), m (per mm),
 * p (per point). Without a unit the numbers give only the ratio of the
 * two directions.
 */
int ParseResolution(Tcl_Interp *interp, Tcl_Obj *resObj, int *xResPtr, int *yResPtr);

/* The -format value of a write (see above): TCL_OK with the resolution
 * and the alpha flag, or TCL_ERROR with the reason. */
int
ParseBmpOptions(Tcl_Interp *interp, Tcl_Obj *format, int *xResPtr, int *yResPtr,
	int *alphaPtr)
{
    int objc = 0;
    Tcl_Obj **objv = NULL;
    if (Ras_ObjListElements(interp, format, &objc, &objv) != TCL_OK) {
	return TCL_ERROR;
    }
    *xResPtr = *yResPtr = DEFAULT_RESOLUTION;
    *alphaPtr = 0;
    if (objc <= 1) {
	return TCL_OK;
    } else if (objc == 2) {
	return ParseResolution(interp, objv[1], xResPtr, yResPtr);
    } else if (objc % 2 == 0) {
	return InvalidFormat(interp, format);
    }
    for (int i = 1; i < objc; i += 2) {
	const char *opt = Ras_ObjStringEx(objv[i], NULL);
	if (strlen(opt) >= 2 && RasPrefixMatch(opt, "-resolution")) {
	    if (ParseResolution(interp, objv[i + 1], xResPtr, yResPtr) != TCL_OK) {
		return TCL_ERROR;
	    }
	} else if (strlen(opt) >= 2 && RasPrefixMatch(opt, "-alpha")) {
	    if (ParseBoolWord(interp, Ras_ObjStringEx(objv[i + 1], NULL), "alpha",
		    alphaPtr) != TCL_OK) {
		return TCL_ERROR;
	    }
	} else {
	    return InvalidFormat(interp, format);
	}
    }
    return TCL_OK;
}

/* The resolution of the -format value (see above) in pixels per metre.
 * Returns TCL_OK, or TCL_ERROR with the reason. */
int
ParseResolution(Tcl_Interp *interp, Tcl_Obj *resObj, int *xResPtr, int *yResPtr)
{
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

/* The 14-byte file header at p: "BM", the file size and the data offset. */
void
PutFileHeader(unsigned char *p, uint32_t fileSize, uint32_t dataOffset)
{
    p[0] = 'B';
    p[1] = 'M';
    RasPutLe32(p + 2, fileSize);
    RasPutLe32(p + 10, dataOffset);
}

/*
 * 32-bit pixels with their alpha: a V5 header (124 bytes) whose bit fields
 * give blue, green, red and alpha in the bytes of each pixel, sRGB as its
 * colour space; rows bottom-up. Returns TCL_OK, or TCL_ERROR with the
 * message.
 */
int
WriteBmpAlpha(Tcl_Interp *interp, const char *name, DataHandle *handle,
	Tk_PhotoImageBlock *block, int xRes, int yRes)
{
    const int width = block->width > 0 ? block->width : 0;
    const int height = block->height > 0 ? block->height : 0;
    const int alphaOff = RasAlphaOffset(block);
    const size_t rowSize = 4 * (size_t) width;
    size_t dataSize;
    if (!RasMul(rowSize, (size_t) height, &dataSize) || dataSize > 0xFFFFFFFFu - 138) {
	Tcl_AppendResult(interp, "image too large for a BMP file", (char *) NULL);
	return TCL_ERROR;
    }
    unsigned char header[138];
    memset(header, 0, sizeof(header));
    PutFileHeader(header, (uint32_t) (dataSize + sizeof(header)), (uint32_t) sizeof(header));
    DibInfoFields info = {124, (uint32_t) width, (uint32_t) height, 32, 3 /* bit fields */,
	(uint32_t) dataSize, (uint32_t) xRes, (uint32_t) yRes, 0};
    DibPutInfoHeader(header + 14, info);
    RasPutLe32(header + 54, 0x00FF0000);	/* red */
    RasPutLe32(header + 58, 0x0000FF00);	/* green */
    RasPutLe32(header + 62, 0x000000FF);	/* blue */
    RasPutLe32(header + 66, 0xFF000000);	/* alpha */
    RasPutLe32(header + 70, 0x73524742);	/* 'sRGB' */
    RasPutLe32(header + 122, 4);		/* intent: pictures */
    if (DibWrite(interp, name, handle, header, sizeof(header)) != TCL_OK) {
	return TCL_ERROR;
    }
    return DibWriteRowsUp(interp, name, handle, height, rowSize,
	    [&](int y, unsigned char *row) { DibBgraRow(block, y, alphaOff, row); });
}

/*
 * The write core: with -alpha 1 the 32-bit picture above; else an 8-bit
 * palette picture when the photo has at most 256 colours and more than 511
 * pixels (smaller ones would be mostly palette), or 24 bits. Fully
 * transparent pixels are written light grey. Returns TCL_OK, or TCL_ERROR
 * with the message.
 */
int
WriteBmpImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    int xRes, yRes, alpha;
    if (ParseBmpOptions(interp, format, &xRes, &yRes, &alpha) != TCL_OK) {
	return TCL_ERROR;
    }
    if (alpha) {
	return WriteBmpAlpha(interp, name, handle, block, xRes, yRes);
    }
    const int width = block->width > 0 ? block->width : 0;
    const int height = block->height > 0 ? block->height : 0;
    const int alphaOff = RasAlphaOffset(block);
    const DibRgb rgb(block);
    const uint32_t TRANSPARENT_GREY = 0xD9D9D9;

    auto colourAt = [&](int x, int y) -> uint32_t {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch
		+ (size_t) x * block->pixelSize;
	if (alphaOff >= 0 && p[alphaOff] == 0) {
	    return TRANSPARENT_GREY;
	}
	return rgb.Of(p);
    };

    DibColours colours;
    DibCollectColours(width, height, colourAt, [](int, int, int) {}, &colours);
    const bool indexed = !colours.many && (int64_t) width * height > 511;
    const int bytesPerPixel = indexed ? 1 : 3;
    const size_t rowSize = ((size_t) width * bytesPerPixel + 3) & ~(size_t) 3;
    const uint32_t dataOffset = indexed ? 1078 : 54;

    unsigned char header[54 + 1024];
    memset(header, 0, sizeof(header));
    PutFileHeader(header, (uint32_t) (rowSize * height + dataOffset), dataOffset);
    DibInfoFields info = {40, (uint32_t) width, (uint32_t) height, indexed ? 8u : 24u, 0,
	(uint32_t) (rowSize * height), (uint32_t) xRes, (uint32_t) yRes, indexed ? 256u : 0u};
    DibPutInfoHeader(header + 14, info);
    if (indexed) {
	DibPutPalette(header + 54, colours.colour, colours.count, NULL);
    }
    if (DibWrite(interp, name, handle, header, dataOffset) != TCL_OK) {
	return TCL_ERROR;
    }
    return DibWriteRowsUp(interp, name, handle, height, rowSize,
	    [&](int y, unsigned char *dst) {
		for (int x = 0; x < width; x++) {
		    uint32_t c = colourAt(x, y);
		    if (indexed) {
			*dst++ = (unsigned char) colours.index.Find(c);
		    } else {
			*dst++ = (unsigned char) c;
			*dst++ = (unsigned char) (c >> 8);
			*dst++ = (unsigned char) (c >> 16);
		    }
		}
	    });
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc bmpDesc = {"bmp", 'B', ProbeBmp, ReadBmpImage, WriteBmpImage};

Tk_PhotoImageFormat bmpFormat = RasFormatRecord<bmpDesc>();

} // namespace

/* Registers the "bmp" format and provides rastr::bmp. */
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
