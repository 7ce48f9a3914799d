/*
 * ppm.cpp --
 *
 *	The "ppm" photo format: PGM (P2 text, P5 raw) and PPM (P3 text,
 *	P6 raw) with 8- or 16-bit samples, PBM bitmaps (P1 text, P4 raw) and
 *	PAM (P7, with alpha). 16-bit PGM/PPM data is stretched to bytes
 *	between a minimum and a maximum, optionally through a gamma curve;
 *	PAM samples are scaled by their maximum value. Writes P6, or P3 with
 *	-ascii; the "pam" format (same reader) writes P7.
 */
#include "frame.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

enum { OPT_VERBOSE, OPT_MIN, OPT_MAX, OPT_GAMMA, OPT_SCANORDER, OPT_ASCII, OPT_COUNT };
const char *const optionNames[] = {
    "-verbose", "-min", "-max", "-gamma", "-scanorder", "-ascii", NULL
};

struct PpmOptions {
    int verbose;
    float minVal;
    float maxVal;
    float gamma;
    int bottomUp;
    int ascii;
};

/* The options of the format list, for reading and writing alike: TCL_OK
 * with *opts filled in, or TCL_ERROR with the message. */
int
ParsePpmOptions(Tcl_Interp *interp, Tcl_Obj *format, PpmOptions *opts)
{
    const char *values[OPT_COUNT] = {"0", "0.0", "0.0", "1.0", "TopDown", "0"};
    if (RasParseOptions(interp, format, optionNames, values) != TCL_OK) {
	return TCL_ERROR;
    }
    opts->minVal = (float) atof(values[OPT_MIN]);
    opts->maxVal = (float) atof(values[OPT_MAX]);
    if (ParseBoolWord(interp, values[OPT_VERBOSE], "verbose", &opts->verbose) != TCL_OK) {
	return TCL_ERROR;
    }
    if (RasParseGamma(interp, values[OPT_GAMMA], &opts->gamma) != TCL_OK) {
	return TCL_ERROR;
    }
    const char *order = values[OPT_SCANORDER];
    if (RasPrefixMatch(order, "TopDown")) {
	opts->bottomUp = 0;
    } else if (RasPrefixMatch(order, "BottomUp")) {
	opts->bottomUp = 1;
    } else {
	Tcl_AppendResult(interp, "invalid scanline order \"", order,
		"\": should be TopDown or BottomUp", (char *) NULL);
	return TCL_ERROR;
    }
    if (ParseBoolWord(interp, values[OPT_ASCII], "ascii", &opts->ascii) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* The message of pixel data that ends before the last row. */
int
Truncated(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "PPM image file \"", name, "\" is truncated", (char *) NULL);
    return TCL_ERROR;
}

/* One byte of the handle; false at the end of the data. */
inline bool
ReadOne(DataHandle *handle, char *c)
{
    return Ras_ReadBlock(handle, c, 1) == 1;
}

/* The longest line of a PAM header, its newline included. */
enum { PAM_LINE = 256 };

/* What a PAM header says beyond the size and maximum value. */
struct PamInfo {
    int depth;			/* samples per pixel */
    char tupleType[PAM_LINE];	/* the last TUPLTYPE, or "": any value a line holds */
};

enum { KIND_NONE, KIND_GREY, KIND_COLOUR, KIND_BITMAP, KIND_PAM };

/* ---- Header ------------------------------------------------------------ */

/*
 * The PAM header after "P7": lines of "KEY value" up to "ENDHDR" (comment
 * lines start with "#"). c is the white space byte after the magic.
 * False when the header is cut or a line is too long.
 */
bool
ReadPamHeader(DataHandle *handle, char c, int *widthPtr, int *heightPtr, int *maxvalPtr,
	PamInfo *pam)
{
    *widthPtr = *heightPtr = *maxvalPtr = -1;
    pam->depth = -1;
    pam->tupleType[0] = '\0';
    if (c != '\n') {
	/* the rest of the magic's line */
	do {
	    if (!ReadOne(handle, &c)) {
		return false;
	    }
	} while (c != '\n');
    }
    for (int lines = 0; lines < 1000; lines++) {
	char line[PAM_LINE];
	int n = 0;
	for (;;) {
	    if (!ReadOne(handle, &c)) {
		return false;
	    }
	    if (c == '\n') {
		break;
	    }
	    if (n >= (int) sizeof(line) - 1) {
		return false;
	    }
	    line[n++] = c;
	}
	line[n] = '\0';
	char *key = line;
	while (isspace((unsigned char) *key)) {
	    key++;
	}
	if (*key == '\0' || *key == '#') {
	    continue;
	}
	char *value = key;
	while (*value != '\0' && !isspace((unsigned char) *value)) {
	    value++;
	}
	if (*value != '\0') {
	    *value++ = '\0';
	}
	while (isspace((unsigned char) *value)) {
	    value++;
	}
	char *end = value + strlen(value);
	while (end > value && isspace((unsigned char) end[-1])) {
	    *--end = '\0';
	}
	int *number = strcmp(key, "WIDTH") == 0 ? widthPtr : strcmp(key, "HEIGHT") == 0 ? heightPtr
		: strcmp(key, "DEPTH") == 0 ? &pam->depth : strcmp(key, "MAXVAL") == 0 ? maxvalPtr
		: nullptr;
	if (strcmp(key, "ENDHDR") == 0) {
	    return *widthPtr != -1 && *heightPtr != -1;
	} else if (number != nullptr) {
	    char *stop;
	    long v = strtol(value, &stop, 10);
	    if (stop == value || *stop != '\0') {
		return false;
	    }
	    *number = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : (int) v;
	} else if (strcmp(key, "TUPLTYPE") == 0) {
	    snprintf(pam->tupleType, sizeof(pam->tupleType), "%s", value);
	}
    }
    return false;
}

/*
 * Reads the header tokens (magic, width, height and, but for a bitmap,
 * the maximum value) and the single white-space byte after the last, or a
 * PAM header to its ENDHDR line. Returns the kind (KIND_NONE: no header).
 */
int
ReadPpmHeader(DataHandle *handle, int *widthPtr, int *heightPtr, int *maxvalPtr,
	int *asciiPtr, PamInfo *pam = nullptr)
{
    char text[1000];
    int n = 0;
    char c;

    if (!ReadOne(handle, &c)) {
	return KIND_NONE;
    }
    int tokens = 4;
    for (int token = 0; token < tokens; token++) {
	/* White space and comments before the token. */
	for (;;) {
	    if (c == '#') {
		do {
		    if (!ReadOne(handle, &c)) {
			return KIND_NONE;
		    }
		} while (c != '\n');
	    } else if (isspace((unsigned char) c)) {
		if (!ReadOne(handle, &c)) {
		    return KIND_NONE;
		}
	    } else {
		break;
	    }
	}
	bool ended = false;
	for (;;) {
	    if (isspace((unsigned char) c)) {
		if (n < 999) {
		    text[n++] = ' ';
		}
		break;
	    }
	    if (n < 998) {
		text[n++] = c;
	    }
	    if (!ReadOne(handle, &c)) {
		ended = true;
		break;
	    }
	}
	if (ended) {
	    break;
	}
	if (token == 0 && n == 3 && text[0] == 'P') {
	    if (text[1] == '1' || text[1] == '4') {
		tokens = 3;	/* a bitmap has no maximum value */
	    } else if (text[1] == '7') {
		PamInfo local;
		*asciiPtr = 0;
		return ReadPamHeader(handle, c, widthPtr, heightPtr, maxvalPtr,
			pam != nullptr ? pam : &local) ? KIND_PAM : KIND_NONE;
	    }
	}
    }
    text[n] = '\0';

    int result;
    if (strncmp(text, "P6 ", 3) == 0) {
	result = KIND_COLOUR;
	*asciiPtr = 0;
    } else if (strncmp(text, "P3 ", 3) == 0) {
	result = KIND_COLOUR;
	*asciiPtr = 1;
    } else if (strncmp(text, "P5 ", 3) == 0) {
	result = KIND_GREY;
	*asciiPtr = 0;
    } else if (strncmp(text, "P2 ", 3) == 0) {
	result = KIND_GREY;
	*asciiPtr = 1;
    } else if (strncmp(text, "P4 ", 3) == 0 || strncmp(text, "P1 ", 3) == 0) {
	*asciiPtr = text[1] == '1';
	*maxvalPtr = 1;
	return sscanf(text + 3, "%d %d", widthPtr, heightPtr) == 2 ? KIND_BITMAP : KIND_NONE;
    } else {
	return KIND_NONE;
    }
    if (sscanf(text + 3, "%d %d %d", widthPtr, heightPtr, maxvalPtr) != 3) {
	return KIND_NONE;
    }
    return result;
}

/* One decimal sample, which must be followed by white space. */
int
ReadAsciiValue(Tcl_Interp *interp, DataHandle *handle, unsigned int *valuePtr)
{
    char token[24];
    char c;
    int n = 0;

    do {
	if (!ReadOne(handle, &c)) {
	    goto fail;
	}
    } while (isspace((unsigned char) c));
    token[n++] = c;
    for (;;) {
	if (!ReadOne(handle, &c)) {
	    goto fail;
	}
	if (isspace((unsigned char) c)) {
	    break;
	}
	if (n >= 23) {
	    goto fail;
	}
	token[n++] = c;
    }
    token[n] = '\0';
    sscanf(token, "%u", valuePtr);
    return 1;

fail:
    Tcl_AppendResult(interp, "cannot read next ASCII value", (char *) NULL);
    return 0;
}

/* Truncated value of v with only its low 16 bits; 0 outside int range. */
inline unsigned short
Low16(float v)
{
    if (v >= -2147483648.0f && v < 2147483648.0f) {
	return (unsigned short) ((int) v & 0xFFFF);
    }
    return 0;
}

/* The tuple types of PAM that a photo shows, by what they hold. */
bool
PamChannels(const PamInfo &pam, int *colours, bool *alpha)
{
    const char *t = pam.tupleType;
    size_t n = strlen(t);
    *alpha = n > 6 && strcmp(t + n - 6, "_ALPHA") == 0;
    size_t base = *alpha ? n - 6 : n;
    if ((base == 13 && strncmp(t, "BLACKANDWHITE", 13) == 0)
	    || (base == 9 && strncmp(t, "GRAYSCALE", 9) == 0)) {
	*colours = 1;
    } else if (base == 3 && strncmp(t, "RGB", 3) == 0) {
	*colours = 3;
    } else if (pam.depth >= 1 && pam.depth <= 4) {
	/* another or no tuple type: told by the depth */
	*colours = pam.depth >= 3 ? 3 : 1;
	*alpha = pam.depth == 2 || pam.depth == 4;
    } else {
	return false;
    }
    return pam.depth >= *colours + (*alpha ? 1 : 0);
}

/* ---- Probe ------------------------------------------------------------- */

/* Tk grows the photo to the size a match reports before the reader runs,
 * and a negative size there makes it write outside its buffer or loop for
 * ever: report 0 instead, and let the reader give its message. */
int
MatchedSize(int kind, int *widthPtr, int *heightPtr)
{
    if (kind == KIND_NONE) {
	return 0;
    }
    if (*widthPtr < 0) {
	*widthPtr = 0;
    }
    if (*heightPtr < 0) {
	*heightPtr = 0;
    }
    return 1;
}

/* Any netpbm header (P1 to P7) is ours; returns 1 with its size. */
int
ProbePpm(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    int maxval, ascii;
    return MatchedSize(ReadPpmHeader(handle, widthPtr, heightPtr, &maxval, &ascii),
	    widthPtr, heightPtr);
}

/* ---- Reading ----------------------------------------------------------- */

/* One read: where it reads from and to, the options, the checked header
 * and the region. */
struct PpmRead {
    Tcl_Interp *interp;
    DataHandle *handle;
    const char *name;
    Tk_PhotoHandle photo;
    PpmOptions opts;
    int kind;			/* KIND_GREY, KIND_COLOUR, KIND_BITMAP or KIND_PAM */
    int fileWidth, fileHeight, maxval, ascii;
    PamInfo pam;
    int channels;		/* colour samples a pixel shows: 1 (grey) or 3 */
    bool alpha;			/* PAM with an alpha sample */
    RasRegion rg;
};

/*
 * CheckPpmHeader --
 *
 *	Reads the header and checks what a photo needs of it: both sides
 *	above 0, a maximum value from 1 to 65535 and, for PAM, a tuple type
 *	(or depth) that a photo can show. Returns TCL_OK with the kind, size
 *	and channels in *r, or TCL_ERROR with the message in the result.
 */
int
CheckPpmHeader(PpmRead *r)
{
    Tcl_Interp *interp = r->interp;
    const char *name = r->name;
    r->pam.depth = 0;
    r->pam.tupleType[0] = '\0';
    r->kind = ReadPpmHeader(r->handle, &r->fileWidth, &r->fileHeight, &r->maxval, &r->ascii,
	    &r->pam);
    if (r->kind == KIND_NONE) {
	Tcl_AppendResult(interp, "couldn't read PPM header from file \"", name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (r->fileWidth <= 0 || r->fileHeight <= 0) {
	Tcl_AppendResult(interp, "PPM image file \"", name, "\" has dimension(s) <= 0",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (r->maxval < 1 || r->maxval > 65535) {
	Tcl_AppendResult(interp, "PPM image file \"", name,
		"\" has bad maximum intensity value ", (char *) NULL);
	RasAppendNumber(interp, "%lld", r->maxval);
	return TCL_ERROR;
    }
    int pamColours = 1;
    r->alpha = false;
    if (r->kind == KIND_PAM && !PamChannels(r->pam, &pamColours, &r->alpha)) {
	Tcl_AppendResult(interp, "PAM image file \"", name, "\" has tuple type \"",
		r->pam.tupleType, "\" and depth ", (char *) NULL);
	RasAppendNumber(interp, "%lld", r->pam.depth);
	Tcl_AppendResult(interp, ", which a photo cannot show", (char *) NULL);
	return TCL_ERROR;
    }
    r->channels = r->kind == KIND_COLOUR ? 3 : r->kind == KIND_PAM ? pamColours : 1;
    return TCL_OK;
}

/* The curve that 16-bit samples go through, at 257 points of 0..1 (the
 * options let only a usable gamma through). */
void
MakeGammaTable(float gamma, float *table)
{
    const bool gammaOk = RasUsableGamma(gamma);
    /* x to the power 1 is x: no pow for each point of the usual curve
     * (256 of them take microseconds, which a small picture's read notices) */
    const bool curved = gammaOk && gamma != 1.0f;
    for (int i = 0; i < 256; i++) {
	float x = (float) i / 255.0f;
	table[i] = curved ? (float) pow(x, 1.0 / gamma) : x;
    }
    table[256] = 1.0f;
}

/* The verbose report of the header and the options. */
void
ReportPpmHeader(const PpmRead &r)
{
    RasReport report("Reading image:", r.name);
    report.Line("\tSize in pixel    : %d x %d\n", r.fileWidth, r.fileHeight);
    report.Line("\tMaximum value    : %d\n", r.maxval);
    report.Line("\tNo. of channels  : %d\n", r.channels);
    report.Line("\tGamma correction : %f\n", r.opts.gamma);
    report.Line("\tMinimum map value: %f\n", r.opts.minVal);
    report.Line("\tMaximum map value: %f\n", r.opts.maxVal);
    report.Line("\tVertical encoding: %s\n", r.opts.bottomUp ? "BottomUp" : "TopDown");
    report.Line("\tAscii format     : %s\n", r.ascii ? "Yes" : "No");
    report.Line("\tHost byte order  : %s\n", RasHostIsLittleEndian() ? "Intel" : "Motorola");
}

/* Grows the photo to hold the region and fills in a block of one row of
 * grey or RGB samples, rows pitch bytes apart; the caller sets pixelPtr
 * and, for several rows at once, height. */
int
StartPut(const PpmRead &r, size_t pitch, Tk_PhotoImageBlock *block)
{
    if (Ras_ExpandPhoto(r.interp, r.photo, RasFarEdge(r.rg.destX, r.rg.width),
	    RasFarEdge(r.rg.destY, r.rg.height)) != TCL_OK) {
	return TCL_ERROR;
    }
    block->pixelPtr = nullptr;
    block->width = r.rg.width;
    block->height = 1;
    block->pitch = (int) pitch;
    block->pixelSize = r.channels;
    block->offset[0] = 0;
    block->offset[1] = r.channels == 3 ? 1 : 0;
    block->offset[2] = r.channels == 3 ? 2 : 0;
    block->offset[3] = 0;
    return TCL_OK;
}

/* Folds the smallest and largest sample of each channel of a row of
 * interleaved samples into minSeen and maxSeen. */
template <typename T>
void
RowRange(const T *s, size_t samples, int channels, float *minSeen, float *maxSeen)
{
    if (samples < (size_t) channels) {
	return;
    }
    T lo[3], hi[3];
    for (int ch = 0; ch < channels; ch++) {
	lo[ch] = hi[ch] = s[ch];
    }
    if (channels == 1) {
	for (size_t i = 1; i < samples; i++) {
	    lo[0] = s[i] < lo[0] ? s[i] : lo[0];
	    hi[0] = s[i] > hi[0] ? s[i] : hi[0];
	}
    } else {
	for (size_t i = 0; i + 2 < samples; i += 3) {
	    for (int ch = 0; ch < 3; ch++) {
		T v = s[i + ch];
		lo[ch] = v < lo[ch] ? v : lo[ch];
		hi[ch] = v > hi[ch] ? v : hi[ch];
	    }
	}
    }
    for (int ch = 0; ch < channels; ch++) {
	if (lo[ch] < minSeen[ch]) minSeen[ch] = lo[ch];
	if (hi[ch] > maxSeen[ch]) maxSeen[ch] = hi[ch];
    }
}

/* The verbose report of the samples' range, after the whole raster. */
void
PrintRange(int channels, bool wide, const float *minSeen, const float *maxSeen)
{
    RasReport report;
    report.Line("\tMinimum pixel values :");
    for (int ch = 0; ch < channels; ch++) {
	report.Line(" %d", wide ? (int) (unsigned short) minSeen[ch] : (int) (unsigned char) minSeen[ch]);
    }
    report.Line("\n\tMaximum pixel values :");
    for (int ch = 0; ch < channels; ch++) {
	report.Line(" %d", wide ? (int) (unsigned short) maxSeen[ch] : (int) (unsigned char) maxSeen[ch]);
    }
    report.Line("\n");
}

/* Where the raster of 8-bit raw samples can be had whole. */
enum { DIRECT_NONE, DIRECT_IN_PLACE, DIRECT_BANDS, DIRECT_FAILED };

/*
 * DirectSource --
 *
 *	Whether the whole raster (total bytes) is known to be there: in
 *	place in a data object that holds all of it (DIRECT_IN_PLACE, with
 *	*inPlace set), or in a file with at least that many bytes left or in
 *	base64 text whose characters decode to at least that many
 *	(DIRECT_BANDS: read or decoded a band at a time). DIRECT_NONE when
 *	none applies (a pipe, too few bytes); DIRECT_FAILED, with the
 *	message, when the file cannot seek back to the raster.
 */
int
DirectSource(const PpmRead &r, size_t total, const unsigned char **inPlace)
{
    DataHandle *handle = r.handle;
    if (handle->state == RAS_RAW) {
	if (handle->count < 0 || (size_t) handle->count < total) {
	    return DIRECT_NONE;
	}
	*inPlace = (const unsigned char *) handle->cursor;
	return DIRECT_IN_PLACE;
    }
    if (handle->state >= 0 && handle->state <= 3) {
	/* (a scan of the text, far cheaper than decoding it) */
	const int64_t ahead = RasBytesAhead(handle);
	return ahead >= 0 && (uint64_t) ahead >= total ? DIRECT_BANDS : DIRECT_NONE;
    }
    if (handle->state != RAS_CHANNEL) {
	return DIRECT_NONE;
    }
    Tcl_Channel chan = (Tcl_Channel) handle->cursor;
    Tcl_WideInt here = Tcl_Tell(chan);
    if (here < 0) {
	return DIRECT_NONE;
    }
    Tcl_WideInt end = Tcl_Seek(chan, 0, SEEK_END);
    if (Tcl_Seek(chan, here, SEEK_SET) != here) {
	Truncated(r.interp, r.name);
	return DIRECT_FAILED;
    }
    if (end < here || (Tcl_WideUInt) (end - here) < total) {
	return DIRECT_NONE;
    }
    return DIRECT_BANDS;
}

/*
 * 8-bit raw samples go to the photo as they are, so they need no copy of
 * the raster when the whole raster is known to be there: a data object
 * holding all of it gives its rows in place, and a file or base64 text
 * with enough bytes left is read (decoded) in bands of rows, each band put
 * as it arrives, so that nothing of the raster's size is allocated. Short
 * data is then still refused before any row reaches the photo. Returns -1 when
 * neither applies: the caller reads the raster.
 */
int
ReadRawDirect(PpmRead *r)
{
    Tcl_Interp *interp = r->interp;
    const PpmOptions &opts = r->opts;
    const RasRegion &rg = r->rg;
    const int channels = r->channels, fileHeight = r->fileHeight;
    const size_t rowSamples = (size_t) r->fileWidth * (size_t) channels;
    size_t total;
    if (!RasMul(rowSamples, (size_t) fileHeight, &total)) {
	return -1;
    }
    const unsigned char *inPlace = nullptr;
    switch (DirectSource(*r, total, &inPlace)) {
    case DIRECT_NONE:
	return -1;
    case DIRECT_FAILED:
	return TCL_ERROR;
    }

    float minSeen[3] = {1e30f, 1e30f, 1e30f};
    float maxSeen[3] = {-1e30f, -1e30f, -1e30f};
    const int band = opts.bottomUp ? 1
	    : (int) RasBandRowsUpTo(rowSamples, (size_t) fileHeight);
    RasBuffer<unsigned char> row;
    if (inPlace == nullptr && !row.Alloc(rowSamples * (size_t) band, false)) {
	RasNoMemory(interp, r->name);
	return TCL_ERROR;
    }
    if (inPlace != nullptr && opts.verbose) {
	for (int s = 0; s < fileHeight; s++) {
	    RowRange(inPlace + (size_t) s * rowSamples, rowSamples, channels, minSeen, maxSeen);
	}
	PrintRange(channels, false, minSeen, maxSeen);
    }

    Tk_PhotoImageBlock block;
    if (StartPut(*r, rowSamples, &block) != TCL_OK) {
	return TCL_ERROR;
    }
    if (inPlace != nullptr && !opts.bottomUp) {
	/* the shown rows at once, straight from the data object */
	block.pixelPtr = (unsigned char *) inPlace + (size_t) rg.srcY * rowSamples
		+ (size_t) rg.srcX * channels;
	block.height = rg.height;
	return Ras_PutPhotoBlock(interp, r->photo, &block, rg.destX, rg.destY, rg.width,
		rg.height, TK_PHOTO_COMPOSITE_SET);
    }

    /* File row s shows as row s (top down) or fileHeight - 1 - s. Only the
     * rows up to the last one shown need reading, unless the report wants
     * the range of all of them. */
    int rows = fileHeight;
    if (!opts.verbose || inPlace != nullptr) {
	rows = opts.bottomUp ? fileHeight - rg.srcY : rg.srcY + rg.height;
    }
    for (int s = 0, n; s < rows; s += n) {
	n = rows - s < band ? rows - s : band;
	const unsigned char *data;
	if (inPlace != nullptr) {
	    data = inPlace + (size_t) s * rowSamples;
	} else {
	    size_t got = 0;
	    data = RasTakeBytes(r->handle, row.Get(), rowSamples * (size_t) n, &got);
	    if (got != rowSamples * (size_t) n) {
		return Truncated(interp, r->name);
	    }
	    for (int i = 0; opts.verbose && i < n; i++) {
		RowRange(data + (size_t) i * rowSamples, rowSamples, channels, minSeen, maxSeen);
	    }
	}
	/* the band's rows that are shown, as photo rows of the image */
	int first = opts.bottomUp ? fileHeight - 1 - s : s;	/* n is 1 bottom-up */
	int last = first + n;
	first = first < rg.srcY ? rg.srcY : first;
	last = last > rg.srcY + rg.height ? rg.srcY + rg.height : last;
	if (first >= last) {
	    continue;
	}
	block.pixelPtr = (unsigned char *) data
		+ (size_t) (opts.bottomUp ? 0 : first - s) * rowSamples
		+ (size_t) rg.srcX * channels;
	block.height = last - first;
	if (Ras_PutPhotoBlock(interp, r->photo, &block, rg.destX, rg.destY + first - rg.srcY,
		rg.width, last - first, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    if (inPlace == nullptr && opts.verbose) {
	PrintRange(channels, false, minSeen, maxSeen);
    }
    return TCL_OK;
}

/*
 * ReadSampleRows --
 *
 *	Reads every row of grey or RGB samples (8- or 16-bit, raw or text)
 *	into the raster, each row allocated as its data arrives. 8-bit
 *	samples of a maximum below 255 are scaled to bytes. The range of
 *	each channel is folded into minSeen and maxSeen (for 8-bit samples
 *	only when it is reported). Returns TCL_OK, or TCL_ERROR with the
 *	message when the data ends early or memory runs out.
 */
int
ReadSampleRows(PpmRead *r, RasRowStore *raster, float *minSeen, float *maxSeen)
{
    Tcl_Interp *interp = r->interp;
    DataHandle *handle = r->handle;
    const bool wide = r->maxval > 255, ascii = r->ascii != 0;
    const int channels = r->channels;
    const size_t rowSamples = (size_t) r->fileWidth * (size_t) channels;
    RasBuffer<unsigned char> inRow;
    if (wide && !ascii && !inRow.Alloc(2 * rowSamples)) {
	RasNoMemory(interp, r->name);
	return TCL_ERROR;
    }
    /* A maximum below 255 is the file's white: samples are scaled to it,
     * rounded, as netpbm's tools and every viewer show them (a sample
     * above the maximum counts as the maximum). */
    unsigned char scaleTo8[256];
    for (int v = 0; v < 256; v++) {
	int m = r->maxval;
	scaleTo8[v] = (unsigned char) (v >= m ? 255 : (v * 255 + m / 2) / m);
    }
    unsigned int value = 0;
    for (int row = 0; row < r->fileHeight; row++) {
	unsigned char *rowData = raster->Row((size_t) row);
	if (rowData == nullptr) {
	    RasNoMemory(interp, r->name);
	    return TCL_ERROR;
	}
	if (!wide) {
	    unsigned char *dst = rowData;
	    if (!ascii) {
		if (Ras_ReadBlock(handle, (char *) dst, rowSamples) != (int64_t) rowSamples) {
		    return Truncated(interp, r->name);
		}
	    } else {
		for (size_t i = 0; i < rowSamples; i++) {
		    if (!ReadAsciiValue(interp, handle, &value)) {
			return TCL_ERROR;
		    }
		    dst[i] = (unsigned char) (value & 0xFF);
		}
	    }
	    /* 8-bit samples: their range is only reported */
	    if (r->opts.verbose) {
		RowRange(dst, rowSamples, channels, minSeen, maxSeen);
	    }
	    if (r->maxval < 255) {
		for (size_t i = 0; i < rowSamples; i++) {
		    dst[i] = scaleTo8[dst[i]];
		}
	    }
	    continue;
	}
	unsigned short *dst = (unsigned short *) rowData;
	if (!ascii) {
	    if (Ras_ReadBlock(handle, (char *) inRow.Get(), 2 * rowSamples)
		    != (int64_t) (2 * rowSamples)) {
		return Truncated(interp, r->name);
	    }
	    const unsigned char *src = inRow.Get();
	    for (size_t i = 0; i < rowSamples; i++) {
		dst[i] = (unsigned short) ((src[2 * i] << 8) | src[2 * i + 1]);
	    }
	} else {
	    for (size_t i = 0; i < rowSamples; i++) {
		if (!ReadAsciiValue(interp, handle, &value)) {
		    return TCL_ERROR;
		}
		dst[i] = (unsigned short) (value & 0xFFFF);
	    }
	}
	RowRange(dst, rowSamples, channels, minSeen, maxSeen);
    }
    return TCL_OK;
}

/* Stretches the 16-bit samples of every channel from its lo..hi (the
 * options' -min and -max, else the range seen) to 0..65535. */
void
StretchWideRows(const PpmRead &r, RasRowStore *raster, const float *minSeen,
	const float *maxSeen)
{
    const int channels = r.channels;
    const size_t rowSamples = (size_t) r.fileWidth * (size_t) channels;
    float scale[3], offset[3];
    for (int ch = 0; ch < channels; ch++) {
	bool seen = r.opts.minVal == 0.0f && r.opts.maxVal == 0.0f;
	float lo = seen ? minSeen[ch] : r.opts.minVal;
	float hi = seen ? maxSeen[ch] : r.opts.maxVal;
	scale[ch] = (float) (65535.0 / ((double) hi - (double) lo));
	offset[ch] = -scale[ch] * lo;
    }
    for (int row = 0; row < r.fileHeight; row++) {
	unsigned short *s = (unsigned short *) raster->Row((size_t) row);
	for (size_t i = 0; i < rowSamples; i++) {
	    int ch = (int) (i % channels);
	    s[i] = Low16((float) s[i] * scale[ch] + offset[ch]);
	}
    }
}

/* One row of stretched 16-bit samples to bytes, through the gamma curve
 * (interpolated between its points) unless it is the straight line. */
void
WideRowToBytes(const unsigned short *s, size_t samples, float gamma, const float *gammaTable,
	unsigned char *out)
{
    if (gamma == 1.0f) {
	for (size_t i = 0; i < samples; i++) {
	    out[i] = (unsigned char) (s[i] >> 8);
	}
	return;
    }
    for (size_t i = 0; i < samples; i++) {
	float f = (float) s[i] / 65535.0f;
	int k;
	float t;
	if (f >= 1.0f) {
	    k = 255;
	    t = 0.0f;
	} else {
	    t = f * 255.0f;
	    k = (int) t;
	    t = t - (float) k;
	}
	float g = ((1.0f - t) * gammaTable[k] + t * gammaTable[k + 1]) * 255.0f + 0.5f;
	int b = (int) g;
	out[i] = (unsigned char) (b < 0 ? 0 : b > 255 ? 255 : b);
    }
}

/*
 * ReadSampleImage --
 *
 *	Grey and colour images that cannot go to the photo as they come
 *	(text, 16-bit samples, a maximum other than 255, or a pipe): the
 *	whole raster is read first, so that data that ends early leaves the
 *	photo as it was, then 16-bit samples are stretched and the region's
 *	rows are put (8-bit rows from the raster itself).
 */
int
ReadSampleImage(PpmRead *r, const float *gammaTable)
{
    const bool wide = r->maxval > 255;
    const int channels = r->channels;
    const size_t rowSamples = (size_t) r->fileWidth * (size_t) channels;
    size_t rowBytes;
    RasRowStore raster;
    RasBuffer<unsigned char> outRow;
    if (!RasMul(rowSamples, 2, &rowBytes) || rowBytes > 0x7fffffffu
	    || !raster.Init((size_t) r->fileHeight, rowSamples * (wide ? 2 : 1))
	    || !outRow.Alloc(rowSamples)) {
	RasNoMemory(r->interp, r->name);
	return TCL_ERROR;
    }
    float minSeen[3] = {1e30f, 1e30f, 1e30f};
    float maxSeen[3] = {-1e30f, -1e30f, -1e30f};
    if (ReadSampleRows(r, &raster, minSeen, maxSeen) != TCL_OK) {
	return TCL_ERROR;
    }
    if (r->opts.verbose) {
	PrintRange(channels, wide, minSeen, maxSeen);
    }
    if (wide) {
	StretchWideRows(*r, &raster, minSeen, maxSeen);
    }

    const RasRegion &rg = r->rg;
    Tk_PhotoImageBlock block;
    if (StartPut(*r, rowSamples, &block) != TCL_OK) {
	return TCL_ERROR;
    }
    for (int y = rg.srcY; y < rg.srcY + rg.height; y++) {
	int source = r->opts.bottomUp ? r->fileHeight - 1 - y : y;
	unsigned char *rowData = raster.Row((size_t) source);
	if (wide) {
	    WideRowToBytes((const unsigned short *) rowData, rowSamples, r->opts.gamma,
		    gammaTable, outRow.Get());
	    rowData = outRow.Get();
	}
	block.pixelPtr = rowData + (size_t) rg.srcX * channels;
	if (Ras_PutPhotoBlock(r->interp, r->photo, &block, rg.destX, rg.destY + y - rg.srcY,
		rg.width, 1, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 * The pixels of a bitmap (P1 text or P4 raw, 1 is black) or of a PAM
 * image (P7: samples of one or two bytes, most significant first, scaled
 * from 0..maxval to bytes). Every row is read and turned into bytes of
 * grey, grey and alpha, RGB or RGBA before the first one reaches the
 * photo, so that data that ends early leaves the photo as it was.
 */
int
ReadBitmapOrPam(PpmRead *r)
{
    Tcl_Interp *interp = r->interp;
    DataHandle *handle = r->handle;
    const char *name = r->name;
    const int kind = r->kind, ascii = r->ascii, fileWidth = r->fileWidth;
    const int fileHeight = r->fileHeight, maxval = r->maxval, depth = r->pam.depth;
    const int colours = r->channels;
    const bool alpha = r->alpha;
    const RasRegion &rg = r->rg;
    const int out = colours + (alpha ? 1 : 0);
    const size_t W = (size_t) fileWidth;
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    size_t inBytes, outBytes;
    if (kind == KIND_BITMAP) {
	inBytes = (W + 7) / 8;
    } else if (!RasMul3(W, (size_t) depth, sampleBytes, &inBytes)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    RasRowStore raster;
    RasBuffer<unsigned char> in;
    if (!RasMul(W, (size_t) out, &outBytes) || outBytes > 0x7fffffffu
	    || !raster.Init((size_t) fileHeight, outBytes)
	    || (!ascii && !in.Alloc(inBytes, false))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    const unsigned half = (unsigned) maxval / 2;
    for (int row = 0; row < fileHeight; row++) {
	unsigned char *dst = raster.Row((size_t) row);
	if (dst == nullptr) {
	    RasNoMemory(interp, name);
	    return TCL_ERROR;
	}
	if (kind == KIND_BITMAP && ascii) {
	    /* one '0' or '1' a pixel, white space and comments anywhere */
	    for (size_t x = 0; x < W; x++) {
		char c;
		do {
		    if (!ReadOne(handle, &c)) {
			return Truncated(interp, name);
		    }
		    if (c == '#') {
			do {
			    if (!ReadOne(handle, &c)) {
				return Truncated(interp, name);
			    }
			} while (c != '\n');
		    }
		} while (isspace((unsigned char) c));
		if (c != '0' && c != '1') {
		    Tcl_AppendResult(interp, "PBM image file \"", name,
			    "\" has a pixel that is neither 0 nor 1", (char *) NULL);
		    return TCL_ERROR;
		}
		dst[x] = c == '1' ? 0 : 255;
	    }
	    continue;
	}
	if (!RasReadExact(handle, in.Get(), inBytes)) {
	    return Truncated(interp, name);
	}
	const unsigned char *src = in.Get();
	if (kind == KIND_BITMAP) {
	    for (size_t x = 0; x < W; x++) {
		dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
	    }
	    continue;
	}
	for (size_t x = 0; x < W; x++) {
	    const unsigned char *px = src + x * (size_t) depth * sampleBytes;
	    for (int c = 0; c < out; c++) {
		/* alpha is the sample after the colours, whatever the depth */
		unsigned v = sampleBytes == 2 ? (unsigned) (px[2 * c] << 8 | px[2 * c + 1]) : px[c];
		v = v > (unsigned) maxval ? (unsigned) maxval : v;
		dst[x * out + c] = (unsigned char) ((v * 255u + half) / (unsigned) maxval);
	    }
	}
    }

    if (Ras_ExpandPhoto(interp, r->photo, RasFarEdge(rg.destX, rg.width),
	    RasFarEdge(rg.destY, rg.height)) != TCL_OK) {
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block;
    block.width = rg.width;
    block.height = 1;
    block.pitch = (int) outBytes;
    block.pixelSize = out;
    block.offset[0] = 0;
    block.offset[1] = colours == 3 ? 1 : 0;
    block.offset[2] = colours == 3 ? 2 : 0;
    block.offset[3] = alpha ? colours : 0;
    for (int y = rg.srcY; y < rg.srcY + rg.height; y++) {
	int source = r->opts.bottomUp ? fileHeight - 1 - y : y;
	block.pixelPtr = raster.Row((size_t) source) + (size_t) rg.srcX * out;
	if (Ras_PutPhotoBlock(interp, r->photo, &block, rg.destX, rg.destY + y - rg.srcY, rg.width,
		1, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 * ReadPpmImage --
 *
 *	The read core: options, header, the region step (the photo grows
 *	only once the data is known to be there), then the path of the
 *	kind: bitmaps and PAM, 8-bit raw rows straight to the photo, or the
 *	sample raster. TCL_OK, or TCL_ERROR with the message.
 */
int
ReadPpmImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    PpmRead r;
    r.interp = interp;
    r.handle = handle;
    r.name = name;
    r.photo = photo;
    if (ParsePpmOptions(interp, format, &r.opts) != TCL_OK || CheckPpmHeader(&r) != TCL_OK) {
	return TCL_ERROR;
    }
    float gammaTable[257];
    MakeGammaTable(r.opts.gamma, gammaTable);
    if (r.opts.verbose) {
	ReportPpmHeader(r);
    }

    /* The limit and the region before anything large is allocated; the
     * photo grows only once the data is known to be there. */
    if (RasBeginRegion(interp, photo, r.fileWidth, r.fileHeight, destX, destY, width, height,
	    srcX, srcY, &r.rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (r.rg.width == 0) {
	return TCL_OK;
    }
    if (r.kind == KIND_BITMAP || r.kind == KIND_PAM) {
	return ReadBitmapOrPam(&r);
    }
    if (r.maxval == 255 && !r.ascii) {
	int direct = ReadRawDirect(&r);
	if (direct != -1) {
	    return direct;
	}
    }
    return ReadSampleImage(&r, gammaTable);
}

/* ---- Writing ----------------------------------------------------------- */

/* The message of a write that fell short. */
int
WriteFailed(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "Error writing \"", name, "\": ", (char *) NULL);
    return TCL_ERROR;
}

/* The writer's bands: 64 KiB, a buffer malloc keeps at hand (below its
 * mmap threshold). The readers' 512 KiB measured the same, within the
 * noise, for files and for base64 text. */
constexpr size_t PPM_WRITE_BAND = 64 * 1024;

/* The "ppm" writer: P6 (P3 with -ascii) with 8-bit samples, from bands
 * of rows packed as RGB. TCL_OK, or TCL_ERROR with the message. */
int
WritePpmImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    PpmOptions opts;
    if (ParsePpmOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    char header[64];
    int len = snprintf(header, sizeof(header), "P%d\n%d %d\n255\n", opts.ascii ? 3 : 6,
	    block->width, block->height);
    if (Ras_WriteBlock(handle, header, (size_t) len) != len) {
	return WriteFailed(interp, name);
    }
    const size_t rowBytes = 3 * (size_t) (block->width > 0 ? block->width : 0);
    int band = opts.ascii ? 1 : (int) RasBandRows(rowBytes, PPM_WRITE_BAND);
    band = band < block->height ? band : (block->height > 0 ? block->height : 1);
    RasBuffer<unsigned char> rows;
    RasBuffer<char> text;
    if (!rows.Alloc(rowBytes * (size_t) band, false)
	    || (opts.ascii && !text.Alloc(4 * rowBytes + 1))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    /* Bands of rows packed as RGB and written (so encoded, for a string)
     * straight from there. */
    for (int y = 0, n; y < block->height; y += n) {
	n = block->height - y < band ? block->height - y : band;
	Tk_PhotoImageBlock part = *block;
	part.pixelPtr = block->pixelPtr + (size_t) y * block->pitch;
	part.height = n;
	RasPackRgb(&part, false, rows.Get(), rowBytes);
	int64_t want, wrote;
	if (!opts.ascii) {
	    want = (int64_t) (rowBytes * (size_t) n);
	    wrote = Ras_WriteBlock(handle, (const char *) rows.Get(), (size_t) want);
	} else {
	    char *t = text.Get();
	    for (size_t i = 0; i < rowBytes; i++) {
		unsigned v = rows[i];
		if (v >= 100) *t++ = (char) ('0' + v / 100);
		if (v >= 10) *t++ = (char) ('0' + v / 10 % 10);
		*t++ = (char) ('0' + v % 10);
		*t++ = '\n';
	    }
	    want = t - text.Get();
	    wrote = Ras_WriteBlock(handle, text.Get(), (size_t) want);
	}
	if (wrote != want) {
	    return WriteFailed(interp, name);
	}
    }
    return TCL_OK;
}

/*
 * The "pam" writer: P7 with 8-bit samples. RGB, or GRAYSCALE when the
 * block Tk hands over is grey; with _ALPHA when any pixel is not opaque,
 * so that a photo with transparency comes back as it was.
 */
int
WritePamImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    PpmOptions opts;
    if (ParsePpmOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    if (opts.ascii) {
	Tcl_AppendResult(interp, "PAM has no text form: -ascii must be 0", (char *) NULL);
	return TCL_ERROR;
    }
    const bool grey = block->offset[0] == block->offset[1] && block->offset[0] == block->offset[2];
    const int alphaAt = RasAlphaOffset(block);
    const bool alpha = RasBlockTranslucent(block);
    const int colours = grey ? 1 : 3, depth = colours + (alpha ? 1 : 0);
    char header[160];
    int len = snprintf(header, sizeof(header),
	    "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s%s\nENDHDR\n",
	    block->width, block->height, depth, grey ? "GRAYSCALE" : "RGB", alpha ? "_ALPHA" : "");
    if (Ras_WriteBlock(handle, header, (size_t) len) != len) {
	return WriteFailed(interp, name);
    }
    const size_t rowBytes = (size_t) depth * (size_t) (block->width > 0 ? block->width : 0);
    RasBuffer<unsigned char> row;
    if (!row.Alloc(rowBytes)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (int y = 0; y < block->height; y++) {
	const unsigned char *pixel = block->pixelPtr + (size_t) y * block->pitch;
	unsigned char *dst = row.Get();
	for (int x = 0; x < block->width; x++, pixel += block->pixelSize) {
	    for (int c = 0; c < colours; c++) {
		*dst++ = pixel[block->offset[c]];
	    }
	    if (alpha) {
		*dst++ = pixel[alphaAt];
	    }
	}
	if (Ras_WriteBlock(handle, (const char *) row.Get(), rowBytes) != (int64_t) rowBytes) {
	    return WriteFailed(interp, name);
	}
    }
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc ppmDesc = {"ppm", 'P', ProbePpm, ReadPpmImage, WritePpmImage};

/* The same reader under the name of netpbm's general format; its writer
 * writes P7. */
constexpr RasFormatDesc pamDesc = {"pam", 'P', ProbePpm, ReadPpmImage, WritePamImage};

Tk_PhotoImageFormat ppmFormat = RasFormatRecord<ppmDesc>();
Tk_PhotoImageFormat pamFormat = RasFormatRecord<pamDesc>();

} // namespace

RAS_EXPORT int
Rastrixppm_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&pamFormat, &ppmFormat};
    return RasInitPlugin(interp, "rastr::ppm", formats, 2, NULL);
}

RAS_EXPORT int
Rastrixppm_SafeInit(Tcl_Interp *interp)
{
    return Rastrixppm_Init(interp);
}
