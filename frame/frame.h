/*
 * frame.h --
 *
 *	What every plug-in shares: start-up, binding of rastr::base, format
 *	option mechanics, verbose reports, the format descriptor from which
 *	the six Tk procedures of a photo format are made, the region step of
 *	every reader, byte helpers, and small helpers for untrusted sizes and
 *	buffers. Compiled into every plug-in; each declaration says what the
 *	function does, returns and changes.
 */
#ifndef RASTR_FRAME_H
#define RASTR_FRAME_H

#include "services.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#define RAS_EXPORT extern "C" __attribute__((visibility("default")))

/* ---- Start-up ---------------------------------------------------------- */

/* Requires rastr::base and keeps its services table. */
int RasBindBase(Tcl_Interp *interp, const char *version, int exact);

/* Requires a package that hands back a table of functions as client data. */
int RasBindWrapper(Tcl_Interp *interp, const char *name, const char *version,
	int exact, const void **tablePtr);

/* The whole start-up sequence of a photo-format plug-in: stubs, base
 * library, optional set-up (wrapper packages, library checks), registration
 * of each format in order, then the package. */
int RasInitPlugin(Tcl_Interp *interp, const char *packageName,
	const Tk_PhotoImageFormat *const *formats, int numFormats,
	int (*setup)(Tcl_Interp *interp));

/* ---- Format options ---------------------------------------------------- */

/* The common option loop: values[i] (holding the default strings on entry)
 * receives the string of the last occurrence of names[i]. */
int RasParseOptions(Tcl_Interp *interp, Tcl_Obj *format, const char *const *names,
	const char **values);

/* value is a prefix of word (the empty value matches every word). */
static inline bool RasPrefixMatch(const char *value, const char *word)
{
    size_t n = strlen(value);
    return strlen(word) >= n && strncmp(value, word, n) == 0;
}

/* 1/true/on or 0/false/off by prefix; else appends
 * "invalid <what> mode "<value>": should be 1 or 0, on or off, true or false". */
int ParseBoolWord(Tcl_Interp *interp, const char *value, const char *what, int *result);

/* The option set shared by the run-length formats (PCX, TGA, Sun, SGI):
 * "-compression" rle|none (default rle), "-verbose" (0), "-matte" (1). */
struct RasRleOptions {
    int compress;
    int verbose;
    int matte;
};
int RasParseRleOptions(Tcl_Interp *interp, Tcl_Obj *format, RasRleOptions *opts);

/* The image index of a format list: "fmt", "fmt N" or "fmt -index N"
 * (-index by a prefix of at least "-i"); 0 when none is given. Anything
 * else is "invalid format: ..." in the result. */
int RasParseIndexOption(Tcl_Interp *interp, Tcl_Obj *format, int *indexPtr);

/* ---- Plain-text writers (XBM, XPM) ------------------------------------ */

/* Text output to a file channel or to a dynamic string; remembers the
 * first failed write. */
struct RasTextOut {
    Tcl_Channel chan;
    Tcl_DString *text;
    bool failed;

    void Put(const char *s, int n)
    {
	if (text != NULL) {
	    Tcl_DStringAppend(text, s, n);
	} else if (!failed && Tcl_Write(chan, s, n) != n) {
	    failed = true;
	}
    }
    void Put(const char *s) { Put(s, (int) strlen(s)); }

    /* When there is no text: opens the file name for writing (mode 0644),
     * with a channel buffer of bufferSize bytes when one is given.
     * Returns TCL_ERROR with Tcl's message when it cannot be opened. */
    int Open(Tcl_Interp *interp, const char *name, const char *bufferSize = NULL);
    /* Closes the file, if one is open. With report, a failed write or
     * close (a full disk shows in either) gives TCL_ERROR with "error
     * writing "name": reason"; without, the file is only closed. */
    int Close(Tcl_Interp *interp, const char *name, bool report = true);
};

/* The C symbol for a file name: the last path component, without '\\'
 * or ':' prefixes, cut at its first '.'. Initialises *symbol. */
void RasSymbolName(const char *name, Tcl_DString *symbol);

/* ---- Verbose reports --------------------------------------------------- */

/* A report on Tcl's stdout channel; silent when there is none. The
 * interpreter's result is for errors; a report is only ever written when
 * the script asked for one (-verbose and the like). */
class RasReport {
public:
    RasReport(const char *verb, const char *name);	/* "Reading image:" */
    RasReport();	/* more lines of a report, without a heading */
    ~RasReport();
    void Line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
private:
    Tcl_Channel chan;
};

/* ---- Handles and the procedures a descriptor is made into ------------- */

/* The block a write core is given: Tk's, but for an empty photo (no width
 * or no height, which Tk hands over with no pixels at all, a null
 * pointer), a few zero bytes at a pitch of 0, so that a writer's row and
 * alpha arithmetic stays within an object. */
inline Tk_PhotoImageBlock
RasWriterBlock(const Tk_PhotoImageBlock *block)
{
    static unsigned char none[8];
    Tk_PhotoImageBlock b = *block;
    if (b.width <= 0 || b.height <= 0) {
	b.pixelPtr = none;
	b.pitch = 0;
    }
    return b;
}

typedef int RasWriteCore(Tcl_Interp *interp, const char *name, Tcl_Obj *format,
	DataHandle *handle, Tk_PhotoImageBlock *block);

/* fileWriteProc: open with 0644, write, close (a failed close fails). */
int RasWriteFile(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
	Tk_PhotoImageBlock *block, RasWriteCore *core);

/* stringWriteProc: base64 into a Tcl_DString, given as the result. */
int RasWriteString(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block,
	RasWriteCore *core, const char *name = "InlineData");

/* The write core of a format that is only read (a vector or page format
 * rendered by a library): a file written in it is empty, and so is the
 * string. (A null write core would make Tk refuse to write at all.) */
static inline int RasWriteNothing(Tcl_Interp *, const char *, Tcl_Obj *, DataHandle *,
	Tk_PhotoImageBlock *)
{
    return TCL_OK;
}

/* A handle that reads or writes a channel from where it stands. */
static inline void RasChannelHandle(DataHandle *handle, Tcl_Channel chan)
{
    handle->text = NULL;
    handle->cursor = (char *) chan;
    handle->carry = 0;
    handle->state = RAS_CHANNEL;
    handle->count = 0;
}

/* Enlarges the buffers of the channel of a file read procedure, so that
 * the file comes in a few large reads rather than one for every 4 KB.
 * (Not for matching, which reads only a header before Tk seeks back.) */
static inline void RasEnlargeReadBuffers(Tcl_Channel chan)
{
    const int size = 65536;
    if (Tcl_GetChannelBufferSize(chan) < size) {
	Tcl_SetChannelBufferSize(chan, size);
    }
}

/* A handle for the channel of a file read procedure. */
static inline void RasReadChannelHandle(DataHandle *handle, Tcl_Channel chan)
{
    RasEnlargeReadBuffers(chan);
    RasChannelHandle(handle, chan);
}

/* The read core of a format in its common form. */
typedef int RasReadCore(Tcl_Interp *interp, DataHandle *handle, const char *name,
	Tcl_Obj *format, Tk_PhotoHandle photo, int destX, int destY, int width, int height,
	int srcX, int srcY);

/* fileReadProc: a channel handle, then the read core under the file name. */
template <RasReadCore *Core>
int RasFileReadProc(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName,
	Tcl_Obj *format, Tk_PhotoHandle photo, int destX, int destY, int width, int height,
	int srcX, int srcY)
{
    DataHandle handle;
    RasReadChannelHandle(&handle, chan);
    return Core(interp, &handle, fileName, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

/* fileWriteProc around a write core. */
template <RasWriteCore *Core>
int RasFileWriteProc(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
	Tk_PhotoImageBlock *block)
{
    return RasWriteFile(interp, fileName, format, block, Core);
}

/* The plain-text writers (XBM, XPM): the core writes the file itself when
 * text is NULL, else appends to text, which becomes the result. */
typedef int RasTextWriteCore(Tcl_Interp *interp, const char *name, Tcl_DString *text,
	Tk_PhotoImageBlock *block);
template <RasTextWriteCore *Core>
int RasTextFileWriteProc(Tcl_Interp *interp, const char *fileName, Tcl_Obj *,
	Tk_PhotoImageBlock *block)
{
    Tk_PhotoImageBlock b = RasWriterBlock(block);
    return Core(interp, fileName, NULL, &b);
}
template <RasTextWriteCore *Core>
int RasTextStringWriteProc(Tcl_Interp *interp, Tcl_Obj *, Tk_PhotoImageBlock *block)
{
    Tcl_DString text;
    Tcl_DStringInit(&text);
    Tk_PhotoImageBlock b = RasWriterBlock(block);
    int result = Core(interp, "InlineData", &text, &b);
    if (result == TCL_OK) {
	Tcl_DStringResult(interp, &text);
    } else {
	Tcl_DStringFree(&text);
    }
    return result;
}

/* Plain text of a data object (XBM, XPM): read raw, no base64. */
static inline void RasTextHandle(DataHandle *handle, Tcl_Obj *data)
{
    size_t length = 0;
    handle->text = NULL;
    handle->cursor = Ras_ObjStringEx(data, &length);
    handle->carry = 0;
    handle->state = RAS_RAW;
    handle->count = length > (size_t) 0x7fffffff ? 0x7fffffff : (int) length;
}

/* ---- File names for C libraries --------------------------------------- */

/*
 * RasNativeFileName --
 *
 *	The name of a file as Tcl's own open would open it (~ expanded where
 *	Tcl expands it, converted to the system encoding), for C libraries
 *	that open files themselves (libtiff, fopen, Ghostscript). Returns
 *	TCL_OK with the name in *native (initialised here; free it with
 *	Tcl_DStringFree), or TCL_ERROR with a message, also when the system
 *	encoding cannot hold a character of the name (Tcl's open would then
 *	open a file of another name).
 */
int RasNativeFileName(Tcl_Interp *interp, const char *fileName, Tcl_DString *native);

/* ---- The pixel limit and the region step ------------------------------ */

/* TCL_OK when an image of width x height is within the pixel limit of
 * rastr::limit; else TCL_ERROR with the limit's message in the result. */
int RasCheckPixelLimit(Tcl_Interp *interp, int64_t width, int64_t height);

/* Clip a requested region to the image. False when nothing is left. */
static inline bool RasClip(int imageWidth, int imageHeight, int srcX, int srcY,
	int *widthPtr, int *heightPtr)
{
    if (srcX < 0 || srcY < 0 || srcX >= imageWidth || srcY >= imageHeight) {
	return false;
    }
    if (*widthPtr > imageWidth - srcX) {
	*widthPtr = imageWidth - srcX;
    }
    if (*heightPtr > imageHeight - srcY) {
	*heightPtr = imageHeight - srcY;
    }
    return *widthPtr > 0 && *heightPtr > 0;
}

/* start + length for Ras_ExpandPhoto, or -1 (which it refuses) when the
 * sum lies beyond the int range. */
static inline int RasFarEdge(int start, int length)
{
    int64_t edge = (int64_t) start + (int64_t) length;
    return edge > 0x7fffffff ? -1 : (int) edge;
}

/* What a reader reads of its image and where it goes in the photo. */
struct RasRegion {
    int srcX, srcY;	/* first image pixel read */
    int width, height;	/* pixels read: 0 x 0 when the region misses the image */
    int destX, destY;	/* photo place of the first pixel */
};

/*
 * RasBeginRegion --
 *
 *	The step every reader takes once it knows the image's size: checks
 *	the size against the pixel limit, clips the requested region (Tk's
 *	width, height, srcX, srcY) to the image, refuses a far edge outside
 *	the int range or a photo Tk cannot hold, and grows the photo to hold
 *	the region (unless expand is false, for readers that grow it later).
 *	Returns TCL_OK with *region set (width 0 when there is nothing to
 *	read), or TCL_ERROR with one message in the result.
 */
int RasBeginRegion(Tcl_Interp *interp, Tk_PhotoHandle photo, int imageWidth, int imageHeight,
	int destX, int destY, int width, int height, int srcX, int srcY, RasRegion *region,
	bool expand = true);

/* The region step for an image whose size, as its file states it, may lie
 * beyond the int range (text headers, 32-bit fields): the pixel limit is
 * checked first, then a side beyond the int range is refused as a photo
 * Tk cannot hold ("not enough free memory for image buffer"), then
 * RasBeginRegion. */
int RasBeginStatedRegion(Tcl_Interp *interp, Tk_PhotoHandle photo, int64_t imageWidth,
	int64_t imageHeight, int destX, int destY, int width, int height, int srcX, int srcY,
	RasRegion *region, bool expand = true);

/* The alpha byte of a block's pixel, when the block has one: at the larger
 * of the red and blue offsets plus one, if that lies inside the pixel. */
static inline int RasAlphaOffset(const Tk_PhotoImageBlock *block)
{
    int base = block->offset[0] > block->offset[2] ? block->offset[0] : block->offset[2];
    int alpha = base + 1;
    if (block->offset[3] == block->offset[0] || alpha >= block->pixelSize) {
	return -1;
    }
    return alpha;
}

/* ---- Reading ------------------------------------------------------------ */

/* Little-endian fields of a header. */
static inline unsigned RasLe16(const unsigned char *p)
{
    return (unsigned) p[0] | ((unsigned) p[1] << 8);
}
static inline uint32_t RasLe32(const unsigned char *p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16)
	    | ((uint32_t) p[3] << 24);
}

/* Big-endian fields of a header. */
static inline unsigned RasBe16(const unsigned char *p)
{
    return ((unsigned) p[0] << 8) | (unsigned) p[1];
}
static inline uint32_t RasBe32(const unsigned char *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8)
	    | (uint32_t) p[3];
}

/* Fields of a header being written, little- and big-endian. */
static inline void RasPutLe16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char) v;
    p[1] = (unsigned char) (v >> 8);
}
static inline void RasPutLe32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char) v;
    p[1] = (unsigned char) (v >> 8);
    p[2] = (unsigned char) (v >> 16);
    p[3] = (unsigned char) (v >> 24);
}
static inline void RasPutBe16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char) (v >> 8);
    p[1] = (unsigned char) v;
}
static inline void RasPutBe32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char) (v >> 24);
    p[1] = (unsigned char) (v >> 16);
    p[2] = (unsigned char) (v >> 8);
    p[3] = (unsigned char) v;
}

/* Passes over count bytes of the handle; false when the data ends first. */
bool RasSkip(DataHandle *handle, uint64_t count);

/* Exactly n bytes through the handle. */
static inline bool RasReadExact(DataHandle *handle, unsigned char *dst, size_t n)
{
    return Ras_ReadBlock(handle, (char *) dst, n) == (int64_t) n;
}

/* The read-ahead of the base library, on for the life of the object (when
 * asked for) and off again on every way out. */
class RasReadAhead {
public:
    explicit RasReadAhead(bool on) : active(on) { if (active) Ras_SetReadBuffering(1); }
    ~RasReadAhead() { if (active) Ras_SetReadBuffering(0); }
    RasReadAhead(const RasReadAhead &) = delete;
    RasReadAhead &operator=(const RasReadAhead &) = delete;
private:
    bool active;
};

/*
 * The rest of a handle's bytes, taken from it BlockSize bytes at a time
 * (into the object itself), for readers that consume their data in small
 * pieces to its end. It reads ahead, so every later read of the handle
 * must go through it. A reader of bytes one at a time from a file's
 * channel gains from larger blocks (QOI takes 64 KiB).
 */
template <size_t BlockSize>
class RasByteSourceOf {
public:
    explicit RasByteSourceOf(DataHandle *h) : pos(0), len(0), handle(h) {}
    RasByteSourceOf(const RasByteSourceOf &) = delete;
    RasByteSourceOf &operator=(const RasByteSourceOf &) = delete;

    /* One byte; false at the end of the data. */
    bool One(unsigned char *c)
    {
	if (pos == len && !Fill()) {
	    return false;
	}
	*c = buf[pos++];
	return true;
    }
    /* The bytes held that are not yet taken, refilled when there are
     * none: *availPtr of them at the result (NULL at the end of the
     * data). Take what is used of them with Consume. */
    const unsigned char *Window(size_t *availPtr)
    {
	if (pos == len && !Fill()) {
	    *availPtr = 0;
	    return NULL;
	}
	*availPtr = len - pos;
	return buf + pos;
    }
    /* Takes n (at most the window's) of the bytes held. */
    void Consume(size_t n) { pos += n; }
    /* count bytes; false when the data ends first. */
    bool Block(unsigned char *dst, size_t count)
    {
	while (count > 0) {
	    if (pos == len && !Fill()) {
		return false;
	    }
	    size_t n = len - pos < count ? len - pos : count;
	    memcpy(dst, buf + pos, n);
	    pos += n;
	    dst += n;
	    count -= n;
	}
	return true;
    }

private:
    /* false at the end of the data */
    bool Fill()
    {
	int64_t n = Ras_ReadBlock(handle, (char *) buf, sizeof(buf));
	pos = 0;
	len = n > 0 ? (size_t) n : 0;
	return len > 0;
    }

    size_t pos, len;
    unsigned char buf[BlockSize];
    DataHandle *handle;
};
typedef RasByteSourceOf<4096> RasByteSource;

/* ---- The format descriptor --------------------------------------------- */

/* A probe: looks at the start of the data through a handle and returns 1,
 * with the image's size, when the data is this format's (else 0). It never
 * speaks: whatever it leaves in a result is taken back. */
typedef int RasProbe(DataHandle *handle, Tcl_Obj *format, int *widthPtr, int *heightPtr);

/* A probe that needs the interpreter (to check the format options as the
 * read will, say); the frame restores the result after it as after any. */
typedef int RasInterpProbe(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format,
	int *widthPtr, int *heightPtr);

/* Makes the handle of a data object for a format that needs more than its
 * first byte (two byte orders) or its options (raw bytes or base64) to tell
 * how the data is held. Returns 0 when the data cannot be the format's (a
 * match then fails; a read goes on with the handle as it is); it never
 * leaves a message. */
typedef int RasDataStart(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format,
	DataHandle *handle);

/*
 * Formats that seek when they write (SGI's row tables): a write core on a
 * stdio stream. A string is written into a temporary file and read back as
 * base64 (the temporary files are named after the format: prefix "sgi",
 * SGIxxxxxx). File names go to fopen as Tcl's open would use them.
 */
typedef int RasStreamWriteCore(Tcl_Interp *interp, const char *name, Tcl_Obj *format,
	FILE *file, Tk_PhotoImageBlock *block);
/* fileWriteProc and stringWriteProc around a stream write core. */
int RasStreamWriteFile(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
	Tk_PhotoImageBlock *block, RasStreamWriteCore *core);
int RasStreamWriteString(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block,
	RasStreamWriteCore *core, const char *prefix);

/* A write core for libraries that open the file themselves (libtiff):
 * the file's name as given (for messages) and as the system spells it
 * (RasNativeFileName, which has refused a name it cannot hold). */
typedef int RasNativeWriteCore(Tcl_Interp *interp, const char *fileName,
	const char *nativeName, Tcl_Obj *format, Tk_PhotoImageBlock *block);

/* Variants of a descriptor (its flags). */
enum {
    /* Plain text (XBM, XPM): a data object is read as it is, never as
     * base64, and the write core is the text one (textWrite). */
    RAS_DESC_TEXT = 1,
    /* The probe runs on a data object even when it starts neither with the
     * first byte nor with its base64 letter (a handle at its end then). */
    RAS_DESC_PROBE_ANY = 2
};

/*
 * What a photo format is, once: its name, the first byte of its signature
 * (as a signed 8-bit value; it tells raw data from base64 text), its probe,
 * its read core and its write core (NULL for formats that write nothing).
 * RasFormatRecord<desc>() makes the six Tk procedures from it:
 *
 *	static constexpr RasFormatDesc qoiDesc = {
 *	    "qoi", 'q', ProbeQoi, ReadQoiImage, WriteQoiImage
 *	};
 *	Tk_PhotoImageFormat qoiFormat = RasFormatRecord<qoiDesc>();
 */
struct RasFormatDesc {
    const char *name;
    int firstByte;
    RasProbe *probe;
    RasReadCore *read;
    RasWriteCore *write;
    unsigned flags = 0;			/* RAS_DESC_... */
    RasInterpProbe *interpProbe = nullptr;	/* instead of probe, when set */
    RasTextWriteCore *textWrite = nullptr;	/* with RAS_DESC_TEXT */
    const char *inlineName = "InlineData";	/* the name of a data object */
    RasDataStart *dataStart = nullptr;	/* instead of the first byte, when set */
    RasStreamWriteCore *streamWrite = nullptr;	/* instead of write, when set */
    RasNativeWriteCore *nativeWrite = nullptr;	/* instead of write for files, when set */
};

/* The read core of a descriptor. */
template <const RasFormatDesc &D>
int RasDescRead(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    return D.read(interp, handle, name, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

/* fileWriteProc and stringWriteProc of a descriptor with a stream write
 * core (through a temporary file for the string, named after the format). */
template <const RasFormatDesc &D>
int RasDescStreamFileWrite(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
	Tk_PhotoImageBlock *block)
{
    return RasStreamWriteFile(interp, fileName, format, block, D.streamWrite);
}
template <const RasFormatDesc &D>
int RasDescStreamStringWrite(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block)
{
    return RasStreamWriteString(interp, format, block, D.streamWrite, D.name);
}

/* fileWriteProc of a descriptor with a native write core. */
template <const RasFormatDesc &D>
int RasDescNativeFileWrite(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
	Tk_PhotoImageBlock *block)
{
    Tcl_DString native;
    int result = RasNativeFileName(interp, fileName, &native);
    if (result == TCL_OK) {
	Tk_PhotoImageBlock b = RasWriterBlock(block);
	result = D.nativeWrite(interp, fileName, Tcl_DStringValue(&native), format, &b);
    }
    Tcl_DStringFree(&native);
    return result;
}

/* The probe of a descriptor, with or without the interpreter. */
template <const RasFormatDesc &D>
int RasDescProbe(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    if constexpr (D.interpProbe != nullptr) {
	return D.interpProbe(interp, handle, format, widthPtr, heightPtr);
    } else {
	return D.probe(handle, format, widthPtr, heightPtr);
    }
}

/* fileMatchProc of a descriptor: the probe on the channel (where Tk's
 * match stands; Tk seeks back after it). */
template <const RasFormatDesc &D>
int RasDescFileMatch(Tcl_Channel chan, const char *, Tcl_Obj *format, int *widthPtr,
	int *heightPtr, Tcl_Interp *interp)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    return RasDescProbe<D>(interp, &handle, format, widthPtr, heightPtr);
}

/* stringMatchProc of a descriptor: the data object's handle as the read
 * would make it (no match when the data cannot be the format's, unless
 * RAS_DESC_PROBE_ANY), then the probe. */
template <const RasFormatDesc &D>
int RasDescStringMatch(Tcl_Obj *data, Tcl_Obj *format, int *widthPtr, int *heightPtr,
	Tcl_Interp *interp)
{
    DataHandle handle;
    if constexpr (D.dataStart != nullptr) {
	if (!D.dataStart(interp, data, format, &handle)
		&& (D.flags & RAS_DESC_PROBE_ANY) == 0) {
	    return 0;
	}
    } else if constexpr ((D.flags & RAS_DESC_TEXT) != 0) {
	RasTextHandle(&handle, data);
    } else if (!Ras_BeginRead(data, D.firstByte, &handle)
	    && (D.flags & RAS_DESC_PROBE_ANY) == 0) {
	return 0;
    }
    return RasDescProbe<D>(interp, &handle, format, widthPtr, heightPtr);
}

/* stringReadProc of a descriptor: the data object's handle, then the read
 * core under the descriptor's inline name. */
template <const RasFormatDesc &D>
int RasDescStringReadProc(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    DataHandle handle;
    if constexpr (D.dataStart != nullptr) {
	D.dataStart(interp, data, format, &handle);
    } else if constexpr ((D.flags & RAS_DESC_TEXT) != 0) {
	RasTextHandle(&handle, data);
    } else {
	Ras_BeginRead(data, D.firstByte, &handle);
    }
    return RasDescRead<D>(interp, &handle, D.inlineName, format, photo, destX, destY,
	    width, height, srcX, srcY);
}

/* stringWriteProc of a descriptor: base64 under its inline name. */
template <const RasFormatDesc &D>
int RasDescStringWriteProc(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block)
{
    return RasWriteString(interp, format, block, D.write, D.inlineName);
}

/* The Tk record of a descriptor: its name and the six procedures (the
 * write procedures NULL when it has no write core of any kind). */
template <const RasFormatDesc &D>
Tk_PhotoImageFormat RasFormatRecord()
{
    Tk_PhotoImageFormat record = {
	(char *) D.name, RasDescFileMatch<D>, RasDescStringMatch<D>,
	RasFileReadProc<RasDescRead<D>>, RasDescStringReadProc<D>, NULL, NULL, NULL
    };
    if constexpr ((D.flags & RAS_DESC_TEXT) != 0) {
	if constexpr (D.textWrite != nullptr) {
	    record.fileWriteProc = RasTextFileWriteProc<D.textWrite>;
	    record.stringWriteProc = RasTextStringWriteProc<D.textWrite>;
	}
    } else if constexpr (D.streamWrite != nullptr) {
	record.fileWriteProc = RasDescStreamFileWrite<D>;
	record.stringWriteProc = RasDescStreamStringWrite<D>;
    } else if constexpr (D.write != nullptr) {
	record.fileWriteProc = RasFileWriteProc<D.write>;
	record.stringWriteProc = RasDescStringWriteProc<D>;
    }
    if constexpr (D.nativeWrite != nullptr) {
	record.fileWriteProc = RasDescNativeFileWrite<D>;
    }
    return record;
}

/* ---- Untrusted sizes and buffers --------------------------------------- */

/* *out = a * b [* c]; false on overflow of size_t. */
static inline bool RasMul(size_t a, size_t b, size_t *out)
{
    return !__builtin_mul_overflow(a, b, out);
}
static inline bool RasMul3(size_t a, size_t b, size_t c, size_t *out)
{
    size_t ab;
    return RasMul(a, b, &ab) && RasMul(ab, c, out);
}

/* A photo of this size would be 2 GiB or more, which Tk 8.6 cannot hold
 * (the base library refuses to grow a photo that far). */
bool RasTooLargeForTk(int width, int height);

/* Appends "not enough memory for image "<name>"" (used when a size taken
 * from a file cannot be had). */
void RasNoMemory(Tcl_Interp *interp, const char *name);

/* A buffer from Tcl's allocator, freed when the owner goes out of scope.
 * Allocation is attempted (never panics); check the result. */
template <typename T>
class RasBuffer {
public:
    RasBuffer() : ptr(nullptr), n(0) {}
    ~RasBuffer() { Release(); }
    RasBuffer(const RasBuffer &) = delete;
    RasBuffer &operator=(const RasBuffer &) = delete;

    /* count elements, zero-filled unless asked not to be (for memory that
     * is written before it is read); false (and empty) when the size
     * overflows or the memory cannot be had. */
    bool Alloc(size_t count, bool zero = true)
    {
	Release();
	size_t bytes;
	if (!RasMul(count, sizeof(T), &bytes) || bytes > (size_t) 0xFFFFFFFFu) {
	    return false;
	}
	ptr = (T *) Tcl_AttemptAlloc((unsigned) (bytes ? bytes : 1));
	if (ptr == nullptr) {
	    return false;
	}
	if (zero) {
	    memset((void *) ptr, 0, bytes ? bytes : 1);
	}
	n = count;
	return true;
    }
    void Release()
    {
	if (ptr) {
	    Tcl_Free((char *) ptr);
	}
	ptr = nullptr;
	n = 0;
    }
    T *Get() const { return ptr; }
    size_t Size() const { return n; }
    T &operator[](size_t i) const { return ptr[i]; }
    explicit operator bool() const { return ptr != nullptr; }

private:
    T *ptr;
    size_t n;
};

/* A block that grows with the data as it arrives (a header cannot make a
 * reader allocate for what is not there): Reserve(bytes) makes room for
 * bytes bytes in all, up to 4 GiB, doubling from 64 KiB; new space is
 * zero-filled. False (the block kept as it was) when the memory cannot be
 * had. Get() is the block as elements of T. */
template <typename T>
class RasGrowBuffer {
public:
    RasGrowBuffer() : ptr(nullptr), cap(0) {}
    ~RasGrowBuffer() { if (ptr) Tcl_Free((char *) ptr); }
    RasGrowBuffer(const RasGrowBuffer &) = delete;
    RasGrowBuffer &operator=(const RasGrowBuffer &) = delete;

    bool Reserve(size_t bytes)
    {
	if (bytes <= cap) {
	    return true;
	}
	const size_t limit = 0xFFFFFFFFu;
	if (bytes > limit) {
	    return false;
	}
	size_t want = cap ? cap : 65536;
	while (want < bytes) {
	    want = want > limit / 2 ? limit : want * 2;
	}
	char *p = (char *) Tcl_AttemptRealloc((char *) ptr, (unsigned) want);
	if (p == nullptr) {
	    return false;
	}
	memset(p + cap, 0, want - cap);
	ptr = (T *) p;
	cap = want;
	return true;
    }
    T *Get() const { return ptr; }

private:
    T *ptr;
    size_t cap;
};

/* A growing byte buffer from Tcl's allocator (attempted, never panics),
 * for libraries that decode from or encode into one piece of memory. */
class RasBytes {
public:
    RasBytes() : p(NULL), used(0), room(0) {}
    ~RasBytes() { if (p) Tcl_Free((char *) p); }
    RasBytes(const RasBytes &) = delete;
    RasBytes &operator=(const RasBytes &) = delete;
    /* Room for at least n bytes in all; false when that cannot be had. */
    bool Reserve(size_t n)
    {
	if (n <= room) {
	    return true;
	}
	size_t want = room ? room : 65536;
	while (want < n) {
	    if (want > ((size_t) 0xFFFFFFFFu) / 2) {
		return false;
	    }
	    want *= 2;
	}
	unsigned char *q = (unsigned char *) Tcl_AttemptRealloc((char *) p, (unsigned) want);
	if (q == NULL) {
	    return false;
	}
	p = q;
	room = want;
	return true;
    }
    bool Append(const void *src, size_t n)
    {
	if (!Reserve(used + n)) {
	    return false;
	}
	memcpy(p + used, src, n);
	used += n;
	return true;
    }
    unsigned char *p;
    size_t used, room;
};

/* The rest of a handle's bytes in one piece: raw inline data is used where
 * it lies, base64 text and channels are read into the buffer (after what
 * it holds already). A probe that has read headLen bytes at head already
 * gives them, and they come first. */
inline bool
RasReadWholeInput(DataHandle *handle, RasBytes *buffer, const unsigned char **dataPtr,
	size_t *sizePtr, const unsigned char *head = NULL, size_t headLen = 0)
{
    if (headLen > 0 && !buffer->Append(head, headLen)) {
	return false;
    }
    if (handle->state == RAS_RAW && buffer->used == 0) {
	*dataPtr = (const unsigned char *) handle->cursor;
	*sizePtr = handle->count > 0 ? (size_t) handle->count : 0;
	return true;
    }
    for (;;) {
	if (!buffer->Reserve(buffer->used + 65536)) {
	    return false;
	}
	int64_t n = Ras_ReadBlock(handle, (char *) buffer->p + buffer->used,
		buffer->room - buffer->used);
	if (n <= 0) {
	    break;
	}
	buffer->used += (size_t) n;
    }
    *dataPtr = buffer->p;
    *sizePtr = buffer->used;
    return true;
}

/* As RasReadWholeInput, but no more than limit bytes in all (those the
 * buffer holds already count): for files whose header says how long they
 * are, or that are refused above a size. *more (when given) tells whether
 * the handle holds bytes beyond the limit; the buffer then keeps the byte
 * that told, so a later call with a larger limit goes on from there.
 * False when memory cannot be had. */
inline bool
RasReadInputUpTo(DataHandle *handle, RasBytes *buffer, size_t limit,
	const unsigned char **dataPtr, size_t *sizePtr, bool *more = NULL)
{
    if (handle->state == RAS_RAW && buffer->used == 0) {
	size_t n = handle->count > 0 ? (size_t) handle->count : 0;
	if (more != NULL) {
	    *more = n > limit;
	}
	*dataPtr = (const unsigned char *) handle->cursor;
	*sizePtr = n < limit ? n : limit;
	return true;
    }
    const size_t goal = more != NULL ? limit + 1 : limit;
    while (buffer->used < goal) {
	/* reads grow with the buffer, which doubles as the data comes */
	size_t want = goal - buffer->used;
	if (!buffer->Reserve(buffer->used + (want < 65536 ? want : 65536))) {
	    return false;
	}
	size_t room = buffer->room - buffer->used;
	int64_t n = Ras_ReadBlock(handle, (char *) buffer->p + buffer->used,
		room < want ? room : want);
	if (n <= 0) {
	    break;
	}
	buffer->used += (size_t) n;
    }
    if (more != NULL) {
	*more = buffer->used > limit;
    }
    *dataPtr = buffer->p;
    *sizePtr = buffer->used < limit ? buffer->used : limit;
    return true;
}

/* ---- Codec libraries that decode from one buffer ---------------------- */
/* (JPEG 2000, AVIF, HEIF, JPEG XL: the library takes the whole file and
 * hands back decoded pixels, or takes packed pixels and hands back the
 * whole file.) */

/* A handle that reads size bytes of memory as they are. */
static inline void RasMemoryHandle(DataHandle *handle, const unsigned char *data, size_t size)
{
    handle->text = NULL;
    handle->cursor = (char *) data;
    handle->carry = 0;
    handle->state = RAS_RAW;
    handle->count = size > (size_t) 0x7fffffff ? 0x7fffffff : (int) size;
}

/* The rest of a read core's handle in one piece (data, size). Read fails
 * with "not enough memory for image "<name>"" in the result. */
struct RasWholeInput {
    RasBytes buffer;
    const unsigned char *data = NULL;
    size_t size = 0;
    bool Read(Tcl_Interp *interp, DataHandle *handle, const char *name)
    {
	if (!RasReadWholeInput(handle, &buffer, &data, &size)) {
	    RasNoMemory(interp, name);
	    return false;
	}
	return true;
    }
};

/* The data start of a format with two signatures whose first bytes
 * differ (a box file and a bare codestream): raw data when it starts with
 * either byte, else base64 text starting with the letter of either.
 * (Internal to each plug-in, so that a descriptor's test of it is a
 * constant in sanitizer builds too.) */
template <int First, int Second>
static int RasEitherFirstByte(Tcl_Interp *, Tcl_Obj *data, Tcl_Obj *, DataHandle *handle)
{
    return Ras_BeginRead(data, First, handle) || Ras_BeginRead(data, Second, handle);
}

/* An option's integer value from lo to hi: TCL_OK with *result, else
 * Tcl's message for a word that is no integer, or
 * "bad <option> "<value>": should be <range>". */
int RasIntOption(Tcl_Interp *interp, const char *option, const char *value, int lo, int hi,
	const char *range, int *result);

/* The format list of a file that holds several images: "fmt" or
 * "fmt -index N", N from lowest on ("should be 0 or more" otherwise);
 * lowest, the default, may stand for the file's primary image. */
int RasParseImageIndex(Tcl_Interp *interp, Tcl_Obj *format, int lowest, int *indexPtr);

/* Appends "no image <index>: "<name>" has <count> image(s)". */
void RasNoSuchImage(Tcl_Interp *interp, int index, const char *name, int count);

/* For a reader that began its region without growing the photo, because
 * the library's decoded picture may differ from the size its header
 * promised: clips the region to the decoded size (nothing is left when
 * that size is outside the int range) and grows the photo. TCL_OK (width
 * 0 when nothing is left) or TCL_ERROR with Tk's message. */
int RasFinishRegion(Tcl_Interp *interp, Tk_PhotoHandle photo, int64_t decodedWidth,
	int64_t decodedHeight, RasRegion *region);

/*
 * Puts the region of a decoded picture into the photo: pixels is the
 * picture's first pixel, rows pitch bytes apart, channels 1 (grey), 2
 * (grey, alpha), 3 (RGB) or 4 (RGBA) of 8 bits. The 16-bit form takes
 * little-endian samples from 0 to max (larger ones count as max) and
 * rounds them to 8 bits. TCL_OK, or TCL_ERROR with the message of Tk or
 * of memory.
 */
int RasPutPixels(Tcl_Interp *interp, Tk_PhotoHandle photo, const RasRegion &region,
	const unsigned char *pixels, size_t pitch, int channels);
int RasPutPixels16(Tcl_Interp *interp, Tk_PhotoHandle photo, const RasRegion &region,
	const unsigned char *pixels, size_t pitch, int channels, uint32_t max,
	const char *name);

/* The layout of one row of packed 8-bit pixels of channels bytes each:
 * grey (1 or 2) or RGB (3 or 4) first, the last byte the alpha when alpha
 * is set; pixelPtr NULL. */
Tk_PhotoImageBlock RasPackedRowLayout(int width, int channels, bool alpha);

/* Some pixel of the block is not opaque (false for a block without an
 * alpha byte). */
bool RasBlockTranslucent(const Tk_PhotoImageBlock *block);

/* The block's pixels packed as RGB, or RGBA when alpha is set (the block
 * must then have an alpha byte), rows pitch bytes apart from dst. */
void RasPackRgb(const Tk_PhotoImageBlock *block, bool alpha, unsigned char *dst, size_t pitch);

/* The block packed for an encoder into a buffer of its own: RGBA when some
 * pixel is not opaque (*alphaPtr true), else RGB, *pitchPtr bytes a row.
 * TCL_ERROR with the "not enough memory" message naming the file when the
 * memory cannot be had. */
int RasPackBlock(Tcl_Interp *interp, const char *name, const Tk_PhotoImageBlock *block,
	RasBuffer<unsigned char> *packed, size_t *pitchPtr, bool *alphaPtr);

/* TCL_ERROR with "cannot write an empty image as <what>" when the block
 * has no pixels (codec libraries refuse a zero side). */
int RasRefuseEmpty(Tcl_Interp *interp, const Tk_PhotoImageBlock *block, const char *what);

/* The same after the check that the library has an encoder: missing, when
 * not NULL, says which one it lacks ("cannot write <what>: <missing>"). */
int RasCheckEncodable(Tcl_Interp *interp, const Tk_PhotoImageBlock *block, const char *what,
	const char *missing = NULL);

/* Writes what a library encoded through the handle: TCL_OK, or TCL_ERROR
 * with "error writing "<name>": <reason>". */
int RasWriteEncoded(Tcl_Interp *interp, DataHandle *handle, const char *name,
	const unsigned char *data, size_t size);

/* Rows of equal size, each allocated when first asked for, so that a header
 * that promises a huge image costs memory only as its data arrives. */
class RasRowStore {
public:
    RasRowStore() : rows(), rowBytes(0) {}
    ~RasRowStore() { Release(); }
    RasRowStore(const RasRowStore &) = delete;
    RasRowStore &operator=(const RasRowStore &) = delete;

    bool Init(size_t numRows, size_t bytesPerRow)
    {
	Release();
	rowBytes = bytesPerRow;
	return rows.Alloc(numRows);
    }
    /* The row, allocated (zero-filled) on first use; NULL when no memory. */
    unsigned char *Row(size_t i)
    {
	if (rows[i] == nullptr) {
	    rows[i] = (unsigned char *) Tcl_AttemptAlloc((unsigned) (rowBytes ? rowBytes : 1));
	    if (rows[i] != nullptr) {
		memset(rows[i], 0, rowBytes);
	    }
	}
	return rows[i];
    }
    void Release()
    {
	for (size_t i = 0; i < rows.Size(); i++) {
	    if (rows[i] != nullptr) {
		Tcl_Free((char *) rows[i]);
	    }
	}
	rows.Release();
    }

private:
    RasBuffer<unsigned char *> rows;
    size_t rowBytes;
};

/*
 * Puts the rows of a region (photo rows destY .. destY + height - 1,
 * columns destX .. destX + width - 1) into a photo, in any order. The rows
 * of a small region without alpha are held and put in as few pieces as
 * possible when flushed: Tk spends more on each put than on the pixels of
 * a short row. (Several rows with alpha in one put would make Tk look
 * through the whole photo, so those go one at a time.) Whatever is held is
 * also put when the object goes away, so rows given before an error reach
 * the photo as if each had been put at once.
 */
class RasRowPutter {
public:
    /* row: the layout of one row (pixel size and offsets). */
    RasRowPutter(Tcl_Interp *interp, Tk_PhotoHandle photo, const Tk_PhotoImageBlock &row,
	    int destX, int destY, int width, int height, int rule);
    ~RasRowPutter() { Flush(); }
    RasRowPutter(const RasRowPutter &) = delete;
    RasRowPutter &operator=(const RasRowPutter &) = delete;

    /* Photo row y, its region's first pixel at pixels. */
    int Put(int y, const unsigned char *pixels);
    /* Puts what is held; TCL_ERROR (with Tk's message) when Tk refuses. */
    int Flush();

private:
    Tcl_Interp *interp;
    Tk_PhotoHandle photo;
    Tk_PhotoImageBlock block;
    int destX, destY, width, height, rule;
    size_t rowBytes;
    RasBuffer<unsigned char> held;	/* empty: rows go straight through */
    RasBuffer<unsigned char> given;	/* per held row: given */
};

/* ---- Rows in bands ------------------------------------------------------ */

/* The bytes of a band readers take and put at once: still in the cache
 * when Tk copies it. */
constexpr size_t RAS_BAND_BYTES = 512 * 1024;

/* The rows of rowBytes bytes in a band of about bandBytes, at least one
 * row (also when rows have no bytes). */
size_t RasBandRows(size_t rowBytes, size_t bandBytes = RAS_BAND_BYTES);
/* The same for a picture of rows rows: no more than it has, so that a
 * small picture's band buffer is no larger than the picture. */
size_t RasBandRowsUpTo(size_t rowBytes, size_t rows);

/*
 * The next count bytes of a handle: where they lie when it reads raw bytes
 * of a data object (nothing is copied), else read into scratch (at least
 * count bytes; base64 text is decoded there in large blocks; a large read
 * of a plain file goes past the channel's buffers, so not while the base's
 * read-ahead is on). *gotPtr receives the bytes there were (fewer than
 * count at the end of the data).
 */
const unsigned char *RasTakeBytes(DataHandle *handle, unsigned char *scratch, size_t count,
	size_t *gotPtr);

/*
 * The next rows rows of rowBytes bytes each, read into scratch (rows *
 * rowBytes bytes) last first: the first row read becomes scratch's last
 * row. A picture kept bottom row first then reaches the photo a band at a
 * time, in one put, instead of a put per row. From a plain file one
 * preadv places every row (nothing is copied twice); raw data is copied.
 * Returns the whole rows there were (fewer than rows at the end of the
 * data; they are scratch's last ones).
 */
size_t RasTakeRowsReversed(DataHandle *handle, unsigned char *scratch, size_t rows,
	size_t rowBytes);

/*
 * The bytes a handle can still give, found without reading them: raw data
 * its count, base64 text what its characters decode to (the text up to its
 * first character that is neither of the alphabet nor a blank), a file
 * channel what lies between its place and its end (the channel left where
 * it was). -1 when that cannot be told (a pipe, a failed seek).
 */
int64_t RasBytesAhead(DataHandle *handle);

/* Pixels of three bytes from three planes of count samples each (red,
 * green and blue kept apart, as SGI and PCX files keep them). */
void RasInterleave3(const unsigned char *r, const unsigned char *g, const unsigned char *b,
	size_t count, unsigned char *dst);

/* The palette index of each of up to 256 distinct 24-bit colours, by open
 * addressing in four times as many slots: what the writers of palette
 * formats (BMP, ICO, GIF) use to count a photo's colours and to index its
 * pixels. */
class RasColourIndex {
public:
    RasColourIndex() { memset(value, 0xFF, sizeof(value)); }
    /* The index of c, or -1. */
    int Find(uint32_t c) const
    {
	for (unsigned s = Slot(c);; s = (s + 1) & (SLOTS - 1)) {
	    if (value[s] < 0 || key[s] == c) {
		return value[s];
	    }
	}
    }
    /* Enters c, not yet present, with index i (256 entries at the most). */
    void Add(uint32_t c, int i)
    {
	unsigned s = Slot(c);
	while (value[s] >= 0) {
	    s = (s + 1) & (SLOTS - 1);
	}
	key[s] = c;
	value[s] = (int16_t) i;
    }

private:
    enum { SLOTS = 1024 };
    static unsigned Slot(uint32_t c) { return (c * 2654435761u) >> 22; }
    uint32_t key[SLOTS];
    int16_t value[SLOTS];
};

/* ---- Display values of measurement formats (raw, DTED) -------------- */

/* x as a byte: below 0 (or not a number) 0, above 255 255, else cut. */
static inline unsigned char RasClampByte(double x)
{
    if (!(x >= 0.0)) {
	return 0;
    }
    if (x > 255.0) {
	return 255;
    }
    return (unsigned char) (int) x;
}

/* The gamma curve display values go through: x^(1/gamma) at 257 points
 * of 0..1, looked up with linear interpolation between them. */
/* Whether a gamma is one the readers with a -gamma curve take: 0.01 to
 * 100 (NaN is not). */
inline bool
RasUsableGamma(float gamma)
{
    return gamma >= 0.01f && gamma <= 100.0f;
}

/* A -gamma option's value, read as far as it is a number (as atof reads
 * it); outside 0.01..100 it fails with `invalid gamma "X": should be from
 * 0.01 to 100`. Returns a Tcl result. */
int RasParseGamma(Tcl_Interp *interp, const char *text, float *gamma);

class RasGammaCurve {
public:
    /* With checked, a gamma outside 0.01..100 gives the straight line
     * (readers refuse such a gamma among their options first). */
    RasGammaCurve(float gamma, bool checked);
    /* The byte of a value of 0..1 (below: the curve's first point; from 1
     * on: its point at 255/256 of the way). */
    unsigned char Lookup(float f) const
    {
	float y;
	if (!(f < 1.0f)) {
	    y = table[255];
	} else if (f < 0.0f) {
	    y = table[0];
	} else {
	    float t = f * 255.0f;
	    int k = (int) t;
	    if (k > 255) {
		k = 255;
	    }
	    float frac = t - (float) k;
	    y = (float) ((double) table[k] * (1.0 - (double) frac)
		    + (double) (table[k + 1] * frac));
	}
	return RasClampByte((double) y * 255.0 + 0.5);
    }
    /* The 257 points. */
    const float *Table() const { return table; }

private:
    float table[257];
};

/* Appends a number formatted with printf conventions. */
void RasAppendNumber(Tcl_Interp *interp, const char *fmt, long long value);

/* Host byte order. */
static inline bool RasHostIsLittleEndian()
{
    const uint16_t probe = 1;
    return *(const unsigned char *) &probe == 1;
}

/* ---- Random access into base64 text ----------------------------------- */

/*
 * The bytes of a data object's handle, read at any offset: raw bytes where
 * they lie, base64 text decoded range by range. Base64 text as people
 * write it is one line, or lines of one length L ending in "\n" or
 * "\r\n" with a shorter last one (76 characters from MIME, 64 from PEM,
 * 72 from Tcl's writers), perhaps followed by blanks or '=' fill. Byte b
 * of such text then starts at letter 4 * (b / 3), which lies at character
 * (letter / L) * (L + end of line) + letter % L, and a range is decoded
 * from there by the base's decoder alone.
 *
 * Init checks the whole layout once (every line L characters of the
 * alphabet and the line end, the last line at most L and then only blanks
 * up to the end or to the character that ends the data), so that the size
 * and every range are those that decoding the whole text would give.
 * Text laid out in any other way (lines of several lengths, blanks inside
 * lines, a handle that has begun a group) is decoded whole once into
 * memory instead, through the same decoder: callers always see the bytes,
 * and hence the messages, of reading the handle to its end.
 */
class RasBase64View {
public:
    RasBase64View() = default;
    RasBase64View(const RasBase64View &) = delete;
    RasBase64View &operator=(const RasBase64View &) = delete;

    /* Over the rest of a handle's data (raw bytes or base64 text; a handle
     * at its end has none). False only when the text must be decoded whole
     * and the memory for that cannot be had. */
    bool Init(const DataHandle *handle);
    /* The bytes there are. */
    uint64_t Size() const { return size; }
    /* Up to count bytes from offset on into dst: the bytes given, fewer
     * than count at the end of the data, 0 from its end on. */
    size_t Read(uint64_t offset, size_t count, unsigned char *dst) const;
    /* All the bytes in one piece (raw bytes, or text decoded whole), or
     * NULL when they are decoded range by range. */
    const unsigned char *Whole() const { return text == NULL ? bytes : NULL; }
    /* The text is decoded range by range. */
    bool ByRange() const { return text != NULL; }

private:
    bool Layout(const unsigned char *p, size_t n);
    bool DecodeWhole(const DataHandle *handle);

    const unsigned char *text = NULL;	/* base64 text read by range, or NULL */
    size_t length = 0;			/* its characters */
    size_t lineLetters = 1;		/* L */
    size_t lineStep = 1;		/* L and the line end */
    const unsigned char *bytes = NULL;	/* raw or decoded bytes, or NULL */
    uint64_t size = 0;
    RasBuffer<unsigned char> decoded;
};

#endif /* RASTR_FRAME_H */
