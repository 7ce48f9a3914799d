/*
 * xbm.cpp --
 *
 *	The "xbm" photo format: X bitmaps, the C-source text form of a
 *	one-bit image. A set bit reads as an opaque black pixel and a clear
 *	bit as a fully transparent one; on writing, every pixel that is not
 *	fully transparent becomes a set bit. Inline data is plain text in
 *	both directions.
 */
#include "frame.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

/* ---- Options ----------------------------------------------------------- */

/* Set bits take the foreground colour (black by default); clear bits are
 * fully transparent, or with -background the opaque background colour. */
struct XbmOptions {
    unsigned char fg[3];
    unsigned char bg[3];
    bool opaque;
};

/* A colour by any name Tk knows ("red", "#ff0000", ...). */
int
ParseColour(Tcl_Interp *interp, const char *value, unsigned char rgb[3])
{
    Tk_Window main = Tk_MainWindow(interp);
    if (main == NULL) {
	Tcl_ResetResult(interp);
	Tcl_AppendResult(interp, "cannot look up colour \"", value,
		"\": the application has no main window", (char *) NULL);
	return TCL_ERROR;
    }
    XColor *colour = Tk_GetColor(interp, main, Tk_GetUid(value));
    if (colour == NULL) {
	return TCL_ERROR;
    }
    rgb[0] = (unsigned char) (colour->red >> 8);
    rgb[1] = (unsigned char) (colour->green >> 8);
    rgb[2] = (unsigned char) (colour->blue >> 8);
    Tk_FreeColor(colour);
    return TCL_OK;
}

/* The format options: -foreground (the colour of set bits, black when
 * empty) and -background (when given, clear bits get it and the picture
 * is opaque). Returns a Tcl result. */
int
ParseXbmOptions(Tcl_Interp *interp, Tcl_Obj *format, XbmOptions *opts)
{
    static const char *const names[] = {"-foreground", "-background", NULL};
    const char *values[2] = {"", ""};
    memset(opts, 0, sizeof(*opts));
    if (format != NULL && RasParseOptions(interp, format, names, values) != TCL_OK) {
	return TCL_ERROR;
    }
    if (values[0][0] != '\0' && ParseColour(interp, values[0], opts->fg) != TCL_OK) {
	return TCL_ERROR;
    }
    opts->opaque = values[1][0] != '\0';
    if (opts->opaque && ParseColour(interp, values[1], opts->bg) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- Header ------------------------------------------------------------ */

/* Longest word the header and bits reader accept. */
const int RAS_XBM_WORD = 100;

/* The text is read as words: runs of bytes up to white space or a comma,
 * the bytes taken from the handle a block at a time. */
struct XbmParser {
    DataHandle handle;
    RasByteSource source;
    char word[RAS_XBM_WORD + 1];
    int length;
    XbmParser() : handle(), source(&handle), length(0) { word[0] = '\0'; }
};

/* A comma or white space (of the C locale). */
inline bool
IsSeparator(int c)
{
    return c == ',' || c == ' ' || (c >= '\t' && c <= '\r');
}

/* Next word into parser->word: 0 with a word, 1 at the end of the input
 * or for a word longer than RAS_XBM_WORD bytes. */
int
XbmNextWord(XbmParser *parser)
{
    unsigned char c;
    parser->length = 0;
    if (!parser->source.One(&c)) {
	return 1;
    }
    while (IsSeparator(c)) {
	if (!parser->source.One(&c)) {
	    return 1;
	}
    }
    for (;;) {
	if (parser->length >= RAS_XBM_WORD) {
	    return 1;
	}
	parser->word[parser->length++] = (char) c;
	if (!parser->source.One(&c) || IsSeparator(c)) {
	    break;
	}
    }
    parser->word[parser->length] = '\0';
    return 0;
}

bool
EndsWith(const XbmParser *parser, const char *suffix)
{
    int n = (int) strlen(suffix);
    return parser->length >= n && strcmp(parser->word + parser->length - n, suffix) == 0;
}

/* The next word, which must be a number in its whole length (decimal,
 * 0x hexadecimal or 0 octal) that fits 64 bits. */
bool
NextNumber(XbmParser *parser, int64_t *valuePtr)
{
    if (XbmNextWord(parser) != 0) {
	return false;
    }
    char *end;
    errno = 0;
    long long v = strtoll(parser->word, &end, 0);
    if (end == parser->word || *end != '\0' || errno == ERANGE) {
	return false;
    }
    *valuePtr = (int64_t) v;
    return true;
}

/*
 * Reads the "#define NAME_width W" and "#define NAME_height H" lines, the
 * optional hot spot, and the declaration up to its opening brace, which
 * must stand as a word of its own. Returns 1 when the data has begun.
 * The sizes are those written (a size beyond the int range is the
 * reader's to refuse: it is beyond any pixel limit).
 */
int
ReadXbmHeader(XbmParser *parser, int64_t *widthPtr, int64_t *heightPtr)
{
    int64_t width = 0, height = 0, ignored;
    while (XbmNextWord(parser) == 0) {
	if (EndsWith(parser, "_width")) {
	    if (!NextNumber(parser, &width)) {
		return 0;
	    }
	} else if (EndsWith(parser, "_height")) {
	    if (!NextNumber(parser, &height)) {
		return 0;
	    }
	} else if (EndsWith(parser, "_x_hot") || EndsWith(parser, "_y_hot")) {
	    if (!NextNumber(parser, &ignored)) {
		return 0;
	    }
	} else if (strcmp(parser->word, "char") == 0) {
	    while (XbmNextWord(parser) == 0) {
		if (parser->word[0] == '*') {
		    /* An array of strings ("char *name[]"): an X pixmap or
		     * other C source, never the bytes of a bitmap. */
		    return 0;
		}
		if (strcmp(parser->word, "{") == 0) {
		    if (width < 0 || height < 0) {
			return 0;	/* Tk cannot make a photo of that size */
		    }
		    *widthPtr = width;
		    *heightPtr = height;
		    return 1;
		}
	    }
	    return 0;
	} else if (strcmp(parser->word, "{") == 0) {
	    return 0;
	}
    }
    return 0;
}

inline int
HexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
	    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

/* The size for Tk: one beyond the int range as the largest int (the frame
 * then hands Tk a size it allocates nothing for, and the reader refuses). */
int
MatchHeader(XbmParser *parser, int *widthPtr, int *heightPtr)
{
    int64_t w, h;
    if (!ReadXbmHeader(parser, &w, &h)) {
	return 0;
    }
    *widthPtr = w > INT_MAX ? INT_MAX : (int) w;
    *heightPtr = h > INT_MAX ? INT_MAX : (int) h;
    return 1;
}

/* ---- Probe ------------------------------------------------------------- */

/* The probe: the header's two sizes. */
int
ProbeXbm(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    XbmParser parser;
    parser.handle = *handle;
    return MatchHeader(&parser, widthPtr, heightPtr);
}

/* ---- Reading ----------------------------------------------------------- */

/* The bits of the region, a row of (width + 7) / 8 bytes each, least
 * significant bit first, row 0 at the top. */
struct XbmBits {
    const unsigned char *bits;
    size_t rowBytes;
    int width;
};

inline bool
BitSet(const XbmBits &b, int row, int x)
{
    return (b.bits[(size_t) row * b.rowBytes + (size_t) (x >> 3)] >> (x & 7)) & 1;
}

/* The runs of set bits of a row: pairs of start and end (exclusive). */
void
RowRuns(const XbmBits &b, int row, int *runs, int *countPtr)
{
    const unsigned char *p = b.bits + (size_t) row * b.rowBytes;
    int n = 0;
    int start = -1;
    for (int x = 0; x < b.width;) {
	unsigned char v = p[x >> 3];
	if ((x & 7) == 0 && x + 8 <= b.width && (v == 0 || v == 0xFF)) {
	    /* a whole byte of one kind */
	    if (v == 0xFF && start < 0) {
		start = x;
	    } else if (v == 0 && start >= 0) {
		runs[n++] = start;
		runs[n++] = x;
		start = -1;
	    }
	    x += 8;
	    continue;
	}
	bool set = (v >> (x & 7)) & 1;
	if (set && start < 0) {
	    start = x;
	} else if (!set && start >= 0) {
	    runs[n++] = start;
	    runs[n++] = x;
	    start = -1;
	}
	x++;
    }
    if (start >= 0) {
	runs[n++] = start;
	runs[n++] = b.width;
    }
    *countPtr = n / 2;
}

/*
 * The opaque reading: each row in the foreground and background colours,
 * put in bands of rows without alpha, the bottom band first. Tk then marks
 * each band valid as one rectangle.
 */
int
PutOpaque(Tcl_Interp *interp, Tk_PhotoHandle photo, const char *name, const XbmBits &b,
	int rows, const XbmOptions &opts, int destX, int destY)
{
    const size_t rowPixels = (size_t) b.width;
    int band = (int) (262144 / rowPixels);
    band = band < 1 ? 1 : band > rows ? rows : band;
    RasBuffer<unsigned char> pixels;
    if (!pixels.Alloc(rowPixels * 3 * (size_t) band, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    /* the 8 pixels of every byte value */
    unsigned char eight[256][24];
    for (int v = 0; v < 256; v++) {
	for (int k = 0; k < 8; k++) {
	    memcpy(eight[v] + 3 * k, (v >> k) & 1 ? opts.fg : opts.bg, 3);
	}
    }
    Tk_PhotoImageBlock block;
    block.pixelSize = 3;
    block.pitch = (int) (rowPixels * 3);
    block.width = b.width;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = 0;
    for (int top = rows; top > 0;) {
	const int n = top < band ? top : band;
	top -= n;
	for (int r = 0; r < n; r++) {
	    unsigned char *out = pixels.Get() + (size_t) r * rowPixels * 3;
	    const unsigned char *in = b.bits + (size_t) (top + r) * b.rowBytes;
	    const int whole = b.width / 8;
	    for (int k = 0; k < whole; k++, out += 24) {
		memcpy(out, eight[in[k]], 24);
	    }
	    for (int x = 8 * whole; x < b.width; x++, out += 3) {
		memcpy(out, BitSet(b, top + r, x) ? opts.fg : opts.bg, 3);
	    }
	}
	block.pixelPtr = pixels.Get();
	block.height = n;
	if (Ras_PutPhotoBlock(interp, photo, &block, destX, destY + top, b.width, n,
		TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 * The transparent reading. Tk keeps a photo's opaque part as an X region
 * and rebuilds it for every opaque run it is given, at a cost that grows
 * with the rectangles the region already holds. So the region is first
 * made transparent in one put, and the set bits then go in as rectangles
 * without alpha (runs of equal extent in successive rows merged), one put
 * each, from the bottom up: Tk adds each as one rectangle.
 */
int
PutTransparent(Tcl_Interp *interp, Tk_PhotoHandle photo, const char *name, const XbmBits &b,
	int rows, const XbmOptions &opts, int destX, int destY)
{
    RasBuffer<unsigned char> clear, ink;
    RasBuffer<int> runs;	/* per run of the row: start, end */
    RasBuffer<int> opened[2];	/* per open rectangle: start, end, bottom row */
    const size_t most = (size_t) b.width / 2 + 1;
    if (!clear.Alloc((size_t) b.width * 4) || !ink.Alloc((size_t) b.width * 3, false)
	    || !runs.Alloc(2 * most) || !opened[0].Alloc(3 * most)
	    || !opened[1].Alloc(3 * most)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (int x = 0; x < b.width; x++) {
	memcpy(ink.Get() + (size_t) x * 3, opts.fg, 3);
    }
    Tk_PhotoImageBlock block = RasPackedRowLayout(b.width, 4, true);
    block.pixelPtr = clear.Get();
    /* Tk repeats a block that is smaller than the place it is put in. */
    if (Ras_PutPhotoBlock(interp, photo, &block, destX, destY, b.width, rows,
	    TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	return TCL_ERROR;
    }
    block.pixelPtr = ink.Get();
    block.pitch = b.width * 3;
    block.pixelSize = 3;
    block.offset[3] = 0;
    auto putRect = [&](int x0, int x1, int top, int bottom) {
	return Ras_PutPhotoBlock(interp, photo, &block, destX + x0, destY + top, x1 - x0,
		bottom - top + 1, TK_PHOTO_COMPOSITE_SET);
    };
    int openCount = 0;
    int *open = opened[0].Get(), *next = opened[1].Get();
    for (int i = 0; i < rows; i++) {
	const int r = rows - 1 - i;
	int count;
	RowRuns(b, r, runs.Get(), &count);
	const int *run = runs.Get();
	/* Both lists are in order of their starts: a run that matches an
	 * open rectangle extends it; rectangles left unmatched are put. */
	int k = 0, nextCount = 0;
	for (int j = 0; j < count; j++) {
	    const int x0 = run[2 * j], x1 = run[2 * j + 1];
	    while (k < openCount && open[3 * k] < x0) {
		const int y = open[3 * k + 2];
		if (putRect(open[3 * k], open[3 * k + 1], r + 1, y) != TCL_OK) {
		    return TCL_ERROR;
		}
		k++;
	    }
	    int from = r;
	    if (k < openCount && open[3 * k] == x0 && open[3 * k + 1] == x1) {
		from = open[3 * k + 2];
		k++;
	    }
	    next[3 * nextCount] = x0;
	    next[3 * nextCount + 1] = x1;
	    next[3 * nextCount + 2] = from;
	    nextCount++;
	}
	for (; k < openCount; k++) {
	    const int y = open[3 * k + 2];
	    if (putRect(open[3 * k], open[3 * k + 1], r + 1, y) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	int *t = open;
	open = next;
	next = t;
	openCount = nextCount;
    }
    for (int k = 0; k < openCount; k++) {
	const int y = open[3 * k + 2];
	if (putRect(open[3 * k], open[3 * k + 1], 0, y) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 * The read core on a parser: the options, the header (whose size takes
 * the region step), then the bytes of the rows up to the region's last,
 * of which only the region's bits are kept, then the bits go to the photo
 * (opaque or with the clear bits transparent). Rows read before the data
 * ends are put, and the end is an error. Returns a Tcl result.
 */
int
ReadXbmBits(Tcl_Interp *interp, XbmParser *parser, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    XbmOptions opts;
    if (ParseXbmOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    int64_t stated[2];
    if (!ReadXbmHeader(parser, &stated[0], &stated[1])) {
	Tcl_AppendResult(interp, "couldn't read XBM header from \"", name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    RasRegion rg;
    if (RasBeginStatedRegion(interp, photo, stated[0], stated[1], destX, destY, width, height,
	    srcX, srcY, &rg) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    width = rg.width;
    height = rg.height;

    /* The bits of the region are gathered first, so that they can go to
     * the photo in the order that costs Tk least: only the columns shown
     * are kept, one bit each. */
    XbmBits b;
    b.width = width;
    b.rowBytes = ((size_t) width + 7) / 8;
    RasBuffer<unsigned char> bits;
    if (!bits.Alloc(b.rowBytes * (size_t) height)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    b.bits = bits.Get();

    const int bytesPerRow = (int) ((stated[0] + 7) / 8);
    const int lastX = srcX + width;
    const bool aligned = (srcX & 7) == 0;
    const unsigned char lastMask = (unsigned char) ((width & 7) ? (1u << (width & 7)) - 1 : 0xFF);
    int rowsRead = 0;
    bool cut = false;
    for (int r = 0; r < srcY + height && !cut; r++) {
	/* rows above the region are parsed and dropped */
	unsigned char *out = r >= srcY ? bits.Get() + (size_t) (r - srcY) * b.rowBytes : nullptr;
	for (int k = 0; k < bytesPerRow; k++) {
	    char *end;
	    if (XbmNextWord(parser) != 0 || !isdigit((unsigned char) parser->word[0])) {
		cut = true;
		break;
	    }
	    if (r < srcY) {
		continue;
	    }
	    const int x = 8 * k;
	    if (x + 8 <= srcX || x >= lastX) {
		continue;
	    }
	    unsigned v;
	    const char *w = parser->word;
	    if (w[0] == '0' && (w[1] == 'x' || w[1] == 'X') && HexDigit(w[2]) >= 0
		    && (w[3] == '\0' || (HexDigit(w[3]) >= 0 && w[4] == '\0'))) {
		/* the usual form, 0xHH */
		v = (unsigned) HexDigit(w[2]);
		if (w[3] != '\0') {
		    v = v * 16 + (unsigned) HexDigit(w[3]);
		}
	    } else {
		v = (unsigned) strtol(w, &end, 0) & 0xFF;
	    }
	    if (aligned) {
		const size_t at = (size_t) ((x - srcX) >> 3);
		out[at] = (unsigned char) (at + 1 == b.rowBytes ? v & lastMask : v);
		continue;
	    }
	    for (int bit = 0; bit < 8; bit++) {
		const int px = x + bit;
		if (px >= srcX && px < lastX && ((v >> bit) & 1)) {
		    out[(px - srcX) >> 3] |= (unsigned char) (1u << ((px - srcX) & 7));
		}
	    }
	}
	if (!cut && r >= srcY) {
	    rowsRead++;
	}
    }

    /* The rows read go to the photo, also when the data ended early. */
    int result;
    if (rowsRead == 0) {
	result = TCL_OK;
    } else if (opts.opaque) {
	result = PutOpaque(interp, photo, name, b, rowsRead, opts, destX, destY);
    } else {
	result = PutTransparent(interp, photo, name, b, rowsRead, opts, destX, destY);
    }
    if (result == TCL_OK && cut) {
	Tcl_AppendResult(interp, "XBM data of \"", name, "\" ends before its last row",
		(char *) NULL);
	result = TCL_ERROR;
    }
    return result;
}

/* The read core: the words of the text through the handle. */
int
ReadXbmImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    XbmParser parser;
    parser.handle = *handle;
    return ReadXbmBits(interp, &parser, name, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

/* ---- Writing ----------------------------------------------------------- */

/* Writes "S 0xHH" (sep, a space, the byte in lower-case hex); returns
 * the end. */
inline char *
PutHexByte(char *t, char sep, unsigned value)
{
    static const char digits[] = "0123456789abcdef";
    t[0] = sep;
    t[1] = ' ';
    t[2] = '0';
    t[3] = 'x';
    t[4] = digits[(value >> 4) & 15];
    t[5] = digits[value & 15];
    return t + 6;
}

/* The text write core: the two size defines and one bit a pixel, set
 * where the pixel is not fully transparent, least significant bit first.
 * Writes the file itself (text NULL) or appends to text. Returns a Tcl
 * result ("error writing" when a write or the close fails). */
int
WriteXbmImage(Tcl_Interp *interp, const char *name, Tcl_DString *text,
	Tk_PhotoImageBlock *block)
{
    int a = block->offset[0];
    if (block->offset[1] > a) a = block->offset[1];
    if (block->offset[2] > a) a = block->offset[2];
    a += 1;
    const bool hasAlpha = a < block->pixelSize;

    RasTextOut out = {NULL, text, false};
    if (out.Open(interp, name) != TCL_OK) {
	return TCL_ERROR;
    }

    Tcl_DString symbol;
    RasSymbolName(name, &symbol);
    const char *sym = Tcl_DStringValue(&symbol);
    Tcl_DString header;
    Tcl_DStringInit(&header);
    char number[32];
    Tcl_DStringAppend(&header, "#define ", -1);
    Tcl_DStringAppend(&header, sym, -1);
    snprintf(number, sizeof(number), "_width %d\n", block->width);
    Tcl_DStringAppend(&header, number, -1);
    Tcl_DStringAppend(&header, "#define ", -1);
    Tcl_DStringAppend(&header, sym, -1);
    snprintf(number, sizeof(number), "_height %d\n", block->height);
    Tcl_DStringAppend(&header, number, -1);
    Tcl_DStringAppend(&header, "static char ", -1);
    Tcl_DStringAppend(&header, sym, -1);
    Tcl_DStringAppend(&header, "_bits[] = {\n", -1);
    out.Put(Tcl_DStringValue(&header), Tcl_DStringLength(&header));
    Tcl_DStringFree(&header);
    Tcl_DStringFree(&symbol);

    /* Each row: " 0x.." for its first byte, ", 0x.." for the others. */
    const int width = block->width > 0 ? block->width : 0;
    RasBuffer<char> line;
    if (block->height > 0 && !line.Alloc(((size_t) width + 7) / 8 * 6 + 8)) {
	out.Close(interp, name, false);
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (int y = 0; y < block->height; y++) {
	const unsigned char *pixel = block->pixelPtr + (size_t) y * block->pitch;
	char *t = line.Get();
	char sep = ' ';
	unsigned mask = 1, value = 0;
	for (int x = 0; x < width; x++, pixel += block->pixelSize) {
	    if (!hasAlpha || pixel[a] != 0) {
		value |= mask;
	    }
	    mask <<= 1;
	    if (mask == 0x100) {
		t = PutHexByte(t, sep, value);
		sep = ',';
		mask = 1;
		value = 0;
	    }
	}
	if (mask != 1) {
	    t = PutHexByte(t, sep, value);
	}
	const bool last = y + 1 == block->height;
	memcpy(t, last ? "};\n" : ",\n", last ? 3 : 2);
	t += last ? 3 : 2;
	out.Put(line.Get(), (int) (t - line.Get()));
    }

    return out.Close(interp, name);
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc xbmDesc = {
    "xbm", 0, ProbeXbm, ReadXbmImage, nullptr, RAS_DESC_TEXT, nullptr, WriteXbmImage
};
Tk_PhotoImageFormat xbmFormat = RasFormatRecord<xbmDesc>();

} // namespace

RAS_EXPORT int
Rastrixxbm_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&xbmFormat};
    return RasInitPlugin(interp, "rastr::xbm", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixxbm_SafeInit(Tcl_Interp *interp)
{
    return Rastrixxbm_Init(interp);
}
