/*
 * gif.cpp --
 *
 *	The "gif" photo format. Reads GIF87a and GIF89a: one image of a
 *	multi-image file, chosen by index, through its local or the global
 *	colour table, plain or interlaced, with the transparent index of a
 *	graphic control extension. Writes a single image with the exact
 *	colours of the photo (at most 256, no quantisation), GIF89a with a
 *	transparent entry when the block has alpha, GIF87a otherwise.
 */
#include "frame.h"

#include <cstdio>
#include <cstdlib>

namespace {

/* ---- Header ------------------------------------------------------------ */

/* The name data objects go by in the reader's messages. */
constexpr const char *INLINE_NAME = "inline data";

/* The reader's data and the sub-block it read last. */
struct GifReadState {
    unsigned char block[280];	/* the data sub-block last read */
    int endOfData;		/* a sub-block could not be read, or had length 0 */
    DataHandle handle;
};

/* A read state with nothing read yet (its handle still to be set). */
void
InitReadState(GifReadState *state)
{
    memset(state, 0, sizeof(*state));
}

/* Exactly n bytes of the data; false when it ends first. */
inline bool
ReadExact(GifReadState *state, void *dst, size_t n)
{
    return Ras_ReadBlock(&state->handle, (char *) dst, n) == (int64_t) n;
}

/* The signature and the logical screen size. */
bool
ReadGifHeader(GifReadState *state, int *widthPtr, int *heightPtr)
{
    unsigned char buf[6];
    if (!ReadExact(state, buf, 6)
	    || (memcmp(buf, "GIF87a", 6) != 0 && memcmp(buf, "GIF89a", 6) != 0)) {
	return false;
    }
    if (!ReadExact(state, buf, 4)) {
	return false;
    }
    *widthPtr = RasLe16(buf);
    *heightPtr = RasLe16(buf + 2);
    return true;
}

/* ---- Probe ------------------------------------------------------------- */

/* The probe: the signature and the logical screen's size. */
int
ProbeGif(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    GifReadState state;
    InitReadState(&state);
    state.handle = *handle;
    return ReadGifHeader(&state, widthPtr, heightPtr) ? 1 : 0;
}

/* ---- Reading ----------------------------------------------------------- */

/* A colour map: red, green, blue, alpha per entry. */
typedef unsigned char ColorMap[256][4];

enum { LZW_MAX_CODES = 4096, LZW_STACK = 8192 };

/* Where the decoder puts its pixels: the part of the image frame that the
 * photo asked for, or nothing at all for an image that is passed over.
 * Every row of a frame is decoded once (in its interlace pass, if any), so
 * each goes to the photo as soon as it is done, through one row buffer, or
 * a band of rows put together: a frame size that the data does not back
 * costs no memory. */
struct GifBand {
    unsigned char *rows;	/* NULL: no band */
    int capacity;		/* rows it holds */
    int start;			/* region row of its first row */
    int filled;			/* rows decoded into it and not yet put */
};
struct PixelSink {
    unsigned char *row;		/* NULL: decode and drop */
    unsigned char *whole;	/* or all rows of the region, put by the caller */
    GifBand *band;		/* or bands of rows, in order (not interlaced) */
    unsigned char *indices;	/* or the colour indices of the whole region */
    int *reached;		/* with indices: per region row, the columns decoded */
    int x0, y0, width, height;	/* region inside the image frame */
    int pixelSize;		/* 3 or 4 */
    Tk_PhotoHandle photo;
    Tk_PhotoImageBlock *block;	/* puts row at destY + its row number */
    int destX, destY, rule;
    unsigned char *put;		/* per region row: already put */
};

/* Every entry starts as opaque black, so that indices beyond the table
 * that the file gives still have a defined colour. */
void
InitColorMap(ColorMap map)
{
    for (int i = 0; i < 256; i++) {
	map[i][0] = map[i][1] = map[i][2] = 0;
	map[i][3] = 255;
    }
}

/* Reads entries colour triples into the map, each opaque; false when the
 * data ends first. */
bool
ReadColorMap(GifReadState *state, int entries, ColorMap map)
{
    unsigned char rgb[3];
    for (int i = 0; i < entries; i++) {
	if (!ReadExact(state, rgb, 3)) {
	    return false;
	}
	map[i][0] = rgb[0];
	map[i][1] = rgb[1];
	map[i][2] = rgb[2];
	map[i][3] = 255;
    }
    return true;
}

/* One data sub-block into the block buffer: its length, or -1. */
int
ReadSubBlock(GifReadState *state)
{
    unsigned char length;
    if (!ReadExact(state, &length, 1)) {
	return -1;
    }
    if (length != 0 && !ReadExact(state, state->block, length)) {
	return -1;
    }
    return length;
}

/* Skips sub-blocks up to and including the length-0 one. */
bool
SkipSubBlocks(GifReadState *state)
{
    int n;
    while ((n = ReadSubBlock(state)) > 0) {
    }
    return n == 0;
}

/* The bytes of as many sub-blocks as fit in room (at least 255), one after
 * another: their count, 0 at the end of the data (a length-0 sub-block or
 * one that cannot be read, after which endOfData is set). */
size_t
FillData(GifReadState *state, unsigned char *dst, size_t room)
{
    size_t got = 0;
    while (room - got >= 255) {
	int n = ReadSubBlock(state);
	if (n <= 0) {
	    state->endOfData = 1;
	    break;
	}
	memcpy(dst + got, state->block, (size_t) n);
	got += (size_t) n;
    }
    return got;
}

/* Puts the rows of the sink's band that have been decoded. */
int
PutBand(Tcl_Interp *interp, const PixelSink &sink)
{
    GifBand *band = sink.band;
    if (band->filled == 0) {
	return TCL_OK;
    }
    sink.block->pixelPtr = band->rows;
    sink.block->height = band->filled;
    int result = Ras_PutPhotoBlock(interp, sink.photo, sink.block, sink.destX,
	    sink.destY + band->start, sink.width, band->filled, sink.rule);
    sink.block->height = 1;
    memset(sink.put + band->start, 1, (size_t) band->filled);
    band->start += band->filled;
    band->filled = 0;
    return result;
}

/* Where a code's string is: in the string store (its place), decoded by a
 * walk along its prefixes, or without a defined string. */
enum { LZW_UNSOUND = -2, LZW_WALKED = -1 };

/*
 * The code tables of one raster. Every entry's string is its prefix's
 * string plus one character, so the strings of entries made since the
 * last clear code are also kept whole, one after another, in the string
 * store: a code then gives its string with one copy instead of a walk
 * along its prefixes. Roots sit at the start of the store. An entry that
 * does not fit is still decoded by the walk. A code right after a clear
 * code that names the next entry has no defined string; it and every
 * entry made from it are unsound and decoded by the walk. With a minimum
 * size of 12 the clear code itself is 4096, so every table has room for
 * one entry more than the codes.
 */
struct LzwTables {
    uint16_t prefix[LZW_MAX_CODES + 1];
    unsigned char suffix[LZW_MAX_CODES + 1];
    uint16_t length[LZW_MAX_CODES + 1];
    int32_t where[LZW_MAX_CODES + 1];	/* LZW_UNSOUND, LZW_WALKED or a place */
    /* The first character of each sound entry's string, kept apart so that
     * the next entry does not wait for a load from the store. */
    unsigned char firstOf[LZW_MAX_CODES + 1];
    unsigned char stack[LZW_STACK];
    unsigned char walked[LZW_STACK + 8];	/* a string decoded by the walk */
    RasBuffer<unsigned char> store;
    int32_t storeSize;
};

/* What the decoder carries from one row to the next: the code state, the
 * bit buffer over the gathered sub-blocks, and the rest of the string of
 * the last code. The row step copies it into locals for its loop. */
struct LzwCursor {
    int minSize, clear;
    int next, codeSize, previous, first;
    int32_t storeUsed;
    const unsigned char *in, *inEnd;	/* the gathered code bytes not yet used */
    uint64_t bitBuffer;
    int bitsHeld;
    bool lastCode;	/* the data has ended: one code made of what is held */
    bool ended;		/* an end code, a bad code, or no more data */
    const unsigned char *pending;	/* the current string's rest */
    int pendingLength;
};

/*
 * Sets up the tables and the cursor for a raster of imageWidth x
 * imageHeight indices with the given minimum code size (at most 12).
 * Returns false when the string store cannot be had.
 */
bool
InitLzw(LzwTables *t, LzwCursor *c, int minSize, int imageWidth, int imageHeight)
{
    const int clear = 1 << minSize;
    memset(t->prefix, 0, sizeof(t->prefix));
    for (int i = 0; i <= LZW_MAX_CODES; i++) {
	t->suffix[i] = (unsigned char) (i < clear ? i : 0);
    }
    /* The strings since a clear code hold at most one byte per pixel and
     * one per entry. 8 bytes beyond the store's size let short strings
     * move as one word; nothing is read before it is written. */
    const int64_t most = (int64_t) imageWidth * imageHeight + LZW_MAX_CODES + clear;
    t->storeSize = most < 262144 ? (int32_t) most : 262144;
    if (!t->store.Alloc((size_t) t->storeSize + 8, false)) {
	return false;
    }
    unsigned char *strings = t->store.Get();
    for (int i = 0; i < clear; i++) {
	strings[i] = (unsigned char) i;
	t->where[i] = i;
	t->length[i] = 1;
	t->firstOf[i] = (unsigned char) i;
    }
    for (int i = clear; i <= LZW_MAX_CODES; i++) {
	t->where[i] = LZW_UNSOUND;
    }
    *c = LzwCursor();
    c->minSize = minSize;
    c->clear = clear;
    c->next = clear + 2;
    c->codeSize = minSize + 1;
    c->previous = -1;
    c->storeUsed = clear;
    return true;
}

/* Adds the entry previous + ch (the table is not full), keeping its string
 * in the store when it is sound and fits; widens the code at a power of
 * two. Changes *next, *codeSize and *storeUsed. */
inline __attribute__((always_inline)) void
AddEntry(LzwTables *t, unsigned char *strings, int32_t storeSize, int previous, int ch,
	int &next, int &codeSize, int32_t &storeUsed)
{
    t->prefix[next] = (uint16_t) previous;
    t->suffix[next] = (unsigned char) ch;
    t->firstOf[next] = t->firstOf[previous];
    t->where[next] = t->where[previous] == LZW_UNSOUND ? LZW_UNSOUND : LZW_WALKED;
    if (t->where[next] == LZW_WALKED) {
	int n = t->length[previous];
	t->length[next] = (uint16_t) (n + 1);
	if (t->where[previous] >= 0 && storeUsed <= storeSize - (n + 1)) {
	    if (n <= 8) {
		memmove(strings + storeUsed, strings + t->where[previous], 8);
	    } else {
		memmove(strings + storeUsed, strings + t->where[previous], (size_t) n);
	    }
	    strings[storeUsed + n] = (unsigned char) ch;
	    t->where[next] = storeUsed;
	    storeUsed += n + 1;
	}
    }
    next++;
    if (next < LZW_MAX_CODES && next >= (1 << codeSize)) {
	codeSize++;
    }
}

/* The string of a sound entry, from the store or by its walk into the
 * walk buffer; its length in *lengthPtr. */
inline const unsigned char *
SoundString(LzwTables *t, const unsigned char *strings, int code, int *lengthPtr)
{
    int n = t->length[code];
    *lengthPtr = n;
    if (t->where[code] >= 0) {
	return strings + t->where[code];
    }
    for (int i = n - 1, k = code; i >= 0; i--) {
	t->walked[i] = t->suffix[k];
	k = t->prefix[k];
    }
    return t->walked;
}

/* The string of a code that is not sound (code may be next: the previous
 * string plus its first character), walked along its prefixes into the
 * walk buffer. Sets *firstPtr to its first character; returns its length. */
int
WalkUnsound(LzwTables *t, int code, int previous, int next, int clear, int *firstPtr)
{
    int sp = 0;
    int k = code;
    if (code == next) {
	t->stack[sp++] = (unsigned char) *firstPtr;
	k = previous;
    }
    while (k > clear && sp < LZW_STACK - 1) {
	t->stack[sp++] = t->suffix[k];
	k = t->prefix[k];
    }
    *firstPtr = t->suffix[k];
    t->stack[sp++] = (unsigned char) *firstPtr;
    for (int i = 0; i < sp; i++) {
	t->walked[i] = t->stack[sp - 1 - i];
    }
    return sp;
}

/*
 * The next code of the stream, read with the bit buffer in the caller's
 * locals. The code bytes are gathered from the sub-blocks a large piece at
 * a time. When the sub-blocks end, the bits at hand make one last code
 * (zeros above them); after that the result is the end code.
 */
inline __attribute__((always_inline)) int
NextCode(GifReadState *state, RasBuffer<unsigned char> &data, const unsigned char *&in,
	const unsigned char *&inEnd, uint64_t &bitBuffer, int &bitsHeld, bool &lastCode,
	int codeSize, int end)
{
    for (;;) {
	while (bitsHeld < codeSize && in != inEnd) {
	    bitBuffer |= (uint64_t) *in++ << bitsHeld;
	    bitsHeld += 8;
	}
	if (bitsHeld >= codeSize) {
	    int code = (int) (bitBuffer & ((1u << codeSize) - 1));
	    bitBuffer >>= codeSize;
	    bitsHeld -= codeSize;
	    return code;
	}
	if (!state->endOfData) {
	    in = data.Get();
	    inEnd = in + FillData(state, data.Get(), data.Size());
	    continue;
	}
	if (lastCode) {
	    return end;
	}
	lastCode = true;
	int code = (int) (bitBuffer & ((1u << codeSize) - 1));
	bitBuffer = 0;
	bitsHeld = 0;
	return code;
    }
}

/*
 * Decodes the colour indices of one row of width pixels into idx (which
 * has 8 bytes to spare), whole strings at a time; a string longer than
 * the rest of the row carries on into the next. Returns the number of
 * pixels decoded: width, or fewer when the data ended (cur->ended set).
 * The hot state lives in locals for the loop and goes back to the cursor
 * at the end; kept out of line, so that the loop has the registers to
 * itself.
 */
__attribute__((noinline)) int
DecodeRow(GifReadState *state, LzwTables *t, RasBuffer<unsigned char> &data, LzwCursor *cur,
	unsigned char *idx, int width)
{
    const int clear = cur->clear, end = clear + 1, minSize = cur->minSize;
    int next = cur->next, codeSize = cur->codeSize, previous = cur->previous;
    int first = cur->first;
    int32_t storeUsed = cur->storeUsed;
    const unsigned char *in = cur->in, *inEnd = cur->inEnd;
    uint64_t bitBuffer = cur->bitBuffer;
    int bitsHeld = cur->bitsHeld;
    bool lastCode = cur->lastCode, ended = false;
    const unsigned char *pending = cur->pending;
    int pendingLength = cur->pendingLength;
    unsigned char *strings = t->store.Get();
    const int32_t storeSize = t->storeSize;

    int x = 0;
    while (x < width) {
	while (pendingLength == 0) {
	    const int code = NextCode(state, data, in, inEnd, bitBuffer, bitsHeld, lastCode,
		    codeSize, end);
	    if (code == clear) {
		/* the entries made since the last clear (with a minimum
		 * size of 12, next stays past the table: none) */
		for (int i = clear + 2; i < next; i++) {
		    t->where[i] = LZW_UNSOUND;
		}
		codeSize = minSize + 1;
		next = clear + 2;
		previous = -1;
		storeUsed = clear;
		continue;
	    }
	    if (code == end || code > next
		    || (code == next && next >= LZW_MAX_CODES)) {
		ended = true;
		break;
	    }
	    if (previous < 0) {
		first = t->suffix[code];
		t->walked[0] = (unsigned char) first;
		pending = t->walked;
		pendingLength = 1;
	    } else if ((code < next ? t->where[code] : t->where[previous]) != LZW_UNSOUND) {
		if (code == next) {
		    /* The string of the previous code plus its own first
		     * character: the entry made now. */
		    AddEntry(t, strings, storeSize, previous, first, next, codeSize, storeUsed);
		    pending = SoundString(t, strings, code, &pendingLength);
		} else {
		    first = t->firstOf[code];
		    pending = SoundString(t, strings, code, &pendingLength);
		    if (next < LZW_MAX_CODES) {
			AddEntry(t, strings, storeSize, previous, first, next, codeSize,
				storeUsed);
		    }
		}
	    } else {
		pendingLength = WalkUnsound(t, code, previous, next, clear, &first);
		pending = t->walked;
		if (next < LZW_MAX_CODES) {
		    AddEntry(t, strings, storeSize, previous, first, next, codeSize, storeUsed);
		}
	    }
	    previous = code;
	}
	if (ended) {
	    break;
	}
	int n = pendingLength < width - x ? pendingLength : width - x;
	if (n <= 8) {
	    memcpy(idx + x, pending, 8);	/* both have 8 bytes to spare */
	} else {
	    memcpy(idx + x, pending, (size_t) n);
	}
	pending += n;
	pendingLength -= n;
	x += n;
    }

    cur->next = next;
    cur->codeSize = codeSize;
    cur->previous = previous;
    cur->first = first;
    cur->storeUsed = storeUsed;
    cur->in = in;
    cur->inEnd = inEnd;
    cur->bitBuffer = bitBuffer;
    cur->bitsHeld = bitsHeld;
    cur->lastCode = lastCode;
    cur->ended = ended;
    cur->pending = pending;
    cur->pendingLength = pendingLength;
    return x;
}

/*
 * Hands the decoded row (image row row, its first decoded pixels in idx:
 * decoded of them) to the sink: as colour indices, or mapped to colours
 * into the sink's row, whole region or band, which is put when it is
 * full. What a short raster does not reach is opaque black. Returns a Tcl
 * result (Tk's message when a put fails).
 */
int
SinkRow(Tcl_Interp *interp, const PixelSink &sink, const unsigned char *idx, int decoded,
	int row, const uint32_t *colors)
{
    if (row < sink.y0 || row >= sink.y0 + sink.height) {
	return TCL_OK;
    }
    const int last = sink.x0 + sink.width < decoded ? sink.x0 + sink.width : decoded;
    const int reached = last > sink.x0 ? last - sink.x0 : 0;
    const int r = row - sink.y0;
    if (sink.indices != NULL) {
	memcpy(sink.indices + (size_t) r * sink.width, idx + sink.x0, (size_t) reached);
	sink.reached[r] = reached;
	sink.put[r] = 1;
	return TCL_OK;
    }
    if (sink.row == NULL && sink.whole == NULL && sink.band == NULL) {
	return TCL_OK;
    }
    const int ps = sink.pixelSize;
    GifBand *band = sink.band;
    unsigned char *out = sink.whole != NULL ? sink.whole + (size_t) r * sink.width * ps
	    : band != NULL ? band->rows + (size_t) (r - band->start) * sink.width * ps
	    : sink.row;
    /* in locals: the bytes written could alias the sink */
    const unsigned char *in = idx + sink.x0;
    if (ps == 4) {
	for (int i = 0; i < reached; i++) {
	    memcpy(out + (size_t) i * 4, &colors[in[i]], 4);
	}
    } else {
	for (int i = 0; i < reached; i++) {
	    memcpy(out + (size_t) i * 3, &colors[in[i]], 3);
	}
    }
    for (int i = reached; i < sink.width; i++) {
	memcpy(out + (size_t) i * ps, "\0\0\0\377", (size_t) ps);
    }
    if (band != NULL) {
	band->filled = r - band->start + 1;
	if (band->filled == band->capacity || r + 1 == sink.height) {
	    return PutBand(interp, sink);
	}
	return TCL_OK;
    }
    if (sink.whole == NULL) {
	sink.block->pixelPtr = out;
	if (Ras_PutPhotoBlock(interp, sink.photo, sink.block, sink.destX, sink.destY + r,
		sink.width, 1, sink.rule) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    sink.put[r] = 1;
    return TCL_OK;
}

/* The image row after *row: the next row, or in an interlaced raster the
 * next row of its pass (rows 0, 8, ...; 4, 12, ...; 2, 6, ...; 1, 3, ...).
 * Returns false after the last row of the last pass. */
inline bool
NextRasterRow(int *row, int *pass, bool interlaced, int imageHeight)
{
    static const int passStart[4] = {0, 4, 2, 1};
    static const int passStep[4] = {8, 8, 4, 2};
    if (!interlaced) {
	++*row;
	return true;
    }
    *row += passStep[*pass];
    while (*row >= imageHeight) {
	if (++*pass >= 4) {
	    return false;
	}
	*row = passStart[*pass];
    }
    return true;
}

/*
 * Decodes one LZW raster of imageWidth x imageHeight indices. Pixels
 * inside the sink's region go to the sink through the colour map; a
 * transparent index (or -1) becomes (0, 0, 0, 0). A raster that ends
 * early is not an error. Decoding stops after the last row the sink takes
 * (in an interlaced raster, in its last pass): the rest of the raster
 * could only be thrown away, and the caller passes over its sub-blocks. A
 * sink of no rows (a frame passed over) has only its code size checked.
 * Returns a Tcl result.
 */
int
DecodeImage(Tcl_Interp *interp, GifReadState *state, const char *name, int imageWidth,
	int imageHeight, const ColorMap map, bool interlaced, int transparent,
	const PixelSink &sink)
{
    unsigned char minSize;
    if (!ReadExact(state, &minSize, 1)) {
	Tcl_AppendResult(interp, "error reading GIF image: ", Tcl_PosixError(interp),
		(char *) NULL);
	return TCL_ERROR;
    }
    if (minSize > 12) {
	Tcl_AppendResult(interp, "error reading GIF image: malformed image", (char *) NULL);
	return TCL_ERROR;
    }
    state->endOfData = 0;
    if (sink.height <= 0) {
	return TCL_OK;
    }
    const int lastRow = sink.y0 + sink.height - 1;

    uint32_t colors[256];
    memcpy(colors, map, sizeof(colors));
    if (transparent >= 0 && transparent < 256) {
	colors[transparent] = 0;
    }

    LzwTables tables;
    LzwCursor cur;
    RasBuffer<unsigned char> data;
    RasBuffer<unsigned char> indices;
    if (!InitLzw(&tables, &cur, minSize, imageWidth, imageHeight)
	    || !data.Alloc(65536, false) || !indices.Alloc((size_t) imageWidth + 8)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    cur.in = cur.inEnd = data.Get();

    int row = 0, pass = 0;
    for (int rowsDone = 0; rowsDone < imageHeight && !cur.ended; rowsDone++) {
	const int decoded = DecodeRow(state, &tables, data, &cur, indices.Get(), imageWidth);
	if (SinkRow(interp, sink, indices.Get(), decoded, row, colors) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (!NextRasterRow(&row, &pass, interlaced, imageHeight)
		|| (row > lastRow && (!interlaced || pass == 3))) {
	    break;
	}
    }
    return TCL_OK;
}

/* After a raster that was not read to its length-0 sub-block, the rest of
 * its sub-blocks must be passed over, or their bytes would be taken for
 * block introducers. */
void
FinishRaster(GifReadState *state)
{
    if (!state->endOfData) {
	SkipSubBlocks(state);
	state->endOfData = 1;
    }
}

/* Clips one axis of the region to an image frame: start is the region's
 * first pixel relative to the frame, extent the frame's size. Moves *destPtr
 * and shortens *lengthPtr where the region starts before the frame or ends
 * after it; returns the first pixel read inside the frame. */
int
ClipToFrame(int start, int extent, int *destPtr, int *lengthPtr)
{
    if (start < 0) {
	*destPtr -= start;
	*lengthPtr += start;
	start = 0;
    }
    if (*lengthPtr > extent - start) {
	*lengthPtr = extent - start;
    }
    return start;
}

/* Decodes one image frame of the data whose region of the photo is width x
 * height at destX, destY (sx, sy inside the frame) and puts it there: rows
 * the raster never reaches are opaque black. Returns a Tcl result. */
int
PutGifFrame(Tcl_Interp *interp, GifReadState *state, const char *name, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int sx, int sy, int imageWidth,
	int imageHeight, const unsigned char (*map)[4], bool interlaced, int transparent)
{
    /* Only the region is decoded into pixels, a row at a time. An opaque
     * region goes to the photo in pieces of many rows (all of a small
     * one, bands of a large one that is not interlaced): Tk spends more on
     * each put than on the pixels of a row. (Several rows with alpha in
     * one put would make Tk look through the whole photo.) */
    const int pixelSize = transparent >= 0 ? 4 : 3;
    const bool whole = pixelSize == 3 && (size_t) width * height <= 65536;
    /* An interlaced one gives its rows in four passes: it is kept as
     * colour indices (a byte a pixel) and put in bands at the end. */
    GifBand band = {NULL, 0, 0, 0};
    if (pixelSize == 3 && !whole) {
	band.capacity = 262144 / width;
	band.capacity = band.capacity < 1 ? 1 : band.capacity > height ? height
		: band.capacity;
    }
    RasBuffer<unsigned char> indexBuffer;
    RasBuffer<int> reached;
    if (band.capacity > 0 && interlaced
	    && (!indexBuffer.Alloc((size_t) width * height, false)
		|| !reached.Alloc((size_t) height))) {
	/* no room: rows go to the photo one at a time */
	indexBuffer.Release();
	band.capacity = 0;
    }
    RasBuffer<unsigned char> put;
    RasBuffer<unsigned char> blackRow;
    RasBuffer<unsigned char> rowBuffer;
    RasBuffer<unsigned char> wholeBuffer;	/* zero-filled: opaque black */
    RasBuffer<unsigned char> bandBuffer;
    if (!blackRow.Alloc((size_t) width * pixelSize) || !put.Alloc((size_t) height)
	    || !rowBuffer.Alloc((size_t) width * pixelSize)
	    || (whole && !wholeBuffer.Alloc((size_t) width * height * 3))
	    || (band.capacity > 0
		&& !bandBuffer.Alloc((size_t) width * 3 * (size_t) band.capacity, false))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (pixelSize == 4) {
	for (int i = 3; i < width * 4; i += 4) {
	    blackRow[(size_t) i] = 255;
	}
    }

    Tk_PhotoImageBlock block = RasPackedRowLayout(width, pixelSize, pixelSize == 4);
    const int rule = transparent >= 0 ? TK_PHOTO_COMPOSITE_OVERLAY : TK_PHOTO_COMPOSITE_SET;
    band.rows = bandBuffer.Get();
    const bool indexed = indexBuffer.Get() != NULL;
    PixelSink sink = {whole || band.rows ? NULL : rowBuffer.Get(), wholeBuffer.Get(),
	    band.rows && !indexed ? &band : NULL, indexBuffer.Get(), reached.Get(), sx, sy,
	    width, height, pixelSize, photo, &block, destX, destY, rule, put.Get()};
    if (DecodeImage(interp, state, name, imageWidth, imageHeight, map, interlaced,
	    transparent, sink) != TCL_OK) {
	return TCL_ERROR;
    }
    if (indexed) {
	/* Every row of the region in colour, band by band; what the
	 * raster did not reach is opaque black. */
	sink.band = &band;
	for (int r0 = 0; r0 < height; r0 += band.capacity) {
	    const int n = height - r0 < band.capacity ? height - r0 : band.capacity;
	    memset(band.rows, 0, (size_t) width * 3 * (size_t) n);
	    for (int r = r0; r < r0 + n; r++) {
		const unsigned char *in = indexBuffer.Get() + (size_t) r * width;
		unsigned char *out = band.rows + (size_t) (r - r0) * width * 3;
		const int done = put[(size_t) r] ? reached[(size_t) r] : 0;
		for (int i = 0; i < done; i++) {
		    memcpy(out + (size_t) i * 3, map[in[i]], 3);
		}
	    }
	    band.start = r0;
	    band.filled = n;
	    if (PutBand(interp, sink) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	return TCL_OK;
    }
    /* the rows of a band that the raster reached before it ended */
    if (sink.band != NULL && PutBand(interp, sink) != TCL_OK) {
	return TCL_ERROR;
    }
    if (whole) {
	block.pixelPtr = wholeBuffer.Get();
	block.height = height;
	return Ras_PutPhotoBlock(interp, photo, &block, destX, destY, width, height, rule);
    }

    /* Rows the raster never reached are opaque black. */
    for (int r = 0; r < height; r++) {
	if (put[(size_t) r]) {
	    continue;
	}
	block.pixelPtr = blackRow.Get();
	if (Ras_PutPhotoBlock(interp, photo, &block, destX, destY + r, width, 1, rule)
		!= TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* Reads an extension block after its introducer: a graphic control
 * extension sets *transparentPtr, the others are passed over. Returns a
 * Tcl result (the data ending inside is an error). */
int
ReadGifExtension(Tcl_Interp *interp, GifReadState *state, int *transparentPtr)
{
    unsigned char label;
    if (!ReadExact(state, &label, 1)) {
	Tcl_AppendResult(interp, "error reading extension function code in GIF image",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (label == 0xF9) {
	/* Graphic control: packed flags, delay (2), transparent index. */
	int n = ReadSubBlock(state);
	if (n < 0) {
	    return TCL_OK;
	}
	if (n >= 4 && (state->block[0] & 1)) {
	    *transparentPtr = state->block[3];
	}
	if (n == 0) {
	    return TCL_OK;	/* that was already the terminator */
	}
    }
    if (!SkipSubBlocks(state)) {
	Tcl_AppendResult(interp, "error reading extension in GIF image", (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* An image frame's descriptor: its place on the logical screen, its size
 * and its flags. */
struct GifFrame {
    int left, top, width, height;
    bool hasLocal, interlaced;
};

/* Reads the image descriptor after its introducer and, when the frame has
 * one, its local colour map into localMap. Returns a Tcl result (the data
 * ending inside is an error). */
int
ReadGifFrameHeader(Tcl_Interp *interp, GifReadState *state, GifFrame *frame,
	ColorMap localMap)
{
    unsigned char desc[9];
    if (!ReadExact(state, desc, 9)) {
	Tcl_AppendResult(interp, "couldn't read left/top/width/height in GIF image",
		(char *) NULL);
	return TCL_ERROR;
    }
    frame->left = RasLe16(desc);
    frame->top = RasLe16(desc + 2);
    frame->width = RasLe16(desc + 4);
    frame->height = RasLe16(desc + 6);
    frame->hasLocal = (desc[8] & 0x80) != 0;
    frame->interlaced = (desc[8] & 0x40) != 0;
    if (frame->hasLocal) {
	InitColorMap(localMap);
	if (!ReadColorMap(state, 2 << (desc[8] & 7), localMap)) {
	    Tcl_AppendResult(interp, "error reading color map", (char *) NULL);
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* The read core on a read state: the header and the logical screen (the
 * picture, whose size takes the region step), the global colour map, then
 * the blocks up to the image of the wanted index, which is put. */
int
ReadGifImage(Tcl_Interp *interp, GifReadState *state, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    int index;
    if (RasParseIndexOption(interp, format, &index) != TCL_OK) {
	return TCL_ERROR;
    }
    const int wantedIndex = index;

    int screenWidth, screenHeight;
    if (!ReadGifHeader(state, &screenWidth, &screenHeight)) {
	Tcl_AppendResult(interp, "couldn't read GIF header from file \"", name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (screenWidth <= 0 || screenHeight <= 0) {
	Tcl_AppendResult(interp, "GIF image file \"", name, "\" has dimension(s) <= 0",
		(char *) NULL);
	return TCL_ERROR;
    }

    /* The logical screen is the picture: its size is checked before
     * anything else is read, and the photo is grown once the colour map
     * has been read. */
    RasRegion rg;
    if (RasBeginRegion(interp, photo, screenWidth, screenHeight, destX, destY, width, height,
	    srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    width = rg.width;
    height = rg.height;

    unsigned char screen[3];
    if (!ReadExact(state, screen, 3)) {
	return TCL_OK;	/* the screen descriptor is cut short: nothing to show */
    }
    ColorMap globalMap;
    InitColorMap(globalMap);
    if ((screen[0] & 0x80) && !ReadColorMap(state, 2 << (screen[0] & 7), globalMap)) {
	Tcl_AppendResult(interp, "error reading color map", (char *) NULL);
	return TCL_ERROR;
    }
    if (Ras_ExpandPhoto(interp, photo, destX + width, destY + height) != TCL_OK) {
	return TCL_ERROR;
    }

    int transparent = -1;
    for (;;) {
	unsigned char introducer;
	if (!ReadExact(state, &introducer, 1)) {
	    Tcl_AppendResult(interp, "premature end of GIF data in \"", name,
		    "\": no image of index ", (char *) NULL);
	    RasAppendNumber(interp, "%lld", wantedIndex);
	    return TCL_ERROR;
	}
	if (introducer == 0x3B) {
	    Tcl_AppendResult(interp, "no image data for this index", (char *) NULL);
	    return TCL_ERROR;
	}
	if (introducer == 0x21) {
	    if (ReadGifExtension(interp, state, &transparent) != TCL_OK) {
		return TCL_ERROR;
	    }
	    continue;
	}
	if (introducer != 0x2C) {
	    continue;
	}

	GifFrame frame;
	ColorMap localMap;
	if (ReadGifFrameHeader(interp, state, &frame, localMap) != TCL_OK) {
	    return TCL_ERROR;
	}
	const unsigned char (*map)[4] = frame.hasLocal ? localMap : globalMap;
	const int imageWidth = frame.width, imageHeight = frame.height;

	if (index != 0) {
	    /* Passed over: its code size is checked (so that a broken
	     * raster is still reported) and its sub-blocks skipped. The
	     * transparent index of a graphic control extension belongs to
	     * this image only. */
	    PixelSink none = {NULL, NULL, NULL, NULL, NULL, 0, 0, 0, 0, 3, NULL, NULL, 0, 0, 0,
		NULL};
	    if (DecodeImage(interp, state, name, imageWidth, imageHeight, map, false, -1, none)
		    != TCL_OK) {
		return TCL_ERROR;
	    }
	    FinishRaster(state);
	    transparent = -1;
	    if (index > 0) {
		index--;
	    }
	    continue;
	}

	/* The region of the photo that this frame covers. */
	const int sx = ClipToFrame(srcX - frame.left, imageWidth, &destX, &width);
	const int sy = ClipToFrame(srcY - frame.top, imageHeight, &destY, &height);
	if (width <= 0 || height <= 0) {
	    return TCL_OK;
	}

	return PutGifFrame(interp, state, name, photo, destX, destY, width, height, sx, sy,
		imageWidth, imageHeight, map, frame.interlaced, transparent);
    }
}

/* The read core of the descriptor. A file's data comes in sub-blocks of at
 * most 255 bytes, each after its length byte: they are served from the
 * base library's read-ahead instead of two channel reads each. */
int
ReadGif(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    RasReadAhead readAhead(handle->state == RAS_CHANNEL);
    GifReadState state;
    InitReadState(&state);
    state.handle = *handle;
    return ReadGifImage(interp, &state, name, format, photo, destX, destY,
	    width, height, srcX, srcY);
}

/* ---- Writing ----------------------------------------------------------- */

enum { HASH_SIZE = 5003, MAX_BITS = 12 };

/* The colour table of the written file, and the map from pixels to it. */
struct GifColors {
    unsigned char rgb[256][3];
    int highest;		/* highest index in use */
    int firstOpaque;		/* 1 with alpha (0 is transparent), else 0 */
    /* the last colour looked up, to spare searching runs of one colour */
    int lastR, lastG, lastB, lastIndex;
    /* The entries from firstOpaque to highest, which are all different,
     * by colour: finding a colour gives the index that searching them in
     * order would. */
    RasColourIndex index;

    /* Enters the entries in use; call once the first ones are set. */
    void Start()
    {
	for (int i = firstOpaque; i <= highest; i++) {
	    Remember(i);
	}
    }
    void Remember(int i)
    {
	uint32_t colour = ((uint32_t) rgb[i][0] << 16) | (rgb[i][1] << 8) | rgb[i][2];
	if (index.Find(colour) < 0) {
	    index.Add(colour, i);
	}
    }
    int Find(int r, int g, int b)
    {
	if (r == lastR && g == lastG && b == lastB) {
	    return lastIndex;
	}
	int i = index.Find(((uint32_t) r << 16) | (g << 8) | b);
	if (i >= 0) {
	    lastR = r;
	    lastG = g;
	    lastB = b;
	    lastIndex = i;
	}
	return i;
    }
};

/* Walks the block in row order, yielding colour indices. */
struct PixelCursor {
    const Tk_PhotoImageBlock *block;
    GifColors *colors;
    int alpha;			/* alpha offset in the pixel, or -1 */
    int width, height;
    int x, y;

    int Next()
    {
	if (y >= height || width <= 0) {
	    return -1;
	}
	const unsigned char *px = block->pixelPtr + (size_t) y * block->pitch
		+ (size_t) x * block->pixelSize;
	if (++x >= width) {
	    x = 0;
	    y++;
	}
	if (alpha >= 0 && px[alpha] == 0) {
	    return 0;
	}
	int i = colors->Find(px[block->offset[0]], px[block->offset[1]], px[block->offset[2]]);
	return i < 0 ? 0 : i;
    }
};

/* The LZW compressor: variable-width codes up to 12 bits, a hashed string
 * table, packed least significant bit first into data sub-blocks. */
struct GifCompressor {
    DataHandle *handle;
    int width;			/* bits per code now */
    int maxCode;
    int initWidth;
    int clearCode, endCode;
    int freeCode;
    bool clearPending;
    uint32_t accumulator;
    int bitsHeld;
    unsigned char out[256];
    int outLen;
    int32_t keys[HASH_SIZE];
    uint16_t codes[HASH_SIZE];

    void Init(DataHandle *h, int minCodeSize)
    {
	handle = h;
	initWidth = minCodeSize + 1;
	width = initWidth;
	maxCode = (1 << width) - 1;
	clearCode = 1 << minCodeSize;
	endCode = clearCode + 1;
	freeCode = clearCode + 2;
	clearPending = false;
	accumulator = 0;
	bitsHeld = 0;
	outLen = 0;
	ClearHash();
    }
    void ClearHash()
    {
	for (int i = 0; i < HASH_SIZE; i++) {
	    keys[i] = -1;
	}
    }
    void Flush()
    {
	if (outLen > 0) {
	    char length = (char) outLen;
	    Ras_WriteBlock(handle, &length, 1);
	    Ras_WriteBlock(handle, (const char *) out, (size_t) outLen);
	    outLen = 0;
	}
    }
    void AddByte(unsigned char b)
    {
	out[outLen++] = b;
	if (outLen >= 254) {
	    Flush();
	}
    }
    void Emit(int code)
    {
	accumulator &= (bitsHeld > 0) ? ((1u << bitsHeld) - 1) : 0u;
	accumulator |= (uint32_t) code << bitsHeld;
	bitsHeld += width;
	while (bitsHeld >= 8) {
	    AddByte((unsigned char) (accumulator & 0xFF));
	    accumulator >>= 8;
	    bitsHeld -= 8;
	}
	if (freeCode > maxCode || clearPending) {
	    if (clearPending) {
		width = initWidth;
		maxCode = (1 << width) - 1;
		clearPending = false;
	    } else {
		width++;
		maxCode = width >= MAX_BITS ? (1 << MAX_BITS) : (1 << width) - 1;
	    }
	}
	if (code == endCode) {
	    while (bitsHeld > 0) {
		AddByte((unsigned char) (accumulator & 0xFF));
		accumulator >>= 8;
		bitsHeld -= 8;
	    }
	    bitsHeld = 0;
	    Flush();
	}
    }
    void Compress(PixelCursor *cursor)
    {
	int ent = cursor->Next();
	Emit(clearCode);
	if (ent < 0) {
	    /* No pixels at all: an empty raster. */
	    Emit(endCode);
	    return;
	}
	int p;
	while ((p = cursor->Next()) >= 0) {
	    const int32_t key = ((int32_t) p << MAX_BITS) + ent;
	    int i = (p << 4) ^ ent;
	    if (keys[i] == key) {
		ent = codes[i];
		continue;
	    }
	    if (keys[i] >= 0) {
		const int d = (i == 0) ? 1 : HASH_SIZE - i;
		bool found = false;
		do {
		    i -= d;
		    if (i < 0) {
			i += HASH_SIZE;
		    }
		    if (keys[i] == key) {
			ent = codes[i];
			found = true;
			break;
		    }
		} while (keys[i] > 0);
		if (found) {
		    continue;
		}
	    }
	    Emit(ent);
	    if (freeCode < (1 << MAX_BITS)) {
		codes[i] = (uint16_t) freeCode++;
		keys[i] = key;
	    } else {
		ClearHash();
		freeCode = clearCode + 2;
		clearPending = true;
		Emit(clearCode);
	    }
	    ent = p;
	}
	Emit(ent);
	Emit(endCode);
    }
};

/*
 * The write core: the photo's exact colours (at most 256, one entry of
 * them kept for the transparent index when the block has alpha) as the
 * global colour table of one image, LZW compressed; GIF89a with a graphic
 * control extension when the block has alpha, else GIF87a. Returns a Tcl
 * result (a message for more colours than a table holds, or sizes beyond
 * the 16-bit fields).
 */
int
WriteGifImage(Tcl_Interp *interp, const char *name, Tcl_Obj *, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    const int alpha = RasAlphaOffset(block);
    const int w = block->width > 0 ? block->width : 0;
    const int h = block->height > 0 ? block->height : 0;
    /* The screen and image sizes are 16-bit fields. */
    if (w > 65535 || h > 65535) {
	char msg[96];
	snprintf(msg, sizeof(msg), "Can't write a GIF image of %d x %d pixels.", w, h);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }
    Ras_WriteBlock(handle, alpha >= 0 ? "GIF89a" : "GIF87a", 6);

    GifColors colors;
    memset(colors.rgb, 255, sizeof(colors.rgb));
    colors.lastR = colors.lastG = colors.lastB = -1;
    colors.lastIndex = 0;
    if (alpha >= 0) {
	/* Index 0 is the transparent entry; white keeps index 1. */
	colors.rgb[0][0] = colors.rgb[0][1] = colors.rgb[0][2] = 217;
	colors.highest = 1;
	colors.firstOpaque = 1;
    } else {
	colors.highest = -1;
	colors.firstOpaque = 0;
    }
    colors.Start();
    for (int y = 0; y < h; y++) {
	const unsigned char *px = block->pixelPtr + (size_t) y * block->pitch;
	for (int x = 0; x < w; x++, px += block->pixelSize) {
	    if (alpha >= 0 && px[alpha] == 0) {
		continue;
	    }
	    int r = px[block->offset[0]], g = px[block->offset[1]], b = px[block->offset[2]];
	    if (colors.Find(r, g, b) >= 0) {
		continue;
	    }
	    if (colors.highest >= 255) {
		Tcl_AppendResult(interp, "too many colors", (char *) NULL);
		return TCL_ERROR;
	    }
	    colors.highest++;
	    colors.rgb[colors.highest][0] = (unsigned char) r;
	    colors.rgb[colors.highest][1] = (unsigned char) g;
	    colors.rgb[colors.highest][2] = (unsigned char) b;
	    colors.Remember(colors.highest);
	}
    }
    int highest = colors.highest < 2 ? 2 : colors.highest;
    int bits = 0;
    while ((1 << bits) <= highest) {
	bits++;
    }

    Ras_WriteByte(w & 0xFF, handle);
    Ras_WriteByte((w >> 8) & 0xFF, handle);
    Ras_WriteByte(h & 0xFF, handle);
    Ras_WriteByte((h >> 8) & 0xFF, handle);
    Ras_WriteByte(0x80 | ((bits - 1) << 4) | (bits - 1), handle);
    Ras_WriteByte(0, handle);
    Ras_WriteByte(0, handle);
    for (int i = 0; i < (1 << bits); i++) {
	Ras_WriteByte(colors.rgb[i][0], handle);
	Ras_WriteByte(colors.rgb[i][1], handle);
	Ras_WriteByte(colors.rgb[i][2], handle);
    }
    if (alpha >= 0) {
	/* Graphic control: transparent flag, delay 0, transparent index 0. */
	static const char control[8] = {0x21, (char) 0xF9, 0x04, 0x01, 0, 0, 0, 0};
	Ras_WriteBlock(handle, control, sizeof(control));
    }
    Ras_WriteByte(0x2C, handle);
    for (int i = 0; i < 4; i++) {
	Ras_WriteByte(0, handle);
    }
    Ras_WriteByte(w & 0xFF, handle);
    Ras_WriteByte((w >> 8) & 0xFF, handle);
    Ras_WriteByte(h & 0xFF, handle);
    Ras_WriteByte((h >> 8) & 0xFF, handle);
    Ras_WriteByte(0, handle);
    Ras_WriteByte(bits, handle);

    /* The compressor's tables are too large for the stack of every host. */
    RasBuffer<GifCompressor> compressor;
    if (!compressor.Alloc(1)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    PixelCursor cursor = {block, &colors, alpha, w, h, 0, 0};
    compressor[0].Init(handle, bits);
    compressor[0].Compress(&cursor);

    Ras_WriteByte(0x00, handle);
    Ras_WriteByte(0x3B, handle);
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc gifDesc = {
    "gif", 'G', ProbeGif, ReadGif, WriteGifImage, 0, nullptr, nullptr, INLINE_NAME
};
Tk_PhotoImageFormat gifFormat = RasFormatRecord<gifDesc>();

} // namespace

RAS_EXPORT int
Rastrixgif_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&gifFormat};
    return RasInitPlugin(interp, "rastr::gif", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixgif_SafeInit(Tcl_Interp *interp)
{
    return Rastrixgif_Init(interp);
}
