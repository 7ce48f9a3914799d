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

#include <csetjmp>
#include <cstdio>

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

/* ---- Source manager over a DataHandle ----------------------------------- */

struct RasJpegSource {
    struct jpeg_source_mgr pub;
    DataHandle *handle;
    JOCTET buffer[RAS_JPEG_BUFSIZE];
};

void
InitSource(j_decompress_ptr)
{
}

void
TermSource(j_decompress_ptr)
{
}

boolean
FillInputBuffer(j_decompress_ptr cinfo)
{
    RasJpegSource *src = (RasJpegSource *) cinfo->src;
    int64_t n = Ras_ReadBlock(src->handle, (char *) src->buffer, RAS_JPEG_BUFSIZE);
    if (n <= 0) {
	/* The data ended early: an end-of-image marker lets libjpeg finish
	 * the image from what it has. */
	src->buffer[0] = (JOCTET) 0xFF;
	src->buffer[1] = (JOCTET) JPEG_EOI;
	n = 2;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = (size_t) n;
    return TRUE;
}

void
SkipInputData(j_decompress_ptr cinfo, long numBytes)
{
    RasJpegSource *src = (RasJpegSource *) cinfo->src;
    if (numBytes <= 0) {
	return;
    }
    while (numBytes > (long) src->pub.bytes_in_buffer) {
	numBytes -= (long) src->pub.bytes_in_buffer;
	FillInputBuffer(cinfo);
    }
    src->pub.next_input_byte += numBytes;
    src->pub.bytes_in_buffer -= (size_t) numBytes;
}

void
SetSource(j_decompress_ptr cinfo, DataHandle *handle)
{
    RasJpegSource *src = (RasJpegSource *) (*cinfo->mem->alloc_small)(
	    (j_common_ptr) cinfo, JPOOL_PERMANENT, sizeof(RasJpegSource));
    src->pub.init_source = InitSource;
    src->pub.fill_input_buffer = FillInputBuffer;
    src->pub.skip_input_data = SkipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = TermSource;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = NULL;
    src->handle = handle;
    cinfo->src = &src->pub;
}

/* ---- Destination manager over a DataHandle ------------------------------ */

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

/* ---- Header probe -------------------------------------------------------- */

bool
ReadBytes(DataHandle *handle, unsigned char *dst, size_t n)
{
    return Ras_ReadBlock(handle, (char *) dst, n) == (int64_t) n;
}

/*
 * Walks the markers up to the first frame header that libjpeg decodes
 * here (SOF0 baseline, SOF1 extended sequential, SOF2 progressive) and
 * takes the image size from it. Lossless and arithmetic-coded frames are
 * not recognised.
 */
int
ReadJpegHeader(DataHandle *handle, int *widthPtr, int *heightPtr)
{
    unsigned char buf[256];
    if (!ReadBytes(handle, buf, 3) || buf[0] != 0xFF || buf[1] != 0xD8 || buf[2] != 0xFF) {
	return 0;
    }
    unsigned char code;
    if (!ReadBytes(handle, &code, 1)) {
	return 0;
    }
    for (;;) {
	if (code == 0xFF) {
	    /* Fill byte before the marker code. */
	    if (!ReadBytes(handle, &code, 1)) {
		return 0;
	    }
	    continue;
	}
	if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
	    if (!ReadBytes(handle, buf, 7)) {
		return 0;
	    }
	    *heightPtr = (buf[3] << 8) | buf[4];
	    *widthPtr = (buf[5] << 8) | buf[6];
	    return 1;
	}
	if (!ReadBytes(handle, buf, 2)) {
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
	    if (!ReadBytes(handle, buf, (size_t) piece)) {
		return 0;
	    }
	    last = buf[piece - 1];
	    left -= piece;
	}
	while (last != 0xFF) {
	    if (!ReadBytes(handle, &last, 1)) {
		return 0;
	    }
	}
	if (!ReadBytes(handle, &code, 1)) {
	    return 0;
	}
    }
}

/* ---- Options --------------------------------------------------------- */

const char *const readOptionNames[] = {"-fast", "-grayscale", NULL};
enum { READ_FAST, READ_GRAYSCALE };

const char *const writeOptionNames[] = {
    "-grayscale", "-optimize", "-progressive", "-quality", "-smooth", NULL
};
enum { WRITE_GRAYSCALE, WRITE_OPTIMIZE, WRITE_PROGRESSIVE, WRITE_QUALITY, WRITE_SMOOTH };

/* Read options are single words; applied to the decompressor as found. */
int
ApplyReadOptions(Tcl_Interp *interp, Tcl_Obj *format, j_decompress_ptr cinfo)
{
    int objc = 0;
    Tcl_Obj **objv = NULL;
    if (Ras_ObjListElements(interp, format, &objc, &objv) != TCL_OK) {
	return TCL_ERROR;
    }
    for (int i = 1; i < objc; i++) {
	int index;
	if (Tcl_GetIndexFromObjStruct(interp, objv[i], readOptionNames, sizeof(char *),
		"format option", 0, &index) != TCL_OK) {
	    return TCL_ERROR;
	}
	switch (index) {
	case READ_FAST:
	    cinfo->dct_method = JDCT_IFAST;
	    cinfo->do_fancy_upsampling = FALSE;
	    cinfo->dither_mode = JDITHER_ORDERED;
	    cinfo->two_pass_quantize = FALSE;
	    break;
	case READ_GRAYSCALE:
	    cinfo->out_color_space = JCS_GRAYSCALE;
	    break;
	}
    }
    return TCL_OK;
}

struct WriteOptions {
    int grayscale;
    int optimize;
    int progressive;
    int haveQuality, quality;
    int haveSmooth, smooth;
};

int
ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, WriteOptions *opts)
{
    memset(opts, 0, sizeof(*opts));
    int objc = 0;
    Tcl_Obj **objv = NULL;
    if (Ras_ObjListElements(interp, format, &objc, &objv) != TCL_OK) {
	return TCL_ERROR;
    }
    for (int i = 1; i < objc; i++) {
	int index;
	if (Tcl_GetIndexFromObjStruct(interp, objv[i], writeOptionNames, sizeof(char *),
		"format option", 0, &index) != TCL_OK) {
	    return TCL_ERROR;
	}
	switch (index) {
	case WRITE_GRAYSCALE:
	    opts->grayscale = 1;
	    break;
	case WRITE_OPTIMIZE:
	    opts->optimize = 1;
	    break;
	case WRITE_PROGRESSIVE:
	    opts->progressive = 1;
	    break;
	case WRITE_QUALITY:
	case WRITE_SMOOTH: {
	    if (i + 1 >= objc) {
		Tcl_AppendResult(interp, "No value for option \"",
			Ras_ObjStringEx(objv[i], NULL), "\"", (char *) NULL);
		return TCL_ERROR;
	    }
	    int value;
	    if (Tcl_GetIntFromObj(interp, objv[++i], &value) != TCL_OK) {
		return TCL_ERROR;
	    }
	    if (index == WRITE_QUALITY) {
		opts->haveQuality = 1;
		opts->quality = value;
	    } else {
		opts->haveSmooth = 1;
		opts->smooth = value;
	    }
	    break;
	}
	}
    }
    return TCL_OK;
}

/* ---- Reading ----------------------------------------------------------- */

/* Rows of a small image held for one put at the end, so that an error
 * part way still puts those already decoded, as a put per row would. */
struct HeldRows {
    Tk_PhotoImageBlock block;
    Tk_PhotoHandle photo;
    int destX, destY;
    int rows;			/* decoded so far; 0: nothing held */
};

int
PutHeldRows(Tcl_Interp *interp, HeldRows *held)
{
    const int rows = held->rows;
    held->rows = 0;
    if (rows == 0) {
	return TCL_OK;
    }
    held->block.height = rows;
    return Ras_PutPhotoBlock(interp, held->photo, &held->block, held->destX, held->destY,
	    held->block.width, rows, TK_PHOTO_COMPOSITE_SET);
}

/* Runs inside the caller's jump region: plain data only. */
int
ReadJpegImage(Tcl_Interp *interp, j_decompress_ptr cinfo, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height,
	int srcX, int srcY, HeldRows *held)
{
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->data_precision != 8) {
	Tcl_AppendResult(interp, "Unsupported JPEG precision", (char *) NULL);
	return TCL_ERROR;
    }
    if (ApplyReadOptions(interp, format, cinfo) != TCL_OK) {
	return TCL_ERROR;
    }
    jpeg_start_decompress(cinfo);

    if (!RasClip((int) cinfo->output_width, (int) cinfo->output_height, srcX, srcY,
	    &width, &height)) {
	return TCL_OK;
    }

    Tk_PhotoImageBlock block;
    if (cinfo->out_color_space == JCS_GRAYSCALE) {
	block.pixelSize = 1;
	block.offset[0] = block.offset[1] = block.offset[2] = 0;
    } else if (cinfo->out_color_space == JCS_RGB) {
	block.pixelSize = 3;
	block.offset[0] = 0;
	block.offset[1] = 1;
	block.offset[2] = 2;
    } else {
	Tcl_AppendResult(interp, "Unsupported JPEG color space", (char *) NULL);
	return TCL_ERROR;
    }
    block.offset[3] = 0;

    /* A region that ends beyond the int range: Tk would place the rows
     * outside the photo it has. */
    if (destX > INT_MAX - width || destY > INT_MAX - height) {
	Tcl_AppendResult(interp, "not enough free memory for image buffer", (char *) NULL);
	jpeg_abort_decompress(cinfo);
	return TCL_ERROR;
    }
    if (Ras_ExpandPhoto(interp, photo, destX + width, destY + height) != TCL_OK) {
	jpeg_abort_decompress(cinfo);
	return TCL_ERROR;
    }

    JSAMPARRAY row = (*cinfo->mem->alloc_sarray)((j_common_ptr) cinfo, JPOOL_IMAGE,
	    cinfo->output_width * (JDIMENSION) cinfo->output_components, 1);
    block.pixelPtr = row[0] + (size_t) srcX * (size_t) block.pixelSize;
    block.width = width;
    block.height = 1;
    block.pitch = (int) cinfo->output_width * block.pixelSize;

    /* A small region is put in one piece: Tk spends more on each put than
     * on the pixels of a short row. */
    const size_t rowBytes = (size_t) block.pitch;
    unsigned char *all = NULL;
    if ((size_t) cinfo->output_width * (size_t) height <= 65536) {
	all = (unsigned char *) (*cinfo->mem->alloc_large)((j_common_ptr) cinfo, JPOOL_IMAGE,
		rowBytes * (size_t) height);
	held->block = block;
	held->block.pixelPtr = all + (size_t) srcX * (size_t) block.pixelSize;
	held->photo = photo;
	held->destX = destX;
	held->destY = destY;
    }

    /* Rows below the region are never decoded. */
    const int lastRow = srcY + height;
    for (int y = 0; y < lastRow; y++) {
	JSAMPROW target = all != NULL && y >= srcY ? all + (size_t) (y - srcY) * rowBytes
		: row[0];
	jpeg_read_scanlines(cinfo, &target, 1);
	if (y < srcY) {
	    continue;
	}
	if (all != NULL) {
	    held->rows++;
	} else if (Ras_PutPhotoBlock(interp, photo, &block, destX, destY + y - srcY, width, 1,
		TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    jpeg_abort_decompress(cinfo);
	    return TCL_ERROR;
	}
    }
    if (all != NULL && PutHeldRows(interp, held) != TCL_OK) {
	jpeg_abort_decompress(cinfo);
	return TCL_ERROR;
    }
    if (cinfo->output_scanline == cinfo->output_height) {
	jpeg_finish_decompress(cinfo);
    } else {
	jpeg_abort_decompress(cinfo);
    }
    return TCL_OK;
}

/* The jump region of a read: the decompressor lives and dies here. */
int
ReadJpeg(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    struct jpeg_decompress_struct cinfo;
    RasJpegError jerr;
    HeldRows held;
    int result;

    memset(&cinfo, 0, sizeof(cinfo));
    memset(&held, 0, sizeof(held));
    InitError(&jerr);
    cinfo.err = &jerr.pub;
    if (setjmp(jerr.jump)) {
	AppendJpegError(interp, (j_common_ptr) &cinfo, "couldn't read JPEG string: ", "", "");
	PutHeldRows(interp, &held);
	jpeg_destroy_decompress(&cinfo);
	return TCL_ERROR;
    }
    jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
    cinfo.mem->max_memory_to_use = RAS_JPEG_MAX_MEMORY;
    SetSource(&cinfo, handle);
    result = ReadJpegImage(interp, &cinfo, format, photo, destX, destY, width, height,
	    srcX, srcY, &held);
    jpeg_destroy_decompress(&cinfo);
    return result;
}

/* ---- Writing ---------------------------------------------------------- */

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

    if (opts->optimize) {
	cinfo->optimize_coding = TRUE;
    }
    if (opts->haveQuality) {
	jpeg_set_quality(cinfo, opts->quality, FALSE);
    }
    if (opts->haveSmooth) {
	/* libjpeg takes 0 to 100 and does not check: larger values make
	 * its fixed-point filter weights negative or overflow. */
	int s = opts->smooth;
	cinfo->smoothing_factor = s < 0 ? 0 : s > 100 ? 100 : s;
    }
    /* A grey block keeps one byte per pixel for all three channels. */
    if (opts->grayscale || (greenOff == 0 && blueOff == 0)) {
	jpeg_set_colorspace(cinfo, JCS_GRAYSCALE);
    }
    /* After the colour space, so that the scan script fits it. */
    if (opts->progressive) {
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

/* The library linked at run time must have the structure layout that the
 * plug-in was compiled with. */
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
    return TCL_OK;
}

/* ---- The six procedures ----------------------------------------------- */

int
FileMatch(Tcl_Channel chan, const char *, Tcl_Obj *, int *widthPtr, int *heightPtr,
	Tcl_Interp *)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    return ReadJpegHeader(&handle, widthPtr, heightPtr);
}

int
StringMatch(Tcl_Obj *data, Tcl_Obj *, int *widthPtr, int *heightPtr, Tcl_Interp *)
{
    DataHandle handle;
    Ras_BeginRead(data, -1, &handle);	/* 0xFF */
    return ReadJpegHeader(&handle, widthPtr, heightPtr);
}

int
FileRead(Tcl_Interp *interp, Tcl_Channel chan, const char *, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    DataHandle handle;
    RasReadChannelHandle(&handle, chan);
    return ReadJpeg(interp, &handle, format, photo, destX, destY, width, height, srcX, srcY);
}

int
StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    DataHandle handle;
    Ras_BeginRead(data, -1, &handle);
    return ReadJpeg(interp, &handle, format, photo, destX, destY, width, height, srcX, srcY);
}

int
FileWrite(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format, Tk_PhotoImageBlock *block)
{
    return RasWriteFile(interp, fileName, format, block, WriteJpeg);
}

int
StringWrite(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block)
{
    return RasWriteString(interp, format, block, WriteJpeg);
}

Tk_PhotoImageFormat jpegFormat = {
    (char *) "jpeg", FileMatch, StringMatch, FileRead, StringRead, FileWrite, StringWrite, NULL
};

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
