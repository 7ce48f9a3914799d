/*
 * tiff.cpp --
 *
 *	The "tiff" photo format, on libtiff. Reading goes through libtiff's
 *	RGBA interface, so every layout libtiff understands (strips, tiles,
 *	palette, 1 to 16 bits, YCbCr, CMYK...) arrives as 8-bit RGB; the
 *	photo receives it opaque. "-index" picks an image file directory.
 *	Writing produces one 8-bit RGB (or grey) strip, with a choice of
 *	compression and byte order.
 *
 *	libtiff reports errors through a process-wide handler; the last
 *	message is kept as pending text and appended to the interpreter
 *	result when an operation fails. Warnings are dropped.
 */
#include "frame.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <tiffio.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

const char *const inlineName = "inline data";

/* ---- Pending error text ------------------------------------------------- */

/* libtiff's messages are short; longer ones are cut. */
char pendingText[2056];
bool pendingSet = false;

void
DiscardPending()
{
    pendingSet = false;
    pendingText[0] = '\0';
}

/* Appends the pending text, if any, to the result and discards it. */
void
AppendPending(Tcl_Interp *interp)
{
    if (pendingSet) {
	Tcl_AppendResult(interp, pendingText, (char *) NULL);
    }
    DiscardPending();
}

void
ErrorHandler(const char *module, const char *fmt, va_list ap)
{
    /* TIFFOpen reports a failed open() here; keep errno for the caller. */
    int savedErrno = errno;
    size_t n = 0;
    if (module != NULL) {
	int k = snprintf(pendingText, sizeof(pendingText), "%s: ", module);
	n = k < 0 ? 0 : (size_t) k;
	if (n >= sizeof(pendingText)) {
	    n = sizeof(pendingText) - 1;
	}
    }
    vsnprintf(pendingText + n, sizeof(pendingText) - n, fmt, ap);
    pendingSet = true;
    errno = savedErrno;
}

void
WarningHandler(const char *, const char *, va_list)
{
}

/* ---- Options ------------------------------------------------------------ */

/*
 * The read options: "tiff", "tiff N" or "tiff -index N" (from "-i").
 * With interp NULL nothing is reported (used by the match procedures).
 */
int
ParseTiffIndex(Tcl_Interp *interp, Tcl_Obj *format, int *indexPtr)
{
    int objc = 0;
    Tcl_Obj **objv = NULL;
    *indexPtr = 0;
    if (Ras_ObjListElements(interp, format, &objc, &objv) != TCL_OK) {
	return TCL_ERROR;
    }
    if (objc <= 1) {
	return TCL_OK;
    }
    Tcl_Obj *value = NULL;
    if (objc == 2) {
	value = objv[1];
    } else if (objc == 3) {
	const char *word = Ras_ObjStringEx(objv[1], NULL);
	if (strncmp(word, "-i", 2) == 0 && RasPrefixMatch(word, "-index")) {
	    value = objv[2];
	}
    }
    if (value == NULL) {
	if (interp != NULL) {
	    Tcl_AppendResult(interp, "invalid format: \"",
		    Ras_ObjStringEx(format, NULL), "\"", (char *) NULL);
	}
	return TCL_ERROR;
    }
    return Tcl_GetIntFromObj(interp, value, indexPtr);
}

struct WriteOptions {
    int compression;
    const char *mode;
};

/* The one word that value is a non-empty prefix of, or -1. */
int
UniqueWord(const char *value, const char *const *words, int count)
{
    if (*value == '\0') {
	return -1;
    }
    int found = -1;
    for (int i = 0; i < count; i++) {
	if (RasPrefixMatch(value, words[i])) {
	    if (found >= 0) {
		return -1;
	    }
	    found = i;
	}
    }
    return found;
}

int
ParseTiffOptions(Tcl_Interp *interp, Tcl_Obj *format, WriteOptions *opts)
{
    static const char *const optionNames[] = {"-compression", "-byteorder", NULL};
    const char *values[2] = {"none", ""};
    if (RasParseOptions(interp, format, optionNames, values) != TCL_OK) {
	return TCL_ERROR;
    }

    static const char *const compressionWords[] = {
	"deflate", "jpeg", "logluv", "lzw", "packbits", "pixarlog", "none"
    };
    static const int compressionCodes[] = {
	COMPRESSION_DEFLATE, COMPRESSION_JPEG, COMPRESSION_SGILOG, COMPRESSION_LZW,
	COMPRESSION_PACKBITS, COMPRESSION_PIXARLOG, COMPRESSION_NONE
    };
    int c = UniqueWord(values[0], compressionWords, 7);
    if (c < 0) {
	Tcl_AppendResult(interp, "invalid compression mode \"", values[0],
		"\": should be deflate, jpeg, logluv, lzw, packbits, pixarlog, or none",
		(char *) NULL);
	return TCL_ERROR;
    }
    opts->compression = compressionCodes[c];

    static const char *const orderWords[] = {
	"bigendian", "network", "littleendian", "smallendian"
    };
    static const char *const orderModes[] = {"wb", "wb", "wl", "wl"};
    if (*values[1] == '\0') {
	opts->mode = "w";
    } else {
	int o = UniqueWord(values[1], orderWords, 4);
	if (o < 0) {
	    Tcl_AppendResult(interp, "invalid byteorder \"", values[1],
		    "\": should be bigendian, littleendian, network, smallendian, or {}",
		    (char *) NULL);
	    return TCL_ERROR;
	}
	opts->mode = orderModes[o];
    }
    return TCL_OK;
}

/* ---- libtiff client I/O over a channel ---------------------------------- */

/*
 * A channel that libtiff reads. libtiff reads a file it may map faster and
 * more reliably (its unmapped path cannot read uncompressed tiles in some
 * releases), so the map procedure maps a channel on a plain file and reads
 * any other channel whole into memory.
 */
struct ChanFile {
    DataHandle handle;
    unsigned char *copy;	/* the "mapped" file, or NULL */
    size_t mappedLength;	/* copy is a mapping of this many bytes, or 0 */
};

tmsize_t
ChanRead(thandle_t fd, void *buf, tmsize_t size)
{
    if (size <= 0) {
	return 0;
    }
    return (tmsize_t) Ras_ReadBlock(&((ChanFile *) fd)->handle, (char *) buf, (size_t) size);
}

tmsize_t
ChanWrite(thandle_t, void *, tmsize_t size)
{
    return size;	/* the channel is only read */
}

toff_t
ChanSeek(thandle_t fd, toff_t offset, int whence)
{
    Tcl_Channel chan = (Tcl_Channel) ((ChanFile *) fd)->handle.cursor;
    Tcl_WideInt pos = Tcl_Seek(chan, (Tcl_WideInt) offset, whence);
    return (toff_t) pos;	/* -1 on failure, as libtiff expects */
}

int
ChanClose(thandle_t)
{
    return 0;
}

/* The size, found at the end of the channel; the position is kept, since
 * libtiff asks for the size between its own seeks and reads. */
toff_t
ChanSize(thandle_t fd)
{
    Tcl_Channel chan = (Tcl_Channel) ((ChanFile *) fd)->handle.cursor;
    Tcl_WideInt here = Tcl_Tell(chan);
    Tcl_WideInt end = Tcl_Seek(chan, 0, SEEK_END);
    if (here >= 0) {
	Tcl_Seek(chan, here, SEEK_SET);
    }
    return end < 0 ? 0 : (toff_t) end;
}

int
ChanMap(thandle_t fd, void **base, toff_t *size)
{
    ChanFile *cf = (ChanFile *) fd;
    Tcl_Channel chan = (Tcl_Channel) cf->handle.cursor;
    toff_t n = ChanSize(fd);
    Tcl_WideInt here = Tcl_Tell(chan);
    if (cf->copy != NULL || n == 0 || n > (toff_t) INT_MAX || here < 0
	    || Tcl_Seek(chan, 0, SEEK_SET) != 0) {
	return 0;
    }
    /* A plain file is mapped as it stands: no copy, and its pages come
     * from the page cache as libtiff touches them. */
    ClientData osHandle;
    struct stat st;
    if (Tcl_GetChannelHandle(chan, TCL_READABLE, &osHandle) == TCL_OK) {
	int osFd = (int) (intptr_t) osHandle;
	if (fstat(osFd, &st) == 0 && S_ISREG(st.st_mode) && (toff_t) st.st_size == n) {
	    void *m = mmap(NULL, (size_t) n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, osFd, 0);
	    if (m != MAP_FAILED) {
		Tcl_Seek(chan, here, SEEK_SET);
		cf->copy = (unsigned char *) m;
		cf->mappedLength = (size_t) n;
		*base = m;
		*size = n;
		return 1;
	    }
	}
    }
    unsigned char *copy = (unsigned char *) Tcl_AttemptAlloc((unsigned) n);
    if (copy != NULL && Ras_ReadBlock(&cf->handle, (char *) copy, (size_t) n) != (int64_t) n) {
	Tcl_Free((char *) copy);
	copy = NULL;
    }
    Tcl_Seek(chan, here, SEEK_SET);
    if (copy == NULL) {
	return 0;	/* libtiff reads through ChanRead instead */
    }
    cf->copy = copy;
    *base = copy;
    *size = n;
    return 1;
}

void
ChanUnmap(thandle_t fd, void *, toff_t)
{
    ChanFile *cf = (ChanFile *) fd;
    if (cf->copy != NULL && cf->mappedLength != 0) {
	munmap(cf->copy, cf->mappedLength);
    } else if (cf->copy != NULL) {
	Tcl_Free((char *) cf->copy);
    }
    cf->copy = NULL;
    cf->mappedLength = 0;
}

/* ---- libtiff client I/O over memory -------------------------------------- */

/* Bytes in memory: read in place, or grown as libtiff writes. */
struct MemFile {
    unsigned char *data;
    size_t size;	/* bytes that hold data */
    size_t pos;		/* may lie beyond size after a seek */
    size_t room;	/* allocated bytes, when written */
    bool writable;
};

tmsize_t
MemRead(thandle_t fd, void *buf, tmsize_t size)
{
    MemFile *mf = (MemFile *) fd;
    if (size <= 0 || mf->pos >= mf->size) {
	return 0;
    }
    size_t n = mf->size - mf->pos;
    if ((size_t) size < n) {
	n = (size_t) size;
    }
    memcpy(buf, mf->data + mf->pos, n);
    mf->pos += n;
    return (tmsize_t) n;
}

tmsize_t
MemWrite(thandle_t fd, void *buf, tmsize_t size)
{
    MemFile *mf = (MemFile *) fd;
    if (!mf->writable || size < 0) {
	return -1;
    }
    size_t n = (size_t) size;
    size_t end;
    if (__builtin_add_overflow(mf->pos, n, &end) || end > (size_t) INT_MAX) {
	return -1;
    }
    if (end > mf->room) {
	size_t room = mf->room < 65536 ? 65536 : mf->room;
	while (room < end) {
	    room = room > (size_t) INT_MAX / 2 ? (size_t) INT_MAX : room * 2;
	}
	unsigned char *grown = (unsigned char *) Tcl_AttemptRealloc((char *) mf->data,
		(unsigned) room);
	if (grown == NULL) {
	    return -1;
	}
	mf->data = grown;
	mf->room = room;
    }
    if (mf->pos > mf->size) {
	memset(mf->data + mf->size, 0, mf->pos - mf->size);	/* a gap after a seek */
    }
    memcpy(mf->data + mf->pos, buf, n);
    mf->pos = end;
    if (end > mf->size) {
	mf->size = end;
    }
    return size;
}

toff_t
MemSeek(thandle_t fd, toff_t offset, int whence)
{
    MemFile *mf = (MemFile *) fd;
    int64_t base;
    switch (whence) {
    case SEEK_SET:
	base = 0;
	break;
    case SEEK_CUR:
	base = (int64_t) mf->pos;
	break;
    case SEEK_END:
	base = (int64_t) mf->size;
	break;
    default:
	return (toff_t) mf->pos;
    }
    /* libtiff passes offsets as unsigned; relative seeks may be negative. */
    int64_t target;
    if (__builtin_add_overflow(base, (int64_t) offset, &target) || target < 0) {
	mf->pos = 0;
	return (toff_t) -1;
    }
    mf->pos = (size_t) target;
    return (toff_t) target;
}

int
MemClose(thandle_t)
{
    return 0;
}

toff_t
MemSize(thandle_t fd)
{
    return (toff_t) ((MemFile *) fd)->size;
}

/* Bytes being read are "mapped" as they are. */
int
MemMap(thandle_t fd, void **base, toff_t *size)
{
    MemFile *mf = (MemFile *) fd;
    if (mf->writable || mf->data == NULL) {
	return 0;
    }
    *base = mf->data;
    *size = (toff_t) mf->size;
    return 1;
}

void
MemUnmap(thandle_t, void *, toff_t)
{
}

TIFF *
OpenChannel(const char *name, ChanFile *cf)
{
    return TIFFClientOpen(name, "r", (thandle_t) cf, ChanRead, ChanWrite, ChanSeek,
	    ChanClose, ChanSize, ChanMap, ChanUnmap);
}

TIFF *
OpenMemory(const char *mode, MemFile *mf)
{
    return TIFFClientOpen(inlineName, mode, (thandle_t) mf, MemRead, MemWrite, MemSeek,
	    MemClose, MemSize, MemMap, MemUnmap);
}

/*
 * The bytes of a data object: raw TIFF bytes are used in place, base64
 * text is decoded into decoded. Data of neither kind gives no bytes, so
 * that libtiff reports it. False only when memory runs out.
 */
bool
InlineBytes(Tcl_Obj *data, DataHandle *handle, RasBuffer<unsigned char> *decoded,
	MemFile *mf)
{
    mf->data = NULL;
    mf->size = 0;
    mf->pos = 0;
    mf->room = 0;
    mf->writable = false;
    if (!Ras_BeginRead(data, 'M', handle) && !Ras_BeginRead(data, 'I', handle)) {
	return true;
    }
    if (handle->state == RAS_RAW) {
	mf->data = (unsigned char *) handle->cursor;
	mf->size = (size_t) (handle->count < 0 ? 0 : handle->count);
	return true;
    }
    size_t textLength = 0;
    Ras_ObjBytesEx(data, &textLength);
    size_t room = textLength / 4 * 3 + 3;
    if (!decoded->Alloc(room)) {
	return false;
    }
    int64_t n = Ras_ReadBlock(handle, (char *) decoded->Get(), room);
    mf->data = decoded->Get();
    mf->size = n < 0 ? 0 : (size_t) n;
    return true;
}

/* ---- The probe ---------------------------------------------------------- */

/*
 * Reads the header and the first directory, looking only for the width
 * and height, without libtiff: it runs for every unidentified image.
 */
bool
ReadTiffHeader(DataHandle *handle, int *widthPtr, int *heightPtr)
{
    unsigned char buf[4096];
    if (Ras_ReadBlock(handle, (char *) buf, 8) != 8) {
	return false;
    }
    if (buf[0] != buf[1] || (buf[0] != 'I' && buf[0] != 'M')) {
	return false;
    }
    const bool big = buf[0] == 'M';
    auto u16 = [big](const unsigned char *p) -> uint32_t {
	return big ? (uint32_t) ((p[0] << 8) | p[1]) : (uint32_t) ((p[1] << 8) | p[0]);
    };
    auto u32 = [big](const unsigned char *p) -> uint32_t {
	return big ? ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3]
		: ((uint32_t) p[3] << 24) | ((uint32_t) p[2] << 16) | ((uint32_t) p[1] << 8) | p[0];
    };
    if (u16(buf + 2) != 42) {
	return false;
    }
    uint32_t offset = u32(buf + 4);
    if (offset > 8) {
	uint32_t skip = offset - 8;
	while (skip > 0) {
	    uint32_t piece = skip > sizeof(buf) ? (uint32_t) sizeof(buf) : skip;
	    if (Ras_ReadBlock(handle, (char *) buf, piece) != (int64_t) piece) {
		return false;
	    }
	    skip -= piece;
	}
    }
    if (Ras_ReadBlock(handle, (char *) buf, 2) != 2) {
	return false;
    }
    uint32_t entries = u16(buf);
    int64_t width = 0, height = 0;
    for (uint32_t i = 0; i < entries && (width == 0 || height == 0); i++) {
	if (Ras_ReadBlock(handle, (char *) buf, 12) != 12) {
	    return false;
	}
	uint32_t tag = u16(buf);
	if (tag != 256 && tag != 257) {
	    continue;
	}
	int64_t value;
	switch (u16(buf + 2)) {
	case 1:
	    value = buf[8];
	    break;
	case 3:
	    value = u16(buf + 8);
	    break;
	case 4:
	    value = u32(buf + 8);
	    break;
	default:
	    value = -1;
	}
	if (tag == 256) {
	    width = value;
	} else {
	    height = value;
	}
    }
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) {
	return false;
    }
    *widthPtr = (int) width;
    *heightPtr = (int) height;
    return true;
}

/*
 * Moves to directory index (counted from 0) of an open TIFF. False when
 * there is no such directory.
 */
bool
SeekDirectory(TIFF *tif, int index)
{
    if (index < 0) {
	return false;
    }
    for (int i = 0; i < index; i++) {
	if (TIFFReadDirectory(tif) != 1) {
	    return false;
	}
    }
    return true;
}


/* Closes a libtiff handle on every way out. */
struct TiffCloser {
    TIFF *tif;
    explicit TiffCloser(TIFF *t) : tif(t) {}
    ~TiffCloser() { if (tif != NULL) TIFFClose(tif); }
    TiffCloser(const TiffCloser &) = delete;
    TiffCloser &operator=(const TiffCloser &) = delete;
};

/*
 * Tk sizes the photo by what the match reports. The probe sees only the
 * first directory; when the format list asks for another one, its size
 * comes from libtiff. Nothing changes when that directory cannot be read:
 * the read then reports why.
 */
void
PageSize(TIFF *tif, int index, int *widthPtr, int *heightPtr)
{
    if (tif == NULL) {
	return;
    }
    TiffCloser closer(tif);
    uint32_t w = 0, h = 0;
    if (SeekDirectory(tif, index) && TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) == 1
	    && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) == 1
	    && w > 0 && h > 0 && w <= INT_MAX && h <= INT_MAX) {
	*widthPtr = (int) w;
	*heightPtr = (int) h;
    }
}

/* ---- Reading ------------------------------------------------------------ */

/* The RGBA raster, zeroed. calloc leaves the pages of a large block
 * untouched until they are written. */
class RasterBuffer {
public:
    RasterBuffer() : ptr(NULL) {}
    ~RasterBuffer() { free(ptr); }
    RasterBuffer(const RasterBuffer &) = delete;
    RasterBuffer &operator=(const RasterBuffer &) = delete;
    bool Alloc(uint32_t w, uint32_t h)
    {
	size_t n = (size_t) w * h;
	ptr = (uint32_t *) calloc(n > 0 ? n : 1, 4);
	return ptr != NULL;
    }
    uint32_t *Get() const { return ptr; }
private:
    uint32_t *ptr;
};

/*
 * The common reader. Closes tif on every path; on failure the pending
 * libtiff message is appended.
 */
int
ReadTiffImage(Tcl_Interp *interp, TIFF *tif, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    TiffCloser closer(tif);
    int index;
    if (ParseTiffIndex(interp, format, &index) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!SeekDirectory(tif, index)) {
	DiscardPending();
	Tcl_AppendResult(interp, "no image data for this index", (char *) NULL);
	return TCL_ERROR;
    }
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);

    /* The whole page as 32-bit pixels, at most what a photo can hold; the
     * pitch must fit an int too. The raster comes from calloc, so that a
     * header that promises a huge image costs no memory until its data
     * really decodes. */
    size_t rasterBytes;
    RasterBuffer raster;
    if (!RasMul3(w, h, 4, &rasterBytes) || rasterBytes > (size_t) UINT_MAX
	    || (size_t) w * 4 > (size_t) INT_MAX || !raster.Alloc(w, h)) {
	printf("cannot malloc\n");
	fflush(stdout);
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    /* Any error while decoding fails the read, so the first one may as well
     * stop it. */
    DiscardPending();
    if (TIFFReadRGBAImage(tif, w, h, raster.Get(), 1) == 0 || pendingSet) {
	AppendPending(interp);
	return TCL_ERROR;
    }

    const int W = (int) w, H = (int) h;
    if (!RasClip(W, H, srcX, srcY, &width, &height)) {
	return TCL_OK;
    }
    /* Each pixel is A<<24 | B<<16 | G<<8 | R in host order; rows come
     * bottom first. The alpha offset equals the red one: put opaque. */
    const bool little = RasHostIsLittleEndian();
    Tk_PhotoImageBlock block;
    block.width = W;
    block.height = H;
    block.pixelSize = 4;
    block.pitch = -4 * W;
    block.offset[0] = little ? 0 : 3;
    block.offset[1] = little ? 1 : 2;
    block.offset[2] = little ? 2 : 1;
    block.offset[3] = block.offset[0];
    unsigned char *lastRow = (unsigned char *) raster.Get() + (size_t) (H - 1) * W * 4;
    block.pixelPtr = lastRow + (size_t) srcX * 4 - (size_t) srcY * W * 4;
    return Ras_PutPhotoBlock(interp, photo, &block, destX, destY, width, height,
	    TK_PHOTO_COMPOSITE_SET);
}

/* ---- Writing ------------------------------------------------------------ */

/*
 * The common writer: one strip of 8-bit RGB, or grey when the block is
 * grey. False on failure, with libtiff's message pending or, when memory
 * ran out here, the message in the result.
 */
bool
WriteTiffData(Tcl_Interp *interp, const char *name, TIFF *tif, int compression,
	Tk_PhotoImageBlock *block)
{
    const bool grey = block->offset[0] == block->offset[1]
	    && block->offset[0] == block->offset[2];
    const int channels = grey ? 1 : 3;
    const uint32_t w = (uint32_t) (block->width > 0 ? block->width : 0);
    const uint32_t h = (uint32_t) (block->height > 0 ? block->height : 0);

    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1200.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1200.0);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    if (grey) {
	TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
	TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    } else {
	TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
	TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    }

    size_t bytes;
    if (!RasMul3(channels, w, h, &bytes) || bytes > (size_t) INT_MAX) {
	RasNoMemory(interp, name);
	return false;
    }
    const unsigned char *data = block->pixelPtr;
    RasBuffer<unsigned char> buffer;
    const bool packed = block->pixelSize == channels && block->pitch == channels * (int) w
	    && block->offset[0] == 0 && (grey || (block->offset[1] == 1 && block->offset[2] == 2));
    if (!packed) {
	if (!buffer.Alloc(bytes)) {
	    RasNoMemory(interp, name);
	    return false;
	}
	const int alpha = RasAlphaOffset(block);
	unsigned char *dst = buffer.Get();
	for (uint32_t y = 0; y < h; y++) {
	    const unsigned char *pixel = block->pixelPtr + (size_t) y * block->pitch;
	    for (uint32_t x = 0; x < w; x++, pixel += block->pixelSize) {
		if (grey) {
		    *dst++ = pixel[block->offset[0]];
		} else if (alpha >= 0 && pixel[alpha] == 0) {
		    /* Fully transparent: a light grey instead of what
		     * happens to lie under it. */
		    *dst++ = 217;
		    *dst++ = 217;
		    *dst++ = 217;
		} else {
		    *dst++ = pixel[block->offset[0]];
		    *dst++ = pixel[block->offset[1]];
		    *dst++ = pixel[block->offset[2]];
		}
	    }
	}
	data = buffer.Get();
    }
    return TIFFWriteEncodedStrip(tif, 0, (void *) data, (tmsize_t) bytes) != -1;
}

/* Writes and flushes; the handle stays open. */
bool
WriteAndFlush(Tcl_Interp *interp, const char *name, TIFF *tif, int compression,
	Tk_PhotoImageBlock *block)
{
    /* The directory is written by the flush: a full disk shows here. */
    return WriteTiffData(interp, name, tif, compression, block) && TIFFFlush(tif) == 1;
}

/* ---- The six procedures ------------------------------------------------- */

int
FileMatch(Tcl_Channel chan, const char *fileName, Tcl_Obj *format, int *widthPtr,
	int *heightPtr, Tcl_Interp *)
{
    ChanFile cf;
    RasChannelHandle(&cf.handle, chan);
    cf.copy = NULL;
    cf.mappedLength = 0;
    if (!ReadTiffHeader(&cf.handle, widthPtr, heightPtr)) {
	return 0;
    }
    int index;
    if (ParseTiffIndex(NULL, format, &index) == TCL_OK && index > 0
	    && Tcl_Seek(chan, 0, SEEK_SET) == 0) {
	PageSize(OpenChannel(fileName, &cf), index, widthPtr, heightPtr);
	DiscardPending();
    }
    return 1;
}

int
StringMatch(Tcl_Obj *data, Tcl_Obj *format, int *widthPtr, int *heightPtr, Tcl_Interp *)
{
    DataHandle handle;
    if (!Ras_BeginRead(data, 'I', &handle) && !Ras_BeginRead(data, 'M', &handle)) {
	return 0;
    }
    if (!ReadTiffHeader(&handle, widthPtr, heightPtr)) {
	return 0;
    }
    int index;
    if (ParseTiffIndex(NULL, format, &index) == TCL_OK && index > 0) {
	RasBuffer<unsigned char> decoded;
	MemFile mf;
	if (InlineBytes(data, &handle, &decoded, &mf)) {
	    PageSize(OpenMemory("r", &mf), index, widthPtr, heightPtr);
	    DiscardPending();
	}
    }
    return 1;
}

int
FileRead(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    DiscardPending();
    ChanFile cf;
    RasReadChannelHandle(&cf.handle, chan);
    cf.copy = NULL;
    cf.mappedLength = 0;
    TIFF *tif = OpenChannel(fileName, &cf);
    if (tif == NULL) {
	AppendPending(interp);
	return TCL_ERROR;
    }
    return ReadTiffImage(interp, tif, fileName, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

int
StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    DiscardPending();
    DataHandle handle;
    RasBuffer<unsigned char> decoded;
    MemFile mf;
    if (!InlineBytes(data, &handle, &decoded, &mf)) {
	RasNoMemory(interp, inlineName);
	return TCL_ERROR;
    }
    TIFF *tif = OpenMemory("r", &mf);
    if (tif == NULL) {
	AppendPending(interp);
	return TCL_ERROR;
    }
    return ReadTiffImage(interp, tif, inlineName, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

int
FileWrite(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format, Tk_PhotoImageBlock *block)
{
    DiscardPending();
    /* libtiff opens the file itself, so the name is made native the way
     * Tcl's own file layer does it (a leading ~ is the home directory, and
     * the system encoding applies). */
    Tcl_DString native;
    const char *nativeName = Tcl_TranslateFileName(interp, fileName, &native);
    if (nativeName == NULL) {
	return TCL_ERROR;
    }
    WriteOptions opts;
    if (ParseTiffOptions(interp, format, &opts) != TCL_OK) {
	Tcl_DStringFree(&native);
	return TCL_ERROR;
    }
    errno = 0;
    TIFF *tif = TIFFOpen(nativeName, opts.mode);
    Tcl_DStringFree(&native);
    if (tif == NULL) {
	if (errno != 0) {
	    Tcl_AppendResult(interp, fileName, ": ", Tcl_PosixError(interp), (char *) NULL);
	    DiscardPending();
	} else {
	    AppendPending(interp);
	}
	return TCL_ERROR;
    }
    bool ok = WriteAndFlush(interp, fileName, tif, opts.compression, block);
    TIFFClose(tif);
    if (!ok) {
	AppendPending(interp);
	return TCL_ERROR;
    }
    return TCL_OK;
}

int
StringWrite(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block)
{
    DiscardPending();
    WriteOptions opts;
    if (ParseTiffOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    MemFile mf = {NULL, 0, 0, 0, true};
    TIFF *tif = OpenMemory(opts.mode, &mf);
    bool ok = tif != NULL;
    if (ok) {
	ok = WriteAndFlush(interp, inlineName, tif, opts.compression, block);
	TIFFClose(tif);
    }
    if (ok) {
	Tcl_DString text;
	DataHandle out;
	Tcl_DStringInit(&text);
	Ras_BeginWrite(&text, &out);
	ok = Ras_WriteBlock(&out, (const char *) mf.data, mf.size) == (int64_t) mf.size;
	Ras_WriteByte(RAS_END, &out);
	if (ok) {
	    Tcl_DStringResult(interp, &text);
	} else {
	    Tcl_DStringFree(&text);
	    RasNoMemory(interp, inlineName);
	}
    } else {
	AppendPending(interp);
    }
    if (mf.data != NULL) {
	Tcl_Free((char *) mf.data);
    }
    return ok ? TCL_OK : TCL_ERROR;
}

Tk_PhotoImageFormat tiffFormat = {
    (char *) "tiff", FileMatch, StringMatch, FileRead, StringRead, FileWrite, StringWrite, NULL
};

int
SetupTiff(Tcl_Interp *)
{
    /* libtiff's Deflate, JPEG, LZW, PackBits and PixarLog codecs are built
     * in; only the handlers are ours. */
    DiscardPending();
    TIFFSetErrorHandler(ErrorHandler);
    TIFFSetWarningHandler(WarningHandler);
    return TCL_OK;
}

} // namespace

RAS_EXPORT int
Rastrixtiff_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&tiffFormat};
    return RasInitPlugin(interp, "rastr::tiff", formats, 1, SetupTiff);
}

RAS_EXPORT int
Rastrixtiff_SafeInit(Tcl_Interp *interp)
{
    return Rastrixtiff_Init(interp);
}
