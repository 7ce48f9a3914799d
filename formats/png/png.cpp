/*
 * png.cpp --
 *
 *	The "png" photo format through libpng. Reads every PNG colour type
 *	and bit depth (16-bit samples are scaled to 8 bits, palettes and tRNS
 *	become RGB and alpha), with options to drop or scale the alpha
 *	channel and to override the file's gamma, colours corrected for an
 *	sRGB display. Writes Adam7-interlaced (or plain) PNGs as grey,
 *	grey+alpha, palette, RGB or RGBA as the photo needs, with text chunks
 *	taken from the -format list; the image data is filtered and
 *	compressed here (libdeflate, on several threads), libpng writes the
 *	rest.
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
#include <libdeflate.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

/* 0x89 'P' 'N' 'G' CR LF SUB LF */
const unsigned char pngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
const int PNG_FIRST_BYTE = -119;	/* 0x89 as a signed byte */

/* ---- Header and read options ------------------------------------------ */

/*
 * What libpng reads: the bytes the reader took first to check the size of
 * the IHDR against the pixel limit, then the rest of the handle's data.
 */
struct PngSource {
    DataHandle *handle;
    unsigned char head[24];	/* signature, IHDR length and type, width, height */
    size_t headLen, headPos;
};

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
    uint32_t w = RasBe32(b + 16), h = RasBe32(b + 20);
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) {
	return TCL_OK;
    }
    return RasCheckPixelLimit(interp, w, h);
}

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

/* ---- Probe ------------------------------------------------------------- */

/* The signature, then a chunk named IHDR whose first fields are the size. */
int
ProbePng(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    unsigned char buf[24];
    if (!RasReadExact(handle, buf, sizeof(buf)) || memcmp(buf, pngSignature, 8) != 0
	    || memcmp(buf + 12, "IHDR", 4) != 0) {
	return 0;
    }
    /* PNG sizes stop at 2^31 - 1. A larger one would reach Tk as a
     * negative size, which it cannot take (it writes outside the photo):
     * report 0 and let libpng refuse the header in the reader. */
    uint32_t w = RasBe32(buf + 16), h = RasBe32(buf + 20);
    *widthPtr = w > 0x7fffffffu ? 0 : (int) w;
    *heightPtr = h > 0x7fffffffu ? 0 : (int) h;
    return 1;
}

/* ---- libpng's error and I/O callbacks --------------------------------- */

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

/* ---- Reading ------------------------------------------------------------ */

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
 * The transformations asked of libpng once the header is read: 8-bit
 * samples (unless the display correction wants the 16 bits), palettes and
 * tRNS expanded, alpha dropped or added as the options say. Reports the
 * file when asked. Sets r->exponent, r->wide and r->scaleAlpha and returns
 * whether the decoded rows keep an alpha channel. Runs inside the jump
 * region of ReadPngCore and keeps nothing that needs a destructor.
 */
bool
SetReadTransforms(PngRead *r, png_uint_32 w, png_uint_32 h, int depth, int colorType)
{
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
    r->scaleAlpha = hasAlpha && r->opts.matte && r->opts.alphaGiven;
    return hasAlpha ? r->opts.matte != 0 : r->opts.alphaGiven != 0;
}

/*
 * Decodes every row of every pass of an image h rows high, rowBytes a
 * row. Only the rows of the region are kept, each allocated when libpng
 * first fills it, so that a header promising a huge image costs memory
 * only as its data arrives; the other rows are decoded into one scratch
 * row. Returns TCL_ERROR with a message when memory runs out. Runs inside
 * the jump region of ReadPngCore (libpng's errors longjmp from here).
 */
int
DecodeRows(PngRead *r, png_uint_32 h, int passes, size_t rowBytes)
{
    const int height = r->region.height;
    if (!r->rows->Init((size_t) height + 1, rowBytes)) {
	RasNoMemory(r->err.interp, r->name);
	return TCL_ERROR;
    }
    const png_uint_32 first = (png_uint_32) r->region.srcY;
    const png_uint_32 last = first + (png_uint_32) height;
    for (int pass = 0; pass < passes; pass++) {
	for (png_uint_32 y = 0; y < h; y++) {
	    size_t index = (y >= first && y < last) ? y - first : (size_t) height;
	    unsigned char *row = r->rows->Row(index);
	    if (row == NULL) {
		RasNoMemory(r->err.interp, r->name);
		return TCL_ERROR;
	    }
	    png_read_row(r->png, row, NULL);
	}
    }
    return TCL_OK;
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
    const bool alphaKept = SetReadTransforms(r, w, h, depth, colorType);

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
    if (DecodeRows(r, h, passes, rowBytes) != TCL_OK) {
	return TCL_ERROR;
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

/* ---- Writing ------------------------------------------------------------ */

/* The deflate levels of the image data (libdeflate's scale, 1 to 12): for
 * photographs; for smooth pictures and drawings, where the next level
 * takes a thirtieth off (level 6 would take a tenth, at a fifth more time
 * than the whole write at level 5); for palette images, a third of the
 * data or less. Filters are tried on samples at the trial level. */
const int PNG_DEFLATE_LEVEL = 4;
const int PNG_SMOOTH_LEVEL = 5;
const int PNG_PALETTE_LEVEL = 6;
const int PNG_TRIAL_LEVEL = 4;
/* Size of the IDAT chunks the compressed data is cut into. */
const size_t PNG_IDAT_SIZE = 1 << 20;

/* Adam7's passes: first column, first row, column step, row step. */
const int adam7[7][4] = {
    {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
    {0, 1, 1, 2}
};

struct PngWrite {
    PngErrorContext err;
    DataHandle *handle;
    const char *name;
    png_structp png;
    png_infop info;
    /* From malloc, released by the caller on every path: */
    unsigned char *compressed;	/* the zlib stream of the image data */
    unsigned char *indices;	/* palette index of every pixel */
};

/* Write options: the elements after "png" are text pairs, except the pair
 * -interlace bool (Adam7, the default, or plain rows). */
struct PngWriteOptions {
    int interlace;
};

/* Every alpha byte of the block is 255. */
bool
AllOpaque(const Tk_PhotoImageBlock *block, int alpha)
{
    for (int y = 0; y < block->height; y++) {
	const unsigned char *a = block->pixelPtr + (size_t) y * block->pitch + alpha;
	unsigned char all = 255;
	for (int x = 0; x < block->width; x++, a += block->pixelSize) {
	    all &= *a;
	}
	if (all != 255) {
	    return false;
	}
    }
    return true;
}

/* The samples of the pixels x0, x0 + step, ... of block row y, channels
 * (1 to 4) per pixel: red (or grey), green, blue, alpha. */
void
GatherRow(const Tk_PhotoImageBlock *block, int y, int x0, int step, int channels,
	const int *off, unsigned char *dst)
{
    const unsigned char *src = block->pixelPtr + (size_t) y * block->pitch
	    + (size_t) x0 * block->pixelSize;
    const size_t advance = (size_t) step * block->pixelSize;
    const int w = block->width;
    switch (channels) {
    case 1:
	for (int x = x0; x < w; x += step, src += advance) {
	    *dst++ = src[off[0]];
	}
	break;
    case 2:
	for (int x = x0; x < w; x += step, src += advance) {
	    dst[0] = src[off[0]];
	    dst[1] = src[off[3]];
	    dst += 2;
	}
	break;
    case 3:
	if (block->pixelSize == 4 && off[0] == 0 && off[1] == 1 && off[2] == 2) {
	    if (step == 1) {
		/* Every pixel of the row (plain rows, Adam7's last pass):
		 * the frame's packing, four pixels at a time. */
		Tk_PhotoImageBlock row = *block;
		row.pixelPtr = const_cast<unsigned char *>(src);
		row.width = w - x0;
		row.height = 1;
		RasPackRgb(&row, false, dst, (size_t) row.width * 3);
		break;
	    }
	    /* Tk's own layout: each pixel's four bytes copied at once, the
	     * fourth overwritten by the next pixel; the last pixel's three. */
	    int x = x0;
	    for (; x + step < w; x += step, src += advance) {
		memcpy(dst, src, 4);
		dst += 3;
	    }
	    dst[0] = src[0];
	    dst[1] = src[1];
	    dst[2] = src[2];
	    break;
	}
	for (int x = x0; x < w; x += step, src += advance) {
	    dst[0] = src[off[0]];
	    dst[1] = src[off[1]];
	    dst[2] = src[off[2]];
	    dst += 3;
	}
	break;
    default:
	for (int x = x0; x < w; x += step, src += advance) {
	    dst[0] = src[off[0]];
	    dst[1] = src[off[1]];
	    dst[2] = src[off[2]];
	    dst[3] = src[off[3]];
	    dst += 4;
	}
	break;
    }
}

/* The sum of the filtered bytes taken as signed: the usual measure of
 * how well a filter predicts a row (smaller compresses better). */
uint64_t
SignedSum(const unsigned char *p, size_t n)
{
    uint64_t s = 0;
    for (size_t i = 0; i < n; i++) {
	int v = (signed char) p[i];
	s += (unsigned) (v < 0 ? -v : v);
    }
    return s;
}

/* The filters of PNG (the numbers are the filter bytes), and the choice
 * made row by row. */
enum {
    FILTER_NONE, FILTER_SUB, FILTER_UP, FILTER_AVERAGE, FILTER_PAETH, FILTER_BY_ROW
};

/*
 * One row of n bytes (bpp bytes a pixel, bpp <= n) filtered with one of
 * the five filters against the row above (zeros for a pass's first row)
 * into out (n bytes). The bytes left of the first pixel are predicted
 * from nothing, as PNG defines it.
 */
void
ApplyFilter(int filter, const unsigned char *raw, const unsigned char *prev, size_t n,
	size_t bpp, unsigned char *out)
{
    switch (filter) {
    case FILTER_NONE:
	memcpy(out, raw, n);
	break;
    case FILTER_SUB:
	memcpy(out, raw, bpp);
	for (size_t i = bpp; i < n; i++) {
	    out[i] = (unsigned char) (raw[i] - raw[i - bpp]);
	}
	break;
    case FILTER_UP:
	for (size_t i = 0; i < n; i++) {
	    out[i] = (unsigned char) (raw[i] - prev[i]);
	}
	break;
    case FILTER_AVERAGE:
	for (size_t i = 0; i < bpp; i++) {
	    out[i] = (unsigned char) (raw[i] - (prev[i] >> 1));
	}
	for (size_t i = bpp; i < n; i++) {
	    out[i] = (unsigned char) (raw[i] - ((raw[i - bpp] + prev[i]) >> 1));
	}
	break;
    default:	/* FILTER_PAETH */
	for (size_t i = 0; i < bpp; i++) {
	    out[i] = (unsigned char) (raw[i] - prev[i]);
	}
	for (size_t i = bpp; i < n; i++) {
	    int a = raw[i - bpp], u = prev[i], c = prev[i - bpp];
	    int pa = u - c, pb = a - c;
	    int pc = pa + pb;
	    pa = pa < 0 ? -pa : pa;
	    pb = pb < 0 ? -pb : pb;
	    pc = pc < 0 ? -pc : pc;
	    int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? u : c);
	    out[i] = (unsigned char) (raw[i] - pred);
	}
	break;
    }
}

/*
 * One row of n bytes (bpp bytes a pixel) filtered against the row above
 * (zeros for a pass's first row) into out: the filter byte, then the
 * bytes. filter is one of the five, or FILTER_BY_ROW: of the five, the one
 * whose output has the smallest signed sum (cand holds 4 n bytes for the
 * candidates).
 */
void
FilterRow(int filter, const unsigned char *raw, const unsigned char *prev, size_t n, int bpp,
	unsigned char *cand, unsigned char *out)
{
    const size_t b = (size_t) bpp < n ? (size_t) bpp : n;
    if (filter != FILTER_BY_ROW) {
	out[0] = (unsigned char) filter;
	ApplyFilter(filter, raw, prev, n, b, out + 1);
	return;
    }
    const unsigned char *rows[5] = {raw, cand, cand + n, cand + 2 * n, cand + 3 * n};
    int best = 0;
    uint64_t bestSum = SignedSum(raw, n);
    for (int f = FILTER_SUB; f <= FILTER_PAETH; f++) {
	ApplyFilter(f, raw, prev, n, b, (unsigned char *) rows[f]);
	uint64_t s = SignedSum(rows[f], n);
	if (s < bestSum) {
	    best = f;
	    bestSum = s;
	}
    }
    out[0] = (unsigned char) best;
    memcpy(out + 1, rows[best], n);
}

/* Packs a row of n palette indices into depth (1, 2 or 4) bits each, in
 * place, the leftmost pixel in the high bits of a byte. */
void
PackRow(unsigned char *row, size_t n, int depth)
{
    const int perByte = 8 / depth;
    for (size_t j = 0, i = 0; i < n; j++) {
	unsigned v = 0;
	for (int m = 0; m < perByte; m++, i++) {
	    v = (v << depth) | (i < n ? row[i] : 0u);
	}
	row[j] = (unsigned char) v;
    }
}

/* Bytes of a row of w pixels of channels samples of depth bits. */
size_t
PackedBytes(size_t w, size_t channels, int depth)
{
    return depth == 8 ? w * channels : (w * (size_t) depth + 7) / 8;
}

/* Bytes of the filtered rows of a w x h image, interlaced or not; false
 * when the count overflows. */
bool
FilteredSize(size_t w, size_t h, size_t channels, int depth, bool interlace, size_t *total)
{
    size_t sum = 0;
    for (int p = 0; p < (interlace ? 7 : 1); p++) {
	const size_t x0 = interlace ? (size_t) adam7[p][0] : 0;
	const size_t y0 = interlace ? (size_t) adam7[p][1] : 0;
	const size_t dx = interlace ? (size_t) adam7[p][2] : 1;
	const size_t dy = interlace ? (size_t) adam7[p][3] : 1;
	if (w <= x0 || h <= y0) {
	    continue;
	}
	size_t pw = (w - x0 + dx - 1) / dx, ph = (h - y0 + dy - 1) / dy, row, part;
	if (!RasMul(pw, channels, &row)) {
	    return false;
	}
	row = PackedBytes(pw, channels, depth);
	if (!RasMul(row + 1, ph, &part)
		|| __builtin_add_overflow(sum, part, &sum)) {
	    return false;
	}
    }
    *total = sum;
    return true;
}

/* ---- Image data: filtered and compressed on several threads ------------ */

/*
 * The rows are filtered in bands and the filtered data is compressed in
 * pieces of a size set by the data's size, each piece by libdeflate on
 * its own, on up to eight threads. The pieces are joined into one zlib stream as a parallel
 * gzip joins its pieces: each piece but the last loses the final mark of
 * its last deflate block and ends with an empty stored block, which brings
 * it to a byte boundary. As the bands and pieces do not depend on the
 * number of threads, neither do the bytes of the file. A piece cannot
 * refer to the data of the one before, which costs a fraction of a
 * percent of size.
 */
const size_t PNG_PIECE_SIZE = 1 << 20;	/* filtered bytes a piece, about */
const size_t PNG_MIN_PIECE = 1 << 18;	/* the least bytes a piece */
const int PNG_BAND_ROWS = 64;		/* rows a filtering task */
const int PNG_SAMPLE_ROWS = 4;		/* rows of a band its filter is tried on */
const int PNG_MAX_THREADS = 8;

/*
 * Runs task(i, state) for i in 0 .. count - 1 on up to PNG_MAX_THREADS
 * threads (the calling one included; only that one for small work, where
 * starting threads costs more than they save), each with a State of its
 * own; all are joined before it returns. Threads that cannot be started leave their
 * share to the others. Tasks must not throw and touch no Tcl or Tk state.
 */
template <typename State, typename Task>
void
RunTasks(int count, bool small, const Task &task)
{
    unsigned cores = std::thread::hardware_concurrency();
    int n = cores == 0 || small ? 1
	    : (int) (cores < (unsigned) PNG_MAX_THREADS ? cores : PNG_MAX_THREADS);
    /* RASTR_PNG_THREADS caps the number (the bytes written stay the same). */
    const char *cap = getenv("RASTR_PNG_THREADS");
    if (cap != nullptr && atoi(cap) >= 1 && atoi(cap) < n) {
	n = atoi(cap);
    }
    if (n > count) {
	n = count;
    }
    std::atomic<int> next(0);
    auto worker = [&]() {
	State state;
	for (int i; (i = next.fetch_add(1)) < count;) {
	    task(i, state);
	}
    };
    std::vector<std::thread> threads;
    try {
	threads.reserve((size_t) (n > 1 ? n - 1 : 0));
	for (int k = 1; k < n; k++) {
	    threads.emplace_back(worker);
	}
    } catch (...) {
	/* fewer threads */
    }
    worker();
    for (std::thread &t : threads) {
	t.join();
    }
}

/* A buffer from malloc, for the worker threads (Tcl's allocator keeps
 * state per thread). */
struct MallocBuffer {
    unsigned char *p = nullptr;
    ~MallocBuffer() { free(p); }
    bool Alloc(size_t n) { free(p); p = (unsigned char *) malloc(n ? n : 1); return p != nullptr; }
};

/* One filtering task: rows first .. last (exclusive, in pass rows) of a
 * pass, written at out. */
struct FilterTask {
    int x0, y0, dx, dy;		/* the pass */
    int first, last;
    size_t pixels;		/* of a row of the pass */
    size_t n;			/* bytes of a row of the pass */
    unsigned char *out;
    /* Set by the task: the bytes of its sample rows, filtered, and their
     * compressed size with the filter chosen. */
    size_t sampleIn, sampleOut;
};

/* A piece of the filtered data and its compressed form. */
struct Piece {
    const unsigned char *in;
    size_t inLen;
    MallocBuffer out;
    size_t outLen, room;
    bool ok;
};

/*
 * A walk over the blocks of a raw deflate stream that decodes its codes
 * but writes nothing out, to find where its last block begins: what joins
 * the pieces. It costs a fraction of inflating (most pieces compress ten
 * times and more, and matches are passed over, not copied). Bits are
 * taken least significant first; a Huffman code is looked up in a table
 * of every pattern of its longest code's length, entered by bit-reversed
 * codes, each entry the symbol shifted by 4 and the code's length (0: no
 * code has that pattern).
 */
class BlockWalker {
public:
    BlockWalker(const unsigned char *d, size_t n) : data(d), len(n), pos(0), buf(0), count(0) {}

    /* The bit where the last block begins and the bit just past its end;
     * false when the stream is not a complete deflate stream. */
    bool Walk(size_t *lastBlock, size_t *end)
    {
	for (;;) {
	    *lastBlock = Position();
	    const unsigned final = Bits(1), type = Bits(2);
	    bool ok = type == 0 ? Stored()
		    : type == 1 ? Fixed() && Codes()
		    : type == 2 ? Dynamic() && Codes()
		    : false;
	    if (!ok || pos > len + 8) {
		return false;
	    }
	    if (final) {
		*end = Position();
		return *end <= len * 8;
	    }
	}
    }

private:
    enum { MAX_BITS = 15 };
    struct Table {
	uint16_t entry[1 << MAX_BITS];
	int bits;		/* of the longest code */
    };

    size_t Position() const { return pos * 8 - (size_t) count; }
    /* At least n (<= 32) bits in buf; zeros past the end of the data (the
     * walk then fails on the position). */
    void Need(int n)
    {
	if (count >= n) {
	    return;
	}
	if (pos + 8 <= len) {
	    /* as many whole bytes as buf has room for, in one load */
	    uint64_t word;
	    memcpy(&word, data + pos, 8);
	    if (!RasHostIsLittleEndian()) {
		word = __builtin_bswap64(word);
	    }
	    buf |= word << count;
	    const int take = (63 - count) >> 3;
	    pos += (size_t) take;
	    count += take * 8;
	    return;
	}
	while (count < n) {
	    buf |= (uint64_t) (pos < len ? data[pos] : 0) << count;
	    pos++;
	    count += 8;
	}
    }
    unsigned Bits(int n)
    {
	Need(n);
	unsigned v = (unsigned) (buf & ((1u << n) - 1));
	buf >>= n;
	count -= n;
	return v;
    }
    /* The next symbol of a table's code, or -1 for a pattern of no code. */
    int Symbol(const Table &t)
    {
	Need(t.bits);
	unsigned e = t.entry[buf & ((1u << t.bits) - 1)];
	int n = (int) (e & 15);
	if (n == 0) {
	    return -1;
	}
	buf >>= n;
	count -= n;
	return (int) (e >> 4);
    }

    /* The canonical code of lengths[0 .. n - 1] into t; false when the
     * lengths over-subscribe the code. An incomplete code is allowed
     * (deflate writes one for a single distance). */
    static bool Build(const unsigned char *lengths, int n, Table *t)
    {
	int counts[MAX_BITS + 1] = {0};
	for (int i = 0; i < n; i++) {
	    counts[lengths[i]]++;
	}
	counts[0] = 0;
	int left = 1, bits = 1;
	for (int l = 1; l <= MAX_BITS; l++) {
	    left = 2 * left - counts[l];
	    if (left < 0) {
		return false;
	    }
	    if (counts[l] > 0) {
		bits = l;
	    }
	}
	unsigned next[MAX_BITS + 2];
	next[1] = 0;
	for (int l = 1; l <= MAX_BITS; l++) {
	    next[l + 1] = (next[l] + (unsigned) counts[l]) << 1;
	}
	t->bits = bits;
	memset(t->entry, 0, sizeof(uint16_t) << bits);
	for (int sym = 0; sym < n; sym++) {
	    const int l = lengths[sym];
	    if (l == 0) {
		continue;
	    }
	    unsigned code = next[l]++, rev = 0;
	    for (int i = 0; i < l; i++) {
		rev = (rev << 1) | ((code >> i) & 1);
	    }
	    for (unsigned k = rev; k < (1u << bits); k += 1u << l) {
		t->entry[k] = (uint16_t) ((sym << 4) | l);
	    }
	}
	return true;
    }

    /* A stored block: to the byte boundary, LEN and its complement, LEN
     * bytes. */
    bool Stored()
    {
	Bits(count % 8);
	size_t at = Position() / 8;
	if (at + 4 > len) {
	    return false;
	}
	unsigned n = RasLe16(data + at), check = RasLe16(data + at + 2);
	if ((n ^ 0xFFFF) != check || at + 4 + n > len) {
	    return false;
	}
	pos = at + 4 + n;
	buf = 0;
	count = 0;
	return true;
    }

    /* The codes of a block of fixed Huffman codes. */
    bool Fixed()
    {
	unsigned char lengths[288 + 32];
	memset(lengths, 8, 144);
	memset(lengths + 144, 9, 112);
	memset(lengths + 256, 7, 24);
	memset(lengths + 280, 8, 8);
	memset(lengths + 288, 5, 32);
	return Build(lengths, 288, &lit) && Build(lengths + 288, 32, &dist);
    }

    /* The codes of a block of dynamic Huffman codes, from its header. */
    bool Dynamic()
    {
	static const unsigned char order[19] = {
	    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15
	};
	const int nlit = (int) Bits(5) + 257, ndist = (int) Bits(5) + 1;
	const int nlen = (int) Bits(4) + 4;
	unsigned char lengths[288 + 32];
	memset(lengths, 0, 19);
	for (int i = 0; i < nlen; i++) {
	    lengths[order[i]] = (unsigned char) Bits(3);
	}
	if (!Build(lengths, 19, &lit)) {
	    return false;
	}
	for (int i = 0; i < nlit + ndist;) {
	    int sym = Symbol(lit);
	    if (sym < 0) {
		return false;
	    }
	    if (sym < 16) {
		lengths[i++] = (unsigned char) sym;
		continue;
	    }
	    unsigned char v = 0;
	    int repeat;
	    if (sym == 16) {
		if (i == 0) {
		    return false;
		}
		v = lengths[i - 1];
		repeat = 3 + (int) Bits(2);
	    } else if (sym == 17) {
		repeat = 3 + (int) Bits(3);
	    } else {
		repeat = 11 + (int) Bits(7);
	    }
	    if (i + repeat > nlit + ndist) {
		return false;
	    }
	    memset(lengths + i, v, (size_t) repeat);
	    i += repeat;
	}
	return lengths[256] != 0 && Build(lengths, nlit, &lit)
		&& Build(lengths + nlit, ndist, &dist);
    }

    /* The symbols of a block to its end code; the extra bits of lengths
     * and distances are passed over. */
    bool Codes()
    {
	static const unsigned char lengthExtra[29] = {
	    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0
	};
	static const unsigned char distExtra[30] = {
	    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11,
	    12, 12, 13, 13
	};
	while (pos <= len + 8) {
	    int sym = Symbol(lit);
	    if (sym < 256) {
		if (sym < 0) {
		    return false;
		}
		continue;
	    }
	    if (sym == 256) {
		return true;
	    }
	    if (sym > 285) {
		return false;
	    }
	    Bits(lengthExtra[sym - 257]);
	    int d = Symbol(dist);
	    if (d < 0 || d > 29) {
		return false;
	    }
	    Bits(distExtra[d]);
	}
	return false;
    }

    const unsigned char *data;
    size_t len, pos;	/* bytes of the data, bytes taken into buf */
    uint64_t buf;
    int count;		/* bits in buf */
    Table lit, dist;	/* also the code of the code lengths */
};

/* The bit where the last block of a raw deflate stream begins and the bit
 * just past its end; false when it is no complete deflate stream. */
bool
FindLastBlock(const unsigned char *data, size_t len, size_t *lastBlock, size_t *end)
{
    std::unique_ptr<BlockWalker> walker(new (std::nothrow) BlockWalker(data, len));
    return walker && walker->Walk(lastBlock, end);
}

/* Compresses a piece; all but the last are made to continue into the next. */
bool
CompressPiece(struct libdeflate_compressor *c, Piece *piece, bool last)
{
    piece->room = libdeflate_deflate_compress_bound(c, piece->inLen) + 8;
    if (!piece->out.Alloc(piece->room)) {
	return false;
    }
    size_t n = libdeflate_deflate_compress(c, piece->in, piece->inLen, piece->out.p,
	    piece->room - 8);
    if (n == 0) {
	return false;
    }
    if (!last) {
	size_t lastBlock, end;
	if (!FindLastBlock(piece->out.p, n, &lastBlock, &end) || end > n * 8) {
	    return false;
	}
	unsigned char *o = piece->out.p;
	o[lastBlock / 8] &= (unsigned char) ~(1u << (lastBlock % 8));	/* not final */
	/* An empty stored block: three zero bits, zero bits to the byte
	 * boundary, then LEN 0 and NLEN 0xFFFF. */
	o[end / 8] &= (unsigned char) ((1u << (end % 8)) - 1);
	size_t bytes = (end + 3 + 7) / 8;
	for (size_t i = (end + 7) / 8; i < bytes; i++) {
	    o[i] = 0;
	}
	o[bytes] = 0x00;
	o[bytes + 1] = 0x00;
	o[bytes + 2] = 0xFF;
	o[bytes + 3] = 0xFF;
	n = bytes + 4;
    }
    piece->outLen = n;
    return true;
}

/* Splits the filtering of the block's rows into tasks: bands of
 * PNG_BAND_ROWS rows of each pass (one pass unless interlaced), each
 * writing its filtered rows at its place in filtered. */
void
PlanFilterTasks(const Tk_PhotoImageBlock *block, int channels, int depth, bool interlace,
	unsigned char *filtered, std::vector<FilterTask> *tasks)
{
    size_t at = 0;
    for (int p = 0; p < (interlace ? 7 : 1); p++) {
	FilterTask t;
	t.sampleIn = t.sampleOut = 0;
	t.x0 = interlace ? adam7[p][0] : 0;
	t.y0 = interlace ? adam7[p][1] : 0;
	t.dx = interlace ? adam7[p][2] : 1;
	t.dy = interlace ? adam7[p][3] : 1;
	if (block->width <= t.x0 || block->height <= t.y0) {
	    continue;
	}
	t.pixels = (size_t) ((block->width - t.x0 + t.dx - 1) / t.dx);
	t.n = PackedBytes(t.pixels, (size_t) channels, depth);
	const int rows = (block->height - t.y0 + t.dy - 1) / t.dy;
	for (int r = 0; r < rows; r += PNG_BAND_ROWS) {
	    t.first = r;
	    t.last = r + PNG_BAND_ROWS < rows ? r + PNG_BAND_ROWS : rows;
	    t.out = filtered + at;
	    at += (size_t) (t.last - t.first) * (t.n + 1);
	    tasks->push_back(t);
	}
    }
}

/* What the filtering tasks share: the block, the samples taken of each
 * pixel (channels of them at off[], as GatherRow takes them), their depth
 * (below 8 for small palettes) and the bytes of an unpacked image row. */
struct FilterJob {
    const Tk_PhotoImageBlock *block;
    int channels;
    const int *off;
    int depth;
    bool palette;
    bool trial;		/* filters tried on samples, else chosen by row */
    size_t rowBytes;
};

/* The memory of one filtering thread: the row, the row above and four
 * candidates; the sample rows, raw and filtered, and their compressed
 * form; the compressor of the trials. */
struct FilterState {
    MallocBuffer rows, sample, packed;
    size_t packedRoom = 0;
    struct libdeflate_compressor *trial = nullptr;
    bool ready = false;
    ~FilterState() { if (trial) libdeflate_free_compressor(trial); }

    /* The memory of a job; false when it cannot be had (tried again by
     * the next task). */
    bool Init(const FilterJob &job)
    {
	if (ready) {
	    return true;
	}
	if (!job.trial) {
	    ready = rows.Alloc(6 * job.rowBytes);
	    return ready;
	}
	if (trial == nullptr
		&& (trial = libdeflate_alloc_compressor(PNG_TRIAL_LEVEL)) == nullptr) {
	    return false;
	}
	const size_t sampled = PNG_SAMPLE_ROWS * (job.rowBytes + 1);
	packedRoom = libdeflate_deflate_compress_bound(trial, sampled);
	ready = rows.Alloc(6 * job.rowBytes)
		&& sample.Alloc((PNG_SAMPLE_ROWS + 1) * job.rowBytes + sampled)
		&& packed.Alloc(packedRoom);
	return ready;
    }
};

/* Row r of the task's pass into dst, packed to the depth; zeros for the
 * row above the first. */
void
PassRow(const FilterJob &job, const FilterTask &t, int r, unsigned char *dst)
{
    if (r < 0) {
	memset(dst, 0, t.n);
	return;
    }
    GatherRow(job.block, t.y0 + r * t.dy, t.x0, t.dx, job.channels, job.off, dst);
    if (job.depth < 8) {
	PackRow(dst, t.pixels, job.depth);
    }
}

/*
 * The filter of a band: a few rows from its middle are filtered with each
 * candidate (Sub, Up) and compressed; the candidate of the smallest output
 * wins (Sub on a tie). Where the better of them deflated to less than a
 * quarter (drawings, smooth pictures), None is tried as well: the flat
 * areas and repeated shapes of drawings with smoothed edges (too many
 * colours for a palette) repeat best unfiltered, which takes an eighth
 * off their files; it won no band of a photograph or of a smooth
 * picture, and photographs never try it. The signed sum that chooses
 * row by row is a poor guide where rows are far apart (the first passes
 * of Adam7) or where deflate finds repeats: one filter for the band
 * compresses better (a thirtieth off photographs, a twentieth off smooth
 * pictures), and is cheaper to apply than five. The choice by row as a
 * candidate won one band in ten of photographs and smooth pictures and
 * made neither smaller; it took half the bands of a drawing blurred by 2
 * pixels, 3 % smaller, at half as many trials again and five filters a
 * sample row (None wins back a third of that). Paeth or Average for a
 * whole band won a few bands but made no file smaller. Records the
 * sample sizes in t.
 */
int
ChooseFilter(const FilterJob &job, FilterTask *t, FilterState *s)
{
    static const int candidates[] = {FILTER_SUB, FILTER_UP, FILTER_NONE};
    const size_t n = t->n;
    const int bpp = job.depth == 8 ? job.channels : 1;
    const int count = t->last - t->first < PNG_SAMPLE_ROWS ? t->last - t->first
	    : PNG_SAMPLE_ROWS;
    const int first = t->first + (t->last - t->first - count) / 2;
    unsigned char *raw = s->sample.p, *out = raw + (size_t) (count + 1) * n;
    for (int k = 0; k <= count; k++) {
	PassRow(job, *t, first - 1 + k, raw + (size_t) k * n);
    }
    const size_t in = (size_t) count * (n + 1);
    int best = FILTER_SUB;
    size_t bestSize = SIZE_MAX;
    for (int f : candidates) {
	if (f == FILTER_NONE && bestSize * 4 >= in) {
	    break;
	}
	for (int k = 0; k < count; k++) {
	    FilterRow(f, raw + (size_t) (k + 1) * n, raw + (size_t) k * n, n, bpp,
		    s->rows.p + 2 * job.rowBytes, out + (size_t) k * (n + 1));
	}
	size_t size = libdeflate_deflate_compress(s->trial, out, in, s->packed.p, s->packedRoom);
	if (size == 0) {
	    size = in;	/* cannot happen within the bound: as incompressible */
	}
	if (size < bestSize) {
	    best = f;
	    bestSize = size;
	}
    }
    t->sampleIn = in;
    t->sampleOut = bestSize;
    return best;
}

/* Filters the rows of one task: palette indices unfiltered (no filter
 * predicts an index; the files of drawings come out a tenth smaller),
 * other samples with the filter ChooseFilter finds, or chosen row by row
 * in a small image. False when the thread's memory cannot be had. */
bool
FilterBand(const FilterJob &job, FilterTask *t, FilterState *s)
{
    if (!s->Init(job)) {
	return false;
    }
    const int filter = job.palette ? FILTER_NONE
	    : job.trial ? ChooseFilter(job, t, s) : FILTER_BY_ROW;
    const int bpp = job.depth == 8 ? job.channels : 1;
    unsigned char *raw = s->rows.p, *prev = raw + job.rowBytes;
    unsigned char *cand = raw + 2 * job.rowBytes;
    PassRow(job, *t, t->first - 1, prev);
    unsigned char *out = t->out;
    for (int r = t->first; r < t->last; r++) {
	PassRow(job, *t, r, raw);
	FilterRow(filter, raw, prev, t->n, bpp, cand, out);
	out += t->n + 1;
	std::swap(raw, prev);
    }
    return true;
}

/*
 * The rows of the block filtered into filtered (total bytes, as
 * FilteredSize counts them) on the threads, and the deflate level for
 * them in *levelPtr: the palette level for indices, else the smooth level
 * for data whose samples deflated to less than an eighth (smooth pictures
 * and drawings, where a higher level pays), the photograph level
 * otherwise (and for small images, which try no samples). False when
 * memory ran out.
 */
bool
FilterImage(const FilterJob &job, bool interlace, unsigned char *filtered, size_t total,
	int *levelPtr)
{
    std::vector<FilterTask> tasks;
    try {
	PlanFilterTasks(job.block, job.channels, job.depth, interlace, filtered, &tasks);
    } catch (...) {
	return false;
    }
    std::atomic<bool> failed(false);
    RunTasks<FilterState>((int) tasks.size(), total < PNG_PIECE_SIZE,
	    [&](int i, FilterState &s) {
	if (!FilterBand(job, &tasks[(size_t) i], &s)) {
	    failed = true;
	}
    });
    if (failed) {
	return false;
    }
    uint64_t in = 0, out = 0;
    for (const FilterTask &t : tasks) {
	in += t.sampleIn;
	out += t.sampleOut;
    }
    *levelPtr = job.palette ? PNG_PALETTE_LEVEL
	    : out * 8 < in ? PNG_SMOOTH_LEVEL : PNG_DEFLATE_LEVEL;
    return true;
}

/*
 * The bytes of a piece of total filtered bytes: about PNG_PIECE_SIZE, but
 * as many pieces as make whole rounds of PNG_MAX_THREADS threads (a last
 * round of one piece would keep the others waiting), none below
 * PNG_MIN_PIECE. Depends on the data's size only, never on the threads.
 */
size_t
PieceSize(size_t total)
{
    size_t count = (total + PNG_PIECE_SIZE - 1) / PNG_PIECE_SIZE;
    if (count > 1) {
	const size_t rounds = (count + PNG_MAX_THREADS - 1) / PNG_MAX_THREADS;
	const size_t most = (total + PNG_MIN_PIECE - 1) / PNG_MIN_PIECE;
	count = rounds * PNG_MAX_THREADS < most ? rounds * PNG_MAX_THREADS : most;
    }
    return count > 1 ? (total + count - 1) / count : (total ? total : 1);
}

/*
 * The filtered data (total bytes) compressed into one zlib stream: *data
 * (from malloc) and *length. The pieces are compressed on the threads,
 * each thread with its own compressor. False when memory ran out.
 */
bool
DeflateImage(const unsigned char *filtered, size_t total, int level, unsigned char **data,
	size_t *length)
{
    const size_t size = PieceSize(total);
    const size_t count = (total + size - 1) / size;
    std::unique_ptr<Piece[]> pieces(new (std::nothrow) Piece[count ? count : 1]);
    if (!pieces) {
	return false;
    }
    for (size_t i = 0; i < count; i++) {
	pieces[i].in = filtered + i * size;
	pieces[i].inLen = i + 1 < count ? size : total - i * size;
	pieces[i].ok = false;
    }
    struct DeflateState {
	struct libdeflate_compressor *c = nullptr;
	~DeflateState() { if (c) libdeflate_free_compressor(c); }
    };
    RunTasks<DeflateState>((int) count, total < PNG_PIECE_SIZE, [&](int i, DeflateState &s) {
	if (s.c == nullptr && (s.c = libdeflate_alloc_compressor(level)) == nullptr) {
	    return;
	}
	pieces[(size_t) i].ok = CompressPiece(s.c, &pieces[(size_t) i], (size_t) i + 1 == count);
    });

    /* zlib header (deflate, 32 KB window), the pieces, the Adler-32 of all. */
    size_t zlen = 6;
    for (size_t i = 0; i < count; i++) {
	if (!pieces[i].ok) {
	    return false;
	}
	zlen += pieces[i].outLen;
    }
    unsigned char *z = (unsigned char *) malloc(zlen);
    if (z == nullptr) {
	return false;
    }
    z[0] = 0x78;
    z[1] = 0x5E;
    size_t pos = 2;
    for (size_t i = 0; i < count; i++) {
	memcpy(z + pos, pieces[i].out.p, pieces[i].outLen);
	pos += pieces[i].outLen;
    }
    RasPutBe32(z + pos, libdeflate_adler32(1, filtered, total));
    *data = z;
    *length = zlen;
    return true;
}

/*
 * The image data of the block (channels samples a pixel taken at off[],
 * as GatherRow does; depth bits a sample, below 8 for small palettes),
 * filtered row by row (FilterImage) and compressed into one zlib stream
 * (DeflateImage): *data (from malloc) and *length. False when memory ran
 * out or the sizes overflow.
 */
bool
EncodeImageData(const Tk_PhotoImageBlock *block, int channels, const int *off, int depth,
	bool palette, bool interlace, unsigned char **data, size_t *length)
{
    const size_t width = (size_t) block->width, height = (size_t) block->height;
    size_t total, rowBytes;
    if (!FilteredSize(width, height, (size_t) channels, depth, interlace, &total)
	    || !RasMul(width, (size_t) channels, &rowBytes) || rowBytes > ((size_t) 1 << 40)) {
	return false;
    }
    /* Trials cost libdeflate's set-up of its tables every time (some
     * 200 KB), which the short samples of a small image do not repay: its
     * rows are filtered as chosen row by row, as on one thread. */
    const bool trial = !palette && total >= PNG_PIECE_SIZE;
    const FilterJob job = {block, channels, off, depth, palette, trial, rowBytes};
    MallocBuffer filtered;
    int level = PNG_DEFLATE_LEVEL;
    return filtered.Alloc(total)
	    && FilterImage(job, interlace, filtered.p, total, &level)
	    && DeflateImage(filtered.p, total, level, data, length);
}

/*
 * The palette of a block of at most 256 distinct colours (with their alpha
 * when alpha >= 0) in the order of their first pixels, and the palette
 * index of every pixel (*indices, from malloc, width x height bytes).
 * False, with nothing allocated, when there are more colours or no memory.
 * Drawings and icons come out at a third of their size and less, and
 * every decoder reads palettes.
 */
bool
BuildPalette(const Tk_PhotoImageBlock *block, int alpha, png_color *palette,
	png_byte *trans, int *count, unsigned char **indices)
{
    size_t n;
    if (!RasMul((size_t) block->width, (size_t) block->height, &n)) {
	return false;
    }
    unsigned char *idx = (unsigned char *) malloc(n ? n : 1);
    if (idx == nullptr) {
	return false;
    }
    RasColourIndex index;
    int used = 0;
    const int *off = block->offset;
    uint32_t lastKey = 0;
    int last = -1;
    unsigned char *dst = idx;
    for (int y = 0; y < block->height; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	for (int x = 0; x < block->width; x++, p += block->pixelSize) {
	    uint32_t key = ((uint32_t) p[off[0]] << 16) | ((uint32_t) p[off[1]] << 8) | p[off[2]];
	    if (alpha >= 0) {
		key |= (uint32_t) p[alpha] << 24;
	    }
	    if (key != lastKey || last < 0) {
		last = index.Find(key);
		if (last < 0) {
		    if (used == 256) {
			free(idx);
			return false;
		    }
		    index.Add(key, used);
		    palette[used].red = (png_byte) (key >> 16);
		    palette[used].green = (png_byte) (key >> 8);
		    palette[used].blue = (png_byte) key;
		    trans[used] = alpha >= 0 ? (png_byte) (key >> 24) : 255;
		    last = used++;
		}
		lastKey = key;
	    }
	    *dst++ = (unsigned char) last;
	}
    }
    *count = used;
    *indices = idx;
    return true;
}

/*
 * Writes the block as an 8-bit PNG, Adam7-interlaced unless asked not to
 * be, with one text chunk per pair in objv[1..]. libpng writes the
 * signature, the header, the text chunks and the end; the image data is
 * filtered here and compressed by libdeflate in one piece, which is
 * several times as fast as zlib at the same size. Arms the jump buffer
 * like ReadPngCore.
 */
int
WritePngCore(PngWrite *w, Tk_PhotoImageBlock *block, int objc, Tcl_Obj *const *objv,
	const PngWriteOptions *opts)
{
    Tcl_Interp *interp = w->err.interp;
    if (setjmp(w->err.jump)) {
	return TCL_ERROR;
    }
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->err, PngError, PngWarning);
    if (w->png == NULL) {
	RasNoMemory(interp, w->name);
	return TCL_ERROR;
    }
    w->info = png_create_info_struct(w->png);
    if (w->info == NULL) {
	RasNoMemory(interp, w->name);
	return TCL_ERROR;
    }
    png_set_write_fn(w->png, w->handle, PngWriteData, PngFlush);

    /* Grey when green and blue sit on red; alpha when the block has it
     * and some pixel is not opaque (Tk hands over RGBA for every photo). */
    int off[4] = {block->offset[0], block->offset[1], block->offset[2], 0};
    bool grey = off[1] == off[0] && off[2] == off[0];
    int alpha = RasAlphaOffset(block);
    if (alpha >= 0 && AllOpaque(block, alpha)) {
	alpha = -1;
    }
    off[3] = alpha;
    int colorType, channels;
    png_color palette[256];
    png_byte trans[256];
    int colours = 0, depth = 8;
    Tk_PhotoImageBlock indexBlock;
    const Tk_PhotoImageBlock *source = block;
    if (!grey && BuildPalette(block, alpha, palette, trans, &colours, &w->indices)) {
	colorType = PNG_COLOR_TYPE_PALETTE;
	channels = 1;
	depth = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
	indexBlock.pixelPtr = w->indices;
	indexBlock.width = block->width;
	indexBlock.height = block->height;
	indexBlock.pitch = block->width;
	indexBlock.pixelSize = 1;
	off[0] = off[1] = off[2] = off[3] = 0;
	source = &indexBlock;
    } else if (grey) {
	colorType = alpha >= 0 ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
	channels = alpha >= 0 ? 2 : 1;
	off[3] = alpha;
    } else {
	colorType = alpha >= 0 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
	channels = alpha >= 0 ? 4 : 3;
    }
    const bool interlace = opts->interlace != 0;
    png_set_IHDR(w->png, w->info, (png_uint_32) block->width, (png_uint_32) block->height, depth,
	    colorType, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
	    PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
	png_set_PLTE(w->png, w->info, palette, colours);
	if (alpha >= 0) {
	    int last = colours;	/* entries after the last translucent one are opaque */
	    while (last > 0 && trans[last - 1] == 255) {
		last--;
	    }
	    if (last > 0) {
		png_set_tRNS(w->png, w->info, trans, last, NULL);
	    }
	}
    }

    for (int i = 1; i + 1 < objc; i += 2) {
	const char *key = Ras_ObjStringEx(objv[i], NULL);
	if (strcmp(key, "-interlace") == 0) {
	    continue;
	}
	png_text text;
	memset(&text, 0, sizeof(text));
	size_t length = 0;
	text.key = (char *) key;
	text.text = Ras_ObjStringEx(objv[i + 1], &length);
	text.text_length = length;
	text.compression = length > 1024 ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
	png_set_text(w->png, w->info, &text, 1);
    }
    /* libpng checks the header here (an empty photo is refused). */
    png_write_info(w->png, w->info);

    size_t packed = 0;
    const bool indexed = colorType == PNG_COLOR_TYPE_PALETTE;
    if (!EncodeImageData(source, channels, off, depth, indexed, interlace, &w->compressed,
	    &packed)) {
	RasNoMemory(interp, w->name);
	return TCL_ERROR;
    }
    for (size_t at = 0; at < packed; at += PNG_IDAT_SIZE) {
	size_t piece = packed - at < PNG_IDAT_SIZE ? packed - at : PNG_IDAT_SIZE;
	png_write_chunk(w->png, (png_const_bytep) "IDAT", w->compressed + at, piece);
    }
    /* libpng's png_write_end would insist on image data written through
     * it; every text chunk went out before the image data. */
    png_write_chunk(w->png, (png_const_bytep) "IEND", NULL, 0);
    return TCL_OK;
}

int
ParsePngWriteOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const *objv, PngWriteOptions *opts)
{
    opts->interlace = 1;
    for (int i = 1; i + 1 < objc; i += 2) {
	if (strcmp(Ras_ObjStringEx(objv[i], NULL), "-interlace") == 0
		&& ParseBoolWord(interp, Ras_ObjStringEx(objv[i + 1], NULL), "interlace",
		    &opts->interlace) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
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
    PngWriteOptions opts;
    if (ParsePngWriteOptions(interp, objc, objv, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    PngWrite w;
    memset(&w, 0, sizeof(w));
    w.err.interp = interp;
    w.handle = handle;
    w.name = name;
    int result = WritePngCore(&w, block, objc, objv, &opts);
    if (w.png != NULL) {
	png_destroy_write_struct(&w.png, &w.info);
    }
    free(w.compressed);
    free(w.indices);
    return result;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc pngDesc = {
    "png", PNG_FIRST_BYTE, ProbePng, ReadPngImage, WritePngImage
};
Tk_PhotoImageFormat pngFormat = RasFormatRecord<pngDesc>();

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
