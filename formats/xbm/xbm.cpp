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

/* Longest word the header and bits reader accept. */
const int RAS_XBM_WORD = 100;

/* The text is read as words: runs of bytes up to white space or a comma. */
struct XbmParser {
    DataHandle handle;
    char word[RAS_XBM_WORD + 1];
    int length;
};

inline bool
IsSeparator(int c)
{
    return c == ',' || isspace(c);
}

/* Next word into parser->word: 0 with a word, 1 at the end of the input
 * or for a word longer than RAS_XBM_WORD bytes. */
int
XbmNextWord(XbmParser *parser)
{
    unsigned char c;
    parser->length = 0;
    if (Ras_ReadBlock(&parser->handle, (char *) &c, 1) != 1) {
	return 1;
    }
    while (IsSeparator(c)) {
	if (Ras_ReadBlock(&parser->handle, (char *) &c, 1) != 1) {
	    return 1;
	}
    }
    for (;;) {
	if (parser->length >= RAS_XBM_WORD) {
	    return 1;
	}
	parser->word[parser->length++] = (char) c;
	if (Ras_ReadBlock(&parser->handle, (char *) &c, 1) != 1 || IsSeparator(c)) {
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

void
TextParser(XbmParser *parser, Tcl_Obj *data)
{
    RasTextHandle(&parser->handle, data);
    parser->length = 0;
    parser->word[0] = '\0';
}

void
ChannelParser(XbmParser *parser, Tcl_Channel chan)
{
    RasChannelHandle(&parser->handle, chan);
    parser->length = 0;
    parser->word[0] = '\0';
}

int
ReadXbmImage(Tcl_Interp *interp, XbmParser *parser, const char *name,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    int64_t stated[2];
    if (!ReadXbmHeader(parser, &stated[0], &stated[1])) {
	Tcl_AppendResult(interp, "couldn't read XBM header from \"", name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (RasCheckPixelLimit(interp, stated[0], stated[1]) != TCL_OK) {
	return TCL_ERROR;
    }
    if (stated[0] > INT_MAX || stated[1] > INT_MAX) {
	Tcl_AppendResult(interp, "not enough free memory for image buffer", (char *) NULL);
	return TCL_ERROR;
    }
    const int w = (int) stated[0], h = (int) stated[1];
    RasRegion rg;
    if (RasBeginRegion(interp, photo, w, h, destX, destY, width, height, srcX, srcY, &rg)
	    != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    width = rg.width;
    height = rg.height;

    /* Only the columns that are shown are kept: the bits of the whole row
     * are read, but the buffer never grows with a width the photo does
     * not take. */
    RasBuffer<unsigned char> row;
    if (!row.Alloc((size_t) width * 4)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block;
    block.pixelPtr = row.Get();
    block.width = width;
    block.height = 1;
    block.pitch = 4 * width;
    block.pixelSize = 4;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = 3;

    const int bytesPerRow = (int) (((long long) w + 7) / 8);
    const int lastX = srcX + width;
    for (int r = 0; r < srcY + height; r++) {
	for (int b = 0; b < bytesPerRow; b++) {
	    char *end;
	    if (XbmNextWord(parser) != 0 || !isdigit((unsigned char) parser->word[0])) {
		Tcl_AppendResult(interp, "XBM data of \"", name,
			"\" ends before its last row", (char *) NULL);
		return TCL_ERROR;
	    }
	    unsigned long v = (unsigned long) strtol(parser->word, &end, 0);
	    if (r < srcY) {
		continue;
	    }
	    int x = 8 * b;
	    for (int bit = 0; bit < 8; bit++, x++) {
		if (x >= srcX && x < lastX) {
		    row[(size_t) (x - srcX) * 4 + 3] = (v >> bit) & 1 ? 255 : 0;
		}
	    }
	}
	if (r >= srcY && Ras_PutPhotoBlock(interp, photo, &block, destX, destY + r - srcY,
		width, 1, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* Text output to a file channel or to a dynamic string; remembers the
 * first failed write. */
struct TextOut {
    Tcl_Channel chan;
    Tcl_DString *text;
    bool failed;

    void Put(const char *s, int n)
    {
	if (text != NULL) {
	    Tcl_DStringAppend(text, s, n);
	} else if (!failed && Tcl_Write(chan, s, n) != n) {
	    failed = true;
	}
    }
};

/* The C symbol for a file name: the last path component, without '\\'
 * or ':' prefixes, cut at its first '.'. */
void
SymbolName(const char *name, Tcl_DString *symbol)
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

int
WriteXbmImage(Tcl_Interp *interp, const char *name, Tcl_DString *text,
	Tk_PhotoImageBlock *block)
{
    int a = block->offset[0];
    if (block->offset[1] > a) a = block->offset[1];
    if (block->offset[2] > a) a = block->offset[2];
    a += 1;
    const bool hasAlpha = a < block->pixelSize;

    TextOut out = {NULL, text, false};
    if (text == NULL) {
	out.chan = Tcl_OpenFileChannel(interp, name, "w", 0644);
	if (out.chan == NULL) {
	    return TCL_ERROR;
	}
    }

    Tcl_DString symbol;
    SymbolName(name, &symbol);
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
	if (out.chan != NULL) {
	    Tcl_Close(NULL, out.chan);
	}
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

    if (out.chan != NULL) {
	/* A full disk shows in a write or when the close flushes. */
	int error = out.failed ? Tcl_GetErrno() : 0;
	if (Tcl_Close(NULL, out.chan) != TCL_OK && error == 0) {
	    error = Tcl_GetErrno();
	}
	if (out.failed || error != 0) {
	    Tcl_SetErrno(error);
	    Tcl_AppendResult(interp, "error writing \"", name, "\": ",
		    Tcl_PosixError(interp), (char *) NULL);
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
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

int
FileMatch(Tcl_Channel chan, const char *, Tcl_Obj *, int *widthPtr, int *heightPtr,
	Tcl_Interp *)
{
    XbmParser parser;
    ChannelParser(&parser, chan);
    return MatchHeader(&parser, widthPtr, heightPtr);
}

int
StringMatch(Tcl_Obj *data, Tcl_Obj *, int *widthPtr, int *heightPtr, Tcl_Interp *)
{
    XbmParser parser;
    TextParser(&parser, data);
    return MatchHeader(&parser, widthPtr, heightPtr);
}

int
FileRead(Tcl_Interp *interp, Tcl_Channel chan, const char *fileName, Tcl_Obj *,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    /* The word reader takes single bytes: serve them from the read-ahead
     * instead of a channel call each. */
    RasReadAhead readAhead(true);
    XbmParser parser;
    RasEnlargeReadBuffers(chan);
    ChannelParser(&parser, chan);
    return ReadXbmImage(interp, &parser, fileName, photo, destX, destY, width, height,
	    srcX, srcY);
}

int
StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    XbmParser parser;
    TextParser(&parser, data);
    return ReadXbmImage(interp, &parser, "InlineData", photo, destX, destY, width, height,
	    srcX, srcY);
}

Tk_PhotoImageFormat xbmFormat = {
    (char *) "xbm", FileMatch, StringMatch, FileRead, StringRead,
    RasTextFileWriteProc<WriteXbmImage>, RasTextStringWriteProc<WriteXbmImage>, NULL
};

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
