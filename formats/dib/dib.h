/*
 * dib.h --
 *
 *	The device-independent bitmap that BMP files and ICO/CUR entries
 *	share: the info header in each of its sizes, channel masks, the
 *	palette and the pixel rows in every depth and compression, and the
 *	PNG and JPEG streams that a bitmap or an icon may hold instead.
 *	Compiled into the bmp and ico plug-ins (each keeps its own file
 *	structure, options and messages).
 */
#ifndef RASTR_DIB_H
#define RASTR_DIB_H

#include "frame.h"

/* How the pixel data of a bitmap is stored. */
enum DibKind {
    DIB_RGB,		/* uncompressed, palette or default channel layout */
    DIB_BITFIELDS,	/* uncompressed 16 or 32 bits through masks */
    DIB_RLE4,
    DIB_RLE8,
    DIB_RLE24,		/* OS/2 2.x */
    DIB_HUFFMAN,	/* OS/2 2.x Huffman 1D (not decoded) */
    DIB_JPEG,		/* an embedded JPEG stream */
    DIB_PNG		/* an embedded PNG stream */
};

/* What an info header says. */
struct DibHeader {
    uint32_t size;		/* bytes of the info header */
    int64_t width;		/* as stored (signed, or 16-bit unsigned for OS/2 1.x) */
    int64_t height;		/* its magnitude; the sign is in topDown */
    bool topDown;
    unsigned planes;
    unsigned bits;
    uint32_t compression;	/* as stored */
    DibKind kind;
    uint32_t imageSize;
    uint32_t coloursUsed;	/* as stored (0: the default) */
    uint32_t masks[4];		/* red, green, blue, alpha */
    bool maskFields;		/* the masks lie inside the header */
    bool alphaMask;		/* masks[3] gives the alpha channel */
    unsigned entrySize;		/* bytes per palette entry: 3 (OS/2 1.x) or 4 */
    const char *name;		/* "OS/2 1.x", "Windows 3", "V4", ... for reports */
};

/* An info header size that a bitmap may have: 12, 16 to 64, 108, 124. */
bool DibHeaderSizeKnown(uint32_t size);

/*
 * Parses the info header in buf (header->size bytes, which
 * DibHeaderSizeKnown accepts). The kind follows the compression and bit
 * count. Masks held in the header are taken; DibMaskBytes tells how many
 * bytes of masks follow a header that has no room for them.
 */
void DibParseHeader(const unsigned char *buf, uint32_t size, DibHeader *header);
unsigned DibMaskBytes(const DibHeader &header);
/* Sets the masks from bytes that followed the header. */
void DibTakeMasks(DibHeader *header, const unsigned char *buf);

/* Pixels come with alpha: an alpha mask, the 64-bit layout, run-length
 * data (skipped pixels are transparent) or a PNG stream. */
bool DibHasAlpha(const DibHeader &header, bool alpha32);

/*
 * Bytes of a bitmap, from a data handle or from memory; counts its
 * position so that offsets in the file can be honoured.
 */
class DibStream {
public:
    explicit DibStream(DataHandle *h) : handle(h), data(NULL), length(0), pos(0) {}
    DibStream(const unsigned char *bytes, size_t n) : handle(NULL), data(bytes), length(n), pos(0) {}
    /* Up to n bytes; the count read. */
    size_t Some(unsigned char *dst, size_t n);
    /* Exactly n bytes; false when the data ends first. */
    bool Read(unsigned char *dst, size_t n) { return Some(dst, n) == n; }
    /* Past n bytes; false when the data ends first (the position is then
     * of no use). */
    bool Skip(uint64_t n);
    uint64_t Position() const { return pos; }
    bool FromHandle() const { return handle != NULL; }
    /* The handle the stream reads, or NULL (bytes in memory); reading it
     * directly leaves Position behind. */
    DataHandle *Handle() const { return handle; }
    /* The rest of the data, at most limit bytes (0: no limit), appended to
     * out; memory grows only as data arrives. False when memory runs out. */
    bool Rest(uint64_t limit, RasBytes *out);

private:
    DataHandle *handle;
    const unsigned char *data;
    size_t length;
    uint64_t pos;
};

/* The colour table: 256 RGBA entries, black and opaque past those read. */
struct DibPalette {
    unsigned char rgba[256 * 4];
    unsigned count;		/* entries read from the file */
    DibPalette();
    /*
     * Reads entries from the stream (header.entrySize bytes each); only
     * the first 256 are kept, the rest skipped. False when the data ends
     * first.
     */
    bool Read(DibStream *stream, const DibHeader &header, uint64_t entries);
};

/* Receives the decoded rows: picture row y (0 at the top), RGBA pixels
 * from column 0. */
class DibRowSink {
public:
    virtual ~DibRowSink() {}
    virtual int Row(int y, const unsigned char *rgba) = 0;
};

/* What the caller wants of the pixel data. */
struct DibTarget {
    int keepWidth;		/* columns 0 .. keepWidth - 1 of each row */
    int firstRow, endRow;	/* picture rows firstRow .. endRow - 1 */
    bool zeroFill;		/* uncompressed data that ends early reads as zero bytes
				 * (else the rows that are missing are not given) */
    bool alpha32;		/* a 32-bit pixel without masks has alpha in its fourth byte */
};

/*
 * Decodes the pixel data that starts at the stream's position: the
 * uncompressed and run-length kinds (the caller has checked that the bit
 * count suits the kind). Rows go to the sink as they are complete; rows
 * that no run reaches are not given, pixels that none sets within a row
 * are transparent. Returns TCL_OK, or TCL_ERROR with a message ("Unexpected
 * EOF" for run-length data that ends early), the sink's error, or "not
 * enough memory for image "<name>"" when the memory for a row cannot be had.
 */
int DibDecodePixels(Tcl_Interp *interp, const char *name, DibStream *stream,
	const DibHeader &header, const DibPalette &palette, const DibTarget &target,
	DibRowSink *sink);

/* A decoded picture of an embedded stream, RGBA rows from the top. */
struct DibPicture {
    int width, height;
    unsigned char *pixels;	/* Tcl_AttemptAlloc'ed; freed by the destructor */
    DibPicture() : width(0), height(0), pixels(NULL) {}
    ~DibPicture() { if (pixels) Tcl_Free((char *) pixels); }
    DibPicture(const DibPicture &) = delete;
    DibPicture &operator=(const DibPicture &) = delete;
};

/* The 8-byte signature of a PNG stream. */
bool DibIsPng(const unsigned char *bytes, size_t n);

/*
 * Decodes a PNG or JPEG stream in memory through libpng or libjpeg, after
 * checking its size against the pixel limit. TCL_ERROR with the library's
 * message (after prefix) or the limit's.
 */
int DibDecodePng(Tcl_Interp *interp, const unsigned char *bytes, size_t n, DibPicture *out);
int DibDecodeJpeg(Tcl_Interp *interp, const unsigned char *bytes, size_t n, DibPicture *out);

/* A PNG stream (8-bit RGBA, colour type 6) of width x height RGBA pixels
 * appended to out. TCL_ERROR with libpng's message. */
int DibEncodePng(Tcl_Interp *interp, const unsigned char *rgba, int width, int height,
	RasBytes *out);

/* The width and height in the IHDR chunk of a PNG stream of n bytes (they
 * follow the signature and the chunk's length and type); 0 x 0 when the
 * stream is shorter. */
void DibPngSize(const unsigned char *png, size_t n, uint32_t *widthPtr, uint32_t *heightPtr);

/* ---- Reading helpers ---------------------------------------------------- */

/* "Unexpected EOF" in the result; TCL_ERROR. */
int DibUnexpectedEof(Tcl_Interp *interp);

/* Takes the frame's region step for a decoded RGBA picture and puts the
 * region into the photo (replacing what is there). TCL_OK, or TCL_ERROR
 * with the region step's or Tk's message. */
int DibPutPicture(Tcl_Interp *interp, Tk_PhotoHandle photo, const DibPicture &picture,
	int destX, int destY, int width, int height, int srcX, int srcY);

/* ---- Writing helpers ---------------------------------------------------- */

/* "Error writing "<name>"" in the result; TCL_ERROR. */
int DibWriteFailed(Tcl_Interp *interp, const char *name);

/* n bytes through the handle: TCL_OK, or DibWriteFailed. */
int DibWrite(Tcl_Interp *interp, const char *name, DataHandle *handle,
	const unsigned char *bytes, size_t n);

/* The fields of a Windows info header that the writers set; the rest are
 * zero. The colour count goes into both colours-used and important. */
struct DibInfoFields {
    uint32_t size;		/* 40, or 124 for a V5 header */
    uint32_t width, height;	/* height as stored: an icon counts its mask rows */
    unsigned bits;
    uint32_t compression;
    uint32_t imageSize;
    uint32_t xRes, yRes;	/* pixels per metre */
    uint32_t colours;
};

/* Stores the first 40 bytes of an info header at p (which the caller has
 * zero-filled as far as the header reaches). */
void DibPutInfoHeader(unsigned char *p, const DibInfoFields &fields);

/* A palette of 256 four-byte entries (blue, green, red, reserved) from the
 * first count colours (0xRRGGBB), the rest zero; the reserved byte of entry
 * i is reserved[i], or 0 when reserved is NULL. */
void DibPutPalette(unsigned char entries[1024], const uint32_t *colours, int count,
	const unsigned char *reserved);

/* The 0xRRGGBB colour of a block's pixel, by the block's offsets (kept
 * here, so that stores into byte buffers do not make them be read again). */
struct DibRgb {
    int r, g, b;
    explicit DibRgb(const Tk_PhotoImageBlock *block)
	: r(block->offset[0]), g(block->offset[1]), b(block->offset[2]) {}
    uint32_t Of(const unsigned char *p) const
    {
	return ((uint32_t) p[r] << 16) | ((uint32_t) p[g] << 8) | p[b];
    }
};

/* Row y of a block as blue, green, red, alpha bytes (alpha 255 when
 * alphaOff is negative). */
void DibBgraRow(const Tk_PhotoImageBlock *block, int y, int alphaOff, unsigned char *dst);

/* The distinct colours of a picture in order of first appearance, with the
 * palette index of each; counting stops at a 257th colour (many). */
struct DibColours {
    uint32_t colour[256];
    int count;
    bool many;
    RasColourIndex index;
    DibColours() : count(0), many(false) {}
};

/*
 * Fills colours from colourAt(x, y) (a 0xRRGGBB value) of the width x height
 * pixels, rows from the top; added(i, x, y) is called where colour i first
 * appears.
 */
template <typename ColourAt, typename Added>
void DibCollectColours(int width, int height, ColourAt colourAt, Added added,
	DibColours *colours)
{
    for (int y = 0; y < height; y++) {
	for (int x = 0; x < width; x++) {
	    uint32_t c = colourAt(x, y);
	    if (colours->index.Find(c) < 0) {
		if (colours->count == 256) {
		    colours->many = true;
		    return;
		}
		colours->index.Add(c, colours->count);
		colours->colour[colours->count] = c;
		added(colours->count, x, y);
		colours->count++;
	    }
	}
    }
}

/*
 * Writes height rows of rowSize bytes, the bottom row first, as bitmaps
 * store them: fill(y, row) makes picture row y (0 at the top) in a buffer
 * that is zero-filled before each row. Returns TCL_OK, or TCL_ERROR with
 * "not enough memory" or "Error writing" in the result.
 */
template <typename Fill>
int DibWriteRowsUp(Tcl_Interp *interp, const char *name, DataHandle *handle, int height,
	size_t rowSize, Fill fill)
{
    RasBuffer<unsigned char> row;
    if (!row.Alloc(rowSize)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (int y = height - 1; y >= 0; y--) {
	memset(row.Get(), 0, rowSize);
	fill(y, row.Get());
	if (Ras_WriteBlock(handle, (const char *) row.Get(), rowSize) != (int64_t) rowSize) {
	    return DibWriteFailed(interp, name);
	}
    }
    return TCL_OK;
}

#endif /* RASTR_DIB_H */
