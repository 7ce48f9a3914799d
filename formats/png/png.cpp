/*
 * png.cpp --
 *
 *	The "png" photo format through libpng. Reads every PNG colour type
 *	and bit depth (16-bit samples are scaled to 8 bits, palettes and tRNS
 *	become RGB and alpha), with options to drop or scale the alpha
 *	channel and to override the file's gamma. Writes 8-bit, Adam7-
 *	interlaced PNGs (grey, grey+alpha, RGB or RGBA as the photo needs),
 *	with text chunks taken from the -format list.
 *
 *	libpng reports errors by calling our error function, which must not
 *	return: it appends libpng's message to the interpreter result and
 *	longjmps back into the function that armed the jump buffer. Those
 *	functions (ReadPngCore, WritePngCore) keep no object with a
 *	destructor, and everything they allocate is recorded in a plain
 *	record that their caller releases on every path.
 */
#include "frame.h"

#include <png.h>

#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdlib>

namespace {

/* 0x89 'P' 'N' 'G' CR LF SUB LF */
const unsigned char pngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
const int PNG_FIRST_BYTE = -119;	/* 0x89 as a signed byte */

/* ---- Error context and I/O callbacks ----------------------------------- */

struct PngErrorContext {
    Tcl_Interp *interp;
    jmp_buf jump;
};

void
PngError(png_structp png, png_const_charp message)
{
    PngErrorContext *ctx = (PngErrorContext *) png_get_error_ptr(png);
    Tcl_AppendResult(ctx->interp, message, (char *) NULL);
    longjmp(ctx->jump, 1);
}

void
PngWarning(png_structp, png_const_charp)
{
    /* Warnings are dropped. */
}

/*
 * What libpng reads: the bytes the reader took first to check the size of
 * the IHDR against the pixel limit, then the rest of the handle's data.
 */
struct PngSource {
    DataHandle *handle;
    unsigned char head[24];	/* signature, IHDR length and type, width, height */
    size_t headLen, headPos;
};

void
PngReadData(png_structp png, png_bytep data, size_t length)
{
    PngSource *src = (PngSource *) png_get_io_ptr(png);
    size_t fromHead = src->headLen - src->headPos;
    if (fromHead > length) {
	fromHead = length;
    }
    memcpy(data, src->head + src->headPos, fromHead);
    src->headPos += fromHead;
    length -= fromHead;
    if (length > 0
	    && Ras_ReadBlock(src->handle, (char *) data + fromHead, length) != (int64_t) length) {
	png_error(png, "Read Error");
    }
}

void
PngWriteData(png_structp png, png_bytep data, size_t length)
{
    DataHandle *handle = (DataHandle *) png_get_io_ptr(png);
    if (Ras_WriteBlock(handle, (const char *) data, length) != (int64_t) length) {
	png_error(png, "Write Error");
    }
}

void
PngFlush(png_structp)
{
}

/* ---- Read options ------------------------------------------------------ */

enum { OPT_MATTE, OPT_ALPHA, OPT_GAMMA, OPT_VERBOSE, OPT_COUNT };
const char *const optionNames[] = {"-matte", "-alpha", "-gamma", "-verbose", NULL};

/* The text that stands for "not given" in -alpha and -gamma. */
const char *const NOT_GIVEN = "-1.0";

struct PngOptions {
    int matte;
    int alphaGiven;
    double alpha;	/* 0..1 */
    double gamma;	/* < 0: the file's own gAMA */
    int verbose;
};

int
ParsePngOptions(Tcl_Interp *interp, Tcl_Obj *format, PngOptions *opts)
{
    const char *values[OPT_COUNT] = {"1", NOT_GIVEN, NOT_GIVEN, "0"};
    if (RasParseOptions(interp, format, optionNames, values) != TCL_OK) {
	return TCL_ERROR;
    }
    if (ParseBoolWord(interp, values[OPT_MATTE], "alpha (matte)", &opts->matte) != TCL_OK) {
	return TCL_ERROR;
    }
    if (ParseBoolWord(interp, values[OPT_VERBOSE], "verbose", &opts->verbose) != TCL_OK) {
	return TCL_ERROR;
    }
    opts->alphaGiven = strcmp(values[OPT_ALPHA], NOT_GIVEN) != 0;
    opts->alpha = 1.0;
    if (opts->alphaGiven) {
	double a = atof(values[OPT_ALPHA]);
	if (!(a >= 0.0)) {	/* also "nan" */
	    a = 0.0;
	} else if (a > 1.0) {
	    a = 1.0;
	}
	opts->alpha = a;
    }
    opts->gamma = -1.0;
    if (strcmp(values[OPT_GAMMA], NOT_GIVEN) != 0) {
	opts->gamma = atof(values[OPT_GAMMA]);
	if (opts->gamma == 0.0 || std::isnan(opts->gamma)) {
	    Tcl_AppendResult(interp, "invalid gamma \"", values[OPT_GAMMA],
		    "\": should be a positive number", (char *) NULL);
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* ---- Reader ------------------------------------------------------------ */

/* One read: what the caller hands in, what libpng owns, and the layout of
 * the decoded rows. */
struct PngRead {
    PngErrorContext err;
    PngSource *src;
    const char *name;
    PngOptions opts;
    int destX, destY, width, height, srcX, srcY;
    RasRowStore *rows;		/* the region's rows, then one scratch row */

    png_structp png;
    png_infop info;
    png_infop endInfo;

    RasRegion region;		/* width 0: nothing to put */
    bool scaleAlpha;
    double exponent;		/* of the display correction; 0: none */
    bool wide;			/* rows hold 16-bit samples until corrected */
    int colours;		/* colour channels of a decoded pixel (1 or 3) */
    png_uint_32 imageWidth;
    Tk_PhotoImageBlock block;	/* one row of the region; pixelPtr unset */
};

void
ReportRead(const char *name, png_uint_32 w, png_uint_32 h, int channels, int depth,
	bool haveGamma, double fileGamma)
{
    RasReport report("Reading image:", name);
    report.Line("\tSize in pixel   : %d x %d\n", (int) w, (int) h);
    report.Line("\tNum channels    : %d\n", channels);
    report.Line("\tBits per channel: %d\n", depth);
    if (haveGamma) {
	report.Line("\tFile gamma      : %f\n", fileGamma);
    } else {
	report.Line("\tFile gamma      : %s\n", "None");
    }
}

/*
 * Decodes the requested region into r->rows and describes it in r->block.
 * Arms the jump buffer: a libpng error lands here and returns TCL_ERROR
 * with libpng's message in the result. Holds nothing that needs a
 * destructor; the caller owns the rows and destroys what r records. The
 * photo is not touched here.
 */
int
ReadPngCore(PngRead *r)
{
    Tcl_Interp *interp = r->err.interp;

    if (setjmp(r->err.jump)) {
	return TCL_ERROR;
    }
    r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->err, PngError, PngWarning);
    if (r->png == NULL) {
	RasNoMemory(interp, r->name);
	return TCL_ERROR;
    }
    r->info = png_create_info_struct(r->png);
    r->endInfo = png_create_info_struct(r->png);
    if (r->info == NULL || r->endInfo == NULL) {
	RasNoMemory(interp, r->name);
	return TCL_ERROR;
    }
    png_set_read_fn(r->png, r->src, PngReadData);

    png_read_info(r->png, r->info);
    png_uint_32 w, h;
    int depth, colorType, interlace;
    png_get_IHDR(r->png, r->info, &w, &h, &depth, &colorType, &interlace, NULL, NULL);

    /* libpng refuses sizes above 2^31 - 1, so both fit an int. */
    if (RasBeginRegion(interp, NULL, (int) w, (int) h, r->destX, r->destY, r->width,
	    r->height, r->srcX, r->srcY, &r->region, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (r->region.width == 0) {
	return TCL_OK;
    }

    /*
     * Decoded for an sRGB display, as browsers and other viewers show PNG
     * files: for a display of gamma 2.2 (libpng's sRGB screen), a file of
     * gAMA g is shown as sample ^ (1 / (2.2 g)), so the usual gAMA of
     * 0.45455 (1 / 2.2) keeps the samples as stored. An sRGB chunk means
     * the samples are meant for that display already. -gamma replaces the
     * file's gAMA. The correction is ours (CorrectRows), from the samples
     * at the file's depth: libpng's tables for 16-bit samples drop their
     * low bits, which puts near-black colours two or more steps off.
     */
    int intent;
    double fileGamma = 0.0;
    bool haveGamma = false;
    double gamma = 0.0;
    if (png_get_sRGB(r->png, r->info, &intent)) {
	/* as stored */
    } else if (r->opts.gamma < 0.0) {
	if (png_get_gAMA(r->png, r->info, &fileGamma) && fileGamma > 0.0) {
	    haveGamma = true;
	    gamma = fileGamma;
	}
    } else {
	gamma = r->opts.gamma;
    }
    r->exponent = gamma > 0.0 ? 1.0 / (2.2 * gamma) : 0.0;
    r->wide = r->exponent > 0.0 && depth == 16;
    if (!r->wide) {
	png_set_scale_16(r->png);
    }
    png_set_expand(r->png);

    bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0
	    || png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0;
    if (hasAlpha) {
	if (!r->opts.matte) {
	    png_set_strip_alpha(r->png);
	}
    } else if (r->opts.alphaGiven) {
	png_uint_32 filler = (png_uint_32) (r->opts.alpha * 255.0);
	png_set_add_alpha(r->png, r->wide ? filler * 257 : filler, PNG_FILLER_AFTER);
    }

    if (r->opts.verbose) {
	ReportRead(r->name, w, h, png_get_channels(r->png, r->info), depth,
		haveGamma, fileGamma);
    }

    int passes = png_set_interlace_handling(r->png);
    png_read_update_info(r->png, r->info);
    int channels = png_get_channels(r->png, r->info);
    size_t rowBytes = png_get_rowbytes(r->png, r->info);
    bool colour = (colorType & PNG_COLOR_MASK_COLOR) != 0;
    const size_t sampleBytes = r->wide ? 2 : 1;
    if (channels < (colour ? 3 : 1) || channels > 4
	    || rowBytes < (size_t) w * (size_t) channels * sampleBytes
	    || rowBytes > (size_t) INT_MAX) {
	Tcl_AppendResult(interp, "unsupported PNG layout in \"", r->name, "\"", (char *) NULL);
	return TCL_ERROR;
    }
    bool alphaKept = hasAlpha ? r->opts.matte != 0 : r->opts.alphaGiven != 0;
    r->scaleAlpha = hasAlpha && r->opts.matte && r->opts.alphaGiven;

    /* Only the rows of the region are kept, each allocated when libpng
     * first fills it, so that a header promising a huge image costs
     * memory only as its data arrives; the other rows are decoded into
     * one scratch row. */
    const int height = r->region.height;
    if (!r->rows->Init((size_t) height + 1, rowBytes)) {
	RasNoMemory(interp, r->name);
	return TCL_ERROR;
    }
    const png_uint_32 first = (png_uint_32) r->region.srcY;
    const png_uint_32 last = first + (png_uint_32) height;
    for (int pass = 0; pass < passes; pass++) {
	for (png_uint_32 y = 0; y < h; y++) {
	    size_t index = (y >= first && y < last) ? y - first : (size_t) height;
	    unsigned char *row = r->rows->Row(index);
	    if (row == NULL) {
		RasNoMemory(interp, r->name);
		return TCL_ERROR;
	    }
	    png_read_row(r->png, row, NULL);
	}
    }

    r->colours = colour ? 3 : 1;
    r->imageWidth = w;
    r->block.pixelPtr = NULL;
    r->block.width = r->region.width;
    r->block.height = 1;
    r->block.pitch = (int) rowBytes;
    r->block.pixelSize = channels;
    r->block.offset[0] = 0;
    r->block.offset[1] = colour ? 1 : 0;
    r->block.offset[2] = colour ? 2 : 0;
    r->block.offset[3] = alphaKept ? channels - 1 : 0;
    return TCL_OK;
}

/*
 * The display correction of the colour samples (not alpha) of the
 * region's rows, from a table of the sample values at the file's depth:
 * floor(255 (v / max) ^ exponent + 0.5). Rows of 16-bit samples become 8-bit
 * rows in place (alpha rounded as libpng scales it). False when the table
 * cannot be had.
 */
bool
CorrectRows(PngRead *r, png_uint_32 imageWidth)
{
    const size_t levels = r->wide ? 65536 : 256;
    RasBuffer<unsigned char> table;
    if (!table.Alloc(levels, false)) {
	return false;
    }
    const double top = (double) (levels - 1);
    for (size_t v = 0; v < levels; v++) {
	table[v] = (unsigned char) std::floor(255.0 * std::pow((double) v / top, r->exponent)
		+ 0.5);
    }
    const int channels = r->block.pixelSize;
    const size_t samples = (size_t) imageWidth * (size_t) channels;
    for (int y = 0; y < r->region.height; y++) {
	unsigned char *row = r->rows->Row((size_t) y);
	for (size_t i = 0; i < samples; i++) {
	    const bool colourSample = (int) (i % (size_t) channels) < r->colours;
	    if (r->wide) {
		unsigned v = ((unsigned) row[2 * i] << 8) | row[2 * i + 1];
		row[i] = colourSample ? table[v] : (unsigned char) ((v * 255 + 32767) / 65535);
	    } else if (colourSample) {
		row[i] = table[row[i]];
	    }
	}
    }
    return true;
}

/*
 * The size in the IHDR checked against the pixel limit before libpng sees
 * the data (libpng refuses very wide images itself, with a message that
 * would hide the limit's). The bytes read stay in src for libpng. Sizes
 * that are no PNG sizes (0, or 2^31 and above) are left to libpng's checks.
 */
int
CheckHeaderSize(Tcl_Interp *interp, DataHandle *handle, PngSource *src)
{
    int64_t n = Ras_ReadBlock(handle, (char *) src->head, sizeof(src->head));
    src->handle = handle;
    src->headLen = n > 0 ? (size_t) n : 0;
    src->headPos = 0;
    const unsigned char *b = src->head;
    if (src->headLen < sizeof(src->head) || memcmp(b, pngSignature, 8) != 0
	    || memcmp(b + 12, "IHDR", 4) != 0) {
	return TCL_OK;
    }
    uint32_t w = ((uint32_t) b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19];
    uint32_t h = ((uint32_t) b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23];
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) {
	return TCL_OK;
    }
    return RasCheckPixelLimit(interp, w, h);
}

int
ReadPngImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    PngRead r;
    memset(&r, 0, sizeof(r));
    if (ParsePngOptions(interp, format, &r.opts) != TCL_OK) {
	return TCL_ERROR;
    }
    PngSource src;
    if (CheckHeaderSize(interp, handle, &src) != TCL_OK) {
	return TCL_ERROR;
    }
    RasRowStore rows;
    r.err.interp = interp;
    r.src = &src;
    r.name = name;
    r.destX = destX;
    r.destY = destY;
    r.width = width;
    r.height = height;
    r.srcX = srcX;
    r.srcY = srcY;
    r.rows = &rows;

    int result = ReadPngCore(&r);
    if (r.png != NULL) {
	png_destroy_read_struct(&r.png, &r.info, &r.endInfo);
    }
    const RasRegion &rg = r.region;
    if (result != TCL_OK || rg.width == 0) {
	return result;
    }
    if (r.exponent > 0.0 && !CorrectRows(&r, r.imageWidth)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }

    /* The whole region decoded: only now does the photo grow. */
    if (Ras_ExpandPhoto(interp, photo, rg.destX + rg.width, rg.destY + rg.height) != TCL_OK) {
	return TCL_ERROR;
    }
    /* Alpha scaling touches the requested region only. With alpha the
     * rows are laid over what the photo holds, else they replace it. */
    Tk_PhotoImageBlock *b = &r.block;
    int rule = b->offset[3] == 0 ? TK_PHOTO_COMPOSITE_SET : TK_PHOTO_COMPOSITE_OVERLAY;
    for (int y = 0; y < rg.height; y++) {
	b->pixelPtr = rows.Row((size_t) y) + (size_t) rg.srcX * b->pixelSize;
	if (r.scaleAlpha) {
	    unsigned char *a = b->pixelPtr + b->offset[3];
	    for (int x = 0; x < b->width; x++, a += b->pixelSize) {
		*a = (unsigned char) (*a * r.opts.alpha);
	    }
	}
	if (Ras_PutPhotoBlock(interp, photo, b, rg.destX, rg.destY + y, b->width, 1, rule)
		!= TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* ---- Writer ------------------------------------------------------------ */

struct PngWrite {
    PngErrorContext err;
    DataHandle *handle;
    const char *name;
    png_structp png;
    png_infop info;
    unsigned char *row;		/* one output row, when the block must be repacked */
};

/*
 * Writes the block as an 8-bit, Adam7-interlaced PNG with one text chunk
 * per pair in objv[1..]. Arms the jump buffer like ReadPngCore.
 */
int
WritePngCore(PngWrite *w, Tk_PhotoImageBlock *block, int objc, Tcl_Obj *const *objv)
{
    if (setjmp(w->err.jump)) {
	return TCL_ERROR;
    }
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->err, PngError, PngWarning);
    if (w->png == NULL) {
	RasNoMemory(w->err.interp, w->name);
	return TCL_ERROR;
    }
    w->info = png_create_info_struct(w->png);
    if (w->info == NULL) {
	RasNoMemory(w->err.interp, w->name);
	return TCL_ERROR;
    }
    png_set_write_fn(w->png, w->handle, PngWriteData, PngFlush);

    /* Grey when green and blue sit on red; alpha when the block has it. */
    const int *off = block->offset;
    bool grey = off[1] == off[0] && off[2] == off[0];
    int alpha = RasAlphaOffset(block);
    int colorType, channels;
    if (grey) {
	colorType = alpha >= 0 ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
	channels = alpha >= 0 ? 2 : 1;
    } else {
	colorType = alpha >= 0 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
	channels = alpha >= 0 ? 4 : 3;
    }
    png_set_IHDR(w->png, w->info, (png_uint_32) block->width, (png_uint_32) block->height, 8,
	    colorType, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);

    /*
     * libpng's defaults (all five filters tried per row, deflate level 6)
     * spend most of a write in deflate's long match searches: 4.7 s for a
     * 4000 x 3000 photograph. The Sub and Up filters at level 4 write it in
     * 1.2 s, 8 % larger; drawings with flat colours come out the same size,
     * smooth gradients up to a third larger (Sub alone doubles the files
     * where rows repeat).
     */
    png_set_filter(w->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
    png_set_compression_level(w->png, 4);

    for (int i = 1; i + 1 < objc; i += 2) {
	png_text text;
	memset(&text, 0, sizeof(text));
	size_t length = 0;
	text.key = Ras_ObjStringEx(objv[i], NULL);
	text.text = Ras_ObjStringEx(objv[i + 1], &length);
	text.text_length = length;
	text.compression = length > 1024 ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
	png_set_text(w->png, w->info, &text, 1);
    }

    png_write_info(w->png, w->info);
    int passes = png_set_interlace_handling(w->png);

    /* Rows already laid out as the PNG wants them go straight to libpng;
     * any other layout is repacked channel by channel. */
    bool direct = block->pixelSize == channels && off[0] == 0
	    && (grey || (off[1] == 1 && off[2] == 2))
	    && (alpha < 0 || alpha == channels - 1);
    size_t rowBytes;
    if (!direct) {
	if (!RasMul((size_t) block->width, (size_t) channels, &rowBytes)
		|| rowBytes > (size_t) UINT_MAX
		|| (w->row = (unsigned char *) Tcl_AttemptAlloc((unsigned) (rowBytes ? rowBytes : 1)))
		    == NULL) {
	    RasNoMemory(w->err.interp, w->name);
	    return TCL_ERROR;
	}
    }
    for (int pass = 0; pass < passes; pass++) {
	for (int y = 0; y < block->height; y++) {
	    unsigned char *src = block->pixelPtr + (size_t) y * block->pitch;
	    if (direct) {
		png_write_row(w->png, src);
		continue;
	    }
	    unsigned char *dst = w->row;
	    for (int x = 0; x < block->width; x++, src += block->pixelSize) {
		*dst++ = src[off[0]];
		if (!grey) {
		    *dst++ = src[off[1]];
		    *dst++ = src[off[2]];
		}
		if (alpha >= 0) {
		    *dst++ = src[alpha];
		}
	    }
	    png_write_row(w->png, w->row);
	}
    }
    png_write_end(w->png, NULL);
    return TCL_OK;
}

int
WritePngImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    int objc = 0;
    Tcl_Obj **objv = NULL;
    if (Ras_ObjListElements(interp, format, &objc, &objv) != TCL_OK) {
	return TCL_ERROR;
    }
    PngWrite w;
    memset(&w, 0, sizeof(w));
    w.err.interp = interp;
    w.handle = handle;
    w.name = name;
    int result = WritePngCore(&w, block, objc, objv);
    if (w.png != NULL) {
	png_destroy_write_struct(&w.png, &w.info);
    }
    if (w.row != NULL) {
	Tcl_Free((char *) w.row);
    }
    return result;
}

/* ---- The six procedures ------------------------------------------------ */

/* The signature, then a chunk named IHDR whose first fields are the size. */
int
ProbePng(DataHandle *handle, int *widthPtr, int *heightPtr)
{
    unsigned char buf[8];
    if (Ras_ReadBlock(handle, (char *) buf, 8) != 8 || memcmp(buf, pngSignature, 8) != 0) {
	return 0;
    }
    if (Ras_ReadBlock(handle, (char *) buf, 8) != 8 || memcmp(buf + 4, "IHDR", 4) != 0) {
	return 0;
    }
    if (Ras_ReadBlock(handle, (char *) buf, 8) != 8) {
	return 0;
    }
    /* PNG sizes stop at 2^31 - 1. A larger one would reach Tk as a
     * negative size, which it cannot take (it writes outside the photo):
     * report 0 and let libpng refuse the header in the reader. */
    uint32_t w = ((uint32_t) buf[0] << 24) | (buf[1] << 16) | (buf[2] << 8) | buf[3];
    uint32_t h = ((uint32_t) buf[4] << 24) | (buf[5] << 16) | (buf[6] << 8) | buf[7];
    *widthPtr = w > 0x7fffffffu ? 0 : (int) w;
    *heightPtr = h > 0x7fffffffu ? 0 : (int) h;
    return 1;
}

int
FileMatch(Tcl_Channel chan, const char *, Tcl_Obj *, int *widthPtr, int *heightPtr,
	Tcl_Interp *)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    return ProbePng(&handle, widthPtr, heightPtr);
}

int
StringMatch(Tcl_Obj *data, Tcl_Obj *, int *widthPtr, int *heightPtr, Tcl_Interp *)
{
    DataHandle handle;
    if (!Ras_BeginRead(data, PNG_FIRST_BYTE, &handle)) {
	return 0;
    }
    return ProbePng(&handle, widthPtr, heightPtr);
}

Tk_PhotoImageFormat pngFormat = {
    (char *) "png", FileMatch, StringMatch,
    RasFileReadProc<ReadPngImage>, RasStringReadProc<ReadPngImage, PNG_FIRST_BYTE>,
    RasFileWriteProc<WritePngImage>, RasStringWriteProc<WritePngImage>, NULL
};

} // namespace

RAS_EXPORT int
Rastrixpng_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&pngFormat};
    return RasInitPlugin(interp, "rastr::png", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixpng_SafeInit(Tcl_Interp *interp)
{
    return Rastrixpng_Init(interp);
}
