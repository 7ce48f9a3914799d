/*
 * sgi.cpp --
 *
 *	The "sgi" photo format: SGI image files with 1 to 4 channels of 8- or
 *	16-bit samples, stored verbatim (planes of rows) or run-length encoded
 *	(rows found through two offset tables), in either byte order. Writes
 *	3- or 4-channel 8-bit images, run-length encoded unless
 *	"-compression none" is given.
 *
 *	The 512-byte header holds six 16-bit words (magic 474, a type word of
 *	storage and bytes per sample, dimension, xsize, ysize, zsize), then 32-bit pixmin, pixmax and
 *	wastebytes, an 80-byte name and a colour-map word. Row 0 is the bottom
 *	of the image; channel z of row y has the index y + z * ysize. Encoded
 *	files follow the header with a table of row starts and a table of row
 *	lengths, each of ysize * zsize 32-bit words.
 *
 *	Readers jump between rows and writers go back to rewrite the header
 *	and tables: raw bytes of a data object are read where they lie, base64
 *	text is decoded by range where it lies (the frame's base64 view), and
 *	a string written goes through a temporary file.
 */
#include "frame.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

/* ---- Header ------------------------------------------------------------ */

const int SGI_MAGIC = 474;
const int HEADER_SIZE = 512;
const int HEADER_FIELDS = 108;	/* bytes of the header that hold fields */
const size_t BAND_BYTES = 256 * 1024;	/* a channel's share of a written band */

struct SgiHeader {
    unsigned storage;		/* 0 verbatim, 1 run-length encoded */
    unsigned bpc;		/* bytes per sample */
    unsigned dimension;
    unsigned xsize, ysize, zsize;
    uint32_t pixmin, pixmax, wastebytes;
};

inline uint16_t Swap16(uint16_t v) { return (uint16_t) ((v >> 8) | (v << 8)); }
inline uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

/* Decodes a header block. The magic tells the byte order: read in the
 * host's order it gives 474, or 474 only after swapping. */
bool
ParseHeader(const unsigned char *raw, SgiHeader *hdr, bool *swapPtr)
{
    uint16_t magic;
    memcpy(&magic, raw, 2);
    bool swap;
    if (magic == SGI_MAGIC) {
	swap = false;
    } else if (Swap16(magic) == SGI_MAGIC) {
	swap = true;
    } else {
	return false;
    }
    auto u16 = [&](int at) {
	uint16_t v;
	memcpy(&v, raw + at, 2);
	return (unsigned) (swap ? Swap16(v) : v);
    };
    auto u32 = [&](int at) {
	uint32_t v;
	memcpy(&v, raw + at, 4);
	return swap ? Swap32(v) : v;
    };
    /* Storage and bytes per sample form one 16-bit type word. */
    const unsigned type = u16(2);
    hdr->storage = type >> 8;
    hdr->bpc = type & 0xFF;
    hdr->dimension = u16(4);
    hdr->xsize = u16(6);
    hdr->ysize = u16(8);
    hdr->zsize = u16(10);
    hdr->pixmin = u32(12);
    hdr->pixmax = u32(16);
    hdr->wastebytes = u32(20);
    *swapPtr = swap;
    return true;
}

/* The verbose report of a header on stdout. */
void
ReportHeader(const char *verb, const char *name, const SgiHeader *hdr)
{
    RasReport report(verb, name);
    report.Line("\tSize in pixel      : %u x %u\n", hdr->xsize, hdr->ysize);
    report.Line("\tNo. of channels    : %u\n", hdr->zsize);
    report.Line("\tBytes per pixel    : %u\n", hdr->bpc);
    report.Line("\tCompression        : %s\n", hdr->storage == 1 ? "RLE" : "None");
}

/* Reads and parses the header block; true with the image's size when it
 * is SGI's and not empty. */
bool
MatchHeader(DataHandle *handle, int *widthPtr, int *heightPtr)
{
    unsigned char raw[HEADER_SIZE];
    SgiHeader hdr;
    bool swap;
    if (Ras_ReadBlock(handle, (char *) raw, HEADER_SIZE) != HEADER_SIZE
	    || !ParseHeader(raw, &hdr, &swap) || hdr.xsize == 0 || hdr.ysize == 0) {
	return false;
    }
    *widthPtr = (int) hdr.xsize;
    *heightPtr = (int) hdr.ysize;
    return true;
}

/* ---- Probe ------------------------------------------------------------- */

/* Inline data starts with the magic in either byte order: 01 DA or DA 01
 * (raw bytes, or base64 text of them). */
int
StartSgiData(Tcl_Interp *, Tcl_Obj *data, Tcl_Obj *, DataHandle *handle)
{
    return Ras_BeginRead(data, 0x01, handle) || Ras_BeginRead(data, (signed char) 0xDA, handle);
}

/* The probe: the header of 512 bytes. */
int
ProbeSgi(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    return MatchHeader(handle, widthPtr, heightPtr) ? 1 : 0;
}

/* ---- Reading ----------------------------------------------------------- */

/* Bytes of the file from start on, read ahead for one channel: the rows of
 * a channel follow each other in the file, but the channels lie apart, and
 * every seek of a Tcl channel drops what it has read ahead. */
struct SgiWindow {
    Tcl_WideInt start = -1;
    size_t length = 0;
    RasBuffer<unsigned char> bytes;
};
enum { SGI_WINDOWS = 4, SGI_WINDOW_SIZE = 65536 };

/* An image open for reading on a seekable channel, or from a data
 * object's bytes in memory or through its base64 text. */
struct SgiReader {
    Tcl_Channel chan;			/* NULL when the data is an object's */
    const unsigned char *mem;		/* the data in memory, or NULL */
    size_t memSize;
    const RasBase64View *view;		/* base64 text read by range, or NULL */
    SgiHeader hdr;
    bool swap;
    Tcl_WideInt offset;			/* where the channel stands */
    SgiWindow windows[SGI_WINDOWS];	/* by channel */
    RasBuffer<uint32_t> starts;		/* row start table (encoded) */
    RasBuffer<uint32_t> sizes;		/* row size table (encoded) */
    RasBuffer<unsigned char> raw;	/* one channel row as stored */
    RasBuffer<uint16_t> samples;	/* one decoded channel row */
};

bool
ReadExactly(Tcl_Channel chan, void *dst, size_t count)
{
    return count == 0 || Tcl_Read(chan, (char *) dst, (int) count) == (int) count;
}

enum OpenResult { OPEN_OK, OPEN_BAD_HEADER, OPEN_BAD_TABLES, OPEN_NO_MEMORY };

/* count bytes at offset of a data object's bytes (in memory, or decoded
 * from its text); false when they are not all there. */
bool
CopyFromData(const SgiReader *img, uint64_t offset, void *dst, size_t count)
{
    if (img->view != NULL) {
	return img->view->Read(offset, count, (unsigned char *) dst) == count;
    }
    if (offset > img->memSize || count > img->memSize - offset) {
	return false;
    }
    memcpy(dst, img->mem + offset, count);
    return true;
}

/* The header block. */
bool
ReadHeader(SgiReader *img)
{
    unsigned char raw[HEADER_SIZE];
    if (img->chan == NULL) {
	if (!CopyFromData(img, 0, raw, HEADER_SIZE)) {
	    return false;
	}
    } else if (!ReadExactly(img->chan, raw, HEADER_SIZE)) {
	return false;
    }
    return ParseHeader(raw, &img->hdr, &img->swap);
}

/* The row tables of an encoded image (which follow the header) for a
 * channel count that can be read, then the channel back at the first
 * row's place. */
OpenResult
ReadTables(SgiReader *img)
{
    const SgiHeader &h = img->hdr;
    if (h.storage == 1) {
	size_t entries = (size_t) h.ysize * h.zsize;
	if (!img->starts.Alloc(entries) || !img->sizes.Alloc(entries)) {
	    return OPEN_NO_MEMORY;
	}
	if (img->chan == NULL
		? !CopyFromData(img, HEADER_SIZE, img->starts.Get(), entries * 4)
		    || !CopyFromData(img, HEADER_SIZE + (uint64_t) entries * 4,
			img->sizes.Get(), entries * 4)
		: !ReadExactly(img->chan, img->starts.Get(), entries * 4)
		    || !ReadExactly(img->chan, img->sizes.Get(), entries * 4)) {
	    return OPEN_BAD_TABLES;
	}
	/* Table words are big-endian in the file unless the magic said
	 * otherwise; bring them to the host's order. */
	if (img->swap) {
	    for (size_t i = 0; i < entries; i++) {
		img->starts[i] = Swap32(img->starts[i]);
		img->sizes[i] = Swap32(img->sizes[i]);
	    }
	}
    }
    img->offset = HEADER_SIZE;
    if (img->chan != NULL && Tcl_Seek(img->chan, HEADER_SIZE, SEEK_SET) < 0) {
	return OPEN_BAD_HEADER;
    }
    return OPEN_OK;
}

/* Moves the channel to target unless it stands there; false (position
 * unknown) when the seek fails. */
bool
SeekTo(SgiReader *img, Tcl_WideInt target)
{
    if (img->offset == target) {
	return true;
    }
    if (Tcl_Seek(img->chan, target, SEEK_SET) < 0) {
	img->offset = -1;
	return false;
    }
    img->offset = target;
    return true;
}

/* Exactly count bytes from where the channel stands, followed in the
 * reader's offset; false (position unknown) when the data ends first. */
bool
ReadAndCount(SgiReader *img, void *dst, size_t count)
{
    if (!ReadExactly(img->chan, dst, count)) {
	img->offset = -1;	/* unknown: seek before the next row */
	return false;
    }
    img->offset += (Tcl_WideInt) count;
    return true;
}

/* count bytes at offset, for channel z: from its window, which is refilled
 * from offset on when it does not hold them. Rows longer than a window are
 * read as they are. */
bool
ReadAt(SgiReader *img, unsigned z, Tcl_WideInt offset, unsigned char *dst, size_t count)
{
    if (img->chan == NULL) {
	return offset >= 0 && CopyFromData(img, (uint64_t) offset, dst, count);
    }
    if (count > SGI_WINDOW_SIZE || z >= SGI_WINDOWS) {
	return SeekTo(img, offset) && ReadAndCount(img, dst, count);
    }
    SgiWindow &w = img->windows[z];
    if (w.start < 0 || offset < w.start
	    || (Tcl_WideUInt) (offset - w.start) + count > w.length) {
	if (w.bytes.Get() == nullptr && !w.bytes.Alloc(SGI_WINDOW_SIZE)) {
	    return SeekTo(img, offset) && ReadAndCount(img, dst, count);
	}
	/* Rows are usually read from the top of the picture, which is the
	 * end of a channel: a window asked for below its start ends at the
	 * row asked for. */
	Tcl_WideInt start = offset;
	if (w.start >= 0 && offset < w.start) {
	    start = offset + (Tcl_WideInt) count - SGI_WINDOW_SIZE;
	    start = start < 0 ? 0 : start;
	}
	w.start = -1;
	if (!SeekTo(img, start)) {
	    return false;
	}
	int got = Tcl_Read(img->chan, (char *) w.bytes.Get(), SGI_WINDOW_SIZE);
	if (got < 0) {
	    img->offset = -1;
	    return false;
	}
	img->offset += got;
	w.start = start;
	w.length = (size_t) got;
	if ((Tcl_WideUInt) (offset - start) + count > (size_t) got) {
	    return false;	/* the row is not all there */
	}
    }
    memcpy(dst, w.bytes.Get() + (size_t) (offset - w.start), count);
    return true;
}

/* Expands run-length packets of 8- or 16-bit units into samples. */
void
DecodeRow(const unsigned char *src, size_t length, unsigned bpc, uint16_t *dst, size_t xsize)
{
    size_t units = bpc == 2 ? length / 2 : length;
    size_t pos = 0, produced = 0;
    auto unit = [&](size_t i) -> unsigned {
	if (bpc == 2) {
	    uint16_t v;
	    memcpy(&v, src + 2 * i, 2);
	    return v;
	}
	return src[i];
    };
    while (produced < xsize && pos < units) {
	unsigned count = unit(pos++);
	size_t n = count & 0x7F;
	if (n == 0) {
	    break;
	}
	if (n > xsize - produced) {
	    n = xsize - produced;
	}
	if (count & 0x80) {
	    for (size_t i = 0; i < n && pos < units; i++) {
		dst[produced++] = (uint16_t) unit(pos++);
	    }
	} else {
	    if (pos >= units) {
		break;
	    }
	    uint16_t v = (uint16_t) unit(pos++);
	    for (size_t i = 0; i < n; i++) {
		dst[produced++] = v;
	    }
	}
    }
}

/* Reads channel z of file row y into line (every zsize-th byte from
 * byte z). False when the row is not there. */
bool
ReadChannelRow(SgiReader *img, unsigned y, unsigned z, unsigned char *line)
{
    const SgiHeader &h = img->hdr;
    const unsigned store = z;
    if (h.dimension == 1) {
	y = 0;
	z = 0;
    } else if (h.dimension == 2) {
	z = 0;
    }
    if (y >= h.ysize || z >= h.zsize) {
	return false;
    }
    const size_t k = (size_t) y + (size_t) z * h.ysize;
    const size_t xsize = h.xsize;
    uint16_t *samples = img->samples.Get();
    unsigned char *raw = img->raw.Get();

    if (h.storage != 1) {
	const size_t rowBytes = xsize * h.bpc;
	if (!ReadAt(img, z, HEADER_SIZE + (Tcl_WideInt) (k * rowBytes), raw, rowBytes)) {
	    return false;
	}
	for (size_t x = 0; x < xsize; x++) {
	    if (h.bpc == 2) {
		uint16_t v;
		memcpy(&v, raw + 2 * x, 2);
		samples[x] = img->swap ? Swap16(v) : v;
	    } else {
		samples[x] = raw[x];
	    }
	}
    } else {
	const size_t length = img->sizes[k];
	if (length > img->raw.Size()
		|| !ReadAt(img, z, (Tcl_WideInt) img->starts[k], raw, length)) {
	    return false;
	}
	if (h.bpc == 2 && img->swap) {
	    for (size_t i = 0; i + 1 < length; i += 2) {
		unsigned char t = raw[i];
		raw[i] = raw[i + 1];
		raw[i + 1] = t;
	    }
	}
	memset(samples, 0, xsize * sizeof(uint16_t));
	DecodeRow(raw, length, h.bpc, samples, xsize);
    }
    const unsigned step = h.zsize;
    for (size_t x = 0; x < xsize; x++) {
	line[x * step + store] = (unsigned char) (h.bpc == 2 ? samples[x] >> 8 : samples[x]);
    }
    return true;
}

/*
 * Verbatim 8-bit images of three dimensions keep each channel's rows one
 * after the other, bottom row first. A band of photo rows takes the same
 * rows of every channel (where they lie in memory, or read at once from
 * the file) and interleaves them into pixels: one pass over the samples
 * and few puts, instead of a row of every channel at a time. Data that
 * ends inside a band fails at the band's top row, at the first channel
 * whose rows are cut, as reading row by row would. Returns a Tcl result.
 */
bool
IsPlainPlanar(const SgiHeader &h)
{
    return h.storage != 1 && h.bpc == 1 && h.dimension == 3;
}

/* The bytes of count rows of channel z from file row y on (bottom to top):
 * where they lie in memory, else read or decoded into dst. NULL when they
 * are not all there. */
const unsigned char *
TakeChannelRows(SgiReader *img, unsigned y, unsigned z, size_t count, unsigned char *dst)
{
    const SgiHeader &h = img->hdr;
    const uint64_t offset = HEADER_SIZE + ((uint64_t) z * h.ysize + y) * h.xsize;
    const size_t bytes = count * h.xsize;
    if (img->view != NULL) {
	return img->view->Read(offset, bytes, dst) == bytes ? dst : NULL;
    }
    if (img->mem != NULL) {
	return offset <= img->memSize && bytes <= img->memSize - offset ? img->mem + offset
		: NULL;
    }
    if (!SeekTo(img, (Tcl_WideInt) offset)) {
	return NULL;
    }
    /* through the frame's band step: one pread from a plain file */
    DataHandle handle;
    RasChannelHandle(&handle, img->chan);
    size_t got = 0;
    const unsigned char *p = RasTakeBytes(&handle, dst, bytes, &got);
    if (got != bytes) {
	img->offset = -1;	/* unknown: seek before the next read */
	return NULL;
    }
    img->offset += (Tcl_WideInt) got;
    return p;
}

/* One row of pixels from the same row (at offset) of each of zsize
 * channels. */
void
InterleaveRow(const unsigned char *const plane[4], size_t offset, size_t xsize, size_t zsize,
	unsigned char *dst)
{
    const unsigned char *r = plane[0] + offset;
    if (zsize == 3) {
	RasInterleave3(r, plane[1] + offset, plane[2] + offset, xsize, dst);
    } else if (zsize == 4) {
	const unsigned char *g = plane[1] + offset, *b = plane[2] + offset;
	const unsigned char *a = plane[3] + offset;
	for (size_t x = 0; x < xsize; x++, dst += 4) {
	    dst[0] = r[x];
	    dst[1] = g[x];
	    dst[2] = b[x];
	    dst[3] = a[x];
	}
    } else {
	for (size_t z = 0; z < zsize; z++) {
	    const unsigned char *p = plane[z] + offset;
	    for (size_t x = 0; x < xsize; x++) {
		dst[x * zsize + z] = p[x];
	    }
	}
    }
}

int
PutPlanarBands(Tcl_Interp *interp, const char *name, SgiReader *img, Tk_PhotoHandle photo,
	const RasRegion &rg, Tk_PhotoImageBlock block, int rule)
{
    const SgiHeader &h = img->hdr;
    const size_t xsize = h.xsize, zsize = h.zsize;
    /* photo row i (from the top) is file row ysize - 1 - i (the rows above
     * the region are read too, so that data cut there fails as it always
     * has) */
    const int rows = rg.srcY + rg.height;
    const size_t band = RasBandRowsUpTo(xsize * zsize, (size_t) rows);
    RasBuffer<unsigned char> out, planes;
    if (!out.Alloc(band * xsize * zsize, false)
	    || (img->mem == NULL && !planes.Alloc(band * xsize * zsize, false))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    const bool rowPuts = block.offset[3] < block.pixelSize;	/* alpha: a row a put */
    for (int i0 = 0, n; i0 < rows; i0 += n) {
	n = rows - i0 < (int) band ? rows - i0 : (int) band;
	const unsigned yLow = h.ysize - (unsigned) (i0 + n);
	const unsigned char *plane[4];
	for (size_t z = 0; z < zsize; z++) {
	    /* data in memory is taken where it lies, without a buffer */
	    unsigned char *room = planes.Get() != NULL ? planes.Get() + z * band * xsize : NULL;
	    plane[z] = TakeChannelRows(img, yLow, (unsigned) z, (size_t) n, room);
	    if (plane[z] == NULL) {
		char buffer[96];
		snprintf(buffer, sizeof(buffer), "Cannot read scanline %d, channel %u", i0,
			(unsigned) z);
		Tcl_AppendResult(interp, buffer, (char *) NULL);
		return TCL_ERROR;
	    }
	}
	/* the channels' rows are bottom first: the band's last row first */
	for (int r = 0; r < n; r++) {
	    InterleaveRow(plane, (size_t) (n - 1 - r) * xsize, xsize, zsize,
		    out.Get() + (size_t) r * xsize * zsize);
	}
	for (int r = i0 < rg.srcY ? rg.srcY : i0; r < i0 + n;) {
	    const int k = rowPuts ? 1 : i0 + n - r;
	    block.pixelPtr = out.Get() + (size_t) (r - i0) * xsize * zsize
		    + (size_t) rg.srcX * zsize;
	    block.height = k;
	    if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + r - rg.srcY,
		    rg.width, k, rule) != TCL_OK) {
		return TCL_ERROR;
	    }
	    r += k;
	}
    }
    return TCL_OK;
}

/*
 * The read core on a channel: the options, the header and its checks
 * (whose size takes the region step), the row tables of an encoded file,
 * then the rows of the region (the file holds the bottom row first),
 * each put as it is assembled from its channels. Returns a Tcl result.
 */
int
ReadSgiFrom(Tcl_Interp *interp, SgiReader &img, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    RasRleOptions opts;
    if (RasParseRleOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!ReadHeader(&img)) {
	Tcl_AppendResult(interp, "Cannot read SGI header", (char *) NULL);
	return TCL_ERROR;
    }
    const SgiHeader &h = img.hdr;
    if (opts.verbose) {
	ReportHeader("Reading image:", name, &h);
    }
    /* Everything that can be told from the header is checked before the
     * photo is touched. */
    if (h.bpc != 1 && h.bpc != 2) {
	RasAppendNumber(interp, "Invalid number of bytes per sample: %lld", h.bpc);
	return TCL_ERROR;
    }
    if (h.zsize == 0 || h.zsize > 4) {
	RasAppendNumber(interp, "Invalid number of channels: %lld", h.zsize);
	return TCL_ERROR;
    }
    RasRegion rg;
    if (RasBeginRegion(interp, photo, (int) h.xsize, (int) h.ysize, destX, destY, width,
	    height, srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    switch (ReadTables(&img)) {
    case OPEN_OK:
	break;
    case OPEN_BAD_HEADER:
	Tcl_AppendResult(interp, "Cannot read SGI header", (char *) NULL);
	return TCL_ERROR;
    case OPEN_BAD_TABLES:
	Tcl_AppendResult(interp, "Cannot read SGI row offset tables", (char *) NULL);
	return TCL_ERROR;
    case OPEN_NO_MEMORY:
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    const int w = rg.width, rows = rg.height;
    srcX = rg.srcX;
    srcY = rg.srcY;
    destX = rg.destX;
    destY = rg.destY;

    /* One row as stored: room for the longest packet stream a channel row
     * of xsize samples needs (one packet per sample and the end mark). */
    const size_t xsize = h.xsize;
    size_t rawSize = 4 * (xsize + xsize / 64);
    size_t worst = (h.bpc == 2 ? 2 : 1) * (2 * xsize + 1);
    if (h.storage != 1) {
	worst = xsize * (h.bpc == 2 ? 2 : 1);
    }
    if (worst > rawSize) {
	rawSize = worst;
    }
    RasBuffer<unsigned char> line;
    if (!line.Alloc(xsize * h.zsize) || !img.samples.Alloc(xsize) || !img.raw.Alloc(rawSize)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (Ras_ExpandPhoto(interp, photo, destX + w, destY + rows) != TCL_OK) {
	return TCL_ERROR;
    }

    Tk_PhotoImageBlock block;
    block.pixelPtr = line.Get() + (size_t) srcX * h.zsize;
    block.width = w;
    block.height = 1;
    block.pitch = (int) (xsize * h.zsize);
    block.pixelSize = (int) h.zsize;
    if (h.zsize >= 3) {
	block.offset[0] = 0;
	block.offset[1] = 1;
	block.offset[2] = 2;
	block.offset[3] = opts.matte ? 3 : 0;
    } else {
	block.offset[0] = block.offset[1] = block.offset[2] = 0;
	block.offset[3] = opts.matte ? 1 : 0;
    }
    const int rule = opts.matte ? TK_PHOTO_COMPOSITE_OVERLAY : TK_PHOTO_COMPOSITE_SET;
    if (IsPlainPlanar(h)) {
	/* alpha only from a channel that is there: else outside the pixel */
	if (!(opts.matte && (h.zsize == 2 || h.zsize == 4))) {
	    block.offset[3] = block.pixelSize;
	}
	return PutPlanarBands(interp, name, &img, photo, rg, block, rule);
    }
    RasRowPutter putter(interp, photo, block, destX, destY, w, rows, rule);

    for (int i = 0; i < srcY + rows; i++) {
	const unsigned y = h.ysize - 1 - (unsigned) i;
	unsigned channels = h.zsize;
	for (unsigned z = 0; z < channels; z++) {
	    if (!ReadChannelRow(&img, y, z, line.Get())) {
		char buffer[96];
		snprintf(buffer, sizeof(buffer), "Cannot read scanline %d, channel %u", i, z);
		Tcl_AppendResult(interp, buffer, (char *) NULL);
		return TCL_ERROR;
	    }
	}
	if (i >= srcY && putter.Put(destY + i - srcY, block.pixelPtr) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

/* The read core: a file's channel is read where it is asked for (rows
 * are found by seeking); the bytes of a data object are read where they
 * lie, in any order, and so is base64 text, decoded range by range (text
 * laid out irregularly is decoded whole once). */
int
ReadSgiData(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    SgiReader img;
    img.chan = NULL;
    img.mem = NULL;
    img.memSize = 0;
    img.view = NULL;
    RasBase64View view;
    if (handle->state == RAS_CHANNEL) {
	img.chan = (Tcl_Channel) handle->cursor;
    } else if (!view.Init(handle)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    } else if (view.ByRange()) {
	img.view = &view;
    } else {
	img.mem = view.Whole();
	img.memSize = (size_t) view.Size();
    }
    return ReadSgiFrom(interp, img, name, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

/* ---- Writing ----------------------------------------------------------- */

/*
 * Run-length codes one 8-bit channel row. Runs of three or more equal
 * samples become run packets, the samples between them literal packets,
 * at most 126 samples a packet; the last two samples of a row always go
 * out in run packets. Ends with the zero count. Returns the bytes written
 * into dst, which must hold 2 * n + 2 bytes.
 */
size_t
CompressRow(const unsigned char *row, size_t n, unsigned char *dst)
{
    unsigned char *out = dst;
    size_t s = 0;
    while (s < n) {
	size_t p = s;
	while (p + 2 < n && !(row[p] == row[p + 1] && row[p] == row[p + 2])) {
	    p++;
	}
	if (p + 2 >= n) {
	    p = (n - s < 3) ? s : n - 2;
	}
	while (s < p) {
	    size_t k = p - s > 126 ? 126 : p - s;
	    *out++ = (unsigned char) (0x80 | k);
	    memcpy(out, row + s, k);
	    out += k;
	    s += k;
	}
	const unsigned char v = row[p];
	size_t q = p + 1;
	while (q < n && row[q] == v) {
	    q++;
	}
	size_t left = q - p;
	while (left > 0) {
	    size_t k = left > 126 ? 126 : left;
	    *out++ = (unsigned char) k;
	    *out++ = v;
	    left -= k;
	}
	s = q;
    }
    *out++ = 0;
    return (size_t) (out - dst);
}

/* An image open for writing on a file stream. */
struct SgiWriter {
    FILE *file;
    uint64_t pos;			/* where the stream stands */
    SgiHeader hdr;
    RasBuffer<uint32_t> starts;
    RasBuffer<uint32_t> sizes;
    uint64_t end;			/* end of the compressed data */
};

/* The header block, big-endian. */
void
FormatHeader(const SgiHeader *h, unsigned char *raw)
{
    memset(raw, 0, HEADER_SIZE);
    RasPutBe16(raw, SGI_MAGIC);
    raw[2] = (unsigned char) h->storage;
    raw[3] = (unsigned char) h->bpc;
    RasPutBe16(raw + 4, h->dimension);
    RasPutBe16(raw + 6, h->xsize);
    RasPutBe16(raw + 8, h->ysize);
    RasPutBe16(raw + 10, h->zsize);
    RasPutBe32(raw + 12, h->pixmin);
    RasPutBe32(raw + 16, h->pixmax);
    RasPutBe32(raw + 20, h->wastebytes);
    memcpy(raw + 24, "no name", 7);
}

/* Writes count bytes at offset. A seek empties the stream's buffer, so
 * there is none when the bytes follow those written last. */
bool
WriteAt(SgiWriter *img, uint64_t offset, const void *data, size_t count)
{
    if (offset != img->pos && fseeko(img->file, (off_t) offset, SEEK_SET) != 0) {
	return false;
    }
    img->pos = offset + count;
    return fwrite(data, 1, count, img->file) == count;
}

/* Folds the smallest and largest of n samples into the header's range.
 * Sixteen running minima and maxima let the compiler use vector
 * instructions; the header's fields are kept out of the loop, as they
 * could alias the samples. */
void
FoldRange(SgiHeader *h, const unsigned char *s, size_t n)
{
    if (n == 0) {
	return;
    }
    unsigned char lo[16], hi[16];
    memset(lo, 255, sizeof(lo));
    memset(hi, 0, sizeof(hi));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
	for (int j = 0; j < 16; j++) {
	    lo[j] = s[i + j] < lo[j] ? s[i + j] : lo[j];
	    hi[j] = s[i + j] > hi[j] ? s[i + j] : hi[j];
	}
    }
    for (; i < n; i++) {
	lo[0] = s[i] < lo[0] ? s[i] : lo[0];
	hi[0] = s[i] > hi[0] ? s[i] : hi[0];
    }
    for (int j = 0; j < 16; j++) {
	if (lo[j] < h->pixmin) h->pixmin = lo[j];
	if (hi[j] > h->pixmax) h->pixmax = hi[j];
    }
}

/* Splits a row of a photo block, from its red byte on, into rows of red,
 * green, blue and (with four channels) alpha; off gives each channel's
 * byte relative to the red one. */
void
SplitRow(const unsigned char *p, int pixelSize, const int off[4], unsigned channels,
	unsigned width, unsigned char *const out[4])
{
    /* in locals: the bytes written could alias the arrays */
    unsigned char *r = out[0], *g = out[1], *b = out[2], *a = out[3];
    const int go = off[1], bo = off[2], ao = off[3];
    for (unsigned x = 0; x < width; x++, p += pixelSize) {
	r[x] = p[0];
	g[x] = p[go];
	b[x] = p[bo];
	if (channels == 4) {
	    a[x] = p[ao];
	}
    }
}

/* Appends row y of channel z, run-length encoded, to the file. */
bool
WriteChannelRow(SgiWriter *img, unsigned y, unsigned z, const unsigned char *row,
	unsigned char *packed)
{
    SgiHeader &h = img->hdr;
    FoldRange(&h, row, h.xsize);
    const size_t k = (size_t) y + (size_t) z * h.ysize;
    size_t length = CompressRow(row, h.xsize, packed);
    if (img->end + length > UINT32_MAX) {
	return false;
    }
    if (img->sizes[k] != UINT32_MAX) {
	h.wastebytes += img->sizes[k];
    }
    img->starts[k] = (uint32_t) img->end;
    img->sizes[k] = (uint32_t) length;
    img->end += length;
    return WriteAt(img, img->starts[k], packed, length);
}

/* Appends "error writing "name": reason". */
void
WriteError(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "error writing \"", name, "\": ", Tcl_PosixError(interp),
	    (char *) NULL);
}

/* The photo block being written and how its channels are split: the byte
 * of green, blue and alpha relative to red, and 3 or 4 channels. */
struct SgiSource {
    const Tk_PhotoImageBlock *block;
    int channelOff[4];
    unsigned channels;
    unsigned width, height;
};

/* The first byte (red) of photo row r. */
inline const unsigned char *
SourceRow(const SgiSource &src, size_t r)
{
    return src.block->pixelPtr + src.block->offset[0] + r * (size_t) src.block->pitch;
}

/*
 * Writes the rows verbatim: they stand in the file a channel at a time,
 * bottom row first. A band of rows of every channel is split from the
 * photo in one pass and each channel's part written as one piece. Folds
 * the samples into the header's range. Returns a Tcl result.
 */
int
WriteVerbatimRows(Tcl_Interp *interp, const char *name, SgiWriter *img, const SgiSource &src)
{
    const size_t width = src.width, height = src.height;
    const size_t bandRows = std::min<size_t>(height, std::max<size_t>(1, BAND_BYTES / width));
    const size_t bandBytes = bandRows * width;
    RasBuffer<unsigned char> band;
    if (!band.Alloc(bandBytes * src.channels, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (size_t y0 = 0; y0 < height; y0 += bandRows) {
	const size_t rows = std::min<size_t>(bandRows, height - y0);
	for (size_t i = 0; i < rows; i++) {
	    unsigned char *out[4];
	    for (unsigned z = 0; z < 4; z++) {
		out[z] = band.Get() + (z < src.channels ? z * bandBytes + i * width : 0);
	    }
	    SplitRow(SourceRow(src, height - 1 - (y0 + i)), src.block->pixelSize,
		    src.channelOff, src.channels, src.width, out);
	}
	for (unsigned z = 0; z < src.channels; z++) {
	    const unsigned char *part = band.Get() + z * bandBytes;
	    FoldRange(&img->hdr, part, rows * width);
	    if (!WriteAt(img, HEADER_SIZE + ((uint64_t) z * height + y0) * width, part,
		    rows * width)) {
		WriteError(interp, name);
		return TCL_ERROR;
	    }
	}
    }
    return TCL_OK;
}

/* Writes the rows run-length encoded, appended in the order of the
 * photo's rows, and notes each one's place in the row tables. Returns a
 * Tcl result. */
int
WriteEncodedRows(Tcl_Interp *interp, const char *name, SgiWriter *img, const SgiSource &src)
{
    RasBuffer<unsigned char> planes;
    RasBuffer<unsigned char> packed;
    if (!planes.Alloc((size_t) src.width * 4) || !packed.Alloc(2 * (size_t) src.width + 2)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    unsigned char *plane[4];
    for (unsigned z = 0; z < 4; z++) {
	plane[z] = planes.Get() + (size_t) z * src.width;
    }
    for (unsigned r = 0; r < src.height; r++) {
	SplitRow(SourceRow(src, r), src.block->pixelSize, src.channelOff, src.channels,
		src.width, plane);
	for (unsigned z = 0; z < src.channels; z++) {
	    if (!WriteChannelRow(img, src.height - 1 - r, z, plane[z], packed.Get())) {
		WriteError(interp, name);
		return TCL_ERROR;
	    }
	}
    }
    return TCL_OK;
}

/* Writes the two row tables (starts, then sizes) of an encoded image
 * after the header block, big-endian. False when a write fails or no
 * memory can be had (*noMemory set). */
bool
WriteRowTables(SgiWriter *img, size_t entries, bool *noMemory)
{
    RasBuffer<unsigned char> table;
    if (!table.Alloc(entries * 4)) {
	*noMemory = true;
	return false;
    }
    for (int t = 0; t < 2; t++) {
	const RasBuffer<uint32_t> &src = t == 0 ? img->starts : img->sizes;
	for (size_t i = 0; i < entries; i++) {
	    RasPutBe32(table.Get() + 4 * i, src[i]);
	}
	if (!WriteAt(img, HEADER_SIZE + (uint64_t) t * entries * 4, table.Get(), entries * 4)) {
	    return false;
	}
    }
    return true;
}

/*
 * The write core on a file stream: the header block, the rows (verbatim,
 * or encoded with the row tables), then the header again with the sample
 * range. With -matte and an alpha byte in the block, four channels; else
 * three. Returns a Tcl result ("error writing" with the system's reason
 * when a write fails).
 */
int
WriteSgiImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, FILE *file,
	Tk_PhotoImageBlock *block)
{
    RasRleOptions opts;
    if (RasParseRleOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    if (block->width > 65535 || block->height > 65535) {
	Tcl_AppendResult(interp, "image too large for the SGI format: at most 65535 x 65535 pixels",
		(char *) NULL);
	return TCL_ERROR;
    }
    const int base = block->offset[0] > block->offset[2] ? block->offset[0] : block->offset[2];
    const int alphaAt = base + 1;
    SgiSource src = {block,
	{0, block->offset[1] - block->offset[0], block->offset[2] - block->offset[0],
	    alphaAt - block->offset[0]},
	(alphaAt < block->pixelSize && opts.matte) ? 4u : 3u,
	(unsigned) (block->width > 0 ? block->width : 0),
	(unsigned) (block->height > 0 ? block->height : 0)};

    SgiWriter img;
    img.file = file;
    img.pos = HEADER_SIZE;
    const size_t entries = (size_t) src.height * src.channels;
    if (opts.compress && (!img.starts.Alloc(entries) || !img.sizes.Alloc(entries))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    SgiHeader &h = img.hdr;
    h.storage = opts.compress ? 1 : 0;
    h.bpc = 1;
    h.dimension = 3;
    h.xsize = src.width;
    h.ysize = src.height;
    h.zsize = src.channels;
    h.pixmin = 10000000;
    h.pixmax = 0;
    h.wastebytes = 0;
    for (size_t i = 0; i < img.sizes.Size(); i++) {
	img.sizes[i] = UINT32_MAX;	/* no row written yet */
    }
    img.end = HEADER_SIZE + 2 * (uint64_t) entries * 4;

    unsigned char raw[HEADER_SIZE];
    FormatHeader(&h, raw);
    if (fwrite(raw, 1, HEADER_SIZE, file) != HEADER_SIZE) {
	WriteError(interp, name);
	return TCL_ERROR;
    }
    if (opts.compress) {
	if (WriteEncodedRows(interp, name, &img, src) != TCL_OK) {
	    return TCL_ERROR;
	}
    } else if (src.width > 0 && src.height > 0
	    && WriteVerbatimRows(interp, name, &img, src) != TCL_OK) {
	return TCL_ERROR;
    }
    if (opts.verbose) {
	ReportHeader("Saving image:", name, &h);
    }

    /* The header again, now with the sample range, then the tables. */
    FormatHeader(&h, raw);
    bool noMemory = false;
    bool ok = WriteAt(&img, 0, raw, HEADER_FIELDS)
	    && (!opts.compress || WriteRowTables(&img, entries, &noMemory));
    if (noMemory) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    /* A failure here is what the stream's close reports too; a stream in
     * error is checked once more at the end. */
    if (!ok || ferror(file)) {
	WriteError(interp, name);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc sgiDesc = {
    "sgi", 0x01, ProbeSgi, ReadSgiData, nullptr, 0, nullptr, nullptr, "InlineData",
    StartSgiData, WriteSgiImage
};
Tk_PhotoImageFormat sgiFormat = RasFormatRecord<sgiDesc>();

} // namespace

RAS_EXPORT int
Rastrixsgi_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&sgiFormat};
    return RasInitPlugin(interp, "rastr::sgi", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixsgi_SafeInit(Tcl_Interp *interp)
{
    return Rastrixsgi_Init(interp);
}
