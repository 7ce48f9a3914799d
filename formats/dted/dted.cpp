/*
 * dted.cpp --
 *
 *	The "dted" photo format: Digital Terrain Elevation Data, a grid of
 *	terrain heights stored column by column (west to east, each column
 *	south to north) behind a 3428-byte block of text header records.
 *	Heights are stretched to grey levels, optionally through a gamma
 *	curve; north is at the top. Read only: writing leaves nothing.
 */
#include "frame.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

/* ---- Options ----------------------------------------------------------- */

const int MAX_CHANNELS = 4;

enum { OPT_VERBOSE, OPT_NCHAN, OPT_MIN, OPT_MAX, OPT_GAMMA, OPT_NOMAP, OPT_COUNT };
const char *const optionNames[] = {
    "-verbose", "-nchan", "-min", "-max", "-gamma", "-nomap", NULL
};

struct DtedOptions {
    int verbose;
    int nchan;
    short min;
    short max;
    float gamma;
    int nomap;
};

/* Leading decimal digits, as atoi takes them; no message for text. */
int
LeadingInt(const char *value)
{
    long v = strtol(value, NULL, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int) v;
}

/* The format options: -verbose, -nchan (1 to 4), -min and -max (the
 * height range; both 0: the heights found), -gamma and -nomap. Numbers
 * are read as far as they go, as the format always has. Returns a Tcl
 * result. */
int
ParseDtedOptions(Tcl_Interp *interp, Tcl_Obj *format, DtedOptions *opts)
{
    const char *values[OPT_COUNT] = {"0", "1", "0.0", "0.0", "1.0", "0"};
    if (RasParseOptions(interp, format, optionNames, values) != TCL_OK) {
	return TCL_ERROR;
    }
    opts->nchan = LeadingInt(values[OPT_NCHAN]);
    opts->min = (short) LeadingInt(values[OPT_MIN]);
    opts->max = (short) LeadingInt(values[OPT_MAX]);
    if (ParseBoolWord(interp, values[OPT_VERBOSE], "verbose", &opts->verbose) != TCL_OK) {
	return TCL_ERROR;
    }
    if (ParseBoolWord(interp, values[OPT_NOMAP], "nomap", &opts->nomap) != TCL_OK) {
	return TCL_ERROR;
    }
    if (RasParseGamma(interp, values[OPT_GAMMA], &opts->gamma) != TCL_OK) {
	return TCL_ERROR;
    }
    /* The grid and each pixel are sized by the channel count. */
    if (opts->nchan < 1 || opts->nchan > MAX_CHANNELS) {
	Tcl_AppendResult(interp, "invalid number of channels \"", values[OPT_NCHAN],
		"\": should be 1, 2, 3 or 4", (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- Header ------------------------------------------------------------ */

/* Header block: user header label (80), data set identification (648),
 * accuracy record (2700). */
const size_t HEADER_SIZE = 3428;
const size_t OFF_LONGITUDE = 4;
const size_t OFF_LATITUDE = 12;
const size_t OFF_EW_INTERVAL = 20;
const size_t OFF_NS_INTERVAL = 24;
const size_t OFF_ACCURACY = 28;
const size_t OFF_SECURITY = 32;
const size_t OFF_LEVEL = 139;
const size_t OFF_ROWS = 361;
const size_t OFF_COLUMNS = 365;
const size_t OFF_COVERAGE = 369;

/* Heights below this are voids (the format's void value is -32767). */
const int VOID_LIMIT = -32000;

/* Reads the header block; the image is `columns` wide and `rows` high. */
bool
ReadDtedHeader(DataHandle *handle, int *widthPtr, int *heightPtr, char *block)
{
    char buf[HEADER_SIZE];
    if (Ras_ReadBlock(handle, buf, HEADER_SIZE) != (int64_t) HEADER_SIZE
	    || memcmp(buf, "UHL", 3) != 0) {
	return false;
    }
    char field[5];
    int rows, columns;
    memcpy(field, buf + OFF_ROWS, 4);
    field[4] = '\0';
    if (sscanf(field, "%4d", &rows) != 1) {
	return false;
    }
    memcpy(field, buf + OFF_COLUMNS, 4);
    if (sscanf(field, "%4d", &columns) != 1) {
	return false;
    }
    if (rows <= 0 || columns <= 0) {
	return false;
    }
    *widthPtr = columns;
    *heightPtr = rows;
    if (block != NULL) {
	memcpy(block, buf, HEADER_SIZE);
    }
    return true;
}

/* The verbose report of the header block and the options on stdout. */
void
WriteReport(const char *block, const DtedOptions &opts)
{
    Tcl_Channel chan = Tcl_GetStdChannel(TCL_STDOUT);
    if (chan == NULL) {
	return;
    }
    char line[256];
    auto put = [&](const char *fmt, size_t offset, int width) {
	char text[16];
	memcpy(text, block + offset, (size_t) width);
	text[width] = '\0';
	snprintf(line, sizeof(line), fmt, text);
	Tcl_WriteChars(chan, line, -1);
    };
    snprintf(line, sizeof(line), "%s\n", "Reading image:");
    Tcl_WriteChars(chan, line, -1);
    put("\tLongitude of origin  : %.8s\n", OFF_LONGITUDE, 8);
    put("\tLatitude of origin   : %.8s\n", OFF_LATITUDE, 8);
    put("\tEast-West interval   : %.4s\n", OFF_EW_INTERVAL, 4);
    put("\tNorth-South interval : %.4s\n", OFF_NS_INTERVAL, 4);
    put("\tVertical accuracy    : %.4s\n", OFF_ACCURACY, 4);
    put("\tSecurity Code        : %.3s\n", OFF_SECURITY, 3);
    put("\tDTED level           : %.5s\n", OFF_LEVEL, 5);
    put("\tNumber of rows       : %.4s\n", OFF_ROWS, 4);
    put("\tNumber of columns    : %.4s\n", OFF_COLUMNS, 4);
    put("\tCell coverage        : %.2s\n", OFF_COVERAGE, 2);
    snprintf(line, sizeof(line), "\tNo. of channels      : %d\n", opts.nchan);
    Tcl_WriteChars(chan, line, -1);
    snprintf(line, sizeof(line), "\tGamma correction     : %f\n", (double) opts.gamma);
    Tcl_WriteChars(chan, line, -1);
    snprintf(line, sizeof(line), "\tMinimum map value    : %d\n", opts.min);
    Tcl_WriteChars(chan, line, -1);
    snprintf(line, sizeof(line), "\tMaximum map value    : %d\n", opts.max);
    Tcl_WriteChars(chan, line, -1);
    snprintf(line, sizeof(line), "\tHost byte order      : %s\n",
	    RasHostIsLittleEndian() ? "Intel" : "Motorola");
    Tcl_WriteChars(chan, line, -1);
    Tcl_Flush(chan);
}

/* ---- Probe ------------------------------------------------------------- */

/* The probe. The options are checked as the read checks them: a failure
 * still matches (the read then reports it), with a size Tk accepts. */
int
ProbeDted(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    DtedOptions opts;
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int ok = ParseDtedOptions(interp, format, &opts);
    Tcl_RestoreInterpState(interp, saved);
    if (ok != TCL_OK) {
	*widthPtr = 1;
	*heightPtr = 1;
	return 1;
    }
    return ReadDtedHeader(handle, widthPtr, heightPtr, NULL) ? 1 : 0;
}

/* ---- Reading ----------------------------------------------------------- */

/* The elevations, column after column as they arrive, in a block that
 * grows with the data (a header cannot make us allocate for columns that
 * are not there). New space is zero-filled. */
typedef RasGrowBuffer<int16_t> ColumnStore;

/* Rescales a height into -32768..32767. An empty range (maximum equal to
 * minimum) makes the scale infinite: such heights show white. */
inline int16_t
Rescale(int v, float scale, float offset)
{
    float x = (float) v * scale + offset;
    double d = (double) x + 0.5;
    if (d != d) {
	return 32767;
    }
    if (d < -40000.0) {
	d = -40000.0;
    } else if (d > 40000.0) {
	d = 40000.0;
    }
    int r = (int) d;
    return (int16_t) (r < -32768 ? -32768 : r > 32767 ? 32767 : r);
}

/* Reads the columns of the grid into grid (columnBytes bytes of heights
 * each, through raw): a 4-byte field and two 2-byte fields, the heights
 * (16-bit two's complement, most significant byte first, south to north),
 * a 4-byte checksum. Data that ends early ends the grid (*completePtr
 * false; with -verbose, the report says where). Returns the columns read,
 * or -1 with the message in the result when memory runs out. */
int
ReadDtedColumns(Tcl_Interp *interp, DataHandle *handle, const char *name, int fileWidth,
	int fileHeight, bool verbose, RasBuffer<unsigned char> &raw, ColumnStore &grid,
	bool *completePtr)
{
    const size_t columnBytes = (size_t) fileHeight * 2;
    const char *shortOf = NULL;
    int columns = 0;
    while (columns < fileWidth) {
	char head[4];
	if (Ras_ReadBlock(handle, head, 4) != 4 || Ras_ReadBlock(handle, head, 2) != 2
		|| Ras_ReadBlock(handle, head, 2) != 2) {
	    shortOf = "column header";
	    break;
	}
	if (Ras_ReadBlock(handle, (char *) raw.Get(), columnBytes) != (int64_t) columnBytes) {
	    shortOf = "elevation data";
	    break;
	}
	if (!grid.Reserve(((size_t) columns + 1) * columnBytes)) {
	    RasNoMemory(interp, name);
	    return -1;
	}
	int16_t *col = grid.Get() + (size_t) columns * fileHeight;
	const unsigned char *p = raw.Get();
	for (int i = 0; i < fileHeight; i++, p += 2) {
	    col[i] = (int16_t) (uint16_t) RasBe16(p);
	}
	columns++;
	if (Ras_ReadBlock(handle, head, 4) != 4) {
	    shortOf = "checksum";
	    break;
	}
    }
    *completePtr = shortOf == NULL;
    if (shortOf != NULL && verbose) {
	RasReport().Line("Error reading %s\n", shortOf);
    }
    return columns;
}

/* Maps the heights of the grid onto the 16-bit range: the range of the
 * heights that are not void (reported with -verbose), or the one the
 * options give. Returns the mapped height 0, which columns the data did
 * not reach hold. */
int16_t
RescaleGrid(const DtedOptions &opts, ColumnStore &grid, int fileWidth, int fileHeight,
	int columns, bool complete)
{
    const int nchan = opts.nchan;
    /* Every channel holds the same height, so one range serves them all. */
    int lo = 32767, hi = -32768;
    if (complete) {
	const int16_t *g = grid.Get();
	const size_t n = (size_t) fileWidth * fileHeight;
	for (size_t i = 0; i < n; i++) {
	    if (g[i] >= VOID_LIMIT) {
		if (g[i] < lo) lo = g[i];
		if (g[i] > hi) hi = g[i];
	    }
	}
	if (opts.verbose) {
	    RasReport report;
	    report.Line("\tMinimum pixel values :");
	    for (int ch = 0; ch < nchan; ch++) {
		report.Line(" %d", lo);
	    }
	    report.Line("\n\tMaximum pixel values :");
	    for (int ch = 0; ch < nchan; ch++) {
		report.Line(" %d", hi);
	    }
	    report.Line("\n");
	}
    }
    if (opts.nomap) {
	lo = 0;
	hi = 255;
    } else if (opts.min != 0) {
	lo = opts.min;
	hi = opts.max;
    }
    const float scale = (float) (65535.0 / (double) (float) (hi - lo));
    const float offset = (float) (-32768.0 - (double) (scale * (float) lo));
    {
	int16_t *g = grid.Get();
	const size_t n = (size_t) columns * fileHeight;
	for (size_t i = 0; i < n; i++) {
	    int v = g[i] < VOID_LIMIT ? lo : g[i];
	    g[i] = Rescale(v, scale, offset);
	}
    }
    return Rescale(0, scale, offset);
}

/* The grey of a mapped height, through the gamma curve unless the gamma
 * is 1. */
inline unsigned char
DtedGrey(int v, float gamma, const RasGammaCurve &curve)
{
    if (gamma == 1.0f) {
	return RasClampByte((double) v * 255.0 / 65535.0 + 128.0);
    }
    return curve.Lookup((float) ((double) v / 65535.0 + 0.5));
}

/*
 * The read core: the options and the header (whose size takes the region
 * step), every column of heights (a short file keeps what it has), the
 * heights mapped onto the 16-bit range, then the region's rows as grey,
 * north at the top. Returns a Tcl result.
 */
int
ReadDtedImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    DtedOptions opts;
    if (ParseDtedOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    char block[HEADER_SIZE];
    int fileWidth, fileHeight;
    memset(block, 0, sizeof(block));
    if (!ReadDtedHeader(handle, &fileWidth, &fileHeight, block)) {
	Tcl_AppendResult(interp, "couldn't read DTED header", (char *) NULL);
	return TCL_ERROR;
    }
    const int nchan = opts.nchan;

    const RasGammaCurve curve(opts.gamma, true);

    if (opts.verbose) {
	WriteReport(block, opts);
    }
    /* The grid is held whole before the photo grows: its size is checked
     * first. */
    RasRegion rg;
    if (RasBeginRegion(interp, photo, fileWidth, fileHeight, destX, destY, width, height,
	    srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    width = rg.width;
    height = rg.height;

    const size_t columnBytes = (size_t) fileHeight * 2;
    RasBuffer<unsigned char> raw;
    ColumnStore grid;
    if (!raw.Alloc(columnBytes)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    bool complete;
    const int columns = ReadDtedColumns(interp, handle, name, fileWidth, fileHeight,
	    opts.verbose != 0, raw, grid, &complete);
    if (columns < 0) {
	return TCL_ERROR;
    }

    const int16_t missing = RescaleGrid(opts, grid, fileWidth, fileHeight, columns, complete);

    if (Ras_ExpandPhoto(interp, photo, destX + width, destY + height) != TCL_OK) {
	return TCL_ERROR;
    }
    RasBuffer<unsigned char> line;
    if (!line.Alloc((size_t) nchan * fileWidth)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock pb;
    pb.pixelPtr = line.Get() + (size_t) nchan * srcX;
    pb.width = width;
    pb.height = 1;
    pb.pitch = nchan * fileWidth;
    pb.pixelSize = nchan;
    /* Offsets stay inside the pixel; every channel holds the same grey. */
    pb.offset[0] = 0;
    pb.offset[1] = nchan > 1 ? 1 : 0;
    pb.offset[2] = nchan > 2 ? 2 : nchan > 1 ? 1 : 0;
    pb.offset[3] = 0;

    const int16_t *g = grid.Get();
    for (int r = srcY; r < srcY + height; r++) {
	const int i = fileHeight - 1 - r;	/* north at the top */
	unsigned char *out = line.Get();
	for (int j = 0; j < fileWidth; j++) {
	    int v = j < columns ? g[(size_t) j * fileHeight + i] : missing;
	    unsigned char b = DtedGrey(v, opts.gamma, curve);
	    for (int ch = 0; ch < nchan; ch++) {
		*out++ = b;
	    }
	}
	if (Ras_PutPhotoBlock(interp, photo, &pb, destX, destY + r - srcY, width, 1,
		TK_PHOTO_COMPOSITE_OVERLAY) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc dtedDesc = {
    "dted", 0x55, nullptr, ReadDtedImage, RasWriteNothing, RAS_DESC_PROBE_ANY, ProbeDted
};
Tk_PhotoImageFormat dtedFormat = RasFormatRecord<dtedDesc>();

} // namespace

RAS_EXPORT int
Rastrixdted_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&dtedFormat};
    return RasInitPlugin(interp, "rastr::dted", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixdted_SafeInit(Tcl_Interp *interp)
{
    return Rastrixdted_Init(interp);
}
