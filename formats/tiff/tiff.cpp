/*
 * tiff.cpp --
 *
 *	The "tiff" photo format, on libtiff. Grey, RGB and CMYK pages of 8 to
 *	32-bit integers or floats, with or without alpha, are decoded here from
 *	the strips or tiles libtiff decompresses, band by band into the photo;
 *	every other layout libtiff understands (palette, 1 to 4 bits, YCbCr,
 *	L*a*b*...) goes through its RGBA interface and is shown opaque.
 *	"-index" picks an image file directory. Writing produces one 8-bit RGB
 *	(or grey) strip, with a choice of compression and byte order.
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

constexpr const char *INLINE_NAME = "inline data";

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

/*
 * libtiff reports a strip or tile that starts beyond the end of the data
 * as "got N bytes" with N the wrapped value of a negative count (such as
 * 18446744073709551274): what is there of it is nothing, so such an N is
 * shown as 0.
 */
void
ShowShortReads(char *text)
{
    for (char *p = strstr(text, "got "); p != NULL; p = strstr(p + 1, "got ")) {
	char *digits = p + 4, *end = digits;
	while (*end >= '0' && *end <= '9') {
	    end++;
	}
	if (end == digits || strncmp(end, " bytes", 6) != 0) {
	    continue;
	}
	errno = 0;
	unsigned long long v = strtoull(digits, NULL, 10);
	if (errno == ERANGE || v > (unsigned long long) INT64_MAX) {
	    digits[0] = '0';
	    memmove(digits + 1, end, strlen(end) + 1);
	}
    }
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
    ShowShortReads(pendingText);
    pendingSet = true;
    errno = savedErrno;
}

void
WarningHandler(const char *, const char *, va_list)
{
}


/* ---- Options ------------------------------------------------------------ */

/* The write options: libtiff's compression code and TIFFOpen's mode
 * (byte order). */
struct WriteOptions {
    int compression;
    const char *mode;
};

/*
 * The index of the one word of words that value is a non-empty prefix of.
 * Otherwise -1, with "invalid <what> "<value>": should be <choices>" in
 * the result.
 */
int
UniqueWord(Tcl_Interp *interp, const char *value, const char *const *words, int count,
	const char *what, const char *choices)
{
    int found = -1;
    for (int i = 0; i < count && *value != '\0'; i++) {
	if (RasPrefixMatch(value, words[i])) {
	    if (found >= 0) {
		found = -1;
		break;
	    }
	    found = i;
	}
    }
    if (found < 0) {
	Tcl_AppendResult(interp, "invalid ", what, " \"", value, "\": should be ", choices,
		(char *) NULL);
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
    int c = UniqueWord(interp, values[0], compressionWords, 7, "compression mode",
	    "deflate, jpeg, logluv, lzw, packbits, pixarlog, or none");
    if (c < 0) {
	return TCL_ERROR;
    }
    opts->compression = compressionCodes[c];

    static const char *const orderWords[] = {
	"bigendian", "network", "littleendian", "smallendian"
    };
    static const char *const orderModes[] = {"wb", "wb", "wl", "wl"};
    opts->mode = "w";
    if (*values[1] != '\0') {
	int o = UniqueWord(interp, values[1], orderWords, 4, "byteorder",
		"bigendian, littleendian, network, smallendian, or {}");
	if (o < 0) {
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
    explicit ChanFile(Tcl_Channel chan) : copy(NULL), mappedLength(0)
    {
	RasChannelHandle(&handle, chan);
    }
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

/* libtiff's map procedure: a plain file is mapped, any other channel read
 * whole into memory; 0 (libtiff then reads through ChanRead) when neither
 * can be had. The position in the channel is kept. */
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
    unsigned char *data = nullptr;
    size_t size = 0;	/* bytes that hold data */
    size_t pos = 0;	/* may lie beyond size after a seek */
    size_t room = 0;	/* allocated bytes, when written */
    bool writable = false;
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

/* A seek in bytes of the size given may go past the end (a write then
 * fills the gap); one before the start fails and leaves the position at
 * 0. */
toff_t
SeekWithin(uint64_t *pos, uint64_t size, toff_t offset, int whence)
{
    int64_t base;
    switch (whence) {
    case SEEK_SET:
	base = 0;
	break;
    case SEEK_CUR:
	base = (int64_t) *pos;
	break;
    case SEEK_END:
	base = (int64_t) size;
	break;
    default:
	return (toff_t) *pos;
    }
    /* libtiff passes offsets as unsigned; relative seeks may be negative. */
    int64_t target;
    if (__builtin_add_overflow(base, (int64_t) offset, &target) || target < 0) {
	*pos = 0;
	return (toff_t) -1;
    }
    *pos = (uint64_t) target;
    return (toff_t) target;
}

toff_t
MemSeek(thandle_t fd, toff_t offset, int whence)
{
    MemFile *mf = (MemFile *) fd;
    uint64_t pos = mf->pos;
    toff_t result = SeekWithin(&pos, mf->size, offset, whence);
    mf->pos = (size_t) pos;
    return result;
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
OpenMemory(const char *name, const char *mode, MemFile *mf)
{
    return TIFFClientOpen(name, mode, (thandle_t) mf, MemRead, MemWrite, MemSeek,
	    MemClose, MemSize, MemMap, MemUnmap);
}

/* ---- libtiff client I/O over base64 text ------------------------------- */

/*
 * The bytes of a data object for libtiff. Raw bytes are read where they
 * lie (MemFile, "mapped"); base64 text through the frame's view, which
 * decodes the ranges libtiff reads where they lie in the text (libtiff
 * seeks to its directories and strips), or decodes text of an irregular
 * layout whole once, which is then read as memory.
 */
struct DataFile {
    MemFile mem;
    RasBase64View view;
    bool byRange = false;	/* libtiff reads through the view */
    uint64_t pos = 0;		/* its place in the view; may lie beyond the end */
};

tmsize_t
ViewRead(thandle_t fd, void *buf, tmsize_t size)
{
    DataFile *df = (DataFile *) fd;
    if (size <= 0) {
	return 0;
    }
    size_t n = df->view.Read(df->pos, (size_t) size, (unsigned char *) buf);
    df->pos += n;
    return (tmsize_t) n;
}

tmsize_t
ViewWrite(thandle_t, void *, tmsize_t)
{
    return -1;
}

toff_t
ViewSeek(thandle_t fd, toff_t offset, int whence)
{
    DataFile *df = (DataFile *) fd;
    return SeekWithin(&df->pos, df->view.Size(), offset, whence);
}

toff_t
ViewSize(thandle_t fd)
{
    return (toff_t) ((DataFile *) fd)->view.Size();
}

/* Text read by range is not mapped: libtiff reads what it needs. */
int
ViewMap(thandle_t, void **, toff_t *)
{
    return 0;
}

/*
 * Sets up the bytes of a data object's handle, at its start: raw bytes
 * where they lie, base64 text through the view (decoded whole when its
 * layout is irregular). A handle at its end (data of neither kind) gives
 * no bytes, so that libtiff reports it. False only when memory runs out.
 */
bool
HandleBytes(DataHandle *handle, DataFile *df)
{
    if (handle->state == RAS_RAW) {
	df->mem.data = (unsigned char *) handle->cursor;
	df->mem.size = (size_t) (handle->count < 0 ? 0 : handle->count);
	return true;
    }
    if (handle->state == RAS_END || handle->count <= 0) {
	return true;
    }
    if (!df->view.Init(handle)) {
	return false;
    }
    df->byRange = df->view.ByRange();
    if (!df->byRange) {
	df->mem.data = (unsigned char *) df->view.Whole();
	df->mem.size = (size_t) df->view.Size();
    }
    return true;
}

TIFF *
OpenData(const char *name, DataFile *df)
{
    if (!df->byRange) {
	return OpenMemory(name, "r", &df->mem);
    }
    return TIFFClientOpen(name, "r", (thandle_t) df, ViewRead, ViewWrite, ViewSeek,
	    MemClose, ViewSize, ViewMap, MemUnmap);
}

/* ---- Probe ---------------------------------------------------------- */

/* The Orientation tag's values 5 to 8 store the picture transposed. */
inline bool
Transposed(int orientation)
{
    return orientation >= 5 && orientation <= 8;
}

/*
 * Passes over count bytes of a handle. A file's channel seeks (libtiff
 * writes the first directory of a compressed picture after its pixels,
 * megabytes on); data is passed over by the frame. False when the data
 * ends first (for a channel, the read that follows finds that).
 */
bool
SkipAhead(DataHandle *handle, uint64_t count)
{
    if (handle->state == RAS_CHANNEL) {
	return count <= (uint64_t) INT64_MAX
		&& Tcl_Seek((Tcl_Channel) handle->cursor, (Tcl_WideInt) count, SEEK_CUR) >= 0;
    }
    return RasSkip(handle, count);
}

/*
 * Where the first directory's check reads: a handle from where it stands,
 * or a view from its start. A base64 handle told to pass over a large
 * part (libtiff writes the first directory of a picture after its pixels)
 * goes on in a view of its text from where it started, which passes over
 * without decoding.
 */
class HeaderInput {
public:
    explicit HeaderInput(DataHandle *h) : handle(h), start(*h), view(NULL) {}
    explicit HeaderInput(const RasBase64View *v) : handle(NULL), start(), view(v) {}
    HeaderInput(const HeaderInput &) = delete;
    HeaderInput &operator=(const HeaderInput &) = delete;

    bool Read(unsigned char *dst, size_t n)
    {
	if (view != NULL) {
	    size_t got = view->Read(pos, n, dst);
	    pos += got;
	    return got == n;
	}
	pos += n;
	return Ras_ReadBlock(handle, (char *) dst, n) == (int64_t) n;
    }
    bool Skip(uint64_t n)
    {
	if (view == NULL && n >= 65536 && start.state == 0 && own.Init(&start)) {
	    view = &own;
	}
	if (view != NULL) {
	    if (pos > view->Size() || n > view->Size() - pos) {
		return false;
	    }
	    pos += n;
	    return true;
	}
	pos += n;
	return SkipAhead(handle, n);
    }

private:
    DataHandle *handle;
    DataHandle start;
    const RasBase64View *view;
    RasBase64View own;
    uint64_t pos = 0;	/* bytes from the start */
};

/*
 * Reads the header and the first directory, looking only for the width,
 * height and orientation, without libtiff: it runs for every unidentified
 * image. Classic TIFF (42) and BigTIFF (43, 64-bit offsets and counts).
 * The size reported is the size shown: width and height swapped when the
 * orientation transposes the picture.
 */
bool
ReadTiffHeader(HeaderInput &in, int *widthPtr, int *heightPtr)
{
    unsigned char buf[4096];
    if (!in.Read(buf, 8)) {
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
    auto u64 = [big, &u32](const unsigned char *p) -> uint64_t {
	return big ? ((uint64_t) u32(p) << 32) | u32(p + 4) : ((uint64_t) u32(p + 4) << 32) | u32(p);
    };
    const uint32_t version = u16(buf + 2);
    uint64_t offset, here;
    if (version == 42) {
	offset = u32(buf + 4);
	here = 8;
    } else if (version == 43) {
	/* BigTIFF: offsets of 8 bytes, then a zero word and the offset. */
	if (u16(buf + 4) != 8 || u16(buf + 6) != 0 || !in.Read(buf, 8)) {
	    return false;
	}
	offset = u64(buf);
	here = 16;
    } else {
	return false;
    }
    const bool bigTiff = version == 43;
    if (offset > here && !in.Skip(offset - here)) {
	return false;
    }
    const int countBytes = bigTiff ? 8 : 2, entryBytes = bigTiff ? 20 : 12;
    const int valueAt = bigTiff ? 12 : 8;
    if (!in.Read(buf, (size_t) countBytes)) {
	return false;
    }
    const uint64_t entries = bigTiff ? u64(buf) : u16(buf);
    int64_t width = 0, height = 0, orientation = 1;
    for (uint64_t i = 0; i < entries; i++) {
	if (!in.Read(buf, (size_t) entryBytes)) {
	    return false;
	}
	uint32_t tag = u16(buf);
	if (tag > 274 && width != 0 && height != 0) {
	    break;	/* entries are sorted by tag */
	}
	if (tag != 256 && tag != 257 && tag != 274) {
	    continue;
	}
	int64_t value;
	switch (u16(buf + 2)) {
	case 1:
	    value = buf[valueAt];
	    break;
	case 3:
	    value = u16(buf + valueAt);
	    break;
	case 4:
	    value = u32(buf + valueAt);
	    break;
	case 16:	/* LONG8, BigTIFF only */
	    value = bigTiff && u64(buf + valueAt) <= (uint64_t) INT_MAX
		    ? (int64_t) u64(buf + valueAt) : -1;
	    break;
	default:
	    value = -1;
	}
	if (tag == 256) {
	    width = value;
	} else if (tag == 257) {
	    height = value;
	} else {
	    orientation = value;
	}
    }
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) {
	return false;
    }
    *widthPtr = (int) (Transposed((int) orientation) ? height : width);
    *heightPtr = (int) (Transposed((int) orientation) ? width : height);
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

/* The orientation of the current directory: 1 (top left) unless the tag
 * holds one of the eight values. */
int
PageOrientation(TIFF *tif)
{
    uint16_t o = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &o);
    return o >= 1 && o <= 8 ? o : ORIENTATION_TOPLEFT;
}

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
	const bool t = Transposed(PageOrientation(tif));
	*widthPtr = (int) (t ? h : w);
	*heightPtr = (int) (t ? w : h);
    }
}

/*
 * The probe: the size of the first page as the header shows it, or of the
 * page the format list asks for (libtiff reads that directory; the size
 * stays the first page's when it cannot). Needs the interpreter for the
 * -index option; the frame takes back whatever is left in the result.
 */
int
ProbeTiff(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    DataHandle start = *handle;
    {
	HeaderInput in(handle);
	if (!ReadTiffHeader(in, widthPtr, heightPtr)) {
	    return 0;
	}
    }
    int index;
    if (interp == NULL || RasParseIndexOption(interp, format, &index) != TCL_OK
	    || index <= 0) {
	return 1;
    }
    if (start.state == RAS_CHANNEL) {
	Tcl_Channel chan = (Tcl_Channel) start.cursor;
	ChanFile cf(chan);
	if (Tcl_Seek(chan, 0, SEEK_SET) == 0) {
	    PageSize(OpenChannel("tiff", &cf), index, widthPtr, heightPtr);
	}
    } else {
	DataFile df;
	if (HandleBytes(&start, &df)) {
	    PageSize(OpenData(INLINE_NAME, &df), index, widthPtr, heightPtr);
	}
    }
    DiscardPending();
    return 1;
}

/* ---- Reading ------------------------------------------------------------ */

/* The RGBA raster of libtiff's interface, zeroed. calloc leaves the pages
 * of a large block untouched until they are written. */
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

/* Fails a read: libtiff's pending message, or (when libtiff said nothing)
 * the one given here. */
int
ReadFailure(Tcl_Interp *interp, const char *name, const char *what)
{
    if (pendingSet) {
	AppendPending(interp);
    } else {
	Tcl_AppendResult(interp, name, ": ", what, (char *) NULL);
    }
    return TCL_ERROR;
}

/*
 * Where the pixels of a page go: its stored size and orientation, the
 * region of the shown picture that is read, and the layout of the 8-bit
 * pixels handed over (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA; or the
 * bytes of libtiff's RGBA raster, shown opaque).
 */
struct Placement {
    Tcl_Interp *interp;
    Tk_PhotoHandle photo;
    const char *name;		/* for messages */
    int W, H;			/* stored size */
    int orientation;		/* 1 to 8 */
    RasRegion rg;		/* in the picture as shown */
    int offset[4];		/* of red, green, blue, alpha in a pixel */
    bool expanded;		/* the photo has been grown to the region */
    RasBuffer<unsigned char> scratch;
};

/* The stored column and row of a shown pixel: swapped for the
 * orientations that transpose (5 to 8), then mirrored across (2, 3, 7, 8)
 * and down (3, 4, 6, 7). */
inline void
StoredAt(const Placement &pl, int dx, int dy, int *fx, int *fy)
{
    const int o = pl.orientation;
    const bool t = Transposed(o);
    *fx = t ? dy : dx;
    *fy = t ? dx : dy;
    if (o == 2 || o == 3 || o == 7 || o == 8) {
	*fx = pl.W - 1 - *fx;
    }
    if (o == 3 || o == 4 || o == 6 || o == 7) {
	*fy = pl.H - 1 - *fy;
    }
}

/*
 * Puts what a band of stored rows y0 .. y0 + n - 1 shows of the region.
 * band is stored row y0, column 0; rows are rowBytes apart, pixels
 * pixelBytes. The orientation becomes the block's steps: stored rows are
 * shown as rows (1 to 4) or as columns (5 to 8), either way round. Tk
 * takes a block whose pixels run backwards only without alpha, so such a
 * part (a mirrored picture) is copied the right way round first.
 */
int
PutBand(Placement &pl, const unsigned char *band, int y0, int n, int64_t rowBytes,
	int pixelBytes, bool alpha)
{
    const int o = pl.orientation;
    const bool across = Transposed(o);	/* stored rows shown as columns */
    const bool reversed = o == 3 || o == 4 || o == 6 || o == 7;
    int a0 = reversed ? pl.H - y0 - n : y0, a1 = a0 + n;
    const int r0 = across ? pl.rg.srcX : pl.rg.srcY;
    const int r1 = r0 + (across ? pl.rg.width : pl.rg.height);
    a0 = a0 < r0 ? r0 : a0;
    a1 = a1 > r1 ? r1 : a1;
    if (a0 >= a1) {
	return TCL_OK;
    }
    int dx0 = pl.rg.srcX, dx1 = dx0 + pl.rg.width, dy0 = pl.rg.srcY, dy1 = dy0 + pl.rg.height;
    if (across) {
	dx0 = a0;
	dx1 = a1;
    } else {
	dy0 = a0;
	dy1 = a1;
    }
    const int bw = dx1 - dx0, bh = dy1 - dy0;
    auto address = [&](int dx, int dy) -> int64_t {
	int fx, fy;
	StoredAt(pl, dx, dy, &fx, &fy);
	return (int64_t) (fy - y0) * rowBytes + (int64_t) fx * pixelBytes;
    };
    const int64_t first = address(dx0, dy0);
    const int64_t stepX = address(dx0 + 1, dy0) - first;
    const int64_t stepY = address(dx0, dy0 + 1) - first;

    Tk_PhotoImageBlock block;
    block.width = bw;
    block.height = bh;
    for (int i = 0; i < 4; i++) {
	block.offset[i] = pl.offset[i];
    }
    if (!alpha) {
	block.offset[3] = block.offset[0];
    }
    if (stepX > 0 && stepX <= INT_MAX && stepY >= -INT_MAX && stepY <= INT_MAX) {
	block.pixelPtr = (unsigned char *) band + first;
	block.pixelSize = (int) stepX;
	block.pitch = (int) stepY;
    } else {
	/* A copy in shown order: bw x bh pixels of pixelBytes. */
	size_t bytes;
	if (!RasMul3((size_t) bw, (size_t) bh, (size_t) pixelBytes, &bytes)
		|| (size_t) bw * pixelBytes > (size_t) INT_MAX
		|| (pl.scratch.Size() < bytes && !pl.scratch.Alloc(bytes, false))) {
	    RasNoMemory(pl.interp, pl.name);
	    return TCL_ERROR;
	}
	unsigned char *dst = pl.scratch.Get();
	for (int y = 0; y < bh; y++) {
	    const unsigned char *src = band + first + (int64_t) y * stepY;
	    for (int x = 0; x < bw; x++, src += stepX, dst += pixelBytes) {
		memcpy(dst, src, (size_t) pixelBytes);
	    }
	}
	block.pixelPtr = pl.scratch.Get();
	block.pixelSize = pixelBytes;
	block.pitch = bw * pixelBytes;
    }
    if (!pl.expanded) {
	/* Once, to the whole region: a photo grown band by band would be
	 * copied every time. */
	if (Ras_ExpandPhoto(pl.interp, pl.photo, RasFarEdge(pl.rg.destX, pl.rg.width),
		RasFarEdge(pl.rg.destY, pl.rg.height)) != TCL_OK) {
	    return TCL_ERROR;
	}
	pl.expanded = true;
    }
    return Ras_PutPhotoBlock(pl.interp, pl.photo, &block, pl.rg.destX + dx0 - pl.rg.srcX,
	    pl.rg.destY + dy0 - pl.rg.srcY, bw, bh, TK_PHOTO_COMPOSITE_SET);
}

/* How the samples of a page are stored, from its tags. */
struct Layout {
    uint32_t width, height;
    uint16_t bps, spp, photometric, planar, sampleFormat, compression;
    int colours;	/* 1 (grey), 3 (RGB) or 4 (CMYK inks); 0 for what libtiff converts */
    int alpha;		/* 0, EXTRASAMPLE_ASSOCALPHA or EXTRASAMPLE_UNASSALPHA */
    int alphaSample;	/* where alpha is among a pixel's samples, when there is alpha */
    bool own;		/* decoded here, not through libtiff's RGBA interface */
};

/* The colour bytes a pixel of the layout becomes: inks are shown as RGB. */
inline int
ShownColours(const Layout &L)
{
    return L.colours == 4 ? 3 : L.colours;
}

/* The layout of the current directory, and whether this reader decodes
 * it itself (grey, RGB or CMYK integers of 8 to 32 bits or floats,
 * contiguous or planar, not old-style JPEG) or leaves it to libtiff's
 * RGBA interface. */
void
ReadLayout(TIFF *tif, Layout *L)
{
    uint16_t photometric = 0xFFFF, inkSet = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &L->bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &L->spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &L->planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &L->sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &L->compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tif, TIFFTAG_INKSET, &inkSet);
    L->photometric = photometric;
    L->colours = 0;
    L->alpha = 0;
    L->alphaSample = 0;
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
	L->colours = 1;
    } else if (photometric == PHOTOMETRIC_RGB) {
	L->colours = 3;
    } else if (photometric == PHOTOMETRIC_SEPARATED && inkSet == INKSET_CMYK) {
	/* Separated pages of other ink sets name their inks; they are left
	 * to libtiff, which refuses them. */
	L->colours = 4;
    }
    if (L->colours == 0 || L->spp < L->colours) {
	L->colours = 0;
	L->own = false;
	return;
    }
    /* Alpha is the first extra sample that says it is alpha (others are
     * data the picture does not show); a single extra sample without the
     * tag is taken as unassociated alpha, as ImageMagick takes it. */
    uint16_t extraCount = 0;
    uint16_t *extraTypes = NULL;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) == 1
	    && extraCount > 0 && extraTypes != NULL) {
	for (int i = 0; i < extraCount && L->colours + i < L->spp; i++) {
	    if (extraTypes[i] == EXTRASAMPLE_ASSOCALPHA || extraTypes[i] == EXTRASAMPLE_UNASSALPHA) {
		L->alpha = extraTypes[i];
		L->alphaSample = L->colours + i;
		break;
	    }
	}
    } else if (L->spp == L->colours + 1) {
	L->alpha = EXTRASAMPLE_UNASSALPHA;
	L->alphaSample = L->colours;
    }
    const bool integers = L->sampleFormat == SAMPLEFORMAT_UINT && L->bps >= 8 && L->bps <= 32;
    const bool floats = L->sampleFormat == SAMPLEFORMAT_IEEEFP && (L->bps == 32 || L->bps == 64);
    L->own = (integers || floats) && L->compression != COMPRESSION_OJPEG
	    && (L->planar == PLANARCONFIG_CONTIG || L->planar == PLANARCONFIG_SEPARATE);
}

/* Sample i (counted through the row) of packed integers of bits bits, most
 * significant bit first. */
inline uint32_t
PackedSample(const unsigned char *row, size_t i, int bits)
{
    const size_t bit = i * (size_t) bits;
    const unsigned char *p = row + bit / 8;
    const int need = (int) (bit % 8) + bits, bytes = (need + 7) / 8;
    uint64_t v = 0;
    for (int k = 0; k < bytes; k++) {
	v = (v << 8) | p[k];
    }
    return (uint32_t) ((v >> (bytes * 8 - need)) & ((UINT64_C(1) << bits) - 1));
}

/*
 * Turns stored rows of any layout the reader takes into 8-bit pixels of
 * colours + alpha bytes, as ImageMagick shows them: integers scaled by
 * their bit depth (rounded), floating point clamped from 0..1, min-is-white
 * inverted, associated alpha divided out, inks turned into RGB. Samples of
 * 16, 24, 32 and 64 bits are in host order (libtiff swaps them).
 */
class RowConverter {
public:
    explicit RowConverter(const Layout &layout) : L(layout)
    {
	/* The samples taken from each pixel: the colours, then alpha. */
	in = L.colours + (L.alpha ? 1 : 0);
	out = ShownColours(L) + (L.alpha ? 1 : 0);
	/* integers only: floats have 32 or 64 bits */
	maxValue = L.bps >= 1 && L.bps <= 32 ? (UINT64_C(1) << L.bps) - 1 : 1;
	little = RasHostIsLittleEndian();
    }
    /* planes[p]: the row of plane p (one plane when contiguous). */
    void Row(const unsigned char *const *planes, int width, unsigned char *dst) const
    {
	const bool contig = L.planar == PLANARCONFIG_CONTIG;
	const int spp = L.spp;
	int sample[5];
	for (int c = 0; c < in; c++) {
	    sample[c] = c < L.colours ? c : L.alphaSample;
	}
	for (int x = 0; x < width; x++, dst += out) {
	    if (L.sampleFormat == SAMPLEFORMAT_IEEEFP) {
		double v[5];
		for (int c = 0; c < in; c++) {
		    v[c] = contig ? Float(planes[0], (size_t) x * spp + sample[c])
			    : Float(planes[sample[c]], (size_t) x);
		}
		FloatPixel(v, dst);
	    } else {
		uint32_t v[5];
		for (int c = 0; c < in; c++) {
		    v[c] = contig ? Int(planes[0], (size_t) x * spp + sample[c])
			    : Int(planes[sample[c]], (size_t) x);
		}
		IntPixel(v, dst);
	    }
	}
    }
    int Out() const { return out; }

private:
    uint32_t Int(const unsigned char *row, size_t i) const
    {
	switch (L.bps) {
	case 8: return row[i];
	case 16: { uint16_t v; memcpy(&v, row + 2 * i, 2); return v; }
	case 24: {
	    const unsigned char *p = row + 3 * i;
	    return little ? (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16)
		    : (uint32_t) p[2] | ((uint32_t) p[1] << 8) | ((uint32_t) p[0] << 16);
	}
	case 32: { uint32_t v; memcpy(&v, row + 4 * i, 4); return v; }
	default: return PackedSample(row, i, L.bps);
	}
    }
    double Float(const unsigned char *row, size_t i) const
    {
	if (L.bps == 64) {
	    double v;
	    memcpy(&v, row + 8 * i, 8);
	    return v;
	}
	float v;
	memcpy(&v, row + 4 * i, 4);
	return v;
    }
    unsigned char Scale(uint64_t v) const
    {
	return (unsigned char) ((v * 255 + maxValue / 2) / maxValue);
    }
    void IntPixel(uint32_t *v, unsigned char *dst) const
    {
	const int nc = L.colours;
	if (nc == 4) {
	    double f[5];
	    for (int c = 0; c < in; c++) {
		f[c] = (double) v[c] / (double) maxValue;
	    }
	    InkPixel(f, dst);
	    return;
	}
	if (L.photometric == PHOTOMETRIC_MINISWHITE) {
	    for (int c = 0; c < nc; c++) {
		v[c] = (uint32_t) (maxValue - v[c]);
	    }
	}
	if (L.alpha == EXTRASAMPLE_ASSOCALPHA) {
	    const uint64_t a = v[nc];
	    for (int c = 0; c < nc; c++) {
		uint64_t k = a == 0 ? 0 : ((uint64_t) v[c] * 255 + a / 2) / a;
		dst[c] = (unsigned char) (k > 255 ? 255 : k);
	    }
	    dst[nc] = Scale(a);
	    return;
	}
	for (int c = 0; c < out; c++) {
	    dst[c] = Scale(v[c]);
	}
    }
    static double Clamped(double f)
    {
	return !(f > 0.0) ? 0.0 : f > 1.0 ? 1.0 : f;	/* NaN is 0 */
    }
    static unsigned char Unit(double f)
    {
	if (!(f > 0.0)) {
	    return 0;	/* also NaN */
	}
	return f >= 1.0 ? 255 : (unsigned char) (f * 255.0 + 0.5);
    }
    /*
     * Inks of 0 (none) to 1 (full) and alpha: each colour is (1 - ink)
     * (1 - black), as ImageMagick and Pillow show CMYK. Associated alpha
     * is divided out of all four inks first, black too.
     */
    void InkPixel(double *v, unsigned char *dst) const
    {
	const double a = L.alpha ? Clamped(v[4]) : 1.0;
	for (int c = 0; c < 4; c++) {
	    if (L.alpha == EXTRASAMPLE_ASSOCALPHA) {
		v[c] = a > 0.0 ? v[c] / a : 0.0;
	    }
	    v[c] = Clamped(v[c]);
	}
	for (int c = 0; c < 3; c++) {
	    dst[c] = Unit((1.0 - v[c]) * (1.0 - v[3]));
	}
	if (L.alpha) {
	    dst[3] = Unit(a);
	}
    }
    void FloatPixel(double *v, unsigned char *dst) const
    {
	const int nc = L.colours;
	if (nc == 4) {
	    InkPixel(v, dst);
	    return;
	}
	if (L.photometric == PHOTOMETRIC_MINISWHITE) {
	    for (int c = 0; c < nc; c++) {
		v[c] = 1.0 - v[c];
	    }
	}
	if (L.alpha == EXTRASAMPLE_ASSOCALPHA) {
	    const double a = v[nc];
	    for (int c = 0; c < nc; c++) {
		dst[c] = a > 0.0 ? Unit(v[c] / a) : 0;
	    }
	    dst[nc] = Unit(a);
	    return;
	}
	for (int c = 0; c < out; c++) {
	    dst[c] = Unit(v[c]);
	}
    }

    const Layout &L;
    int in, out;
    uint64_t maxValue;
    bool little;
};

/* Size a libtiff computes (0 when it overflows) as a buffer size. */
bool
Sized(uint64_t n, size_t *out)
{
    if (n == 0 || n > (uint64_t) 0x7fffffff) {
	return false;
    }
    *out = (size_t) n;
    return true;
}

/* The most planes a separate-planes page may have here. */
enum { MAX_PLANES = 16 };

/* The stored columns x0 .. x1 - 1 and rows y0 .. y1 - 1 that hold the
 * region (its corners, wherever the orientation puts them). */
struct StoredBox {
    int x0, x1, y0, y1;
};

StoredBox
RegionBox(const Placement &pl)
{
    StoredBox box = {0, 0, 0, 0};
    for (int corner = 0; corner < 4; corner++) {
	int dx = pl.rg.srcX + (corner & 1 ? pl.rg.width - 1 : 0);
	int dy = pl.rg.srcY + (corner & 2 ? pl.rg.height - 1 : 0);
	int fx, fy;
	StoredAt(pl, dx, dy, &fx, &fy);
	if (corner == 0 || fx < box.x0) {
	    box.x0 = fx;
	}
	if (corner == 0 || fx + 1 > box.x1) {
	    box.x1 = fx + 1;
	}
	if (corner == 0 || fy < box.y0) {
	    box.y0 = fy;
	}
	if (corner == 0 || fy + 1 > box.y1) {
	    box.y1 = fy + 1;
	}
    }
    return box;
}

/*
 * Bands of stored rows on their way to the photo. 8-bit contiguous pixels
 * that need no change go to PutBand straight from libtiff's buffer; any
 * other layout is converted a row at a time into a band of its own first.
 */
class BandSink {
public:
    BandSink(const Layout &L, Placement &place)
	: pl(place), conv(L), planes(L.planar == PLANARCONFIG_SEPARATE ? L.spp : 1),
	  out(conv.Out()), alpha(L.alpha != 0)
    {
	straight = L.bps == 8 && L.sampleFormat == SAMPLEFORMAT_UINT && planes == 1
		&& L.spp == out && L.colours != 4 && L.photometric != PHOTOMETRIC_MINISWHITE
		&& L.alpha != EXTRASAMPLE_ASSOCALPHA;
	const int shown = ShownColours(L);
	pl.offset[0] = 0;
	pl.offset[1] = shown == 3 ? 1 : 0;
	pl.offset[2] = shown == 3 ? 2 : 0;
	pl.offset[3] = L.alpha ? shown : 0;
    }
    int Planes() const { return planes; }
    /* Room for a converted band of rows rows; false when it cannot be had. */
    bool Reserve(uint32_t rows)
    {
	size_t bytes;
	return straight || (RasMul3((size_t) pl.W, rows, (size_t) out, &bytes)
		&& converted.Alloc(bytes, false));
    }
    /* Stored rows y0 .. y0 + n - 1: rows[k] is the first of plane k, its
     * rows rowBytes[k] apart. */
    int Put(const unsigned char *const *rows, const int64_t *rowBytes, int y0, int n)
    {
	if (straight) {
	    return PutBand(pl, rows[0], y0, n, rowBytes[0], out, alpha);
	}
	const unsigned char *p[MAX_PLANES];
	for (int r = 0; r < n; r++) {
	    for (int k = 0; k < planes && k < MAX_PLANES; k++) {
		p[k] = rows[k] + (int64_t) r * rowBytes[k];
	    }
	    conv.Row(p, pl.W, converted.Get() + (size_t) r * pl.W * out);
	}
	return PutBand(pl, converted.Get(), y0, n, (int64_t) pl.W * out, out, alpha);
    }

private:
    Placement &pl;
    const RowConverter conv;
    const int planes, out;
    const bool alpha;
    bool straight;
    RasBuffer<unsigned char> converted;
};

/* A band of decoded rows for each plane of a page (one when contiguous):
 * plane k's rows start at rows[k], rowBytes[k] apart. */
struct PlaneBand {
    RasBuffer<unsigned char> bytes;
    size_t planeBytes = 0;
    const unsigned char *rows[MAX_PLANES];
    int64_t rowBytes[MAX_PLANES];

    /* Room for count rows of lineBytes in each of planes planes (cleared
     * when asked); false when the size overflows or cannot be had. */
    bool Alloc(size_t lineBytes, uint32_t count, int planes, bool zero)
    {
	size_t total;
	if (!RasMul(lineBytes, count, &planeBytes)
		|| !RasMul(planeBytes, (size_t) planes, &total) || !bytes.Alloc(total, zero)) {
	    return false;
	}
	for (int k = 0; k < planes && k < MAX_PLANES; k++) {
	    rows[k] = Plane(k);
	    rowBytes[k] = (int64_t) lineBytes;
	}
	return true;
    }
    unsigned char *Plane(int k) const { return bytes.Get() + (size_t) k * planeBytes; }
};

/* Decodes the tiles of a page, a row of tiles to a band, from the one
 * holding the region's first stored row to the one holding its last. */
int
ReadTiles(TIFF *tif, const char *name, BandSink &sink, const StoredBox &box, Placement &pl)
{
    const int W = pl.W, H = pl.H, planes = sink.Planes();
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    size_t tileBytes, tileRow;
    if (tw == 0 || th == 0 || !Sized(TIFFTileSize64(tif), &tileBytes)
	    || !Sized(TIFFTileRowSize64(tif), &tileRow)) {
	return ReadFailure(pl.interp, name, "bad tile size");
    }
    const uint32_t across = (uint32_t) ((W + (uint64_t) tw - 1) / tw);
    const uint32_t bandRows = th > (uint32_t) H ? (uint32_t) H : th;
    size_t bandRowBytes;
    RasBuffer<unsigned char> tile;
    PlaneBand band;
    if (!RasMul(across, tileRow, &bandRowBytes) || bandRowBytes > (size_t) INT_MAX
	    || !tile.Alloc(tileBytes, false) || !band.Alloc(bandRowBytes, bandRows, planes, true)
	    || !sink.Reserve(bandRows)) {
	RasNoMemory(pl.interp, name);
	return TCL_ERROR;
    }
    for (uint32_t ty = (uint32_t) box.y0 / th * th; ty < (uint32_t) box.y1; ty += th) {
	const int n = (int) (H - ty < th ? H - ty : th);
	for (uint32_t tx = (uint32_t) box.x0 / tw * tw; tx < (uint32_t) box.x1; tx += tw) {
	    for (int k = 0; k < planes; k++) {
		ttile_t t = TIFFComputeTile(tif, tx, ty, 0, (uint16_t) k);
		tmsize_t got = TIFFReadEncodedTile(tif, t, tile.Get(), (tmsize_t) tileBytes);
		if (got < 0 || pendingSet) {
		    return ReadFailure(pl.interp, name, "cannot decode a tile");
		}
		if ((size_t) got < tileBytes) {
		    memset(tile.Get() + got, 0, tileBytes - (size_t) got);
		}
		unsigned char *dst = band.Plane(k) + (size_t) (tx / tw) * tileRow;
		for (int r = 0; r < n; r++) {
		    memcpy(dst + (size_t) r * bandRowBytes, tile.Get() + (size_t) r * tileRow,
			    tileRow);
		}
	    }
	}
	if (sink.Put(band.rows, band.rowBytes, (int) ty, n) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* How the strips of a page are read: the rows in a strip, the bytes of a
 * row, the rows of a band, and whether a band is a run of scanlines of one
 * large strip rather than whole strips. */
struct StripPlan {
    uint32_t rps;
    size_t line;
    uint32_t bandRows;
    bool byLines;
};

/* Plans the strips of a page. False (with a message) when libtiff cannot
 * size a scanline. */
bool
PlanStrips(TIFF *tif, const char *name, const Placement &pl, int planes, StripPlan *plan)
{
    const int H = pl.H;
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > (uint32_t) H) {
	rps = (uint32_t) H;
    }
    size_t line;
    if (!Sized(TIFFScanlineSize64(tif), &line)) {
	ReadFailure(pl.interp, name, "bad scanline size");
	return false;
    }
    /* A contiguous strip of more than a few megabytes (a whole compressed
     * picture in one strip) is read a band of scanlines at a time. */
    const size_t bandLimit = 4u << 20;
    const bool byLines = planes == 1 && (uint64_t) line * rps > bandLimit;
    /* Small strips (libtiff cuts an uncompressed picture into strips of a
     * few kilobytes) are decoded several to a band: Tk spends more on each
     * put than on the pixels of a few rows. */
    const uint64_t stripBytes = (uint64_t) line * rps;
    const uint64_t perBand = stripBytes >= (1u << 20) ? 1 : (1u << 20) / stripBytes;
    plan->rps = rps;
    plan->line = line;
    plan->byLines = byLines;
    plan->bandRows = byLines ? (uint32_t) (bandLimit / line > 0 ? bandLimit / line : 1)
	    : (uint32_t) ((uint64_t) rps * perBand > (uint64_t) H ? (uint64_t) H : rps * perBand);
    return true;
}

/* Decodes the strips of a page band by band: a run of scanlines of a
 * large strip, or whole strips from the one holding the region's first
 * stored row to the one holding its last. */
int
ReadStrips(TIFF *tif, const char *name, BandSink &sink, const StoredBox &box, Placement &pl)
{
    const int H = pl.H, planes = sink.Planes();
    StripPlan plan;
    if (!PlanStrips(tif, name, pl, planes, &plan)) {
	return TCL_ERROR;
    }
    const size_t line = plan.line;
    const uint32_t rps = plan.rps, bandRows = plan.bandRows;
    PlaneBand band;
    if (!band.Alloc(line, bandRows, planes, false) || !sink.Reserve(bandRows)) {
	RasNoMemory(pl.interp, name);
	return TCL_ERROR;
    }
    if (plan.byLines) {
	for (int y = box.y0; y < box.y1; ) {
	    const int n = box.y1 - y < (int) bandRows ? box.y1 - y : (int) bandRows;
	    for (int r = 0; r < n; r++) {
		if (TIFFReadScanline(tif, band.Plane(0) + (size_t) r * line, (uint32_t) (y + r), 0) != 1
			|| pendingSet) {
		    return ReadFailure(pl.interp, name, "cannot decode a scanline");
		}
	    }
	    if (sink.Put(band.rows, band.rowBytes, y, n) != TCL_OK) {
		return TCL_ERROR;
	    }
	    y += n;
	}
	return TCL_OK;
    }
    const uint32_t last = ((uint32_t) box.y1 + rps - 1) / rps * rps;
    const uint32_t end = last > (uint32_t) H ? (uint32_t) H : last;
    for (uint32_t y0 = (uint32_t) box.y0 / rps * rps; y0 < end; y0 += bandRows) {
	const int n = (int) (end - y0 < bandRows ? end - y0 : bandRows);
	for (uint32_t ys = y0; ys < y0 + (uint32_t) n; ys += rps) {
	    const uint32_t ns = y0 + (uint32_t) n - ys < rps ? y0 + (uint32_t) n - ys : rps;
	    const size_t want = (size_t) ns * line;
	    for (int k = 0; k < planes; k++) {
		tstrip_t strip = TIFFComputeStrip(tif, ys, (uint16_t) k);
		unsigned char *dst = band.Plane(k) + (size_t) (ys - y0) * line;
		tmsize_t got = TIFFReadEncodedStrip(tif, strip, dst, (tmsize_t) want);
		if (got < 0 || pendingSet) {
		    return ReadFailure(pl.interp, name, "cannot decode a strip");
		}
		if ((size_t) got < want) {
		    memset(dst + got, 0, want - (size_t) got);
		}
	    }
	}
	if (sink.Put(band.rows, band.rowBytes, (int) y0, n) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 * Reads a page of a layout libtiff hands over as stored: strips or tiles,
 * contiguous or planar, band by band (a strip, a tile row, or a few
 * scanlines of a large strip), each band put into the photo as soon as it
 * is decoded.
 */
int
ReadOwn(TIFF *tif, const char *name, const Layout &L, Placement &pl)
{
    BandSink sink(L, pl);
    if (sink.Planes() > MAX_PLANES) {
	Tcl_AppendResult(pl.interp, name, ": too many planes", (char *) NULL);
	return TCL_ERROR;
    }
    const StoredBox box = RegionBox(pl);
    return TIFFIsTiled(tif) ? ReadTiles(tif, name, sink, box, pl)
	    : ReadStrips(tif, name, sink, box, pl);
}


/*
 * Reads a page through libtiff's RGBA interface (palette, YCbCr,
 * CIE L*a*b*, samples below 8 bits...), shown opaque. The raster is asked
 * for in stored order; the orientation is applied when it is put.
 */
int
ReadRgba(TIFF *tif, const char *name, Placement &pl)
{
    char emsg[1024] = "";
    if (!TIFFRGBAImageOK(tif, emsg)) {
	DiscardPending();
	Tcl_AppendResult(pl.interp, TIFFFileName(tif), ": ", emsg, (char *) NULL);
	return TCL_ERROR;
    }
    size_t rasterBytes;
    RasterBuffer raster;
    if (!RasMul3((size_t) pl.W, (size_t) pl.H, 4, &rasterBytes) || rasterBytes > (size_t) UINT_MAX
	    || (size_t) pl.W * 4 > (size_t) INT_MAX || !raster.Alloc(pl.W, pl.H)) {
	DiscardPending();
	RasNoMemory(pl.interp, name);
	return TCL_ERROR;
    }
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
	DiscardPending();
	Tcl_AppendResult(pl.interp, TIFFFileName(tif), ": ", emsg, (char *) NULL);
	return TCL_ERROR;
    }
    img.req_orientation = img.orientation;
    int ok = TIFFRGBAImageGet(&img, raster.Get(), (uint32_t) pl.W, (uint32_t) pl.H);
    TIFFRGBAImageEnd(&img);
    /* Any error while decoding fails the read. */
    if (!ok || pendingSet) {
	return ReadFailure(pl.interp, name, "cannot decode the image");
    }
    /* Each pixel is A<<24 | B<<16 | G<<8 | R in host order. */
    const bool little = RasHostIsLittleEndian();
    pl.offset[0] = little ? 0 : 3;
    pl.offset[1] = little ? 1 : 2;
    pl.offset[2] = little ? 2 : 1;
    pl.offset[3] = little ? 3 : 0;
    return PutBand(pl, (const unsigned char *) raster.Get(), 0, pl.H, (int64_t) pl.W * 4, 4,
	    false);
}

/*
 * The common reader. Closes tif on every path; on failure the pending
 * libtiff message (or one of its own) is in the result.
 */
int
ReadTiffImage(Tcl_Interp *interp, TIFF *tif, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    TiffCloser closer(tif);
    int index;
    if (RasParseIndexOption(interp, format, &index) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!SeekDirectory(tif, index)) {
	DiscardPending();
	Tcl_AppendResult(interp, "no image data for this index", (char *) NULL);
	return TCL_ERROR;
    }
    Layout L;
    L.width = L.height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &L.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &L.height);
    if (L.width == 0 || L.height == 0 || L.width > (uint32_t) INT_MAX
	    || L.height > (uint32_t) INT_MAX) {
	DiscardPending();
	Tcl_AppendResult(interp, name, ": the image has no pixels", (char *) NULL);
	return TCL_ERROR;
    }
    Placement pl;
    pl.interp = interp;
    pl.photo = photo;
    pl.name = name;
    pl.W = (int) L.width;
    pl.H = (int) L.height;
    pl.orientation = PageOrientation(tif);
    pl.expanded = false;
    const bool t = Transposed(pl.orientation);
    /* The limit and the region before anything is decoded. */
    if (RasBeginRegion(interp, photo, t ? pl.H : pl.W, t ? pl.W : pl.H, destX, destY, width,
	    height, srcX, srcY, &pl.rg, false) != TCL_OK) {
	DiscardPending();
	return TCL_ERROR;
    }
    if (pl.rg.width == 0) {
	return TCL_OK;
    }
    ReadLayout(tif, &L);
    DiscardPending();
    return L.own ? ReadOwn(tif, name, L, pl) : ReadRgba(tif, name, pl);
}


/*
 * The pixel limit on the first page's size as the probe reads it, before
 * libtiff reads the directory (it may refuse a huge page with a message
 * of its own first). Other pages are checked when they are read.
 */
int
CheckFirstPage(Tcl_Interp *interp, Tcl_Obj *format, HeaderInput &in)
{
    int index, w, h;
    if (RasParseIndexOption(interp, format, &index) != TCL_OK) {
	return TCL_ERROR;
    }
    if (index == 0 && ReadTiffHeader(in, &w, &h)) {
	return RasCheckPixelLimit(interp, w, h);
    }
    return TCL_OK;
}

int
OpenFailure(Tcl_Interp *interp, const char *name)
{
    return ReadFailure(interp, name, "not a TIFF file that libtiff can open");
}

/* Opens a file's channel for libtiff after the first page's check, from
 * where the channel stood. TCL_OK with *tifPtr set, or TCL_ERROR. */
int
OpenChannelRead(Tcl_Interp *interp, Tcl_Channel chan, const char *name, Tcl_Obj *format,
	ChanFile *cf, TIFF **tifPtr)
{
    Tcl_WideInt start = Tcl_Tell(chan);
    {
	HeaderInput in(&cf->handle);
	if (CheckFirstPage(interp, format, in) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    if (start < 0 || Tcl_Seek(chan, start, SEEK_SET) != start) {
	Tcl_AppendResult(interp, name, ": cannot seek back to the header", (char *) NULL);
	return TCL_ERROR;
    }
    RasChannelHandle(&cf->handle, chan);
    *tifPtr = OpenChannel(name, cf);
    return *tifPtr != NULL ? TCL_OK : OpenFailure(interp, name);
}

/* Opens a data object's bytes for libtiff after the first page's check,
 * which reads them where they lie (base64 text through the view; data
 * that is no TIFF at all is left for libtiff to refuse). TCL_OK with
 * *tifPtr set, or TCL_ERROR. */
int
OpenDataRead(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	DataFile *df, TIFF **tifPtr)
{
    const bool tiff = handle->state != RAS_END;
    if (!HandleBytes(handle, df)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (tiff) {
	DataHandle bytes;
	RasMemoryHandle(&bytes, df->mem.data, df->mem.size);
	HeaderInput in = df->byRange ? HeaderInput(&df->view) : HeaderInput(&bytes);
	if (CheckFirstPage(interp, format, in) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    *tifPtr = OpenData(name, df);
    return *tifPtr != NULL ? TCL_OK : OpenFailure(interp, name);
}

/* The read core: a file through its channel (libtiff seeks in it), data
 * where it lies. */
int
ReadTiff(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    DiscardPending();
    TIFF *tif = NULL;
    DataFile df;
    ChanFile cf((Tcl_Channel) handle->cursor);
    int result = handle->state == RAS_CHANNEL
	    ? OpenChannelRead(interp, (Tcl_Channel) handle->cursor, name, format, &cf, &tif)
	    : OpenDataRead(interp, handle, name, format, &df, &tif);
    if (result != TCL_OK) {
	return TCL_ERROR;
    }
    return ReadTiffImage(interp, tif, name, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

/* ---- Writing ------------------------------------------------------------ */

/* Fully transparent pixels of the block, packed as RGB at rgb, become a
 * light grey instead of what happens to lie under them. */
void
GreyTransparent(const Tk_PhotoImageBlock *block, unsigned char *rgb)
{
    const int alpha = RasAlphaOffset(block);
    if (alpha < 0) {
	return;
    }
    for (int y = 0; y < block->height; y++) {
	const unsigned char *a = block->pixelPtr + (size_t) y * block->pitch + alpha;
	for (int x = 0; x < block->width; x++, a += block->pixelSize, rgb += 3) {
	    if (*a == 0) {
		rgb[0] = rgb[1] = rgb[2] = 217;
	    }
	}
    }
}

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
	unsigned char *dst = buffer.Get();
	if (grey) {
	    for (uint32_t y = 0; y < h; y++) {
		const unsigned char *pixel = block->pixelPtr + (size_t) y * block->pitch;
		for (uint32_t x = 0; x < w; x++, pixel += block->pixelSize) {
		    *dst++ = pixel[block->offset[0]];
		}
	    }
	} else {
	    RasPackRgb(block, false, dst, (size_t) 3 * w);
	    GreyTransparent(block, dst);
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


/* Frees the bytes libtiff wrote into memory. */
struct MemFileOwner {
    MemFile *mf;
    ~MemFileOwner() { if (mf->data != NULL) Tcl_Free((char *) mf->data); }
};

/* The write core of a string: the file is made in memory, then given to
 * the handle. */
int
WriteTiff(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    DiscardPending();
    WriteOptions opts;
    if (ParseTiffOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    MemFile mf;
    mf.writable = true;
    MemFileOwner owner = {&mf};
    TIFF *tif = OpenMemory(name, opts.mode, &mf);
    bool ok = tif != NULL;
    if (ok) {
	ok = WriteAndFlush(interp, name, tif, opts.compression, block);
	TIFFClose(tif);
    }
    if (!ok) {
	AppendPending(interp);
	return TCL_ERROR;
    }
    if (Ras_WriteBlock(handle, (const char *) mf.data, mf.size) != (int64_t) mf.size) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* The write core of a file, which libtiff opens itself. */
int
WriteTiffFile(Tcl_Interp *interp, const char *fileName, const char *nativeName,
	Tcl_Obj *format, Tk_PhotoImageBlock *block)
{
    DiscardPending();
    WriteOptions opts;
    if (ParseTiffOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    errno = 0;
    TIFF *tif = TIFFOpen(nativeName, opts.mode);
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

/* ---- The format --------------------------------------------------------- */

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

/* Inline data starts "II" or "MM" (raw bytes, or base64 text of them). */
int
StartTiffData(Tcl_Interp *, Tcl_Obj *data, Tcl_Obj *, DataHandle *handle)
{
    return Ras_BeginRead(data, 'I', handle) || Ras_BeginRead(data, 'M', handle);
}

constexpr RasFormatDesc tiffDesc = {
    "tiff", 'I', nullptr, ReadTiff, WriteTiff, 0, ProbeTiff, nullptr, INLINE_NAME,
    StartTiffData, nullptr, WriteTiffFile
};
Tk_PhotoImageFormat tiffFormat = RasFormatRecord<tiffDesc>();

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
