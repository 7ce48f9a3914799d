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
    /* Past n bytes; false when the data ends first. */
    bool Skip(uint64_t n);
    uint64_t Position() const { return pos; }
    bool FromHandle() const { return handle != NULL; }
    /* The rest of the data, at most limit bytes (0: no limit), appended to
     * out; memory grows only as data arrives. False when memory runs out. */
    bool Rest(uint64_t limit, struct DibBytes *out);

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
 * EOF" for run-length data that ends early), the sink's error, or an empty
 * result when the memory for a row cannot be had.
 */
int DibDecodePixels(Tcl_Interp *interp, DibStream *stream, const DibHeader &header,
	const DibPalette &palette, const DibTarget &target, DibRowSink *sink);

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

/* Bytes in memory that grow as they are appended (Tcl's allocator,
 * attempted). */
struct DibBytes {
    unsigned char *bytes;
    size_t length, capacity;
    DibBytes() : bytes(NULL), length(0), capacity(0) {}
    ~DibBytes() { if (bytes) Tcl_Free((char *) bytes); }
    DibBytes(const DibBytes &) = delete;
    DibBytes &operator=(const DibBytes &) = delete;
    /* False (and unchanged) when memory runs out or 4 GiB would be passed. */
    bool Append(const unsigned char *p, size_t n);
};

/* A PNG stream (8-bit RGBA, colour type 6) of width x height RGBA pixels
 * appended to out. TCL_ERROR with libpng's message. */
int DibEncodePng(Tcl_Interp *interp, const unsigned char *rgba, int width, int height,
	DibBytes *out);

/* Little-endian stores. */
static inline void DibPutLe16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char) v;
    p[1] = (unsigned char) (v >> 8);
}
static inline void DibPutLe32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char) v;
    p[1] = (unsigned char) (v >> 8);
    p[2] = (unsigned char) (v >> 16);
    p[3] = (unsigned char) (v >> 24);
}

#endif /* RASTR_DIB_H */
