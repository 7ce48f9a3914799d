/*
 * jpeg.cpp --
 *
 *	The "jpeg" photo format, coded by libjpeg (6.2 interface). Reads
 *	8-bit baseline, extended sequential and progressive files with grey
 *	or colour output; writes baseline or progressive, colour or grey.
 *
 *	libjpeg reports errors by calling error_exit, which must not return:
 *	ours jumps back to the procedure that armed the jump buffer. Every
 *	function that a jump may cross or land in keeps only plain data on
 *	its stack (no destructors), and all memory during coding comes from
 *	libjpeg's own pools, which jpeg_destroy_* gives back.
 */
#include "frame.h"

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include <jpeglib.h>
#include <jerror.h>

namespace {

/* Size of the source and destination buffers. */
enum { RAS_JPEG_BUFSIZE = 4096 };

/* Upper bound for libjpeg's own working memory in one read. A
 * progressive file keeps every coefficient of the image, about two bytes
 * per pixel and component; a frame header that promises a giant image
 * would otherwise make libjpeg take (and zero) gigabytes for a few bytes
 * of data. Beyond the bound libjpeg fails with a clear message. */
const long RAS_JPEG_MAX_MEMORY = 1024L * 1024L * 1024L;

/* ---- Error manager ------------------------------------------------------ */

struct RasJpegError {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
};

void
ErrorExit(j_common_ptr cinfo)
{
    RasJpegError *err = (RasJpegError *) cinfo->err;
    longjmp(err->jump, 1);
}

void
OutputMessage(j_common_ptr)
{
    /* Warnings (corrupt data, premature end) are not shown. */
}

void
InitError(RasJpegError *err)
{
    jpeg_std_error(&err->pub);
    err->pub.error_exit = ErrorExit;
    err->pub.output_message = OutputMessage;
}

/* Appends prefix, then libjpeg's text for the pending error. */
void
AppendJpegError(Tcl_Interp *interp, j_common_ptr cinfo, const char *prefix,
	const char *name, const char *suffix)
{
    char buffer[JMSG_LENGTH_MAX];
    buffer[0] = '\0';
    (*cinfo->err->format_message)(cinfo, buffer);
    Tcl_AppendResult(interp, prefix, name, suffix, buffer, (char *) NULL);
}

/* ---- Header probe -------------------------------------------------------- */

/* Bytes for the walk: through a handle (the match procedures) or from
 * memory (the reader, which checks the size before libjpeg sees it). */
struct HandleBytes {
    DataHandle *handle;
    bool Read(unsigned char *dst, size_t n)
    {
	return Ras_ReadBlock(handle, (char *) dst, n) == (int64_t) n;
    }
};
struct MemoryBytes {
    const unsigned char *p;
    size_t left;
    bool Read(unsigned char *dst, size_t n)
    {
	if (n > left) {
	    return false;
	}
	memcpy(dst, p, n);
	p += n;
	left -= n;
	return true;
    }
};

/*
 * Walks the markers up to the first frame header of a kind that libjpeg
 * decodes (SOF0 baseline, SOF1 extended sequential, SOF2 progressive, and
 * their arithmetic-coded forms SOF9 and SOF10) and takes the image size
 * from it. Arithmetic-coded frames are recognised even when the linked
 * libjpeg cannot decode them, so that the reader says so. Lossless and
 * hierarchical frames are not recognised.
 */
template <typename Bytes>
int
WalkToFrame(Bytes &in, int *widthPtr, int *heightPtr)
{
    unsigned char buf[256];
    if (!in.Read(buf, 3) || buf[0] != 0xFF || buf[1] != 0xD8 || buf[2] != 0xFF) {
	return 0;
    }
    unsigned char code;
    if (!in.Read(&code, 1)) {
	return 0;
    }
    for (;;) {
	if (code == 0xFF) {
	    /* Fill byte before the marker code. */
	    if (!in.Read(&code, 1)) {
		return 0;
	    }
	    continue;
	}
	if (code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC9 || code == 0xCA) {
	    if (!in.Read(buf, 7)) {
		return 0;
	    }
	    *heightPtr = (buf[3] << 8) | buf[4];
	    *widthPtr = (buf[5] << 8) | buf[6];
	    return 1;
	}
	if (!in.Read(buf, 2)) {
	    return 0;
	}
	int length = (buf[0] << 8) | buf[1];
	if (length <= 1) {
	    return 0;
	}
	/* The segment body (length - 2 bytes) and the byte after it, which
	 * should introduce the next marker. */
	int left = length - 1;
	unsigned char last = 0;
	while (left > 0) {
	    int piece = left > (int) sizeof(buf) ? (int) sizeof(buf) : left;
	    if (!in.Read(buf, (size_t) piece)) {
		return 0;
	    }
	    last = buf[piece - 1];
	    left -= piece;
	}
	while (last != 0xFF) {
	    if (!in.Read(&last, 1)) {
		return 0;
	    }
	}
	if (!in.Read(&code, 1)) {
	    return 0;
	}
    }
}

/* The probe: the size of the first frame that libjpeg decodes. */
int
ProbeJpeg(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    HandleBytes in = {handle};
    return WalkToFrame(in, widthPtr, heightPtr);
}

/* ---- Options --------------------------------------------------------- */

/*
 * The words of a format list after its name, each one of names (or a
 * unique prefix of one). seen[i] is set for each name given; a name whose
 * bit is set in valued takes the next word, an integer, into values[i]
 * (the last one given counts). Returns TCL_OK, or TCL_ERROR with Tcl's
 * message for a bad word or value, or "No value for option" when the
 * value is missing.
 */
int
ParseJpegOptions(Tcl_Interp *interp, Tcl_Obj *format, const char *const *names,
	unsigned valued, bool *seen, int *values)
{
    int objc = 0;
    Tcl_Obj **objv = NULL;
    if (Ras_ObjListElements(interp, format, &objc, &objv) != TCL_OK) {
	return TCL_ERROR;
    }
    for (int i = 1; i < objc; i++) {
	int index;
	if (Tcl_GetIndexFromObjStruct(interp, objv[i], names, sizeof(char *),
		"format option", 0, &index) != TCL_OK) {
	    return TCL_ERROR;
	}
	seen[index] = true;
	if ((valued & (1u << index)) == 0) {
	    continue;
	}
	if (i + 1 >= objc) {
	    Tcl_AppendResult(interp, "No value for option \"",
		    Ras_ObjStringEx(objv[i], NULL), "\"", (char *) NULL);
	    return TCL_ERROR;
	}
	if (Tcl_GetIntFromObj(interp, objv[++i], &values[index]) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

const char *const readOptionNames[] = {"-fast", "-grayscale", NULL};
enum { READ_FAST, READ_GRAYSCALE, READ_OPTIONS };

/* Read options are single words, applied to the decompressor once its
 * header is read. libjpeg makes no grey from CMYK: *grey asks our
 * conversion for it. */
int
ApplyReadOptions(Tcl_Interp *interp, Tcl_Obj *format, j_decompress_ptr cinfo, bool *grey)
{
    bool seen[READ_OPTIONS] = {false, false};
    if (ParseJpegOptions(interp, format, readOptionNames, 0, seen, NULL) != TCL_OK) {
	return TCL_ERROR;
    }
    if (seen[READ_FAST]) {
	cinfo->dct_method = JDCT_IFAST;
	cinfo->do_fancy_upsampling = FALSE;
	cinfo->dither_mode = JDITHER_ORDERED;
	cinfo->two_pass_quantize = FALSE;
    }
    if (seen[READ_GRAYSCALE]) {
	if (cinfo->out_color_space == JCS_CMYK) {
	    *grey = true;
	} else {
	    cinfo->out_color_space = JCS_GRAYSCALE;
	}
    }
    return TCL_OK;
}

const char *const writeOptionNames[] = {
    "-grayscale", "-optimize", "-progressive", "-quality", "-smooth", NULL
};
enum {
    WRITE_GRAYSCALE, WRITE_OPTIMIZE, WRITE_PROGRESSIVE, WRITE_QUALITY, WRITE_SMOOTH,
    WRITE_OPTIONS
};

/* The write options: which were given, and the values of -quality and
 * -smooth. */
struct WriteOptions {
    bool seen[WRITE_OPTIONS];
    int values[WRITE_OPTIONS];
};

int
ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, WriteOptions *opts)
{
    memset(opts, 0, sizeof(*opts));
    return ParseJpegOptions(interp, format, writeOptionNames,
	    (1u << WRITE_QUALITY) | (1u << WRITE_SMOOTH), opts->seen, opts->values);
}

/* ---- Reading ----------------------------------------------------------- */

/* Whether the linked libjpeg decodes arithmetic-coded files (SOF9, SOF10):
 * found at start-up by decoding one (CheckArithmetic). */
bool arithmeticDecodes = false;

/* A source manager over bytes in memory; past their end, end-of-image
 * markers, so that libjpeg completes a cut file from what it has. */
void
MemoryInit(j_decompress_ptr)
{
}

boolean
MemoryFill(j_decompress_ptr cinfo)
{
    static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
    cinfo->src->next_input_byte = eoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void
MemorySkip(j_decompress_ptr cinfo, long numBytes)
{
    while (numBytes > (long) cinfo->src->bytes_in_buffer) {
	numBytes -= (long) cinfo->src->bytes_in_buffer;
	MemoryFill(cinfo);
    }
    if (numBytes > 0) {
	cinfo->src->next_input_byte += numBytes;
	cinfo->src->bytes_in_buffer -= (size_t) numBytes;
    }
}

void
SetMemorySource(j_decompress_ptr cinfo, struct jpeg_source_mgr *src, const JOCTET *data,
	size_t length)
{
    src->init_source = MemoryInit;
    src->fill_input_buffer = MemoryFill;
    src->skip_input_data = MemorySkip;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = MemoryInit;
    src->next_input_byte = data;
    src->bytes_in_buffer = length;
    cinfo->src = src;
}

/*
 * CMYK samples (YCCK comes from libjpeg as CMYK) of a row to RGB, in place,
 * as ImageMagick and Pillow show them: each colour is (1 - ink) (1 - black).
 * Adobe's files (an APP14 marker) store the inks inverted, 255 meaning no
 * ink; files without the marker store the ink itself. With grey, each
 * pixel becomes libjpeg's luminance of that colour in one byte.
 */
void
CmykToRgb(JSAMPROW row, JDIMENSION width, bool inverted, bool grey)
{
    const unsigned char *src = row;
    unsigned char *dst = row;
    for (JDIMENSION x = 0; x < width; x++, src += 4) {
	unsigned rgb[3];
	unsigned k = inverted ? src[3] : 255u - src[3];
	for (int i = 0; i < 3; i++) {
	    unsigned t = (inverted ? src[i] : 255u - src[i]) * k + 128u;
	    rgb[i] = ((t >> 8) + t) >> 8;		/* round(c k / 255) */
	}
	if (grey) {
	    *dst++ = (unsigned char) ((rgb[0] * 19595u + rgb[1] * 38470u + rgb[2] * 7471u
		    + 32768u) >> 16);
	} else {
	    *dst++ = (unsigned char) rgb[0];
	    *dst++ = (unsigned char) rgb[1];
	    *dst++ = (unsigned char) rgb[2];
	}
    }
}

/*
 * Rows reach the photo a band at a time: one put per band instead of one
 * per row (Tk spends more on each put than on the pixels of a short row).
 *
 * A large region is decoded on a thread of its own. What a read costs
 * besides libjpeg is mostly Tk's: growing the photo (Tk allocates and
 * clears its whole buffer, and the kernel faults in every page) and the
 * puts. The calling thread grows the photo as soon as libjpeg has started
 * and then puts the bands as they come, while the decoder goes on. So that
 * the decoder never waits for the growth, bands are allocated as it needs
 * them, up to a cap (the region's own rows, or RAS_JPEG_RING_BYTES), and
 * reused once put. The decoder runs libjpeg only: it touches no Tcl or Tk
 * state and no Tcl allocator (its bands come from libjpeg's pool), and it
 * is joined before the read returns.
 *
 * The photo is left alone when libjpeg fails before it has started (bad
 * tables, a progressive file whose coefficients exceed the memory bound);
 * after an error later on, the rows decoded before it are in the photo.
 */

/* Bands in flight at most, whatever their size. */
const int RAS_JPEG_MAX_BANDS = 256;

/* The bytes the decoder's bands may take in all. The photo's growth takes
 * about as long as libjpeg decoding 40 % of a large photo; 16 MB holds
 * more than that of a 4000-pixel-wide image. */
const size_t RAS_JPEG_RING_BYTES = (size_t) 16 << 20;

/* Regions of fewer pixels are decoded on the calling thread: the thread,
 * its hand-overs and its fresh bands cost more than the overlap saves.
 * When the photo must grow, the growth overlaps too and the thread pays
 * from a quarter of a megapixel; when it is large enough already (image
 * create photo -file sizes it before the read), only the puts overlap,
 * and the thread pays from half a megapixel. */
const int64_t RAS_JPEG_THREAD_PIXELS = (int64_t) 1 << 18;
const int64_t RAS_JPEG_THREAD_PIXELS_SIZED = (int64_t) 1 << 19;

struct DecodedBand {
    JSAMPARRAY rows;
    int count;
};

struct Decode {
    /* Set by the calling thread before decoding starts: */
    j_decompress_ptr cinfo = nullptr;
    RasRegion region = {};
    bool cmyk = false, grey = false;
    bool threaded = false;
    Tcl_Interp *interp = nullptr;	/* calling thread only */
    Tk_PhotoHandle photo = nullptr;	/* calling thread only */
    /* Set by the decoder before it reports that libjpeg has started: */
    Tk_PhotoImageBlock block = {};	/* pixelPtr set per band */
    int bandRows = 0;
    int maxBands = 0;
    /* The decoder's own: the band being filled and its rows so far. */
    JSAMPARRAY band = nullptr;
    int rows = 0;
    /* The hand-over (threaded), under lock: bands decoded and not yet put,
     * in order, and bands put that the decoder may fill again. */
    std::mutex lock;
    std::condition_variable toPutter, toDecoder;
    DecodedBand queue[RAS_JPEG_MAX_BANDS];
    int head = 0, tail = 0;		/* bands taken and given, counted */
    JSAMPARRAY spare[RAS_JPEG_MAX_BANDS];
    int spares = 0, allocated = 0;
    bool started = false;		/* libjpeg has started: the photo may grow */
    bool finished = false;		/* the decoder is done with every band */
    bool cancelled = false;		/* the putter failed: the decoder stops */
    /* The decoder's outcome. */
    bool failed = false;
    char message[JMSG_LENGTH_MAX] = "";
    /* The calling thread's. */
    int putResult = TCL_OK;
    int nextY = 0;			/* photo row of the next band */
};

/* Grows the photo to the region's far edges (calling thread). */
int
GrowPhoto(Decode *d)
{
    const RasRegion &rg = d->region;
    if (d->putResult == TCL_OK
	    && Ras_ExpandPhoto(d->interp, d->photo, rg.destX + rg.width, rg.destY + rg.height)
		!= TCL_OK) {
	d->putResult = TCL_ERROR;
    }
    return d->putResult;
}

/* Puts count rows of a band at the next photo row (calling thread). */
int
PutRows(Decode *d, JSAMPARRAY rows, int count)
{
    if (count == 0 || d->putResult != TCL_OK) {
	return d->putResult;
    }
    const RasRegion &rg = d->region;
    Tk_PhotoImageBlock b = d->block;
    b.pixelPtr = rows[0] + (size_t) rg.srcX * (size_t) b.pixelSize;
    b.height = count;
    d->putResult = Ras_PutPhotoBlock(d->interp, d->photo, &b, rg.destX, d->nextY, b.width,
	    count, TK_PHOTO_COMPOSITE_SET);
    d->nextY += count;
    return d->putResult;
}

/* The decoder reports that libjpeg has started and the layout of the bands
 * is known. On the calling thread the photo grows here; false when the
 * decoder is to stop. */
bool
Started(Decode *d)
{
    if (!d->threaded) {
	return GrowPhoto(d) == TCL_OK;
    }
    std::lock_guard<std::mutex> hold(d->lock);
    d->started = true;
    d->toPutter.notify_one();
    return !d->cancelled;
}

/* A band for the decoder to fill: 1 with *band set to a band put before, 2
 * when a new one is to be allocated, 0 when the decoder is to stop. Waits
 * while every band allowed is in flight. */
int
WaitForBand(Decode *d, JSAMPARRAY *band)
{
    std::unique_lock<std::mutex> hold(d->lock);
    for (;;) {
	if (d->cancelled) {
	    return 0;
	}
	if (d->spares > 0) {
	    *band = d->spare[--d->spares];
	    return 1;
	}
	if (d->allocated < d->maxBands) {
	    d->allocated++;
	    return 2;
	}
	d->toDecoder.wait(hold);
    }
}

/* The decoder hands over the rows of its band (on the calling thread: puts
 * them). False when it is to stop. */
bool
Deliver(Decode *d)
{
    const int count = d->rows;
    d->rows = 0;
    if (!d->threaded) {
	return PutRows(d, d->band, count) == TCL_OK;
    }
    std::lock_guard<std::mutex> hold(d->lock);
    if (count > 0) {
	d->queue[d->tail % RAS_JPEG_MAX_BANDS] = DecodedBand{d->band, count};
	d->tail++;
	d->band = nullptr;
	d->toPutter.notify_one();
    }
    return !d->cancelled;
}

/* The decoder waits until every band handed over has been put: the bands
 * live in libjpeg's image pool, which finishing or aborting frees. */
void
Drain(Decode *d)
{
    if (d->threaded) {
	std::unique_lock<std::mutex> hold(d->lock);
	d->toDecoder.wait(hold, [d] { return d->head == d->tail || d->cancelled; });
    }
}

/* The decoder is done: the calling thread stops waiting for bands. */
void
Finish(Decode *d)
{
    if (d->threaded) {
	std::lock_guard<std::mutex> hold(d->lock);
	d->finished = true;
	d->toPutter.notify_one();
    }
}

/* Allocates a band from libjpeg's image pool (may jump out of memory). The
 * rows lie in one piece, each padded to libjpeg's alignment: their
 * distance is the block's pitch, the same for every band. */
JSAMPARRAY
AllocBand(Decode *d)
{
    j_decompress_ptr cinfo = d->cinfo;
    const JDIMENSION rowBytes = cinfo->output_width * (JDIMENSION) cinfo->output_components;
    JSAMPARRAY band = (*cinfo->mem->alloc_sarray)((j_common_ptr) cinfo, JPOOL_IMAGE, rowBytes,
	    (JDIMENSION) d->bandRows);
    const size_t pitch = d->bandRows > 1 ? (size_t) (band[1] - band[0]) : rowBytes;
    if (pitch < rowBytes || pitch > (size_t) INT_MAX
	    || (d->block.pitch != 0 && pitch != (size_t) d->block.pitch)
	    || band[d->bandRows - 1] != band[0] + (size_t) (d->bandRows - 1) * pitch) {
	ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    }
    if (d->block.pitch == 0) {
	/* The first band, before the calling thread reads the block. */
	d->block.pitch = (int) pitch;
    }
    return band;
}

/* The decoder's next band: a spare one, a new one, or none (it is to
 * stop). */
bool
NextBand(Decode *d)
{
    if (!d->threaded) {
	return true;
    }
    JSAMPARRAY band = nullptr;
    switch (WaitForBand(d, &band)) {
    case 1:
	d->band = band;
	return true;
    case 2:
	d->band = AllocBand(d);
	return true;
    default:
	return false;
    }
}

/* Sets the block's layout, the band height and how many bands may be in
 * flight, once libjpeg knows its output. */
void
SetBandLayout(Decode *d)
{
    j_decompress_ptr cinfo = d->cinfo;
    const RasRegion &rg = d->region;
    if (cinfo->out_color_space == JCS_GRAYSCALE || (d->cmyk && d->grey)) {
	d->block.pixelSize = 1;
	d->block.offset[0] = d->block.offset[1] = d->block.offset[2] = 0;
    } else {
	d->block.pixelSize = 3;
	d->block.offset[0] = 0;
	d->block.offset[1] = 1;
	d->block.offset[2] = 2;
    }
    d->block.offset[3] = 0;
    d->block.width = rg.width;
    d->block.pitch = 0;

    /* Bands of at least 16 rows and about 64 K pixels. */
    int bandRows = (int) (65536 / cinfo->output_width);
    bandRows = bandRows < 16 ? 16 : bandRows > rg.height ? rg.height : bandRows;
    d->bandRows = bandRows;

    /* No more bands than the region needs, nor more bytes than the cap
     * (but two, so that one is filled while the other is put). */
    const size_t bandBytes = (size_t) cinfo->output_width
	    * (size_t) cinfo->output_components * (size_t) bandRows;
    size_t most = RAS_JPEG_RING_BYTES / bandBytes;
    most = most < 2 ? 2 : most > (size_t) RAS_JPEG_MAX_BANDS ? (size_t) RAS_JPEG_MAX_BANDS : most;
    const size_t needed = ((size_t) rg.height + (size_t) bandRows - 1) / (size_t) bandRows;
    d->maxBands = (int) (needed < most ? needed : most);
}

/*
 * The decoder, on whichever thread decodes: the jump region of libjpeg's
 * decoding, from jpeg_start_decompress to the last row of the region.
 * Plain data only; it holds no lock while libjpeg runs.
 */
void
DecodeRows(Decode *d)
{
    j_decompress_ptr cinfo = d->cinfo;
    RasJpegError *err = (RasJpegError *) cinfo->err;
    const RasRegion &rg = d->region;

    if (setjmp(err->jump)) {
	(*cinfo->err->format_message)((j_common_ptr) cinfo, d->message);
	d->failed = true;
	if (d->band != nullptr) {
	    Deliver(d);
	}
	Drain(d);
	jpeg_abort_decompress(cinfo);
	Finish(d);
	return;
    }
    jpeg_start_decompress(cinfo);
    if (cinfo->output_width != cinfo->image_width
	    || cinfo->output_height != cinfo->image_height) {
	ERREXIT(cinfo, JERR_NOTIMPL);
    }
    SetBandLayout(d);
    d->band = AllocBand(d);
    d->allocated = 1;
    if (!Started(d)) {
	jpeg_abort_decompress(cinfo);
	Finish(d);
	return;
    }

    /* Rows above the region are decoded into the band and dropped, rows
     * below it never. */
    while ((int) cinfo->output_scanline < rg.srcY) {
	jpeg_read_scanlines(cinfo, d->band, 1);
    }
    const int lastRow = rg.srcY + rg.height;
    while ((int) cinfo->output_scanline < lastRow) {
	if (d->band == nullptr && !NextBand(d)) {
	    jpeg_abort_decompress(cinfo);
	    Finish(d);
	    return;
	}
	int want = d->bandRows - d->rows;
	if (want > lastRow - (int) cinfo->output_scanline) {
	    want = lastRow - (int) cinfo->output_scanline;
	}
	JDIMENSION got = jpeg_read_scanlines(cinfo, d->band + d->rows, (JDIMENSION) want);
	if (d->cmyk) {
	    for (JDIMENSION i = 0; i < got; i++) {
		CmykToRgb(d->band[d->rows + (int) i], cinfo->output_width,
			cinfo->saw_Adobe_marker != 0, d->grey);
	    }
	}
	d->rows += (int) got;
	if (d->rows == d->bandRows || (int) cinfo->output_scanline == lastRow) {
	    if (!Deliver(d)) {
		Drain(d);
		jpeg_abort_decompress(cinfo);
		Finish(d);
		return;
	    }
	}
    }
    Drain(d);
    if (cinfo->output_scanline == cinfo->output_height) {
	jpeg_finish_decompress(cinfo);
    } else {
	jpeg_abort_decompress(cinfo);
    }
    Finish(d);
}

/*
 * The calling thread while the decoder runs on its own: grows the photo
 * once libjpeg has started, then puts each band as it comes and gives it
 * back. After a failed growth or put the decoder is told to stop.
 */
void
PutBands(Decode *d)
{
    {
	std::unique_lock<std::mutex> hold(d->lock);
	d->toPutter.wait(hold, [d] { return d->started || d->finished; });
	if (!d->started) {
	    return;
	}
    }
    bool stop = GrowPhoto(d) != TCL_OK;
    for (;;) {
	DecodedBand b;
	{
	    std::unique_lock<std::mutex> hold(d->lock);
	    if (stop) {
		d->cancelled = true;
		d->toDecoder.notify_one();
		return;
	    }
	    d->toPutter.wait(hold, [d] { return d->head != d->tail || d->finished; });
	    if (d->head == d->tail) {
		return;
	    }
	    b = d->queue[d->head % RAS_JPEG_MAX_BANDS];
	}
	stop = PutRows(d, b.rows, b.count) != TCL_OK;
	std::lock_guard<std::mutex> hold(d->lock);
	d->head++;
	d->spare[d->spares++] = b.rows;
	d->toDecoder.notify_one();
    }
}

/* Whether a core is free for a second thread: fewer threads ready to run
 * at this moment (the fourth field of /proc/loadavg, this one included)
 * than cores. On a machine that is busy already, a second thread only
 * waits for a core, and the hand-overs made reads slower. Without the file,
 * a core is taken to be free. */
bool
CoreFree(unsigned cores)
{
#ifdef __linux__
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
	return true;
    }
    char text[128];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) {
	return true;
    }
    text[n] = '\0';
    /* "0.52 0.58 0.59 3/467 12345": the runnable count before the slash. */
    const char *p = strchr(text, '/');
    if (p == NULL) {
	return true;
    }
    while (p > text && p[-1] != ' ') {
	p--;
    }
    unsigned long running = strtoul(p, NULL, 10);
    return running < cores;
#else
    (void) cores;
    return true;
#endif
}

/* Whether to decode on a thread of its own. */
bool
UseThread(const Decode *d)
{
    const RasRegion &rg = d->region;
    int photoWidth, photoHeight;
    Tk_PhotoGetSize(d->photo, &photoWidth, &photoHeight);
    const bool sized = photoWidth >= rg.destX + rg.width && photoHeight >= rg.destY + rg.height;
    if ((int64_t) rg.width * rg.height
	    < (sized ? RAS_JPEG_THREAD_PIXELS_SIZED : RAS_JPEG_THREAD_PIXELS)) {
	return false;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores <= 1) {
	return false;
    }
    /* RASTR_JPEG_THREAD=0: never; 1: whatever the load (tests, benchmarks). */
    const char *choice = getenv("RASTR_JPEG_THREAD");
    if (choice != NULL && (strcmp(choice, "0") == 0 || strcmp(choice, "1") == 0)) {
	return choice[0] == '1';
    }
    return CoreFree(cores);
}

/* Decodes the rows of the region into the photo, on a thread of its own
 * when that pays: the thread is joined before this returns. */
void
DecodeIntoPhoto(Decode *d)
{
    d->nextY = d->region.destY;
    d->threaded = UseThread(d);
    if (d->threaded) {
	std::thread decoder;
	try {
	    decoder = std::thread(DecodeRows, d);
	} catch (...) {
	    /* No thread to be had (std::system_error), or no memory for
	     * its state: this thread decodes. */
	    d->threaded = false;
	}
	if (d->threaded) {
	    PutBands(d);
	    decoder.join();
	    return;
	}
    }
    DecodeRows(d);
}

/*
 * The jump region of the header: reads it, applies the options and checks
 * the frame against the pixel limit and the region. TCL_OK with the
 * region in d (width 0: nothing to read), or TCL_ERROR with a message.
 */
int
StartRead(Tcl_Interp *interp, j_decompress_ptr cinfo, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY,
	Decode *d)
{
    RasJpegError *err = (RasJpegError *) cinfo->err;
    if (setjmp(err->jump)) {
	AppendJpegError(interp, (j_common_ptr) cinfo, "couldn't read JPEG string: ", "", "");
	return TCL_ERROR;
    }
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->data_precision != 8) {
	Tcl_AppendResult(interp, "Unsupported JPEG precision", (char *) NULL);
	return TCL_ERROR;
    }
    if (cinfo->arith_code && !arithmeticDecodes) {
	Tcl_AppendResult(interp, "couldn't read JPEG string: arithmetic-coded JPEG files ",
		"cannot be decoded by the installed libjpeg", (char *) NULL);
	return TCL_ERROR;
    }
    bool grey = false;
    if (ApplyReadOptions(interp, format, cinfo, &grey) != TCL_OK) {
	return TCL_ERROR;
    }
    d->cmyk = cinfo->out_color_space == JCS_CMYK;
    d->grey = grey;
    if (cinfo->out_color_space != JCS_GRAYSCALE && cinfo->out_color_space != JCS_RGB
	    && !d->cmyk) {
	Tcl_AppendResult(interp, "Unsupported JPEG color space", (char *) NULL);
	return TCL_ERROR;
    }
    /* The frame's size against the pixel limit, before libjpeg takes the
     * memory of the whole frame (a progressive file keeps every
     * coefficient). The photo grows with the first band. */
    return RasBeginRegion(interp, photo, (int) cinfo->image_width, (int) cinfo->image_height,
	    destX, destY, width, height, srcX, srcY, &d->region, false);
}

/* The jump region of creating the decompressor (it allocates its first
 * pools). */
int
CreateDecompressor(Tcl_Interp *interp, j_decompress_ptr cinfo)
{
    RasJpegError *err = (RasJpegError *) cinfo->err;
    if (setjmp(err->jump)) {
	AppendJpegError(interp, (j_common_ptr) cinfo, "couldn't read JPEG string: ", "", "");
	jpeg_destroy_decompress(cinfo);
	return TCL_ERROR;
    }
    jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(*cinfo));
    cinfo->mem->max_memory_to_use = RAS_JPEG_MAX_MEMORY;
    return TCL_OK;
}

/* A read: the input into memory (where the frame's size is checked
 * before libjpeg sees it), the header, then the rows. */
int
ReadJpeg(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    /* Raw data is decoded where it lies; base64 text and files are read
     * into memory first. */
    RasBytes buffer;
    const unsigned char *input = NULL;
    size_t length = 0;
    if (!RasReadWholeInput(handle, &buffer, &input, &length)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    /* The frame's size against the pixel limit before libjpeg reads the
     * header (it refuses sides above 65500 with a message of its own). */
    MemoryBytes bytes = {input, length};
    int frameWidth, frameHeight;
    if (WalkToFrame(bytes, &frameWidth, &frameHeight)
	    && RasCheckPixelLimit(interp, frameWidth, frameHeight) != TCL_OK) {
	return TCL_ERROR;
    }

    struct jpeg_decompress_struct cinfo;
    struct jpeg_source_mgr src;
    RasJpegError jerr;
    memset(&cinfo, 0, sizeof(cinfo));
    InitError(&jerr);
    cinfo.err = &jerr.pub;
    std::unique_ptr<Decode> d(new (std::nothrow) Decode());
    if (!d) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (CreateDecompressor(interp, &cinfo) != TCL_OK) {
	return TCL_ERROR;
    }
    SetMemorySource(&cinfo, &src, input, length);

    d->cinfo = &cinfo;
    d->interp = interp;
    d->photo = photo;
    int result = StartRead(interp, &cinfo, format, photo, destX, destY, width, height,
	    srcX, srcY, d.get());
    if (result != TCL_OK || d->region.width == 0) {
	jpeg_destroy_decompress(&cinfo);
	return result;
    }
    DecodeIntoPhoto(d.get());
    jpeg_destroy_decompress(&cinfo);
    if (d->putResult != TCL_OK) {
	return TCL_ERROR;
    }
    if (d->failed) {
	Tcl_AppendResult(interp, "couldn't read JPEG string: ", d->message, (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- Writing ---------------------------------------------------------- */

/* The destination manager: libjpeg's output through a DataHandle. */
struct RasJpegDest {
    struct jpeg_destination_mgr pub;
    DataHandle *handle;
    JOCTET buffer[RAS_JPEG_BUFSIZE];
};

void
InitDestination(j_compress_ptr cinfo)
{
    RasJpegDest *dest = (RasJpegDest *) cinfo->dest;
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = RAS_JPEG_BUFSIZE;
}

boolean
EmptyOutputBuffer(j_compress_ptr cinfo)
{
    RasJpegDest *dest = (RasJpegDest *) cinfo->dest;
    if (Ras_WriteBlock(dest->handle, (const char *) dest->buffer, RAS_JPEG_BUFSIZE)
	    != RAS_JPEG_BUFSIZE) {
	ERREXIT(cinfo, JERR_FILE_WRITE);
    }
    InitDestination(cinfo);
    return TRUE;
}

void
TermDestination(j_compress_ptr cinfo)
{
    RasJpegDest *dest = (RasJpegDest *) cinfo->dest;
    size_t n = RAS_JPEG_BUFSIZE - dest->pub.free_in_buffer;
    if (n > 0 && Ras_WriteBlock(dest->handle, (const char *) dest->buffer, n)
	    != (int64_t) n) {
	ERREXIT(cinfo, JERR_FILE_WRITE);
    }
    /* Completes the base64 text of a string; a channel is only marked done. */
    Ras_WriteByte(RAS_END, dest->handle);
}

void
SetDestination(j_compress_ptr cinfo, DataHandle *handle)
{
    if (cinfo->dest == NULL) {
	cinfo->dest = (struct jpeg_destination_mgr *) (*cinfo->mem->alloc_small)(
		(j_common_ptr) cinfo, JPOOL_PERMANENT, sizeof(RasJpegDest));
    }
    RasJpegDest *dest = (RasJpegDest *) cinfo->dest;
    dest->pub.init_destination = InitDestination;
    dest->pub.empty_output_buffer = EmptyOutputBuffer;
    dest->pub.term_destination = TermDestination;
    dest->handle = handle;
}

/* Runs inside the caller's jump region: plain data only. */
void
WriteJpegImage(j_compress_ptr cinfo, const WriteOptions *opts, Tk_PhotoImageBlock *block)
{
    const int alpha = RasAlphaOffset(block);
    const int greenOff = block->offset[1] - block->offset[0];
    const int blueOff = block->offset[2] - block->offset[0];

    cinfo->image_width = (JDIMENSION) (block->width > 0 ? block->width : 0);
    cinfo->image_height = (JDIMENSION) (block->height > 0 ? block->height : 0);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
#ifdef JCS_EXTENSIONS
    /* Tk's usual RGBA block goes to libjpeg as it is, its fourth byte
     * skipped; only rows with fully transparent pixels need a copy. */
    const bool rgbx = block->pixelSize == 4 && block->offset[0] == 0 && greenOff == 1
	    && blueOff == 2 && (alpha < 0 || alpha == 3);
    if (rgbx) {
	cinfo->input_components = 4;
	cinfo->in_color_space = JCS_EXT_RGBX;
    }
#else
    const bool rgbx = false;
#endif
    jpeg_set_defaults(cinfo);

    if (opts->seen[WRITE_OPTIMIZE]) {
	cinfo->optimize_coding = TRUE;
    }
    if (opts->seen[WRITE_QUALITY]) {
	jpeg_set_quality(cinfo, opts->values[WRITE_QUALITY], FALSE);
    }
    if (opts->seen[WRITE_SMOOTH]) {
	/* libjpeg takes 0 to 100 and does not check: larger values make
	 * its fixed-point filter weights negative or overflow. (No local
	 * here: this function holds a setjmp.) */
	cinfo->smoothing_factor = opts->values[WRITE_SMOOTH] < 0 ? 0
		: opts->values[WRITE_SMOOTH] > 100 ? 100 : opts->values[WRITE_SMOOTH];
    }
    /* A grey block keeps one byte per pixel for all three channels. */
    if (opts->seen[WRITE_GRAYSCALE] || (greenOff == 0 && blueOff == 0)) {
	jpeg_set_colorspace(cinfo, JCS_GRAYSCALE);
    }
    /* After the colour space, so that the scan script fits it. */
    if (opts->seen[WRITE_PROGRESSIVE]) {
	jpeg_simple_progression(cinfo);
    }

    jpeg_start_compress(cinfo, TRUE);

    if (block->pixelSize == 3 && block->offset[0] == 0 && greenOff == 1 && blueOff == 2) {
	for (int y = 0; y < block->height; y++) {
	    JSAMPROW row = block->pixelPtr + (size_t) y * (size_t) block->pitch;
	    jpeg_write_scanlines(cinfo, &row, 1);
	}
    } else if (rgbx) {
	JSAMPARRAY copy = (*cinfo->mem->alloc_sarray)((j_common_ptr) cinfo, JPOOL_IMAGE,
		cinfo->image_width * 4, 1);
	const size_t rowBytes = (size_t) cinfo->image_width * 4;
	for (int y = 0; y < block->height; y++) {
	    JSAMPROW row = block->pixelPtr + (size_t) y * (size_t) block->pitch;
	    bool clear = false;
	    for (size_t i = 3; alpha >= 0 && i < rowBytes; i += 4) {
		clear |= row[i] == 0;
	    }
	    if (clear) {
		/* Fully transparent: the grey of Tk's default background. */
		memcpy(copy[0], row, rowBytes);
		row = copy[0];
		for (size_t i = 0; i < rowBytes; i += 4) {
		    if (row[i + 3] == 0) {
			row[i] = row[i + 1] = row[i + 2] = 217;
		    }
		}
	    }
	    jpeg_write_scanlines(cinfo, &row, 1);
	}
    } else {
	JSAMPARRAY row = (*cinfo->mem->alloc_sarray)((j_common_ptr) cinfo, JPOOL_IMAGE,
		cinfo->image_width * 3, 1);
	for (int y = 0; y < block->height; y++) {
	    const unsigned char *pixel = block->pixelPtr + (size_t) y * (size_t) block->pitch;
	    JSAMPROW dst = row[0];
	    for (int x = 0; x < block->width; x++) {
		if (alpha >= 0 && pixel[alpha] == 0) {
		    /* Fully transparent: the grey of Tk's default background. */
		    dst[0] = dst[1] = dst[2] = 217;
		} else {
		    const unsigned char *red = pixel + block->offset[0];
		    dst[0] = red[0];
		    dst[1] = red[greenOff];
		    dst[2] = red[blueOff];
		}
		dst += 3;
		pixel += block->pixelSize;
	    }
	    jpeg_write_scanlines(cinfo, row, 1);
	}
    }
    jpeg_finish_compress(cinfo);
}

/* The jump region of a write: the compressor lives and dies here. */
int
WriteJpeg(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    struct jpeg_compress_struct cinfo;
    RasJpegError jerr;
    WriteOptions opts;

    if (ParseWriteOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    memset(&cinfo, 0, sizeof(cinfo));
    InitError(&jerr);
    cinfo.err = &jerr.pub;
    if (setjmp(jerr.jump)) {
	if (handle->state == RAS_CHANNEL) {
	    AppendJpegError(interp, (j_common_ptr) &cinfo, "couldn't write JPEG file \"",
		    name, "\": ");
	} else {
	    AppendJpegError(interp, (j_common_ptr) &cinfo, "couldn't write JPEG string: ",
		    "", "");
	}
	jpeg_destroy_compress(&cinfo);
	return TCL_ERROR;
    }
    jpeg_CreateCompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
    SetDestination(&cinfo, handle);
    WriteJpegImage(&cinfo, &opts, block);
    jpeg_destroy_compress(&cinfo);
    return TCL_OK;
}

/* ---- Start-up check ----------------------------------------------------- */

/* The jump region of the check; cinfo has a guard byte just past its end. */
bool
CheckLayout(struct jpeg_compress_struct *cinfo)
{
    RasJpegError jerr;
    volatile bool ok = true;

    InitError(&jerr);
    cinfo->err = &jerr.pub;
    if (setjmp(jerr.jump)) {
	jpeg_destroy_compress(cinfo);
	return false;
    }
    jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(*cinfo));
    if (((unsigned char *) cinfo)[sizeof(*cinfo)] != 53) {
	ok = false;
    }
    cinfo->image_width = 16;
    cinfo->image_height = 16;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    cinfo->data_precision = -1;
    cinfo->optimize_coding = TRUE;
    cinfo->dct_method = (J_DCT_METHOD) -1;
    cinfo->X_density = 0;
    cinfo->Y_density = 0;
    jpeg_set_defaults(cinfo);
    if (cinfo->data_precision != 8 || cinfo->optimize_coding != FALSE
	    || cinfo->dct_method != JDCT_ISLOW || cinfo->X_density != 1
	    || cinfo->Y_density != 1) {
	ok = false;
    }
    for (int i = 0; i < NUM_ARITH_TBLS; i++) {
	if (cinfo->arith_dc_L[i] != 0 || cinfo->arith_dc_U[i] != 1
		|| cinfo->arith_ac_K[i] != 5) {
	    ok = false;
	}
    }
    jpeg_destroy_compress(cinfo);
    return ok;
}

/* An 8 x 8 grey picture, arithmetic-coded (SOF9), from white at the top to
 * black at the bottom. */
const JOCTET arithmeticProbe[] = {
    0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x10, 0x0B, 0x0C, 0x0E, 0x0C, 0x0A, 0x10,
    0x0E, 0x0D, 0x0E, 0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1A, 0x18, 0x16, 0x16, 0x18,
    0x31, 0x23, 0x25, 0x1D, 0x28, 0x3A, 0x33, 0x3D, 0x3C, 0x39, 0x33, 0x38, 0x37, 0x40,
    0x48, 0x5C, 0x4E, 0x40, 0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6D, 0x51, 0x57, 0x5F,
    0x62, 0x67, 0x68, 0x67, 0x3E, 0x4D, 0x71, 0x79, 0x70, 0x64, 0x78, 0x5C, 0x65, 0x67,
    0x63, 0xFF, 0xC9, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00,
    0xFF, 0xCC, 0x00, 0x06, 0x00, 0x10, 0x10, 0x05, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01,
    0x00, 0x00, 0x3F, 0x00, 0x69, 0x7C, 0xAC, 0x27, 0x8A, 0xB6, 0xFF, 0xD9
};

/* The jump region of the arithmetic check: decodes the probe (a libjpeg
 * built without arithmetic decoding fails in jpeg_start_decompress). */
bool
CheckArithmetic()
{
    struct jpeg_decompress_struct cinfo;
    struct jpeg_source_mgr src;
    RasJpegError jerr;
    JSAMPLE row[8];
    JSAMPROW rowPtr = row;
    volatile bool ok = false;

    memset(&cinfo, 0, sizeof(cinfo));
    InitError(&jerr);
    cinfo.err = &jerr.pub;
    if (setjmp(jerr.jump)) {
	jpeg_destroy_decompress(&cinfo);
	return false;
    }
    jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
    SetMemorySource(&cinfo, &src, arithmeticProbe, sizeof(arithmeticProbe));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    if (cinfo.arith_code && cinfo.output_width == 8 && cinfo.output_height == 8
	    && cinfo.output_components == 1) {
	int first = -1, last = -1;
	while (cinfo.output_scanline < cinfo.output_height) {
	    jpeg_read_scanlines(&cinfo, &rowPtr, 1);
	    last = row[0];
	    if (first < 0) {
		first = row[0];
	    }
	}
	jpeg_finish_decompress(&cinfo);
	ok = first > 200 && last < 50;
    }
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

/* The library linked at run time must have the structure layout that the
 * plug-in was compiled with. Also finds out whether it decodes arithmetic
 * coding. */
int
SetupJpeg(Tcl_Interp *interp)
{
    const size_t size = sizeof(struct jpeg_compress_struct);
    unsigned char *mem = (unsigned char *) Tcl_AttemptAlloc((unsigned) size + 1);
    bool ok = false;
    if (mem != NULL) {
	memset(mem, 0, size);
	mem[size] = 53;
	ok = CheckLayout((struct jpeg_compress_struct *) mem);
	Tcl_Free((char *) mem);
    }
    if (!ok) {
	if (interp != NULL) {
	    Tcl_AppendResult(interp, "couldn't use \"", "libjpeg",
		    "\": please upgrade to at least version 6a", (char *) NULL);
	}
	return TCL_ERROR;
    }
    arithmeticDecodes = CheckArithmetic();
    return TCL_OK;
}

/* ---- The format --------------------------------------------------------- */

/* The first byte of the signature (0xFF) as a signed 8-bit value. */
const int JPEG_FIRST_BYTE = -1;

constexpr RasFormatDesc jpegDesc = {
    "jpeg", JPEG_FIRST_BYTE, ProbeJpeg, ReadJpeg, WriteJpeg
};
Tk_PhotoImageFormat jpegFormat = RasFormatRecord<jpegDesc>();

} // namespace

RAS_EXPORT int
Rastrixjpeg_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&jpegFormat};
    return RasInitPlugin(interp, "rastr::jpeg", formats, 1, SetupJpeg);
}

RAS_EXPORT int
Rastrixjpeg_SafeInit(Tcl_Interp *interp)
{
    return Rastrixjpeg_Init(interp);
}
