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

int
ParsePpmOptions(Tcl_Interp *interp, Tcl_Obj *format, PpmOptions *opts)
{
    const char *values[OPT_COUNT] = {"0", "0.0", "0.0", "1.0", "TopDown", "0"};
    if (RasParseOptions(interp, format, optionNames, values) != TCL_OK) {
	return TCL_ERROR;
    }
    opts->minVal = (float) atof(values[OPT_MIN]);
    opts->maxVal = (float) atof(values[OPT_MAX]);
    opts->gamma = (float) atof(values[OPT_GAMMA]);
    if (ParseBoolWord(interp, values[OPT_VERBOSE], "verbose", &opts->verbose) != TCL_OK) {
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

inline bool
ReadOne(DataHandle *handle, char *c)
{
    return Ras_ReadBlock(handle, c, 1) == 1;
}

/* What a PAM header says beyond the size and maximum value. */
struct PamInfo {
    int depth;			/* samples per pixel */
    char tupleType[64];		/* the last TUPLTYPE, or "" */
};

enum { KIND_NONE, KIND_GREY, KIND_COLOUR, KIND_BITMAP, KIND_PAM };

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
	char line[256];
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

/* Grows the photo to hold the region and fills in a block of one row of
 * grey (channels 1) or RGB samples, rows pitch bytes apart; the caller
 * sets pixelPtr and, for several rows at once, height. */
int
StartPut(Tcl_Interp *interp, Tk_PhotoHandle photo, int destX, int destY, int width,
	int height, size_t pitch, int channels, Tk_PhotoImageBlock *block)
{
    if (Ras_ExpandPhoto(interp, photo, RasFarEdge(destX, width),
	    RasFarEdge(destY, height)) != TCL_OK) {
	return TCL_ERROR;
    }
    block->pixelPtr = nullptr;
    block->width = width;
    block->height = 1;
    block->pitch = (int) pitch;
    block->pixelSize = channels;
    block->offset[0] = 0;
    block->offset[1] = channels == 3 ? 1 : 0;
    block->offset[2] = channels == 3 ? 2 : 0;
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
    printf("\tMinimum pixel values :");
    for (int ch = 0; ch < channels; ch++) {
	printf(" %d", wide ? (int) (unsigned short) minSeen[ch] : (int) (unsigned char) minSeen[ch]);
    }
    putchar('\n');
    printf("\tMaximum pixel values :");
    for (int ch = 0; ch < channels; ch++) {
	printf(" %d", wide ? (int) (unsigned short) maxSeen[ch] : (int) (unsigned char) maxSeen[ch]);
    }
    putchar('\n');
    fflush(stdout);
}

/*
 * 8-bit raw samples go to the photo as they are, so they need no copy of
 * the raster when the whole raster is known to be there: a data object
 * holding all of it gives its rows in place, and a file with enough bytes
 * left is read a row at a time, each row put as it arrives. A short file is
 * then still refused before any row reaches the photo. Returns -1 when
 * neither applies (a pipe, too few bytes): the caller reads the raster.
 */
const size_t BAND_BYTES = 256 * 1024;

int
ReadRawDirect(Tcl_Interp *interp, DataHandle *handle, const char *name, const PpmOptions &opts,
	Tk_PhotoHandle photo, int fileWidth, int fileHeight, int channels,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    const size_t rowSamples = (size_t) fileWidth * (size_t) channels;
    size_t total;
    if (!RasMul(rowSamples, (size_t) fileHeight, &total)) {
	return -1;
    }
    const unsigned char *inPlace = nullptr;
    Tcl_Channel chan = nullptr;
    if (handle->state == RAS_RAW) {
	if (handle->count < 0 || (size_t) handle->count < total) {
	    return -1;
	}
	inPlace = (const unsigned char *) handle->cursor;
    } else if (handle->state == RAS_CHANNEL) {
	chan = (Tcl_Channel) handle->cursor;
	Tcl_WideInt here = Tcl_Tell(chan);
	if (here < 0) {
	    return -1;
	}
	Tcl_WideInt end = Tcl_Seek(chan, 0, SEEK_END);
	if (Tcl_Seek(chan, here, SEEK_SET) != here) {
	    return Truncated(interp, name);
	}
	if (end < here || (Tcl_WideUInt) (end - here) < total) {
	    return -1;
	}
    } else {
	return -1;
    }

    float minSeen[3] = {1e30f, 1e30f, 1e30f};
    float maxSeen[3] = {-1e30f, -1e30f, -1e30f};
    const int band = opts.bottomUp ? 1
	    : (int) (rowSamples >= BAND_BYTES ? 1 : BAND_BYTES / rowSamples);
    RasBuffer<unsigned char> row;
    if (chan != nullptr && !row.Alloc(rowSamples * (size_t) band)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (inPlace != nullptr && opts.verbose) {
	for (int r = 0; r < fileHeight; r++) {
	    RowRange(inPlace + (size_t) r * rowSamples, rowSamples, channels, minSeen, maxSeen);
	}
	PrintRange(channels, false, minSeen, maxSeen);
    }

    Tk_PhotoImageBlock block;
    if (StartPut(interp, photo, destX, destY, width, height, rowSamples, channels,
	    &block) != TCL_OK) {
	return TCL_ERROR;
    }

    if (inPlace != nullptr && !opts.bottomUp) {
	/* the shown rows at once, straight from the data object */
	block.pixelPtr = (unsigned char *) inPlace + (size_t) srcY * rowSamples
		+ (size_t) srcX * channels;
	block.height = height;
	return Ras_PutPhotoBlock(interp, photo, &block, destX, destY, width, height,
		TK_PHOTO_COMPOSITE_SET);
    }

    /* File row s shows as row r = s (top down) or fileHeight - 1 - s.
     * Top-down files are read and put in bands of rows. */
    int rows = fileHeight;
    if (!opts.verbose || inPlace != nullptr) {
	/* only the rows up to the last one shown need reading */
	rows = opts.bottomUp ? fileHeight - srcY : srcY + height;
    }
    for (int s = 0, n; s < rows; s += n) {
	n = rows - s < band ? rows - s : band;
	const unsigned char *data;
	if (inPlace != nullptr) {
	    data = inPlace + (size_t) s * rowSamples;
	} else {
	    if (!RasReadExact(handle, row.Get(), rowSamples * (size_t) n)) {
		return Truncated(interp, name);
	    }
	    data = row.Get();
	    for (int i = 0; opts.verbose && i < n; i++) {
		RowRange(data + (size_t) i * rowSamples, rowSamples, channels, minSeen, maxSeen);
	    }
	}
	int first, last;	/* the band's rows that are shown, as rows r */
	if (opts.bottomUp) {
	    first = last = fileHeight - 1 - s;	/* n is 1 */
	    last++;
	} else {
	    first = s;
	    last = s + n;
	}
	first = first < srcY ? srcY : first;
	last = last > srcY + height ? srcY + height : last;
	if (first >= last) {
	    continue;
	}
	block.pixelPtr = (unsigned char *) data + (size_t) (opts.bottomUp ? 0 : first - s) * rowSamples
		+ (size_t) srcX * channels;
	block.height = last - first;
	if (Ras_PutPhotoBlock(interp, photo, &block, destX, destY + first - srcY, width,
		last - first, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    if (inPlace == nullptr && opts.verbose) {
	PrintRange(channels, false, minSeen, maxSeen);
    }
    return TCL_OK;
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

/*
 * The pixels of a bitmap (P1 text or P4 raw, 1 is black) or of a PAM
 * image (P7: samples of one or two bytes, most significant first, scaled
 * from 0..maxval to bytes). Every row is read and turned into bytes of
 * grey, grey and alpha, RGB or RGBA before the first one reaches the
 * photo, so that data that ends early leaves the photo as it was.
 */
int
ReadBitmapOrPam(Tcl_Interp *interp, DataHandle *handle, const char *name, const PpmOptions &opts,
	Tk_PhotoHandle photo, int kind, int ascii, int fileWidth, int fileHeight, int maxval,
	int depth, int colours, bool alpha, const RasRegion &rg)
{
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

    if (Ras_ExpandPhoto(interp, photo, RasFarEdge(rg.destX, rg.width),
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
    for (int r = rg.srcY; r < rg.srcY + rg.height; r++) {
	int source = opts.bottomUp ? fileHeight - 1 - r : r;
	block.pixelPtr = raster.Row((size_t) source) + (size_t) rg.srcX * out;
	if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + r - rg.srcY, rg.width, 1,
		TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

int
ReadPpmImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    PpmOptions opts;
    if (ParsePpmOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }

    int fileWidth, fileHeight, maxval, ascii;
    PamInfo pam;
    int kind = ReadPpmHeader(handle, &fileWidth, &fileHeight, &maxval, &ascii, &pam);
    if (kind == KIND_NONE) {
	Tcl_AppendResult(interp, "couldn't read PPM header from file \"", name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (fileWidth <= 0 || fileHeight <= 0) {
	Tcl_AppendResult(interp, "PPM image file \"", name, "\" has dimension(s) <= 0",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (maxval < 1 || maxval > 65535) {
	Tcl_AppendResult(interp, "PPM image file \"", name,
		"\" has bad maximum intensity value ", (char *) NULL);
	RasAppendNumber(interp, "%lld", maxval);
	return TCL_ERROR;
    }
    int pamColours = 1;
    bool pamAlpha = false;
    if (kind == KIND_PAM && !PamChannels(pam, &pamColours, &pamAlpha)) {
	Tcl_AppendResult(interp, "PAM image file \"", name, "\" has tuple type \"",
		pam.tupleType, "\" and depth ", (char *) NULL);
	RasAppendNumber(interp, "%lld", pam.depth);
	Tcl_AppendResult(interp, ", which a photo cannot show", (char *) NULL);
	return TCL_ERROR;
    }
    const int channels = kind == KIND_COLOUR ? 3 : kind == KIND_PAM ? pamColours : 1;
    const bool wide = maxval > 255;

    /* Gamma table; an unusable gamma leaves the identity curve. */
    float gammaTable[257];
    bool gammaOk = !(opts.gamma < 0.01f || opts.gamma > 100.0f);
    if (!gammaOk) {
	printf("Invalid gamma value %f\n", opts.gamma);
	fflush(stdout);
    }
    for (int i = 0; i < 256; i++) {
	float x = (float) i / 255.0f;
	gammaTable[i] = gammaOk ? (float) pow(x, 1.0 / opts.gamma) : x;
    }
    gammaTable[256] = 1.0f;

    if (opts.verbose) {
	RasReport report("Reading image:", name);
	report.Line("\tSize in pixel    : %d x %d\n", fileWidth, fileHeight);
	report.Line("\tMaximum value    : %d\n", maxval);
	report.Line("\tNo. of channels  : %d\n", channels);
	report.Line("\tGamma correction : %f\n", opts.gamma);
	report.Line("\tMinimum map value: %f\n", opts.minVal);
	report.Line("\tMaximum map value: %f\n", opts.maxVal);
	report.Line("\tVertical encoding: %s\n", opts.bottomUp ? "BottomUp" : "TopDown");
	report.Line("\tAscii format     : %s\n", ascii ? "Yes" : "No");
	report.Line("\tHost byte order  : %s\n",
		RasHostIsLittleEndian() ? "Intel" : "Motorola");
    }

    /* The limit and the region before anything large is allocated; the
     * photo grows only once the data is known to be there. */
    RasRegion rg;
    if (RasBeginRegion(interp, photo, fileWidth, fileHeight, destX, destY, width, height,
	    srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    srcX = rg.srcX;
    srcY = rg.srcY;
    width = rg.width;
    height = rg.height;

    if (kind == KIND_BITMAP || kind == KIND_PAM) {
	return ReadBitmapOrPam(interp, handle, name, opts, photo, kind, ascii, fileWidth,
		fileHeight, maxval, pam.depth, channels, pamAlpha, rg);
    }

    if (!wide && !ascii && maxval == 255) {
	int direct = ReadRawDirect(interp, handle, name, opts, photo, fileWidth, fileHeight, channels,
		destX, destY, width, height, srcX, srcY);
	if (direct != -1) {
	    return direct;
	}
    }

    /* The raster is kept row by row, each row allocated as its data
     * arrives: a header that promises a huge image costs nothing until the
     * data is really there. */
    const size_t rowSamples = (size_t) fileWidth * (size_t) channels;
    const size_t sampleBytes = wide ? 2 : 1;
    size_t rowBytes;
    RasRowStore raster;
    RasBuffer<unsigned char> inRow;
    RasBuffer<unsigned char> outRow;
    if (!RasMul(rowSamples, 2, &rowBytes) || rowBytes > 0x7fffffffu
	    || !raster.Init((size_t) fileHeight, rowSamples * sampleBytes)
	    || !outRow.Alloc(rowSamples)
	    || (wide && !ascii && !inRow.Alloc(2 * rowSamples))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }

    unsigned char scaleTo8[256];
    for (int v = 0; v < 256; v++) {
	int m = maxval > 0 ? maxval : 1;
	scaleTo8[v] = (unsigned char) (v >= m ? 255 : (v * 255 + m / 2) / m);
    }
    float minSeen[3] = {1e30f, 1e30f, 1e30f};
    float maxSeen[3] = {-1e30f, -1e30f, -1e30f};
    unsigned int value = 0;
    for (int row = 0; row < fileHeight; row++) {
	unsigned char *rowData = raster.Row((size_t) row);
	if (rowData == nullptr) {
	    RasNoMemory(interp, name);
	    return TCL_ERROR;
	}
	if (!wide) {
	    unsigned char *dst = rowData;
	    if (!ascii) {
		if (Ras_ReadBlock(handle, (char *) dst, rowSamples) != (int64_t) rowSamples) {
		    return Truncated(interp, name);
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
	    if (opts.verbose) {
		RowRange(dst, rowSamples, channels, minSeen, maxSeen);
	    }
	    /* A maximum below 255 is the file's white: samples are scaled to
	     * it, rounded, as netpbm's tools and every viewer show them (a
	     * sample above the maximum counts as the maximum). */
	    if (maxval < 255) {
		for (size_t i = 0; i < rowSamples; i++) {
		    dst[i] = scaleTo8[dst[i]];
		}
	    }
	} else {
	    unsigned short *dst = (unsigned short *) rowData;
	    if (!ascii) {
		if (Ras_ReadBlock(handle, (char *) inRow.Get(), 2 * rowSamples)
			!= (int64_t) (2 * rowSamples)) {
		    return Truncated(interp, name);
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
    }

    if (opts.verbose) {
	PrintRange(channels, wide, minSeen, maxSeen);
    }

    float lo[3], hi[3];
    for (int ch = 0; ch < channels; ch++) {
	if (opts.minVal == 0.0f && opts.maxVal == 0.0f) {
	    lo[ch] = minSeen[ch];
	    hi[ch] = maxSeen[ch];
	} else {
	    lo[ch] = opts.minVal;
	    hi[ch] = opts.maxVal;
	}
    }

    if (wide) {
	float scale[3], offset[3];
	for (int ch = 0; ch < channels; ch++) {
	    scale[ch] = (float) (65535.0 / ((double) hi[ch] - (double) lo[ch]));
	    offset[ch] = -scale[ch] * lo[ch];
	}
	for (int row = 0; row < fileHeight; row++) {
	    unsigned short *s = (unsigned short *) raster.Row((size_t) row);
	    for (size_t i = 0; i < rowSamples; i++) {
		int ch = (int) (i % channels);
		s[i] = Low16((float) s[i] * scale[ch] + offset[ch]);
	    }
	}
    }

    Tk_PhotoImageBlock block;
    if (StartPut(interp, photo, destX, destY, width, height, rowSamples, channels,
	    &block) != TCL_OK) {
	return TCL_ERROR;
    }
    block.pixelPtr = outRow.Get() + (size_t) srcX * channels;

    unsigned char *out = outRow.Get();
    for (int r = 0; r < srcY + height; r++) {
	if (r < srcY) {
	    continue;	/* rows above the region are never shown */
	}
	int source = opts.bottomUp ? fileHeight - 1 - r : r;
	const unsigned char *rowData = raster.Row((size_t) source);
	/* 8-bit rows go to the photo from the raster itself */
	block.pixelPtr = (wide ? out : (unsigned char *) rowData) + (size_t) srcX * channels;
	if (wide && opts.gamma == 1.0f) {
	    const unsigned short *s = (const unsigned short *) rowData;
	    for (size_t i = 0; i < rowSamples; i++) {
		out[i] = (unsigned char) (s[i] >> 8);
	    }
	} else if (wide) {
	    const unsigned short *s = (const unsigned short *) rowData;
	    for (size_t i = 0; i < rowSamples; i++) {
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
	if (Ras_PutPhotoBlock(interp, photo, &block, destX, destY + r - srcY, width, 1,
		TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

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
	Tcl_AppendResult(interp, "Error writing \"", name, "\": ", (char *) NULL);
	return TCL_ERROR;
    }
    const size_t rowBytes = 3 * (size_t) (block->width > 0 ? block->width : 0);
    RasBuffer<unsigned char> row;
    RasBuffer<char> text;
    if (!row.Alloc(rowBytes) || (opts.ascii && !text.Alloc(4 * rowBytes + 1))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    const int greenOff = block->offset[1] - block->offset[0];
    const int blueOff = block->offset[2] - block->offset[0];
    for (int y = 0; y < block->height; y++) {
	const unsigned char *pixel = block->pixelPtr + block->offset[0]
		+ (size_t) y * block->pitch;
	unsigned char *dst = row.Get();
	for (int x = 0; x < block->width; x++) {
	    dst[0] = pixel[0];
	    dst[1] = pixel[greenOff];
	    dst[2] = pixel[blueOff];
	    dst += 3;
	    pixel += block->pixelSize;
	}
	int64_t want, wrote;
	if (!opts.ascii) {
	    want = (int64_t) rowBytes;
	    wrote = Ras_WriteBlock(handle, (const char *) row.Get(), rowBytes);
	} else {
	    char *t = text.Get();
	    for (size_t i = 0; i < rowBytes; i++) {
		unsigned v = row[i];
		if (v >= 100) *t++ = (char) ('0' + v / 100);
		if (v >= 10) *t++ = (char) ('0' + v / 10 % 10);
		*t++ = (char) ('0' + v % 10);
		*t++ = '\n';
	    }
	    want = t - text.Get();
	    wrote = Ras_WriteBlock(handle, text.Get(), (size_t) want);
	}
	if (wrote != want) {
	    Tcl_AppendResult(interp, "Error writing \"", name, "\": ", (char *) NULL);
	    return TCL_ERROR;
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
    bool alpha = false;
    for (int y = 0; alphaAt >= 0 && !alpha && y < block->height; y++) {
	const unsigned char *pixel = block->pixelPtr + (size_t) y * block->pitch + alphaAt;
	for (int x = 0; x < block->width; x++, pixel += block->pixelSize) {
	    if (*pixel != 255) {
		alpha = true;
		break;
	    }
	}
    }
    const int colours = grey ? 1 : 3, depth = colours + (alpha ? 1 : 0);
    char header[160];
    int len = snprintf(header, sizeof(header),
	    "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s%s\nENDHDR\n",
	    block->width, block->height, depth, grey ? "GRAYSCALE" : "RGB", alpha ? "_ALPHA" : "");
    if (Ras_WriteBlock(handle, header, (size_t) len) != len) {
	Tcl_AppendResult(interp, "Error writing \"", name, "\": ", (char *) NULL);
	return TCL_ERROR;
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
	    Tcl_AppendResult(interp, "Error writing \"", name, "\": ", (char *) NULL);
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* Tk grows the photo to the size a match reports before the reader runs,
 * and a negative size there makes it write outside its buffer or loop for
 * ever: report 0 instead, and let the reader give its message. */
int
MatchedSize(int kind, int *widthPtr, int *heightPtr)
{
    if (kind == 0) {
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

int
FileMatch(Tcl_Channel chan, const char *, Tcl_Obj *, int *widthPtr, int *heightPtr,
	Tcl_Interp *)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    int maxval, ascii;
    return MatchedSize(ReadPpmHeader(&handle, widthPtr, heightPtr, &maxval, &ascii),
	    widthPtr, heightPtr);
}

int
StringMatch(Tcl_Obj *data, Tcl_Obj *, int *widthPtr, int *heightPtr, Tcl_Interp *)
{
    DataHandle handle;
    Ras_BeginRead(data, 'P', &handle);
    int maxval, ascii;
    return MatchedSize(ReadPpmHeader(&handle, widthPtr, heightPtr, &maxval, &ascii),
	    widthPtr, heightPtr);
}

Tk_PhotoImageFormat ppmFormat = {
    (char *) "ppm", FileMatch, StringMatch,
    RasFileReadProc<ReadPpmImage>, RasStringReadProc<ReadPpmImage, 'P'>,
    RasFileWriteProc<WritePpmImage>, RasStringWriteProc<WritePpmImage>, NULL
};

/* The same reader under the name of netpbm's general format; its writer
 * writes P7. */
Tk_PhotoImageFormat pamFormat = {
    (char *) "pam", FileMatch, StringMatch,
    RasFileReadProc<ReadPpmImage>, RasStringReadProc<ReadPpmImage, 'P'>,
    RasFileWriteProc<WritePamImage>, RasStringWriteProc<WritePamImage>, NULL
};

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
