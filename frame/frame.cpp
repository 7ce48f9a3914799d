/*
 * frame.cpp --
 *
 *	The plug-in frame, compiled into every plug-in. What each function
 *	does, returns and changes is said where frame.h declares it; the
 *	comments here are on how, and on the functions of this file alone.
 */
#include "frame.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "cpu.h"
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

const RasServices *rasServicesPtr = NULL;

int
RasBindBase(Tcl_Interp *interp, const char *version, int exact)
{
    const void *table = NULL;
    if (RasBindWrapper(interp, "rastr::base", version, exact, &table) != TCL_OK) {
	return TCL_ERROR;
    }
    rasServicesPtr = (const RasServices *) table;
    return TCL_OK;
}

int
RasBindWrapper(Tcl_Interp *interp, const char *name, const char *version,
	int exact, const void **tablePtr)
{
    ClientData clientData = NULL;
    if (Tcl_PkgRequireEx(interp, name, version, exact, &clientData) == NULL) {
	return TCL_ERROR;
    }
    if (clientData == NULL) {
	return TCL_ERROR;
    }
    *tablePtr = clientData;
    return TCL_OK;
}

/*
 * Tk grows a photo to the size a match procedure reports before the read
 * procedure sees any data. Tk 8.6 refuses photos above 4 GiB with a clear
 * message, but allocates photos of 2 to 4 GiB and then overruns them. A
 * header that promises 2 GiB or more is reported as 65535 x 65535, which Tk
 * refuses at once ("not enough free memory for image buffer").
 */
bool
RasTooLargeForTk(int width, int height)
{
    /* 4 bytes a pixel: compare without forming the product */
    return width > 0 && height > 0 && width > 0x7fffffff / 4 / height;
}

enum { RAS_MAX_FORMATS = 4 };
static Tk_PhotoImageFormat originalFormats[RAS_MAX_FORMATS];

/*
 * What Tk sees of a match: a match procedure only looks at the data, so
 * whatever it left in the interpreter's result (a refusal of a library, a
 * header parser's complaint) is taken back: only the format that takes the
 * data speaks, in its read procedure. An image larger than the pixel limit
 * is claimed at 1 x 1, so that Tk allocates nothing and the read procedure
 * runs and says why it refuses (Tk would replace the message of a failed
 * match with its own "couldn't recognize data").
 */
static int
GuardMatch(Tcl_Interp *interp, Tcl_InterpState saved, int r, int *widthPtr, int *heightPtr)
{
    if (saved != NULL) {
	Tcl_RestoreInterpState(interp, saved);
    }
    if (r && Ras_CheckPixelLimit != NULL
	    && Ras_CheckPixelLimit(NULL, *widthPtr, *heightPtr) != TCL_OK) {
	*widthPtr = *heightPtr = 1;
    } else if (r && RasTooLargeForTk(*widthPtr, *heightPtr)) {
	*widthPtr = *heightPtr = 65535;
    }
    return r;
}

/* The match procedures Tk is given for the I-th format of a plug-in: the
 * format's own, with the interpreter's state saved before and the guard
 * after. */
template <int I>
static int
GuardedFileMatch(Tcl_Channel chan, const char *fileName, Tcl_Obj *format, int *widthPtr,
	int *heightPtr, Tcl_Interp *interp)
{
    Tcl_InterpState saved = interp != NULL ? Tcl_SaveInterpState(interp, TCL_OK) : NULL;
    int r = originalFormats[I].fileMatchProc(chan, fileName, format, widthPtr, heightPtr, interp);
    return GuardMatch(interp, saved, r, widthPtr, heightPtr);
}

template <int I>
static int
GuardedStringMatch(Tcl_Obj *data, Tcl_Obj *format, int *widthPtr, int *heightPtr,
	Tcl_Interp *interp)
{
    Tcl_InterpState saved = interp != NULL ? Tcl_SaveInterpState(interp, TCL_OK) : NULL;
    int r = originalFormats[I].stringMatchProc(data, format, widthPtr, heightPtr, interp);
    return GuardMatch(interp, saved, r, widthPtr, heightPtr);
}

static const Tk_ImageFileMatchProc *const fileGuards[RAS_MAX_FORMATS] = {
    GuardedFileMatch<0>, GuardedFileMatch<1>, GuardedFileMatch<2>, GuardedFileMatch<3>
};
static const Tk_ImageStringMatchProc *const stringGuards[RAS_MAX_FORMATS] = {
    GuardedStringMatch<0>, GuardedStringMatch<1>, GuardedStringMatch<2>, GuardedStringMatch<3>
};

int
RasInitPlugin(Tcl_Interp *interp, const char *packageName,
	const Tk_PhotoImageFormat *const *formats, int numFormats,
	int (*setup)(Tcl_Interp *interp))
{
    if (Tcl_InitStubs(interp, RAS_STUBS_VERSION, 0) == NULL) {
	return TCL_ERROR;
    }
    if (Tk_InitStubs(interp, RAS_STUBS_VERSION, 0) == NULL) {
	return TCL_ERROR;
    }
    if (RasBindBase(interp, RAS_VERSION, 0) != TCL_OK) {
	return TCL_ERROR;
    }
    if (setup != NULL && setup(interp) != TCL_OK) {
	return TCL_ERROR;
    }
    for (int i = 0; i < numFormats; i++) {
	if (i < RAS_MAX_FORMATS) {
	    originalFormats[i] = *formats[i];
	    Tk_PhotoImageFormat guarded = *formats[i];
	    if (guarded.fileMatchProc != NULL) {
		guarded.fileMatchProc = fileGuards[i];
	    }
	    if (guarded.stringMatchProc != NULL) {
		guarded.stringMatchProc = stringGuards[i];
	    }
	    Tk_CreatePhotoImageFormat(&guarded);
	} else {
	    Tk_CreatePhotoImageFormat(formats[i]);
	}
    }
    if (Tcl_PkgProvideEx(interp, packageName, RAS_VERSION, NULL) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

int
RasParseOptions(Tcl_Interp *interp, Tcl_Obj *format, const char *const *names,
	const char **values)
{
    int objc = 0;
    Tcl_Obj **objv = NULL;
    if (Ras_ObjListElements(interp, format, &objc, &objv) != TCL_OK) {
	return TCL_ERROR;
    }
    for (int i = 1; i < objc; i += 2) {
	int index;
	if (Tcl_GetIndexFromObjStruct(interp, objv[i], names, sizeof(char *),
		"format option", 0, &index) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (i + 1 >= objc) {
	    Tcl_AppendResult(interp, "No value for option \"",
		    Ras_ObjStringEx(objv[i], NULL), "\"", (char *) NULL);
	    return TCL_ERROR;
	}
	values[index] = Ras_ObjStringEx(objv[i + 1], NULL);
    }
    return TCL_OK;
}

int
ParseBoolWord(Tcl_Interp *interp, const char *value, const char *what, int *result)
{
    static const char *const trueWords[] = {"1", "true", "on"};
    static const char *const falseWords[] = {"0", "false", "off"};
    for (const char *w : trueWords) {
	if (RasPrefixMatch(value, w)) {
	    *result = 1;
	    return TCL_OK;
	}
    }
    for (const char *w : falseWords) {
	if (RasPrefixMatch(value, w)) {
	    *result = 0;
	    return TCL_OK;
	}
    }
    Tcl_AppendResult(interp, "invalid ", what, " mode \"", value,
	    "\": should be 1 or 0, on or off, true or false", (char *) NULL);
    return TCL_ERROR;
}

int
RasParseRleOptions(Tcl_Interp *interp, Tcl_Obj *format, RasRleOptions *opts)
{
    static const char *const names[] = {"-compression", "-verbose", "-matte", NULL};
    const char *values[3] = {"rle", "0", "1"};
    if (RasParseOptions(interp, format, names, values) != TCL_OK) {
	return TCL_ERROR;
    }
    /* The empty word is neither: it names no compression. */
    const char *mode = values[0];
    if (mode[0] == 'r' && RasPrefixMatch(mode, "rle")) {
	opts->compress = 1;
    } else if (mode[0] == 'n' && RasPrefixMatch(mode, "none")) {
	opts->compress = 0;
    } else {
	Tcl_AppendResult(interp, "invalid compression mode \"", mode,
		"\": should be rle or none", (char *) NULL);
	return TCL_ERROR;
    }
    if (ParseBoolWord(interp, values[1], "verbose", &opts->verbose) != TCL_OK
	    || ParseBoolWord(interp, values[2], "alpha (matte)", &opts->matte) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

int
RasParseIndexOption(Tcl_Interp *interp, Tcl_Obj *format, int *indexPtr)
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
	size_t n = 0;
	const char *word = Ras_ObjStringEx(objv[1], &n);
	if (n >= 2 && strncmp(word, "-i", 2) == 0 && RasPrefixMatch(word, "-index")) {
	    value = objv[2];
	}
    }
    if (value == NULL) {
	Tcl_AppendResult(interp, "invalid format: \"", Ras_ObjStringEx(format, NULL), "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    return Tcl_GetIntFromObj(interp, value, indexPtr);
}

/*
 * RasTextOut::Open, RasTextOut::Close --
 *
 *	The file of a plain-text writer: opened for writing unless the text
 *	goes into a string, and closed with the first failure of its writes
 *	or of the close (which flushes) reported with the system's reason.
 */
int
RasTextOut::Open(Tcl_Interp *interp, const char *name, const char *bufferSize)
{
    if (text != NULL) {
	return TCL_OK;
    }
    chan = Tcl_OpenFileChannel(interp, name, "w", 0644);
    if (chan == NULL) {
	return TCL_ERROR;
    }
    if (bufferSize != NULL
	    && Tcl_SetChannelOption(interp, chan, "-buffersize", bufferSize) != TCL_OK) {
	Tcl_Close(NULL, chan);
	chan = NULL;
	return TCL_ERROR;
    }
    return TCL_OK;
}

int
RasTextOut::Close(Tcl_Interp *interp, const char *name, bool report)
{
    if (chan == NULL) {
	return TCL_OK;
    }
    int error = failed ? Tcl_GetErrno() : 0;
    if (Tcl_Close(NULL, chan) != TCL_OK && error == 0) {
	error = Tcl_GetErrno();
    }
    chan = NULL;
    if (report && (failed || error != 0)) {
	Tcl_SetErrno(error);
	Tcl_AppendResult(interp, "error writing \"", name, "\": ", Tcl_PosixError(interp),
		(char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* Steps past the last '/', '\\' and ':' in turn, then stops at the first '.'. */
void
RasSymbolName(const char *name, Tcl_DString *symbol)
{
    const char *p = strrchr(name, '/');
    p = p ? p + 1 : name;
    const char *q = strrchr(p, '\\');
    p = q ? q + 1 : p;
    q = strrchr(p, ':');
    p = q ? q + 1 : p;
    q = strchr(p, '.');
    Tcl_DStringInit(symbol);
    Tcl_DStringAppend(symbol, p, q ? (int) (q - p) : -1);
}

bool
RasSkip(DataHandle *handle, uint64_t count)
{
    if (handle->state == RAS_RAW) {
	/* Bytes in memory are passed over where they lie. */
	size_t left = handle->count > 0 ? (size_t) handle->count : 0;
	size_t n = count < left ? (size_t) count : left;
	handle->cursor += n;
	handle->count -= (int) n;
	return n == count;
    }
    char scratch[4096];
    while (count > 0) {
	size_t chunk = count < sizeof(scratch) ? (size_t) count : sizeof(scratch);
	if (Ras_ReadBlock(handle, scratch, chunk) != (int64_t) chunk) {
	    return false;
	}
	count -= chunk;
    }
    return true;
}

RasReport::RasReport(const char *verb, const char *name)
    : chan(Tcl_GetStdChannel(TCL_STDOUT))
{
    Line("%s %s\n", verb, name);
}

RasReport::RasReport()
    : chan(Tcl_GetStdChannel(TCL_STDOUT))
{
}

RasReport::~RasReport()
{
    if (chan != NULL) {
	Tcl_Flush(chan);
    }
}

void
RasReport::Line(const char *fmt, ...)
{
    if (chan == NULL) {
	return;
    }
    char buffer[1024];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = vsnprintf(buffer, sizeof(buffer), fmt, ap);
    va_end(ap);
    if (n >= (int) sizeof(buffer)) {
	/* A long file name: the line is written whole, never cut. */
	char *line = (char *) Tcl_AttemptAlloc((unsigned) n + 1);
	if (line != NULL) {
	    vsnprintf(line, (size_t) n + 1, fmt, again);
	    Tcl_WriteChars(chan, line, n);
	    Tcl_Free(line);
	    va_end(again);
	    return;
	}
    }
    va_end(again);
    Tcl_WriteChars(chan, buffer, -1);
}

int
RasWriteFile(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
	Tk_PhotoImageBlock *block, RasWriteCore *core)
{
    Tcl_Channel chan = Ras_OpenImageFile(interp, fileName, 0644);
    if (chan == NULL) {
	return TCL_ERROR;
    }
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    Tk_PhotoImageBlock b = RasWriterBlock(block);
    int result = core(interp, fileName, format, &handle, &b);
    if (Tcl_Close(interp, chan) == TCL_ERROR) {
	result = TCL_ERROR;
    }
    return result;
}

int
RasWriteString(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block,
	RasWriteCore *core, const char *name)
{
    Tcl_DString text;
    DataHandle handle;
    Tcl_DStringInit(&text);
    Ras_BeginWrite(&text, &handle);
    Tk_PhotoImageBlock b = RasWriterBlock(block);
    int result = core(interp, name, format, &handle, &b);
    Ras_WriteByte(RAS_END, &handle);
    if (result == TCL_ERROR) {
	Tcl_DStringFree(&text);
    } else {
	Tcl_DStringResult(interp, &text);
    }
    return result;
}

int
RasNativeFileName(Tcl_Interp *interp, const char *fileName, Tcl_DString *native)
{
    Tcl_DStringInit(native);
    Tcl_DString translated;
    const char *utf = Tcl_TranslateFileName(interp, fileName, &translated);
    if (utf == NULL) {
	return TCL_ERROR;
    }
    Tcl_Encoding system = Tcl_GetEncoding(NULL, NULL);
    int srcLen = (int) strlen(utf);
    int room = srcLen * 4 + 16;
    int result = TCL_ERROR;
    for (;;) {
	Tcl_DStringSetLength(native, room);
	int read = 0, wrote = 0;
	int r = Tcl_UtfToExternal(NULL, system, utf, srcLen, TCL_ENCODING_STOPONERROR, NULL,
		Tcl_DStringValue(native), room, &read, &wrote, NULL);
	if (r == TCL_OK) {
	    Tcl_DStringSetLength(native, wrote);
	    result = TCL_OK;
	    break;
	}
	if (r == TCL_CONVERT_NOSPACE && room < (1 << 24)) {
	    room *= 2;
	    continue;
	}
	Tcl_DStringSetLength(native, 0);
	if (interp != NULL) {
	    Tcl_ResetResult(interp);
	    Tcl_AppendResult(interp, "couldn't open \"", fileName,
		    "\": the file name cannot be written in the system encoding \"",
		    Tcl_GetEncodingName(system), "\"", (char *) NULL);
	}
	break;
    }
    Tcl_FreeEncoding(system);
    Tcl_DStringFree(&translated);
    return result;
}

int
RasCheckPixelLimit(Tcl_Interp *interp, int64_t width, int64_t height)
{
    if (Ras_CheckPixelLimit == NULL) {
	return TCL_OK;
    }
    return Ras_CheckPixelLimit(interp, width, height);
}

int
RasBeginRegion(Tcl_Interp *interp, Tk_PhotoHandle photo, int imageWidth, int imageHeight,
	int destX, int destY, int width, int height, int srcX, int srcY, RasRegion *region,
	bool expand)
{
    region->srcX = srcX;
    region->srcY = srcY;
    region->destX = destX;
    region->destY = destY;
    region->width = 0;
    region->height = 0;
    if (RasCheckPixelLimit(interp, imageWidth, imageHeight) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!RasClip(imageWidth, imageHeight, srcX, srcY, &width, &height)) {
	return TCL_OK;
    }
    int right = RasFarEdge(destX, width), bottom = RasFarEdge(destY, height);
    if (right < 0 || bottom < 0 || RasTooLargeForTk(right, bottom)) {
	Tcl_ResetResult(interp);
	Tcl_AppendResult(interp, "not enough free memory for image buffer", (char *) NULL);
	return TCL_ERROR;
    }
    if (expand && Ras_ExpandPhoto(interp, photo, right, bottom) != TCL_OK) {
	return TCL_ERROR;
    }
    region->width = width;
    region->height = height;
    return TCL_OK;
}

int
RasBeginStatedRegion(Tcl_Interp *interp, Tk_PhotoHandle photo, int64_t imageWidth,
	int64_t imageHeight, int destX, int destY, int width, int height, int srcX, int srcY,
	RasRegion *region, bool expand)
{
    if (RasCheckPixelLimit(interp, imageWidth, imageHeight) != TCL_OK) {
	return TCL_ERROR;
    }
    if (imageWidth > 0x7fffffff || imageHeight > 0x7fffffff) {
	Tcl_AppendResult(interp, "not enough free memory for image buffer", (char *) NULL);
	return TCL_ERROR;
    }
    return RasBeginRegion(interp, photo, (int) imageWidth, (int) imageHeight, destX, destY,
	    width, height, srcX, srcY, region, expand);
}

void
RasNoMemory(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "not enough memory for image \"", name, "\"", (char *) NULL);
}

void
RasAppendNumber(Tcl_Interp *interp, const char *fmt, long long value)
{
    char buffer[64];
    snprintf(buffer, sizeof(buffer), fmt, value);
    Tcl_AppendResult(interp, buffer, (char *) NULL);
}

int
RasParseGamma(Tcl_Interp *interp, const char *text, float *gamma)
{
    *gamma = (float) atof(text);
    if (!RasUsableGamma(*gamma)) {
	Tcl_AppendResult(interp, "invalid gamma \"", text, "\": should be from 0.01 to 100",
		(char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

RasGammaCurve::RasGammaCurve(float gamma, bool checked)
{
    const bool usable = !checked || RasUsableGamma(gamma);
    for (int i = 0; i < 256; i++) {
	float x = (float) i / 255.0f;
	table[i] = usable ? (float) pow((double) x, 1.0 / (double) gamma) : x;
    }
    table[256] = 1.0f;
}

RasRowPutter::RasRowPutter(Tcl_Interp *ip, Tk_PhotoHandle ph, const Tk_PhotoImageBlock &row,
	int x, int y, int w, int h, int r)
    : interp(ip), photo(ph), block(row), destX(x), destY(y), width(w), height(h), rule(r),
      rowBytes(0)
{
    const int a = row.offset[3];
    const bool alpha = a >= 0 && a < row.pixelSize && a != row.offset[0];
    if (w > 0 && h > 0 && !alpha && (size_t) w * (size_t) h <= 65536) {
	rowBytes = (size_t) w * (size_t) row.pixelSize;
	if (!held.Alloc(rowBytes * (size_t) h, false) || !given.Alloc((size_t) h)) {
	    held.Release();	/* no room: rows go straight through */
	}
    }
}

int
RasRowPutter::Put(int y, const unsigned char *pixels)
{
    if (held.Get() == nullptr || y < destY || y - destY >= height) {
	block.pixelPtr = (unsigned char *) pixels;
	block.width = width;
	block.height = 1;
	return Ras_PutPhotoBlock(interp, photo, &block, destX, y, width, 1, rule);
    }
    const size_t r = (size_t) (y - destY);
    memcpy(held.Get() + r * rowBytes, pixels, rowBytes);
    given[r] = 1;
    return TCL_OK;
}

int
RasRowPutter::Flush()
{
    if (held.Get() == nullptr) {
	return TCL_OK;
    }
    int result = TCL_OK;
    for (int r = 0; r < height;) {
	if (!given[(size_t) r]) {
	    r++;
	    continue;
	}
	int n = 1;
	while (r + n < height && given[(size_t) (r + n)]) {
	    n++;
	}
	block.pixelPtr = held.Get() + (size_t) r * rowBytes;
	block.width = width;
	block.height = n;
	block.pitch = (int) rowBytes;
	if (result == TCL_OK
		&& Ras_PutPhotoBlock(interp, photo, &block, destX, destY + r, width, n, rule)
		    != TCL_OK) {
	    result = TCL_ERROR;
	}
	memset(given.Get() + r, 0, (size_t) n);
	r += n;
    }
    return result;
}

/* ---- Codec libraries that decode from one buffer ---------------------- */

int
RasIntOption(Tcl_Interp *interp, const char *option, const char *value, int lo, int hi,
	const char *range, int *result)
{
    int n;
    if (Tcl_GetInt(interp, value, &n) != TCL_OK) {
	return TCL_ERROR;
    }
    if (n < lo || n > hi) {
	Tcl_AppendResult(interp, "bad ", option, " \"", value, "\": should be ", range,
		(char *) NULL);
	return TCL_ERROR;
    }
    *result = n;
    return TCL_OK;
}

int
RasParseImageIndex(Tcl_Interp *interp, Tcl_Obj *format, int lowest, int *indexPtr)
{
    static const char *const names[] = {"-index", NULL};
    char fallback[32];
    snprintf(fallback, sizeof(fallback), "%d", lowest);
    const char *values[1] = {fallback};
    *indexPtr = lowest;
    if (RasParseOptions(interp, format, names, values) != TCL_OK) {
	return TCL_ERROR;
    }
    return RasIntOption(interp, "-index", values[0], lowest, INT_MAX, "0 or more", indexPtr);
}

void
RasNoSuchImage(Tcl_Interp *interp, int index, const char *name, int count)
{
    char num[32], tail[80];
    snprintf(num, sizeof(num), "%d", index);
    snprintf(tail, sizeof(tail), "\" has %d image%s", count, count == 1 ? "" : "s");
    Tcl_AppendResult(interp, "no image ", num, ": \"", name, tail, (char *) NULL);
}

int
RasFinishRegion(Tcl_Interp *interp, Tk_PhotoHandle photo, int64_t decodedWidth,
	int64_t decodedHeight, RasRegion *region)
{
    if (decodedWidth > INT_MAX || decodedHeight > INT_MAX
	    || !RasClip((int) decodedWidth, (int) decodedHeight, region->srcX, region->srcY,
		&region->width, &region->height)) {
	region->width = region->height = 0;
	return TCL_OK;
    }
    return Ras_ExpandPhoto(interp, photo, region->destX + region->width,
	    region->destY + region->height);
}

Tk_PhotoImageBlock
RasPackedRowLayout(int width, int channels, bool alpha)
{
    Tk_PhotoImageBlock block;
    const bool colour = channels >= 3;
    block.pixelPtr = NULL;
    block.width = width;
    block.height = 1;
    block.pitch = width * channels;
    block.pixelSize = channels;
    block.offset[0] = 0;
    block.offset[1] = colour ? 1 : 0;
    block.offset[2] = colour ? 2 : 0;
    block.offset[3] = alpha ? channels - 1 : 0;
    return block;
}

namespace {

/* The layout of the pixels of RasPutPixels: alpha in 2 and 4 channels. */
Tk_PhotoImageBlock
PackedRow(int width, int channels)
{
    return RasPackedRowLayout(width, channels, channels == 2 || channels == 4);
}

int
AlphaRule(int channels)
{
    return channels == 2 || channels == 4 ? TK_PHOTO_COMPOSITE_OVERLAY : TK_PHOTO_COMPOSITE_SET;
}

} // namespace

int
RasPutPixels(Tcl_Interp *interp, Tk_PhotoHandle photo, const RasRegion &rg,
	const unsigned char *pixels, size_t pitch, int channels)
{
    Tk_PhotoImageBlock block = PackedRow(rg.width, channels);
    RasRowPutter putter(interp, photo, block, rg.destX, rg.destY, rg.width, rg.height,
	    AlphaRule(channels));
    const unsigned char *p = pixels + (size_t) rg.srcY * pitch + (size_t) rg.srcX * channels;
    for (int j = 0; j < rg.height; j++, p += pitch) {
	if (putter.Put(rg.destY + j, p) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

int
RasPutPixels16(Tcl_Interp *interp, Tk_PhotoHandle photo, const RasRegion &rg,
	const unsigned char *pixels, size_t pitch, int channels, uint32_t max, const char *name)
{
    const size_t samples = (size_t) rg.width * channels;
    RasBuffer<unsigned char> row;
    if (max == 0 || !row.Alloc(samples, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block = PackedRow(rg.width, channels);
    RasRowPutter putter(interp, photo, block, rg.destX, rg.destY, rg.width, rg.height,
	    AlphaRule(channels));
    const unsigned char *p = pixels + (size_t) rg.srcY * pitch + (size_t) rg.srcX * channels * 2;
    unsigned char *q = row.Get();
    for (int j = 0; j < rg.height; j++, p += pitch) {
	const unsigned char *s = p;
	for (size_t i = 0; i < samples; i++, s += 2) {
	    uint32_t v = (uint32_t) s[0] | ((uint32_t) s[1] << 8);
	    if (v > max) {
		v = max;
	    }
	    q[i] = (unsigned char) ((v * 255 + max / 2) / max);
	}
	if (putter.Put(rg.destY + j, q) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

bool
RasBlockTranslucent(const Tk_PhotoImageBlock *block)
{
    const int alpha = RasAlphaOffset(block);
    if (alpha < 0) {
	return false;
    }
    for (int y = 0; y < block->height; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch + alpha;
	for (int x = 0; x < block->width; x++, p += block->pixelSize) {
	    if (*p != 255) {
		return true;
	    }
	}
    }
    return false;
}

namespace {

#ifdef RAS_X86
/* Four pixels at a time: 16 bytes in, their 12 colour bytes out (each
 * store of 16 runs 4 bytes into what the next one writes). Returns the
 * pixels packed; the caller packs the rest. */
__attribute__((target("ssse3"))) int
PackRgbxSsse3(const unsigned char *p, int width, unsigned char *q)
{
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    /* the last store ends 4 bytes past its 12: keep it inside the row */
    for (; x + 6 <= width; x += 4, p += 16, q += 12) {
	__m128i v = _mm_loadu_si128((const __m128i *) p);
	_mm_storeu_si128((__m128i *) q, _mm_shuffle_epi8(v, order));
    }
    return x;
}
#endif

/* One row of 4-byte pixels (red, green, blue first) as RGB. */
void
PackRgbxRow(const unsigned char *p, int width, unsigned char *q)
{
    int x = 0;
#ifdef RAS_X86
    if (RasHaveSsse3()) {
	x = PackRgbxSsse3(p, width, q);
	p += 4 * (size_t) x;
	q += 3 * (size_t) x;
    }
#endif
    /* 4 bytes a pixel, the fourth overwritten by the next pixel; the row's
     * last pixel byte by byte, so nothing is written beyond */
    for (; x < width - 1; x++, p += 4, q += 3) {
	memcpy(q, p, 4);
    }
    q[0] = p[0];
    q[1] = p[1];
    q[2] = p[2];
}

} // namespace

void
RasPackRgb(const Tk_PhotoImageBlock *block, bool alpha, unsigned char *dst, size_t pitch)
{
    const int *off = block->offset;
    const int a = alpha ? RasAlphaOffset(block) : -1;
    /* What Tk hands a writer: 4-byte pixels, red, green and blue first */
    const bool rgbx = block->pixelSize == 4 && off[0] == 0 && off[1] == 1 && off[2] == 2;
    for (int y = 0; y < block->height; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	unsigned char *q = dst + (size_t) y * pitch;
	if (rgbx && a == 3) {
	    memcpy(q, p, (size_t) block->width * 4);
	} else if (rgbx && a < 0 && block->width > 0) {
	    PackRgbxRow(p, block->width, q);
	} else if (a >= 0) {
	    for (int x = 0; x < block->width; x++, p += block->pixelSize, q += 4) {
		q[0] = p[off[0]];
		q[1] = p[off[1]];
		q[2] = p[off[2]];
		q[3] = p[a];
	    }
	} else {
	    for (int x = 0; x < block->width; x++, p += block->pixelSize, q += 3) {
		q[0] = p[off[0]];
		q[1] = p[off[1]];
		q[2] = p[off[2]];
	    }
	}
    }
}

int
RasPackBlock(Tcl_Interp *interp, const char *name, const Tk_PhotoImageBlock *block,
	RasBuffer<unsigned char> *packed, size_t *pitchPtr, bool *alphaPtr)
{
    const bool alpha = RasBlockTranslucent(block);
    size_t bytes;
    const size_t w = block->width > 0 ? (size_t) block->width : 0;
    const size_t h = block->height > 0 ? (size_t) block->height : 0;
    if (!RasMul3(w, alpha ? 4 : 3, h, &bytes) || !packed->Alloc(bytes, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    *pitchPtr = w * (alpha ? 4 : 3);
    *alphaPtr = alpha;
    RasPackRgb(block, alpha, packed->Get(), *pitchPtr);
    return TCL_OK;
}

int
RasCheckEncodable(Tcl_Interp *interp, const Tk_PhotoImageBlock *block, const char *what,
	const char *missing)
{
    if (missing != NULL) {
	Tcl_AppendResult(interp, "cannot write ", what, ": ", missing, (char *) NULL);
	return TCL_ERROR;
    }
    return RasRefuseEmpty(interp, block, what);
}

int
RasRefuseEmpty(Tcl_Interp *interp, const Tk_PhotoImageBlock *block, const char *what)
{
    if (block->width <= 0 || block->height <= 0) {
	Tcl_AppendResult(interp, "cannot write an empty image as ", what, (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

int
RasWriteEncoded(Tcl_Interp *interp, DataHandle *handle, const char *name,
	const unsigned char *data, size_t size)
{
    if (Ras_WriteBlock(handle, (const char *) data, size) != (int64_t) size) {
	Tcl_AppendResult(interp, "error writing \"", name, "\": ",
		Tcl_ErrnoMsg(Tcl_GetErrno()), (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- Formats that seek when they write: a stream write core ---------- */

namespace {

/* Block of the copies between a data object, a temporary file and a
 * string. */
const size_t COPY_BLOCK = 2048;

/* A uniquely named file, created empty (mode 0600) in the system's
 * temporary directory, or in the current directory when that fails;
 * removed when the owner goes out of scope. */
class TempFile {
public:
    TempFile() : fd(-1), converted(false) { Tcl_DStringInit(&tclName); }
    ~TempFile() { Remove(); Tcl_DStringFree(&tclName); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    /* prefix: the format's name, upper-cased in the file's name */
    bool Create(const char *prefix)
    {
	const char *dir = getenv("TMPDIR");
	if (dir == NULL || *dir == '\0') {
	    dir = "/tmp";
	}
	return Try(dir, prefix) || Try(".", prefix);
    }
    /* The open descriptor, handed over to the caller. */
    int Release()
    {
	int d = fd;
	fd = -1;
	return d;
    }
    const char *Path() const { return path.c_str(); }
    /* The name for Tcl's channel calls, which take names in UTF-8 and
     * convert them to the system encoding themselves. */
    const char *TclName()
    {
	if (!converted) {
	    Tcl_ExternalToUtfDString(NULL, path.c_str(), (int) path.size(), &tclName);
	    converted = true;
	}
	return Tcl_DStringValue(&tclName);
    }
    void Remove()
    {
	if (fd >= 0) {
	    close(fd);
	    fd = -1;
	}
	if (!path.empty()) {
	    remove(path.c_str());
	    path.clear();
	}
    }

private:
    bool Try(const char *dir, const char *prefix)
    {
	std::string name = std::string(dir) + "/";
	for (const char *p = prefix; *p != '\0'; p++) {
	    name += (char) toupper((unsigned char) *p);
	}
	name += "XXXXXX";
	fd = mkstemp(&name[0]);
	if (fd < 0) {
	    return false;
	}
	path = name;
	return true;
    }
    int fd;
    std::string path;
    bool converted;
    Tcl_DString tclName;
};

/* The temporary file as a stream for writing; NULL (descriptor closed)
 * when that fails. */
FILE *
OpenTempStream(TempFile *temp)
{
    int fd = temp->Release();
    FILE *file = fdopen(fd, "wb");
    if (file == NULL) {
	int err = errno;
	close(fd);
	errno = err;
    }
    return file;
}

int
TempFailure(Tcl_Interp *interp, const char *what)
{
    Tcl_AppendResult(interp, "couldn't ", what, " temporary file: ", Tcl_PosixError(interp),
	    (char *) NULL);
    return TCL_ERROR;
}

void
StreamWriteError(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "error writing \"", name, "\": ", Tcl_PosixError(interp),
	    (char *) NULL);
}

} // namespace

int
RasStreamWriteFile(Tcl_Interp *interp, const char *fileName, Tcl_Obj *format,
	Tk_PhotoImageBlock *block, RasStreamWriteCore *core)
{
    /* The name as Tcl's open would use it, so that the file written is
     * the one a later read opens. */
    Tcl_DString native;
    if (RasNativeFileName(interp, fileName, &native) != TCL_OK) {
	return TCL_ERROR;
    }
    FILE *file = fopen(Tcl_DStringValue(&native), "wb");
    int err = errno;
    Tcl_DStringFree(&native);
    if (file == NULL) {
	Tcl_SetErrno(err);
	Tcl_AppendResult(interp, "couldn't open \"", fileName, "\": ", Tcl_PosixError(interp),
		(char *) NULL);
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock b = RasWriterBlock(block);
    int result = core(interp, fileName, format, file, &b);
    if (fclose(file) != 0 && result == TCL_OK) {
	StreamWriteError(interp, fileName);
	result = TCL_ERROR;
    }
    return result;
}

int
RasStreamWriteString(Tcl_Interp *interp, Tcl_Obj *format, Tk_PhotoImageBlock *block,
	RasStreamWriteCore *core, const char *prefix)
{
    TempFile temp;
    if (!temp.Create(prefix)) {
	return TempFailure(interp, "create");
    }
    FILE *file = OpenTempStream(&temp);
    if (file == NULL) {
	return TempFailure(interp, "open");
    }
    Tk_PhotoImageBlock b = RasWriterBlock(block);
    int result = core(interp, temp.Path(), format, file, &b);
    if (fclose(file) != 0 && result == TCL_OK) {
	StreamWriteError(interp, temp.Path());
	result = TCL_ERROR;
    }
    if (result != TCL_OK) {
	return result;
    }

    Tcl_DString text;
    DataHandle handle;
    Tcl_DStringInit(&text);
    Ras_BeginWrite(&text, &handle);
    Tcl_Channel chan = Ras_OpenImageFile(interp, temp.TclName(), 0);
    if (chan == NULL) {
	result = TCL_ERROR;
    } else {
	char buffer[COPY_BLOCK];
	for (;;) {
	    int n = Tcl_Read(chan, buffer, (int) sizeof(buffer));
	    if (n < 0) {
		Tcl_AppendResult(interp, "error reading temporary file: ",
			Tcl_PosixError(interp), (char *) NULL);
		result = TCL_ERROR;
		break;
	    }
	    if (n > 0 && Ras_WriteBlock(&handle, buffer, (size_t) n) != n) {
		result = TCL_ERROR;
		break;
	    }
	    if (n < (int) sizeof(buffer)) {
		break;
	    }
	}
	if (Tcl_Close(interp, chan) == TCL_ERROR) {
	    result = TCL_ERROR;
	}
    }
    Ras_WriteByte(RAS_END, &handle);
    if (result != TCL_OK) {
	Tcl_DStringFree(&text);
    } else {
	Tcl_DStringResult(interp, &text);
    }
    return result;
}

/* ---- Rows in bands ------------------------------------------------------ */

size_t
RasBandRows(size_t rowBytes, size_t bandBytes)
{
    return rowBytes == 0 || rowBytes >= bandBytes ? 1 : bandBytes / rowBytes;
}

size_t
RasBandRowsUpTo(size_t rowBytes, size_t rows)
{
    const size_t band = RasBandRows(rowBytes);
    return rows == 0 ? 1 : rows < band ? rows : band;
}

namespace {

/* A plain file's descriptor and the channel's place in it, for a read of
 * count bytes past the channel's buffers; false when that does not apply
 * (a small read, a channel of another kind, or stacked on another). */
bool
DirectFile(Tcl_Channel chan, size_t count, int *fdPtr, Tcl_WideInt *herePtr)
{
    const Tcl_ChannelType *type = Tcl_GetChannelType(chan);
    ClientData osHandle = NULL;
    if (count < ((size_t) 1 << 18) || type == NULL || type->typeName == NULL
	    || strcmp(type->typeName, "file") != 0 || Tcl_GetStackedChannel(chan) != NULL
	    || Tcl_GetChannelHandle(chan, TCL_READABLE, &osHandle) != TCL_OK) {
	return false;
    }
    *herePtr = Tcl_Tell(chan);
    *fdPtr = (int) (intptr_t) osHandle;
    return *herePtr >= 0;
}

/*
 * A large read from a plain file's channel: one pread at the channel's
 * place, after which the channel is moved past the bytes read, so that
 * they come from the kernel once rather than through the channel's
 * buffers. False when that does not apply (a channel of another kind, or
 * stacked on another), and the caller reads as usual.
 */
bool
ReadFileDirect(Tcl_Channel chan, unsigned char *dst, size_t count, size_t *gotPtr)
{
    int fd;
    Tcl_WideInt here;
    if (!DirectFile(chan, count, &fd, &here)) {
	return false;
    }
    size_t got = 0;
    while (got < count) {
	ssize_t n = pread(fd, dst + got, count - got, (off_t) (here + (Tcl_WideInt) got));
	if (n < 0 && errno == EINTR) {
	    continue;
	}
	if (n <= 0) {
	    break;
	}
	got += (size_t) n;
    }
    if (Tcl_Seek(chan, here + (Tcl_WideInt) got, SEEK_SET) < 0) {
	return false;
    }
    *gotPtr = got;
    return true;
}

} // namespace

const unsigned char *
RasTakeBytes(DataHandle *handle, unsigned char *scratch, size_t count, size_t *gotPtr)
{
    if (handle->state == RAS_CHANNEL
	    && ReadFileDirect((Tcl_Channel) handle->cursor, scratch, count, gotPtr)) {
	return scratch;
    }
    if (handle->state == RAS_RAW) {
	size_t left = handle->count > 0 ? (size_t) handle->count : 0;
	size_t n = count < left ? count : left;
	const unsigned char *p = (const unsigned char *) handle->cursor;
	handle->cursor += n;
	handle->count -= (int) n;
	*gotPtr = n;
	return p;
    }
    int64_t n = Ras_ReadBlock(handle, (char *) scratch, count);
    *gotPtr = n > 0 ? (size_t) n : 0;
    return scratch;
}

size_t
RasTakeRowsReversed(DataHandle *handle, unsigned char *scratch, size_t rows, size_t rowBytes)
{
    int fd;
    Tcl_WideInt here;
    if (handle->state == RAS_CHANNEL && rowBytes > 0
	    && DirectFile((Tcl_Channel) handle->cursor, rows * rowBytes, &fd, &here)) {
	/* one preadv: the kernel puts each row where it belongs */
	const size_t total = rows * rowBytes;
	size_t got = 0;
	while (got < total) {
	    struct iovec iov[256];
	    int k = 0;
	    for (size_t done = got; done < total && k < 256; k++) {
		const size_t row = done / rowBytes, in = done % rowBytes;
		iov[k].iov_base = scratch + (rows - 1 - row) * rowBytes + in;
		iov[k].iov_len = rowBytes - in;
		done += rowBytes - in;
	    }
	    ssize_t n = preadv(fd, iov, k, (off_t) (here + (Tcl_WideInt) got));
	    if (n < 0 && errno == EINTR) {
		continue;
	    }
	    if (n <= 0) {
		break;
	    }
	    got += (size_t) n;
	}
	if (Tcl_Seek((Tcl_Channel) handle->cursor, here + (Tcl_WideInt) got, SEEK_SET) >= 0) {
	    return got / rowBytes;
	}
	/* the place is lost: nothing more can be read */
	return 0;
    }
    size_t whole = 0;
    for (; whole < rows; whole++) {
	unsigned char *dst = scratch + (rows - 1 - whole) * rowBytes;
	size_t got = 0;
	const unsigned char *p = RasTakeBytes(handle, dst, rowBytes, &got);
	if (got < rowBytes) {
	    break;
	}
	if (p != dst) {
	    memcpy(dst, p, rowBytes);
	}
    }
    return whole;
}

namespace {

/* Base64 characters from p on, up to n of them or to the first one that is
 * neither of the alphabet nor a blank; *alphabetPtr receives how many of
 * them are of the alphabet. */
#ifdef RAS_X86
/* Sixty-four at a time while all are of the alphabet or blanks. Each
 * character's high nibble picks a class of low nibbles that are allowed
 * (blanks below 0x10; space, '+' and '/'; digits; letters), the low nibble
 * the classes it is not allowed in: a character is bad when the two share
 * a bit. Blanks are the allowed characters below 0x10 and the space.
 * Returns the characters passed, with *letters counted. */
__attribute__((target("ssse3"))) size_t
ScanBase64Ssse3(const unsigned char *p, size_t n, size_t *letters)
{
    const __m128i notIn = _mm_setr_epi8((char) 0x89, (char) 0x83, (char) 0x83, (char) 0x83,
	    (char) 0x83, (char) 0x83, (char) 0x83, (char) 0x83, (char) 0x83, (char) 0x82,
	    (char) 0x86, (char) 0x95, (char) 0x96, (char) 0x96, (char) 0x97, (char) 0x95);
    const __m128i classOf = _mm_setr_epi8(0x01, (char) 0x80, 0x02, 0x04, 0x08, 0x10, 0x08,
	    0x10, (char) 0x80, (char) 0x80, (char) 0x80, (char) 0x80, (char) 0x80, (char) 0x80,
	    (char) 0x80, (char) 0x80);
    const __m128i low = _mm_set1_epi8(0x0F), space = _mm_set1_epi8(' ');
    const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    __m128i sums = zero;	/* blanks, in two 64-bit halves */
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
	__m128i bad = zero, blanks = zero;
	for (int k = 0; k < 64; k += 16) {
	    const __m128i v = _mm_loadu_si128((const __m128i *) (p + i + k));
	    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
	    const __m128i lo = _mm_and_si128(v, low);
	    bad = _mm_or_si128(bad, _mm_and_si128(_mm_shuffle_epi8(notIn, lo),
		    _mm_shuffle_epi8(classOf, hi)));
	    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(hi, zero), _mm_cmpeq_epi8(v, space));
	    blanks = _mm_add_epi8(blanks, _mm_and_si128(blank, one));
	}
	if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, zero)) != 0xFFFF) {
	    break;
	}
	sums = _mm_add_epi64(sums, _mm_sad_epu8(blanks, zero));
    }
    const size_t blankCount = (size_t) _mm_cvtsi128_si64(sums)
	    + (size_t) _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    *letters = i - blankCount;
    return i;
}
#endif

size_t
ScanBase64(const unsigned char *p, size_t n, size_t *alphabetPtr)
{
    size_t i = 0, letters = 0;
#ifdef RAS_X86
    if (RasHaveSsse3()) {
	i = ScanBase64Ssse3(p, n, &letters);
    }
#endif
    for (; i < n; i++) {
	const unsigned char c = p[i];
	if (isalnum(c) || c == '+' || c == '/') {
	    letters++;
	} else if (!(c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f')) {
	    break;
	}
    }
    *alphabetPtr = letters;
    return i;
}

} // namespace

int64_t
RasBytesAhead(DataHandle *handle)
{
    if (handle->state == RAS_RAW) {
	return handle->count > 0 ? handle->count : 0;
    }
    if (handle->state >= 0 && handle->state <= 3) {
	size_t letters = 0;
	ScanBase64((const unsigned char *) handle->cursor,
		handle->count > 0 ? (size_t) handle->count : 0, &letters);
	/* the bits of the group begun that are not yet a byte: none at its
	 * start, then 6, 4 and 2 */
	static const int pending[4] = {0, 6, 4, 2};
	return (int64_t) ((letters * 6 + (size_t) pending[handle->state]) / 8);
    }
    if (handle->state != RAS_CHANNEL) {
	return 0;
    }
    Tcl_Channel chan = (Tcl_Channel) handle->cursor;
    Tcl_WideInt here = Tcl_Tell(chan);
    if (here < 0) {
	return -1;
    }
    Tcl_WideInt end = Tcl_Seek(chan, 0, SEEK_END);
    if (Tcl_Seek(chan, here, SEEK_SET) != here || end < here) {
	return -1;
    }
    return (int64_t) (end - here);
}

namespace {

#ifdef RAS_X86
/* Sixteen pixels at a time: each 16 bytes of output take their bytes from
 * the three planes' 16 by one shuffle each. Returns the pixels done. */
__attribute__((target("ssse3"))) size_t
Interleave3Ssse3(const unsigned char *r, const unsigned char *g, const unsigned char *b,
	size_t count, unsigned char *dst)
{
    const __m128i m00 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
    const __m128i m01 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
    const __m128i m02 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i m10 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
    const __m128i m11 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
    const __m128i m12 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
    const __m128i m20 = _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
    const __m128i m21 = _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
    const __m128i m22 = _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
    size_t i = 0;
    for (; i + 16 <= count; i += 16, dst += 48) {
	const __m128i vr = _mm_loadu_si128((const __m128i *) (r + i));
	const __m128i vg = _mm_loadu_si128((const __m128i *) (g + i));
	const __m128i vb = _mm_loadu_si128((const __m128i *) (b + i));
	_mm_storeu_si128((__m128i *) dst, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(vr, m00),
		_mm_shuffle_epi8(vg, m01)), _mm_shuffle_epi8(vb, m02)));
	_mm_storeu_si128((__m128i *) (dst + 16), _mm_or_si128(_mm_or_si128(
		_mm_shuffle_epi8(vr, m10), _mm_shuffle_epi8(vg, m11)), _mm_shuffle_epi8(vb, m12)));
	_mm_storeu_si128((__m128i *) (dst + 32), _mm_or_si128(_mm_or_si128(
		_mm_shuffle_epi8(vr, m20), _mm_shuffle_epi8(vg, m21)), _mm_shuffle_epi8(vb, m22)));
    }
    return i;
}
#endif

} // namespace

void
RasInterleave3(const unsigned char *r, const unsigned char *g, const unsigned char *b,
	size_t count, unsigned char *dst)
{
    size_t i = 0;
#ifdef RAS_X86
    if (RasHaveSsse3()) {
	i = Interleave3Ssse3(r, g, b, count, dst);
	dst += 3 * i;
    }
#endif
    for (; i < count; i++, dst += 3) {
	dst[0] = r[i];
	dst[1] = g[i];
	dst[2] = b[i];
    }
}

/* ---- Random access into base64 text ------------------------------------ */

namespace {

/* The characters of base64's alphabet, and the blanks its decoder passes
 * over (tab, line feed, form feed, carriage return, space); any other
 * character ends the data. */
struct Base64Classes {
    bool letter[256];
    bool blank[256];
    constexpr Base64Classes() : letter(), blank()
    {
	for (int c = 0; c < 256; c++) {
	    letter[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
		    || (c >= '0' && c <= '9') || c == '+' || c == '/';
	    blank[c] = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
	}
    }
};
constexpr Base64Classes base64Classes;

#ifdef RAS_X86
/* Nonzero bytes where a character of the 16 is not of the alphabet: a
 * table by the low nibble and one by the high nibble share a bit only
 * for those. */
__attribute__((target("ssse3"))) inline int
NotLetters16(const unsigned char *p)
{
    const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
	    0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
	    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i in = _mm_loadu_si128((const __m128i *) p);
    const __m128i hi = _mm_shuffle_epi8(lutHi, _mm_and_si128(_mm_srli_epi16(in, 4), low));
    const __m128i lo = _mm_shuffle_epi8(lutLo, _mm_and_si128(in, low));
    const __m128i bad = _mm_and_si128(lo, hi);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) ^ 0xFFFF;
}

/* The letters from p on, 16 at a time. */
__attribute__((target("ssse3"))) size_t
LetterRunSsse3(const unsigned char *p, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
	int bad = NotLetters16(p + i);
	if (bad != 0) {
	    return i + (size_t) __builtin_ctz((unsigned) bad);
	}
    }
    return i;
}

/* Full lines from at on (lineLetters >= 16): the blocks of 16 that cover
 * each line, the last one ending with it, and the line end after it.
 * Returns the start of the first line that is not full. */
__attribute__((target("ssse3"))) size_t
FullLinesSsse3(const unsigned char *p, size_t n, size_t at, size_t lineLetters, size_t eol)
{
    const size_t step = lineLetters + eol;
    for (; at <= n && n - at >= step; at += step) {
	const unsigned char *q = p + at;
	int bad = 0;
	size_t k = 0;
	for (; k + 16 <= lineLetters; k += 16) {
	    bad |= NotLetters16(q + k);
	}
	if (k < lineLetters) {
	    bad |= NotLetters16(q + lineLetters - 16);
	}
	if (bad != 0 || q[step - 1] != '\n' || (eol == 2 && q[lineLetters] != '\r')) {
	    break;
	}
    }
    return at;
}
#endif

/* The letters at the start of p[0 .. n). */
size_t
LetterRun(const unsigned char *p, size_t n)
{
    size_t i = 0;
#ifdef RAS_X86
    if (RasHaveSsse3()) {
	i = LetterRunSsse3(p, n);
    }
#endif
    while (i < n && base64Classes.letter[p[i]]) {
	i++;
    }
    return i;
}

/* The start of the first line from at on that is not lineLetters letters
 * and the line end of eol characters ("\n", or "\r\n"). */
size_t
FullLines(const unsigned char *p, size_t n, size_t at, size_t lineLetters, size_t eol)
{
#ifdef RAS_X86
    if (lineLetters >= 16 && RasHaveSsse3()) {
	return FullLinesSsse3(p, n, at, lineLetters, eol);
    }
#endif
    const size_t step = lineLetters + eol;
    for (; at <= n && n - at >= step; at += step) {
	const unsigned char *q = p + at;
	if (LetterRun(q, lineLetters) != lineLetters || q[step - 1] != '\n'
		|| (eol == 2 && q[lineLetters] != '\r')) {
	    break;
	}
    }
    return at;
}

/* Nothing but blanks up to the end of p[0 .. n) or to a character that
 * ends the data (neither a letter nor a blank). */
bool
DataEndsHere(const unsigned char *p, size_t n)
{
    size_t i = 0;
    while (i < n && base64Classes.blank[p[i]]) {
	i++;
    }
    return i == n || !base64Classes.letter[p[i]];
}

/* The bytes of so many letters of base64: three for four, one or two for a
 * group of two or three left at the end. */
uint64_t
BytesOfLetters(uint64_t letters)
{
    static const unsigned rest[4] = {0, 0, 1, 2};
    return letters / 4 * 3 + rest[letters % 4];
}

} // namespace

bool
RasBase64View::Layout(const unsigned char *p, size_t n)
{
    const size_t first = LetterRun(p, n);
    size_t eol = 0;
    if (first < n && p[first] == '\n') {
	eol = 1;
    } else if (first < n - 1 && p[first] == '\r' && p[first + 1] == '\n') {
	eol = 2;
    }
    if (first == 0 || eol == 0) {
	/* one line, or none */
	if (!DataEndsHere(p + first, n - first)) {
	    return false;
	}
	lineLetters = lineStep = first > 0 ? first : 1;
	size = BytesOfLetters(first);
	return true;
    }
    const size_t at = FullLines(p, n, first + eol, first, eol);
    const size_t last = LetterRun(p + at, std::min(n - at, first + 1));
    if (last > first || !DataEndsHere(p + at + last, n - at - last)) {
	return false;
    }
    lineLetters = first;
    lineStep = first + eol;
    size = BytesOfLetters((uint64_t) (at / lineStep) * first + last);
    return true;
}

bool
RasBase64View::DecodeWhole(const DataHandle *handle)
{
    DataHandle h = *handle;
    const size_t room = (size_t) handle->count / 4 * 3 + 3;
    if (!decoded.Alloc(room, false)) {
	return false;
    }
    int64_t n = Ras_ReadBlock(&h, (char *) decoded.Get(), room);
    bytes = decoded.Get();
    size = n > 0 ? (uint64_t) n : 0;
    return true;
}

bool
RasBase64View::Init(const DataHandle *handle)
{
    text = bytes = NULL;
    length = 0;
    size = 0;
    decoded.Release();
    if (handle->state == RAS_RAW) {
	bytes = (const unsigned char *) handle->cursor;
	size = handle->count > 0 ? (uint64_t) handle->count : 0;
	return true;
    }
    if (handle->state < 0 || handle->state > 3 || handle->count <= 0) {
	bytes = (const unsigned char *) "";	/* no data */
	return true;
    }
    const unsigned char *p = (const unsigned char *) handle->cursor;
    if (handle->state == 0 && Layout(p, (size_t) handle->count)) {
	text = p;
	length = (size_t) handle->count;
	return true;
    }
    return DecodeWhole(handle);
}

size_t
RasBase64View::Read(uint64_t offset, size_t count, unsigned char *dst) const
{
    if (offset >= size) {
	return 0;
    }
    const size_t n = (uint64_t) count < size - offset ? count : (size_t) (size - offset);
    if (text == NULL) {
	memcpy(dst, bytes + offset, n);
	return n;
    }
    /* In pieces whose text stays well inside a handle's int count: 192 MiB
     * (a multiple of three) are at most four characters a byte. */
    const size_t piece = (size_t) 3 << 26;
    size_t done = 0;
    while (done < n) {
	const uint64_t at = offset + done;
	const uint64_t letter = at / 3 * 4;
	const size_t pos = (size_t) (letter / lineLetters * lineStep + letter % lineLetters);
	DataHandle h;
	h.text = NULL;
	h.cursor = (char *) text + pos;
	h.count = (int) std::min<size_t>(length - pos, INT_MAX);
	h.carry = 0;
	h.state = 0;
	char lead[3];
	const size_t skip = (size_t) (at % 3);
	if (skip > 0 && Ras_ReadBlock(&h, lead, skip) != (int64_t) skip) {
	    break;
	}
	const size_t want = std::min(n - done, piece);
	int64_t got = Ras_ReadBlock(&h, (char *) dst + done, want);
	if (got > 0) {
	    done += (size_t) got;
	}
	if (got != (int64_t) want) {
	    break;
	}
    }
    return done;
}
