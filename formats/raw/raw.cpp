/*
 * raw.cpp --
 *
 *	The "raw" photo format: matrices of byte, 16-bit or 32-bit float
 *	samples (measurement data), with a seven-line text header or
 *	described by the format options. Samples are brought to display
 *	values by a per-channel range (none, minmax or automatic gain
 *	control), then through a gamma curve. Writes byte matrices.
 */
#include "frame.h"

#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

/* ---- Options ----------------------------------------------------------- */

enum {
    OPT_VERBOSE, OPT_WIDTH, OPT_HEIGHT, OPT_NCHAN, OPT_BYTEORDER, OPT_SCANORDER,
    OPT_PIXELTYPE, OPT_MIN, OPT_MAX, OPT_GAMMA, OPT_USEHEADER, OPT_MAP,
    OPT_UUENCODE, OPT_SATURATION, OPT_CUTOFF, OPT_NOMAP, OPT_PRINTAGC, OPT_COUNT
};
const char *const optionNames[] = {
    "-verbose", "-width", "-height", "-nchan", "-byteorder", "-scanorder",
    "-pixeltype", "-min", "-max", "-gamma", "-useheader", "-map",
    "-uuencode", "-saturation", "-cutoff", "-nomap", "-printagc", NULL
};

enum { PIXEL_FLOAT = 0, PIXEL_SHORT = 1, PIXEL_BYTE = 2 };
enum { ORDER_INTEL = 0, ORDER_MOTOROLA = 1 };
enum { SCAN_BOTTOMUP = 0, SCAN_TOPDOWN = 1 };
enum { MAP_NONE = 0, MAP_MINMAX = 1, MAP_AGC = 2 };

const int MAX_CHANNELS = 4;

struct RawOptions {
    int verbose;
    int width;
    int height;
    int nchan;
    int byteorder;
    int scanorder;
    int pixeltype;
    float min;
    float max;
    float gamma;
    int useheader;
    int map;
    int uuencode;
    float saturation;
    float cutoff;
    int printagc;
};

const char *const pixelTypeNames[] = {"float", "short", "byte"};
const char *const mapNames[] = {"none", "minmax", "agc"};

inline bool
StartsWith(const char *value, const char *word)
{
    return strncmp(value, word, strlen(word)) == 0;
}

/* A boolean option value into *field; else the format's message. */
int
BoolOption(Tcl_Interp *interp, const char *value, const char *what, int *field)
{
    int b;
    if (Tcl_GetBoolean(interp, value, &b) != TCL_OK) {
	Tcl_AppendResult(interp, "Invalid ", what, " mode \"", value,
		"\": should be 1 or 0, on or off, true or false", (char *) NULL);
	return TCL_ERROR;
    }
    *field = b;
    return TCL_OK;
}

/* An image size above zero into *field; else the format's message. */
int
SizeOption(Tcl_Interp *interp, const char *value, const char *what, int *field)
{
    int n;
    if (Tcl_GetInt(interp, value, &n) != TCL_OK || n <= 0) {
	Tcl_AppendResult(interp, "Invalid image ", what, " \"", value,
		"\": Must be greater than zero.", (char *) NULL);
	return TCL_ERROR;
    }
    *field = n;
    return TCL_OK;
}

/* A real that must not be negative; a negative one is ignored. */
int
RealOption(Tcl_Interp *interp, const char *value, const char *what, float *field)
{
    double d;
    if (Tcl_GetDouble(interp, value, &d) != TCL_OK) {
	Tcl_AppendResult(interp, "Invalid ", what, " value \"", value,
		"\": Must be greater than or equal to zero.", (char *) NULL);
	return TCL_ERROR;
    }
    if (d >= 0.0) {
	*field = (float) d;
    }
    return TCL_OK;
}

/* One of the words a keyword option takes (the value must start with it)
 * and what it stands for. */
struct RawWord {
    const char *word;
    int value;
};
const RawWord byteOrderWords[] = {{"Intel", ORDER_INTEL}, {"Motorola", ORDER_MOTOROLA}, {}};
const RawWord scanOrderWords[] = {{"TopDown", SCAN_TOPDOWN}, {"BottomUp", SCAN_BOTTOMUP}, {}};
const RawWord pixelTypeWords[] = {
    {"float", PIXEL_FLOAT}, {"short", PIXEL_SHORT}, {"byte", PIXEL_BYTE}, {}
};
const RawWord mapWords[] = {{"none", MAP_NONE}, {"minmax", MAP_MINMAX}, {"agc", MAP_AGC}, {}};

/* How the value of an option is read. */
enum RawOptionKind {
    KIND_BOOL,		/* a Tcl boolean */
    KIND_SIZE,		/* an integer above zero */
    KIND_CHANNELS,	/* 1 to MAX_CHANNELS */
    KIND_REAL,		/* a real; a negative one is ignored */
    KIND_WORD,		/* one of words */
    KIND_NOMAP		/* a boolean that, when true, sets the map to none */
};

/* An option of the format: how its value is read, its name in messages,
 * the field it sets, and for a keyword option its words and the end of
 * its message. */
struct RawOptionDef {
    RawOptionKind kind;
    const char *what;
    size_t offset;		/* of its int or float field in RawOptions */
    const RawWord *words;
    const char *should;
};

/* In the order of optionNames. */
const RawOptionDef optionDefs[OPT_COUNT] = {
    {KIND_BOOL, "verbose", offsetof(RawOptions, verbose), NULL, NULL},
    {KIND_SIZE, "width", offsetof(RawOptions, width), NULL, NULL},
    {KIND_SIZE, "height", offsetof(RawOptions, height), NULL, NULL},
    {KIND_CHANNELS, "number of channels", offsetof(RawOptions, nchan), NULL, NULL},
    {KIND_WORD, "byteorder mode", offsetof(RawOptions, byteorder), byteOrderWords,
	"Must be Intel or Motorola."},
    {KIND_WORD, "scanline order", offsetof(RawOptions, scanorder), scanOrderWords,
	"should be TopDown or BottomUp"},
    {KIND_WORD, "pixel type", offsetof(RawOptions, pixeltype), pixelTypeWords,
	"should be float, short or byte"},
    {KIND_REAL, "minimum map", offsetof(RawOptions, min), NULL, NULL},
    {KIND_REAL, "maximum map", offsetof(RawOptions, max), NULL, NULL},
    {KIND_REAL, "gamma", offsetof(RawOptions, gamma), NULL, NULL},
    {KIND_BOOL, "useheader", offsetof(RawOptions, useheader), NULL, NULL},
    {KIND_WORD, "mapping mode", offsetof(RawOptions, map), mapWords,
	"should be none, minmax or agc"},
    {KIND_BOOL, "uuencode", offsetof(RawOptions, uuencode), NULL, NULL},
    {KIND_REAL, "saturation", offsetof(RawOptions, saturation), NULL, NULL},
    {KIND_REAL, "cutoff", offsetof(RawOptions, cutoff), NULL, NULL},
    {KIND_NOMAP, "nomap", offsetof(RawOptions, map), NULL, NULL},
    {KIND_BOOL, "printagc", offsetof(RawOptions, printagc), NULL, NULL},
};

const RawOptions defaultOptions = {
    0,			/* verbose */
    128, 128, 1,	/* width, height, nchan */
    ORDER_INTEL, SCAN_TOPDOWN, PIXEL_BYTE,
    -1.0f, -1.0f, 1.0f,	/* min, max (none), gamma */
    1, MAP_MINMAX, 1,	/* useheader, map, uuencode */
    -1.0f, 3.0f, 0	/* saturation (none), cutoff, printagc */
};

/* Sets the field of one option from its value as the option's kind reads
 * it. Returns a Tcl result with the option's message. */
int
SetRawOption(Tcl_Interp *interp, const RawOptionDef &def, const char *v, RawOptions *opts)
{
    int *intField = (int *) ((char *) opts + def.offset);
    switch (def.kind) {
    case KIND_BOOL:
	return BoolOption(interp, v, def.what, intField);
    case KIND_SIZE:
	return SizeOption(interp, v, def.what, intField);
    case KIND_REAL:
	return RealOption(interp, v, def.what, (float *) ((char *) opts + def.offset));
    case KIND_CHANNELS: {
	int n;
	if (Tcl_GetInt(interp, v, &n) != TCL_OK || n < 1 || n > MAX_CHANNELS) {
	    Tcl_AppendResult(interp, "Invalid number of channels \"", v,
		    "\": Must be either 1, 2, 3 or 4.", (char *) NULL);
	    return TCL_ERROR;
	}
	*intField = n;
	return TCL_OK;
    }
    case KIND_WORD:
	for (const RawWord *w = def.words; w->word != NULL; w++) {
	    if (StartsWith(v, w->word)) {
		*intField = w->value;
		return TCL_OK;
	    }
	}
	Tcl_AppendResult(interp, "Invalid ", def.what, " \"", v, "\": ", def.should,
		(char *) NULL);
	return TCL_ERROR;
    case KIND_NOMAP: {
	int nomap = 0;
	if (BoolOption(interp, v, def.what, &nomap) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (nomap) {
	    *intField = MAP_NONE;
	}
	return TCL_OK;
    }
    }
    return TCL_OK;
}

/* The format options over their defaults, each given value checked as
 * its table entry says, in the table's order; then the range. Returns a
 * Tcl result with the message of the first bad value. */
int
ParseRawOptions(Tcl_Interp *interp, Tcl_Obj *format, RawOptions *opts)
{
    *opts = defaultOptions;
    const char *values[OPT_COUNT] = {NULL};
    if (RasParseOptions(interp, format, optionNames, values) != TCL_OK) {
	return TCL_ERROR;
    }
    for (int i = 0; i < OPT_COUNT; i++) {
	if (values[i] != NULL
		&& SetRawOption(interp, optionDefs[i], values[i], opts) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    if (opts->min >= 0.0f && opts->max >= 0.0f && opts->min >= opts->max) {
	Tcl_AppendResult(interp,
		"Invalid range values: Maximum must be grater than minimum.", (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- Header ------------------------------------------------------------ */

struct RawHeader {
    char magic[4];
    int nchan;
    int width;			/* the sizes, at most INT_MAX */
    int height;
    int64_t statedWidth;	/* the sizes as the header gives them */
    int64_t statedHeight;
    int scanorder;
    int byteorder;
    int pixeltype;
};

/* One header line without its newline; at most 99 characters. */
bool
ReadHeaderLine(Tcl_Interp *interp, DataHandle *handle, char *line)
{
    int n = 0;
    for (;;) {
	char c;
	bool got = Ras_ReadBlock(handle, &c, 1) == 1;
	if (got && c == '\n') {
	    break;
	}
	if (!got || n >= 99) {
	    line[n] = '\0';
	    Tcl_AppendResult(interp, "RAW handler: Error reading header line (", line,
		    ")\n", (char *) NULL);
	    return false;
	}
	line[n++] = c;
    }
    line[n] = '\0';
    return true;
}

/* "Key=<integer>", leading blanks allowed before the number; a number
 * beyond 64 bits is taken as the largest one of its sign. */
bool
ParseIntField(const char *line, const char *key, int64_t *value)
{
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0 || line[n] != '=') {
	return false;
    }
    const char *start = line + n + 1;
    char *end;
    long long v = strtoll(start, &end, 10);
    if (end == start) {
	return false;
    }
    *value = (int64_t) v;
    return true;
}

inline int
ClampInt(int64_t v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int) v;
}

/* "Key=<word>": the word after any blanks, up to the next blank. */
bool
ParseWordField(const char *line, const char *key, char *word)
{
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0 || line[n] != '=') {
	return false;
    }
    return sscanf(line + n + 1, "%99s", word) == 1;
}

/* Reads the next header line as the field key: an integer into *value,
 * or (value NULL) a word into word. False, with "Unable to parse header
 * field" after the line reader's message, when it is not there or not
 * that field. */
bool
ReadRawField(Tcl_Interp *interp, DataHandle *handle, const char *key, int64_t *value,
	char *word)
{
    char line[100];
    if (ReadHeaderLine(interp, handle, line)
	    && (value != NULL ? ParseIntField(line, key, value)
		: ParseWordField(line, key, word))) {
	return true;
    }
    Tcl_AppendResult(interp, "Unable to parse header field ", key, "\n", (char *) NULL);
    return false;
}

/* Appends "Invalid value for header field KEY:Must be SHOULD"; returns
 * false. */
bool
InvalidField(Tcl_Interp *interp, const char *key, const char *should)
{
    Tcl_AppendResult(interp, "Invalid value for header field ", key, ":Must be ", should,
	    "\n", (char *) NULL);
    return false;
}

/* Reads a word field that must be one of words (to the letter) into
 * *valuePtr; false with the field's message. */
bool
ReadRawWordField(Tcl_Interp *interp, DataHandle *handle, const char *key,
	const RawWord *words, const char *should, int *valuePtr)
{
    char word[100];
    if (!ReadRawField(interp, handle, key, NULL, word)) {
	return false;
    }
    for (const RawWord *w = words; w->word != NULL; w++) {
	if (strcmp(word, w->word) == 0) {
	    *valuePtr = w->value;
	    return true;
	}
    }
    return InvalidField(interp, key, should);
}

/* A size field (Width, Height): the value as stated and, for Tk, at most
 * INT_MAX; false with the field's message unless it is above zero. */
bool
ReadRawSize(Tcl_Interp *interp, DataHandle *handle, const char *key, int64_t *stated,
	int *size)
{
    int64_t value = 0;
    if (!ReadRawField(interp, handle, key, &value, NULL)) {
	return false;
    }
    *stated = value;
    *size = ClampInt(value);
    return *size > 0 || InvalidField(interp, key, "greater than zero");
}

/* The seven lines of a header: Magic, Width, Height, NumChan, ByteOrder,
 * ScanOrder, PixelType. False with a message naming the first bad one. */
bool
ReadRawHeaderLines(Tcl_Interp *interp, DataHandle *handle, RawHeader *h)
{
    static const RawWord magicWords[] = {{"RAW", 0}, {}};
    int magic;
    int64_t value = 0;
    if (!ReadRawWordField(interp, handle, "Magic", magicWords, "\"RAW\"", &magic)) {
	return false;
    }
    if (!ReadRawSize(interp, handle, "Width", &h->statedWidth, &h->width)
	    || !ReadRawSize(interp, handle, "Height", &h->statedHeight, &h->height)) {
	return false;
    }
    if (!ReadRawField(interp, handle, "NumChan", &value, NULL)) {
	return false;
    }
    if (value != 1 && value != 3) {
	return InvalidField(interp, "NumChan", "1 or 3");
    }
    h->nchan = (int) value;
    return ReadRawWordField(interp, handle, "ByteOrder", byteOrderWords, "Intel or Motorola",
		&h->byteorder)
	    && ReadRawWordField(interp, handle, "ScanOrder", scanOrderWords,
		"TopDown or BottomUp", &h->scanorder)
	    && ReadRawWordField(interp, handle, "PixelType", pixelTypeWords,
		"float,short or byte", &h->pixeltype);
}

/*
 * The header: the seven lines of a file that has one, or the format
 * options' values with -useheader false. Returns 1 with the sizes (for
 * Tk: at most INT_MAX) and, when headerPtr is given, the header; 0 with a
 * message naming the first bad field.
 */
int
ReadRawHeader(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr, RawHeader *headerPtr)
{
    RawOptions opts;
    RawHeader h;
    if (ParseRawOptions(interp, format, &opts) != TCL_OK) {
	return 0;
    }
    strcpy(h.magic, "RAW");
    if (!opts.useheader) {
	h.nchan = opts.nchan;
	h.width = opts.width;
	h.height = opts.height;
	h.statedWidth = opts.width;
	h.statedHeight = opts.height;
	h.pixeltype = opts.pixeltype;
	h.scanorder = opts.scanorder;
	h.byteorder = opts.byteorder;
    } else if (!ReadRawHeaderLines(interp, handle, &h)) {
	return 0;
    }
    *widthPtr = h.width;
    *heightPtr = h.height;
    if (headerPtr != NULL) {
	*headerPtr = h;
    }
    return 1;
}

/* The verbose report of a header and the options on stdout. */
void
WriteReport(const char *prefix, const char *name, const RawHeader *h, const RawOptions *opts)
{
    RasReport report(prefix, name);
    report.Line("\tSize in pixel    : %d x %d\n", h->width, h->height);
    report.Line("\tNo. of channels  : %d\n", h->nchan);
    report.Line("\tPixel type       : %s\n",
	    (h->pixeltype >= 0 && h->pixeltype <= 2) ? pixelTypeNames[h->pixeltype] : "Unknown");
    report.Line("\tVertical encoding: %s\n", h->scanorder == SCAN_TOPDOWN ? "TopDown" : "BottomUp");
    report.Line("\tHost byte order  : %s\n", RasHostIsLittleEndian() ? "Intel" : "Motorola");
    report.Line("\tFile byte order  : %s\n", h->byteorder == ORDER_INTEL ? "Intel" : "Motorola");
    report.Line("\tMapping mode     : %s\n",
	    (opts->map >= 0 && opts->map <= 2) ? mapNames[opts->map] : "Unknown");
    if (opts->map != MAP_NONE) {
	report.Line("\tGamma correction : %f\n", opts->gamma);
	if (opts->map == MAP_MINMAX) {
	    report.Line("\tMinimum map value: %f\n", opts->min);
	    report.Line("\tMaximum map value: %f\n", opts->max);
	}
	if (opts->map == MAP_AGC) {
	    report.Line("\tSaturation       : %f\n", opts->saturation);
	    report.Line("\tCutOff           : %f%%\n", opts->cutoff);
	}
    }
}

/* ---- Probe ------------------------------------------------------------- */

/* Inline data: text (raw header text or base64) with -uuencode 1, else the
 * object's bytes. */
void
InlineHandle(DataHandle *handle, Tcl_Obj *data, const RawOptions &opts)
{
    if (opts.uuencode) {
	Ras_BeginRead(data, 0x4D, handle);
    } else {
	size_t length = 0;
	handle->text = NULL;
	handle->cursor = (char *) Ras_ObjBytesEx(data, &length);
	handle->carry = 0;
	handle->state = RAS_RAW;
	handle->count = length > (size_t) INT_MAX ? INT_MAX : (int) length;
    }
}

/*
 * A match is asked with a format only when the script named this one
 * ("-format raw ..."): then the data is taken even when its header (or an
 * option) is wrong, at 1 x 1, so that the read procedure runs and says
 * what is wrong instead of Tk's "couldn't recognize data". Without a
 * format the data is only looked at.
 */
int
Claim(int matched, Tcl_Obj *format, int *widthPtr, int *heightPtr)
{
    if (!matched && format != NULL) {
	*widthPtr = *heightPtr = 1;
	return 1;
    }
    return matched;
}

/* The handle of a data object: its options tell how the data is held. A
 * bad option leaves a handle at its end (the probe and the read then report
 * the option as they report it for a file). */
int
StartRawData(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, DataHandle *handle)
{
    RawOptions opts;
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int ok = ParseRawOptions(interp, format, &opts);
    Tcl_RestoreInterpState(interp, saved);
    if (ok != TCL_OK) {
	handle->text = NULL;
	handle->cursor = NULL;
	handle->carry = 0;
	handle->state = RAS_RAW;
	handle->count = 0;
	return 1;
    }
    InlineHandle(handle, data, opts);
    return 1;
}

/* The probe: the header, claimed as Claim says. */
int
ProbeRaw(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    return Claim(ReadRawHeader(interp, handle, format, widthPtr, heightPtr, NULL), format,
	    widthPtr, heightPtr);
}

/* ---- Reading ----------------------------------------------------------- */

/*
 * The matrix, kept in one block that grows as rows arrive: a header that
 * promises a huge matrix costs memory only for the data really there.
 * New space is zero-filled.
 */
typedef RasGrowBuffer<unsigned char> GrowBuffer;

struct Ranges {
    float min[MAX_CHANNELS];
    float max[MAX_CHANNELS];
};

/*
 * The low 16 bits of the integer part of x. A value beyond any integer
 * (an empty range makes the scale infinite) saturates: white above, black
 * below, and white for "not a number", as floats do.
 */
inline unsigned short
Low16(float x)
{
    if (x < -9.2e18f) {
	return 0;
    }
    if (!(x < 9.2e18f)) {
	return 65535;
    }
    return (unsigned short) ((unsigned long long) (long long) x & 0xFFFFu);
}

/* Value as the range report prints it: the integer part, or INT_MIN when
 * there is none (no sample gathered leaves +-1e30). */
inline int
ReportInt(float v)
{
    if (!(v > -2147483648.0f && v < 2147483648.0f)) {
	return INT_MIN;
    }
    return (int) v;
}

/* Automatic gain control: the display range that cuts off `cutoff` percent
 * of the samples at each end of a 256-bin histogram. */
void
AutoGain(const float *samples, size_t loaded, int width, int height, int nchan,
	const Ranges &r, const RawOptions &opts, float *dmin, float *dmax)
{
    double cut = (double) opts.cutoff * 0.01;
    if (cut >= 1.0) {
	cut = 1.0;
    }
    if (cut < 0.0) {
	cut = 0.0;
    }
    const float R = (float) cut;

    unsigned long hist[256] = {0};
    const size_t total = (size_t) width * (size_t) height;
    const float m = r.min[0];
    const float M = r.max[0];
    auto bin = [m, M](float v) -> int {
	float d = v - m;
	if (!(d > 0.0f)) {
	    d = 0.0f;
	}
	float b = (float) ((double) d / (double) (M - m) * 255.0);
	if (!(b < 255.0f)) {
	    return 255;
	} else if (b < 0.0f) {
	    return 0;
	}
	return (int) b;
    };
    const size_t counted = loaded < total ? loaded : total;
    for (size_t i = 0; i < counted; i++) {
	hist[bin(samples[i])]++;
    }
    /* Samples past the end of the data are 0: a header may promise far
     * more than arrived, so they are counted at once, not one by one. */
    if (counted < total) {
	hist[bin(0.0f)] += total - counted;
    }
    /* -printagc: the histogram and the cut, on Tcl's stdout. */
    RasReport report;
    if (opts.printagc) {
	report.Line("agc globalMin %f\n", (double) m);
	report.Line("agc globalMax %f\n", (double) M);
	int used = 0;
	for (int k = 0; k < 256; k++) {
	    report.Line("agc histogram %3d %5lu\n", k, hist[k]);
	    if (hist[k] != 0) {
		used++;
	    }
	}
	report.Line("agc histostat %d %d\n", used, 256 - used);
    }

    const double N = (double) width * (double) height;
    float sum = 0.0f;
    int lutMinInd = -1;
    int lutMaxInd = -1;
    for (int k = 0; k < 256; k++) {
	sum += (float) hist[k];
	float fraction = (float) ((double) sum / N);
	if (lutMinInd < 0 && fraction >= R) {
	    lutMinInd = k;
	}
	if (lutMaxInd < 0 && (double) fraction >= 1.0 - (double) R) {
	    lutMaxInd = k;
	}
	if (opts.printagc) {
	    report.Line("agc lut %3d %.3f\n", k, (double) fraction);
	}
    }
    (void) nchan;
    for (int ch = 0; ch < nchan; ch++) {
	float span = r.max[ch] - r.min[ch];
	dmin[ch] = (float) ((double) (span * (float) lutMinInd) / 255.0 + (double) r.min[ch]);
	dmax[ch] = (float) ((double) r.min[ch] + (double) (span * (float) lutMaxInd) / 255.0);
	if (opts.printagc) {
	    report.Line("agc cutOff %f\n", (double) R);
	    report.Line("agc lutMinInd %d\n", lutMinInd);
	    report.Line("agc lutMaxInd %d\n", lutMaxInd);
	    report.Line("agc lutMin %f\n", (double) dmin[ch]);
	    report.Line("agc lutMax %f\n", (double) dmax[ch]);
	}
    }
}

/* Reverses the bytes of count 16-bit samples in place. */
inline void
Swap2(unsigned char *p, size_t count)
{
    for (size_t i = 0; i < count; i++, p += 2) {
	unsigned char t = p[0];
	p[0] = p[1];
	p[1] = t;
    }
}

/* Reverses the bytes of count 32-bit samples in place. */
inline void
Swap4(unsigned char *p, size_t count)
{
    for (size_t i = 0; i < count; i++, p += 4) {
	unsigned char t = p[0];
	p[0] = p[3];
	p[3] = t;
	t = p[1];
	p[1] = p[2];
	p[2] = t;
    }
}

/* Lowers and raises each channel's range with one row of samples, a
 * channel at a time. A NaN sample changes nothing. */
template <typename T>
void
GatherTyped(const T *s, size_t rowSamples, int nchan, float saturation, bool saturate,
	Ranges *r)
{
    for (int ch = 0; ch < nchan; ch++) {
	float lo = r->min[ch], hi = r->max[ch];
	for (size_t i = (size_t) ch; i < rowSamples; i += (size_t) nchan) {
	    float v = (float) s[i];
	    if (saturate && v > saturation) {
		v = saturation;
	    }
	    lo = v < lo ? v : lo;
	    hi = v > hi ? v : hi;
	}
	r->min[ch] = lo;
	r->max[ch] = hi;
    }
}

/* Folds one row of samples of the pixel type into the channels' ranges
 * (floats: up to the saturation, when one is given). */
void
GatherRow(const unsigned char *row, size_t rowSamples, int nchan, int pixeltype,
	float saturation, Ranges *r)
{
    if (pixeltype == PIXEL_BYTE) {
	GatherTyped(row, rowSamples, nchan, saturation, false, r);
    } else if (pixeltype == PIXEL_SHORT) {
	GatherTyped((const unsigned short *) row, rowSamples, nchan, saturation, false, r);
    } else {
	GatherTyped((const float *) row, rowSamples, nchan, saturation, true, r);
    }
}

/* A photo block over width x height pixels of nchan bytes, rows pitch
 * bytes apart. */
void
SetBlock(Tk_PhotoImageBlock *block, unsigned char *pixels, int width, int height,
	int pitch, int nchan)
{
    /* Colour from the first three channels; one or two channels show the
     * first as grey (a second channel, like a fourth, is not shown). */
    *block = RasPackedRowLayout(width, nchan, false);
    block->pixelPtr = pixels;
    block->height = height;
    block->pitch = pitch;
}

/* What the rows of a raw image look like in memory. */
struct RawLayout {
    int nchan, pixeltype;
    size_t sampleBytes, rowSamples, rowBytes;
};

/*
 * Byte data that needs no mapping, streamed: the file rows are taken a
 * band at a time (where they lie in a data object, else read into one
 * band's buffer) and the region's rows of each band put as they are, top
 * down in one block, bottom up row by row. Rows the data does not reach
 * are black; a partial last row keeps the bytes it has when keepPartial
 * is set and the picture is read whole, top down (as the unmapped
 * reading always had it), else it is black too. Returns a Tcl result;
 * grows the photo.
 */
int
ReadRawBands(Tcl_Interp *interp, DataHandle *handle, const char *name, Tk_PhotoHandle photo,
	const RasRegion &rg, int fileWidth, int fileHeight, bool topDown, bool keepPartial,
	const RawLayout &lay)
{
    const size_t rowBytes = lay.rowBytes;
    const int nchan = lay.nchan;
    const bool whole = keepPartial && topDown && rg.width == fileWidth && rg.height == fileHeight;
    const size_t band = RasBandRows(rowBytes);
    RasBuffer<unsigned char> scratch, zero;
    if (!scratch.Alloc(band * rowBytes, false) || !zero.Alloc(rowBytes)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (Ras_ExpandPhoto(interp, photo, rg.destX + rg.width, rg.destY + rg.height) != TCL_OK) {
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block;
    SetBlock(&block, NULL, rg.width, 1, (int) rowBytes, nchan);
    block.offset[3] = nchan;	/* outside the pixel: opaque */
    const size_t skip = (size_t) rg.srcX * nchan;
    /* file row s shows as image row s (top down) or fileHeight - 1 - s;
     * only rows up to the region's last one need reading */
    const int rows = topDown ? rg.srcY + rg.height : fileHeight - rg.srcY;
    int s = 0;
    bool ended = false;
    for (int n; s < rows && !ended; s += n) {
	n = rows - s < (int) band ? rows - s : (int) band;
	size_t got = 0;
	const unsigned char *data = RasTakeBytes(handle, scratch.Get(), (size_t) n * rowBytes,
		&got);
	if (got < (size_t) n * rowBytes) {
	    ended = true;
	    size_t complete = got / rowBytes;
	    if (whole && got % rowBytes != 0) {
		/* the partial row, its missing bytes black */
		unsigned char *last = scratch.Get() + complete * rowBytes;
		memmove(last, data + complete * rowBytes, got % rowBytes);
		memset(last + got % rowBytes, 0, rowBytes - got % rowBytes);
		if (data != scratch.Get()) {
		    memmove(scratch.Get(), data, complete * rowBytes);
		    data = scratch.Get();
		}
		complete++;
	    }
	    n = (int) complete;
	}
	if (topDown) {
	    int first = s < rg.srcY ? rg.srcY : s, last = s + n;
	    if (first < last) {
		block.pixelPtr = (unsigned char *) data + (size_t) (first - s) * rowBytes + skip;
		block.height = last - first;
		if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + first - rg.srcY,
			rg.width, last - first, TK_PHOTO_COMPOSITE_OVERLAY) != TCL_OK) {
		    return TCL_ERROR;
		}
	    }
	    continue;
	}
	block.height = 1;
	for (int i = 0; i < n; i++) {
	    const int r = fileHeight - 1 - (s + i);
	    if (r < rg.srcY || r >= rg.srcY + rg.height) {
		continue;
	    }
	    block.pixelPtr = (unsigned char *) data + (size_t) i * rowBytes + skip;
	    if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + r - rg.srcY,
		    rg.width, 1, TK_PHOTO_COMPOSITE_OVERLAY) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
    }
    if (s >= rows) {
	return TCL_OK;
    }
    /* the region's rows the data did not reach */
    block.pixelPtr = zero.Get();
    block.height = 1;
    for (int f = s; f < rows; f++) {
	const int r = topDown ? f : fileHeight - 1 - f;
	if (r < rg.srcY || r >= rg.srcY + rg.height) {
	    continue;
	}
	if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + r - rg.srcY,
		rg.width, 1, TK_PHOTO_COMPOSITE_OVERLAY) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* Loads the complete rows into matrix (a short row ends the data), in the
 * host's byte order, gathering the range of each channel when it is
 * needed. Returns the rows loaded, or -1 with the message in the result. */
int
LoadRawRows(Tcl_Interp *interp, DataHandle *handle, const char *name, const RawHeader &hdr,
	const RawOptions &opts, int fileHeight, const RawLayout &lay, GrowBuffer &matrix,
	Ranges *rangePtr)
{
    const int nchan = lay.nchan;
    const int pixeltype = lay.pixeltype;
    const size_t rowSamples = lay.rowSamples, rowBytes = lay.rowBytes;
    const size_t sampleBytes = lay.sampleBytes;
    Ranges &range = *rangePtr;
    const bool swap = (hdr.byteorder == ORDER_INTEL) != RasHostIsLittleEndian();
    const float saturation = opts.saturation <= 0.0f ? 1e30f : opts.saturation;
    for (int ch = 0; ch < MAX_CHANNELS; ch++) {
	range.min[ch] = 1e30f;
	range.max[ch] = -1e30f;
    }
    int loaded = 0;
    while (loaded < fileHeight) {
	if (!matrix.Reserve(((size_t) loaded + 1) * rowBytes)) {
	    RasNoMemory(interp, name);
	    return -1;
	}
	unsigned char *row = matrix.Get() + (size_t) loaded * rowBytes;
	if (Ras_ReadBlock(handle, (char *) row, rowBytes) != (int64_t) rowBytes) {
	    memset(row, 0, rowBytes);
	    break;
	}
	if (swap && sampleBytes == 2) {
	    Swap2(row, rowSamples);
	} else if (swap && sampleBytes == 4) {
	    Swap4(row, rowSamples);
	}
	/* byte samples are shown as they are: their range is only reported */
	if (opts.map != MAP_NONE && (pixeltype != PIXEL_BYTE || opts.verbose)) {
	    GatherRow(row, rowSamples, nchan, pixeltype, saturation, &range);
	}
	loaded++;
    }
    return loaded;
}

/* The -verbose report of the channels' ranges, on Tcl's stdout. */
void
ReportRawRanges(int nchan, int pixeltype, const Ranges &range)
{
    RasReport report;
    for (int end = 0; end < 2; end++) {
	report.Line(end == 0 ? "\tMinimum pixel values :" : "\n\tMaximum pixel values :");
	for (int ch = 0; ch < nchan; ch++) {
	    const float v = end == 0 ? range.min[ch] : range.max[ch];
	    if (pixeltype == PIXEL_FLOAT) {
		report.Line(" %f", (double) v);
	    } else {
		report.Line(" %d", ReportInt(v) & (pixeltype == PIXEL_BYTE ? 0xFF : 0xFFFF));
	    }
	}
    }
    report.Line("\n");
}

/* Settles the range of each channel and maps the loaded samples of 16 or
 * 32 bits onto it in place (16 bits onto 0..65535, floats onto 0..1). */
void
MapRawSamples(const RawOptions &opts, int fileWidth, int fileHeight, const RawLayout &lay,
	size_t loadedSamples, GrowBuffer &matrix, Ranges &range)
{
    const int nchan = lay.nchan;
    const int pixeltype = lay.pixeltype;
    for (int ch = 0; ch < nchan; ch++) {
	if (opts.map == MAP_NONE) {
	    range.min[ch] = 0.0f;
	    range.max[ch] = 255.0f;
	} else if (opts.map == MAP_MINMAX) {
	    if (opts.min >= 0.0f) {
		range.min[ch] = opts.min;
	    }
	    if (opts.max >= 0.0f) {
		range.max[ch] = opts.max;
	    }
	}
    }

    float scale[MAX_CHANNELS], offset[MAX_CHANNELS];
    if (pixeltype == PIXEL_SHORT) {
	for (int ch = 0; ch < nchan; ch++) {
	    scale[ch] = (float) (65535.0 / (double) (range.max[ch] - range.min[ch]));
	    offset[ch] = 0.0f - scale[ch] * range.min[ch];
	}
	unsigned short *s = (unsigned short *) matrix.Get();
	for (size_t i = 0, ch = 0; i < loadedSamples; i++) {
	    s[i] = Low16((float) s[i] * scale[ch] + offset[ch]);
	    ch = ch + 1 == (size_t) nchan ? 0 : ch + 1;
	}
    } else if (pixeltype == PIXEL_FLOAT) {
	float dmin[MAX_CHANNELS], dmax[MAX_CHANNELS];
	if (opts.map == MAP_AGC && opts.cutoff > 0.0f) {
	    AutoGain((const float *) matrix.Get(), loadedSamples, fileWidth, fileHeight, nchan,
		    range, opts, dmin, dmax);
	} else {
	    for (int ch = 0; ch < nchan; ch++) {
		dmin[ch] = range.min[ch];
		dmax[ch] = range.max[ch];
	    }
	}
	for (int ch = 0; ch < nchan; ch++) {
	    scale[ch] = (float) (1.0 / (double) (dmax[ch] - dmin[ch]));
	    offset[ch] = 0.0f - scale[ch] * dmin[ch];
	}
	float *s = (float *) matrix.Get();
	for (size_t i = 0, ch = 0; i < loadedSamples; i++) {
	    float y = s[i] * scale[ch] + offset[ch];
	    s[i] = y < 1.0f ? (y > 0.0f ? y : 0.0f) : 1.0f;
	    ch = ch + 1 == (size_t) nchan ? 0 : ch + 1;
	}
    }

}

/* One photo row of bytes from the loaded row source (black when the data
 * did not reach it). */
void
ConvertRawRow(const RawOptions &opts, const RasGammaCurve &curve, const RawLayout &lay,
	const GrowBuffer &matrix, int source, int loaded, unsigned char *out)
{
    const int pixeltype = lay.pixeltype;
    const size_t rowSamples = lay.rowSamples, rowBytes = lay.rowBytes;
    if (source >= loaded) {
	memset(out, 0, rowSamples);	/* not in the data: black */
    } else if (pixeltype == PIXEL_BYTE) {
	memcpy(out, matrix.Get() + (size_t) source * rowBytes, rowSamples);
    } else if (pixeltype == PIXEL_SHORT) {
	const unsigned short *s = (const unsigned short *) (matrix.Get()
		+ (size_t) source * rowBytes);
	if (opts.gamma == 1.0f) {
	    for (size_t i = 0; i < rowSamples; i++) {
		out[i] = (unsigned char) (s[i] >> 8);
	    }
	} else {
	    for (size_t i = 0; i < rowSamples; i++) {
		out[i] = curve.Lookup((float) ((double) s[i] / 65535.0));
	    }
	}
    } else {
	const float *s = (const float *) (matrix.Get() + (size_t) source * rowBytes);
	if (opts.gamma == 1.0f) {
	    for (size_t i = 0; i < rowSamples; i++) {
		out[i] = RasClampByte((double) s[i] * 255.0 + 0.5);
	    }
	} else {
	    for (size_t i = 0; i < rowSamples; i++) {
		out[i] = curve.Lookup(s[i]);
	    }
	}
    }
}

/* The read core: header and options, the size checks and the region, then
 * the byte block whole, or the rows loaded, mapped and put one by one. */
int
ReadRawImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    RawHeader hdr;
    RawOptions opts;
    int fileWidth, fileHeight;
    if (!ReadRawHeader(interp, handle, format, &fileWidth, &fileHeight, &hdr)) {
	return TCL_ERROR;
    }
    if (ParseRawOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    if (opts.verbose) {
	WriteReport("Reading image:", name, &hdr, &opts);
    }
    /* The size the header states is checked before any sample is read
     * or the photo is touched; one beyond the int range (with the limit
     * off) is more than Tk can hold. */
    RasRegion rg;
    if (RasBeginStatedRegion(interp, photo, hdr.statedWidth, hdr.statedHeight, destX, destY,
	    width, height, srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    width = rg.width;
    height = rg.height;

    const int nchan = hdr.nchan;
    const int pixeltype = hdr.pixeltype;
    const bool topDown = hdr.scanorder == SCAN_TOPDOWN;
    const size_t sampleBytes = pixeltype == PIXEL_FLOAT ? 4 : pixeltype == PIXEL_SHORT ? 2 : 1;
    size_t rowSamples, rowBytes;
    if (!RasMul(fileWidth, nchan, &rowSamples) || !RasMul(rowSamples, sampleBytes, &rowBytes)
	    || rowBytes > 0x7fffffffu) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }

    RawLayout lay;
    lay.nchan = nchan;
    lay.pixeltype = pixeltype;
    lay.sampleBytes = sampleBytes;
    lay.rowSamples = rowSamples;
    lay.rowBytes = rowBytes;
    GrowBuffer matrix;
    /* Byte samples are shown as they are, whatever the mapping: unless
     * their range is to be reported, they need not be loaded first. */
    if (pixeltype == PIXEL_BYTE && !(opts.map != MAP_NONE && opts.verbose)) {
	return ReadRawBands(interp, handle, name, photo, rg, fileWidth, fileHeight, topDown,
		opts.map == MAP_NONE, lay);
    }

    /* Load the complete rows, then map them. */
    Ranges range;
    const int loaded = LoadRawRows(interp, handle, name, hdr, opts, fileHeight, lay, matrix,
	    &range);
    if (loaded < 0) {
	return TCL_ERROR;
    }
    const size_t loadedSamples = (size_t) loaded * rowSamples;

    if (opts.map != MAP_NONE && opts.verbose) {
	ReportRawRanges(nchan, pixeltype, range);
    }

    MapRawSamples(opts, fileWidth, fileHeight, lay, loadedSamples, matrix, range);

    const RasGammaCurve curve(opts.gamma, false);
    RasBuffer<unsigned char> line;
    if (!line.Alloc(rowSamples)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (Ras_ExpandPhoto(interp, photo, destX + width, destY + height) != TCL_OK) {
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block;
    SetBlock(&block, line.Get() + (size_t) srcX * nchan, width, 1, (int) rowSamples, nchan);
    RasRowPutter putter(interp, photo, block, destX, destY, width, height,
	    TK_PHOTO_COMPOSITE_OVERLAY);
    unsigned char *out = line.Get();
    for (int r = srcY; r < srcY + height; r++) {
	int source = topDown ? r : fileHeight - 1 - r;
	ConvertRawRow(opts, curve, lay, matrix, source, loaded, out);
	if (putter.Put(destY + r - srcY, block.pixelPtr) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

/* ---- Writing ----------------------------------------------------------- */

/* The write core: the seven header lines for a byte matrix of the
 * options' channels and scan order, then the rows (one or two channels:
 * the red byte as grey, and alpha). Returns a Tcl result. */
int
WriteRawImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    RawOptions opts;
    if (ParseRawOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    const int nchan = opts.nchan;
    const bool topDown = opts.scanorder == SCAN_TOPDOWN;
    char text[128];
    int len;
    len = snprintf(text, sizeof(text), "Magic=%s\n", "RAW");
    Ras_WriteBlock(handle, text, (size_t) len);
    len = snprintf(text, sizeof(text), "Width=%d\n", block->width);
    Ras_WriteBlock(handle, text, (size_t) len);
    len = snprintf(text, sizeof(text), "Height=%d\n", block->height);
    Ras_WriteBlock(handle, text, (size_t) len);
    len = snprintf(text, sizeof(text), "NumChan=%d\n", nchan);
    Ras_WriteBlock(handle, text, (size_t) len);
    len = snprintf(text, sizeof(text), "ByteOrder=%s\n", "Intel");
    Ras_WriteBlock(handle, text, (size_t) len);
    len = snprintf(text, sizeof(text), "ScanOrder=%s\n", topDown ? "TopDown" : "BottomUp");
    Ras_WriteBlock(handle, text, (size_t) len);
    len = snprintf(text, sizeof(text), "PixelType=%s\n", "byte");
    Ras_WriteBlock(handle, text, (size_t) len);

    const size_t rowBytes = (size_t) (block->width > 0 ? block->width : 0) * (size_t) nchan;
    RasBuffer<unsigned char> line;
    if (!line.Alloc(rowBytes)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    const int green = block->offset[1] - block->offset[0];
    const int blue = block->offset[2] - block->offset[0];
    const int top = block->offset[0] > block->offset[2] ? block->offset[0] : block->offset[2];
    const int alpha = top + 1 < block->pixelSize ? top + 1 - block->offset[0] : 0;
    for (int y = 0; y < block->height; y++) {
	/* A BottomUp file starts with the bottom row, so that it reads back
	 * as the photo. */
	int source = topDown ? y : block->height - 1 - y;
	const unsigned char *pixel = block->pixelPtr + block->offset[0]
		+ (size_t) source * (size_t) block->pitch;
	unsigned char *dst = line.Get();
	for (int x = 0; x < block->width; x++) {
	    switch (nchan) {
	    case 1:
		*dst++ = pixel[0];
		break;
	    case 2:		/* grey and alpha */
		*dst++ = pixel[0];
		*dst++ = pixel[alpha];
		break;
	    case 3:
		*dst++ = pixel[0];
		*dst++ = pixel[green];
		*dst++ = pixel[blue];
		break;
	    default:
		*dst++ = pixel[0];
		*dst++ = pixel[green];
		*dst++ = pixel[blue];
		*dst++ = pixel[alpha];
		break;
	    }
	    pixel += block->pixelSize;
	}
	if (Ras_WriteBlock(handle, (const char *) line.Get(), rowBytes) != (int64_t) rowBytes) {
	    /* Say why: the channel's error is gone by the time it is closed. */
	    Tcl_AppendResult(interp, "Error writing \"", name, "\": ", Tcl_PosixError(interp),
		    (char *) NULL);
	    return TCL_ERROR;
	}
    }
    if (opts.verbose) {
	RawHeader hdr;
	strcpy(hdr.magic, "RAW");
	hdr.width = block->width;
	hdr.height = block->height;
	hdr.statedWidth = block->width;
	hdr.statedHeight = block->height;
	hdr.nchan = nchan;
	hdr.scanorder = opts.scanorder;
	hdr.byteorder = ORDER_INTEL;
	hdr.pixeltype = PIXEL_BYTE;
	WriteReport("Saving image:", name, &hdr, &opts);
    }
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc rawDesc = {
    "raw", 0x4D, nullptr, ReadRawImage, WriteRawImage, 0, ProbeRaw, nullptr, "InlineData",
    StartRawData
};
Tk_PhotoImageFormat rawFormat = RasFormatRecord<rawDesc>();

} // namespace

RAS_EXPORT int
Rastrixraw_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&rawFormat};
    return RasInitPlugin(interp, "rastr::raw", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixraw_SafeInit(Tcl_Interp *interp)
{
    return Rastrixraw_Init(interp);
}
