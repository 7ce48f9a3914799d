/*
 * xpm.cpp --
 *
 *	The "xpm" photo format: X pixmaps, the C-source text form of a
 *	colour image whose pixels are keys of one to four characters into a
 *	colour table. Colour names are resolved by the X colour parser of
 *	the interpreter's main window; "None" is transparent. Inline data is
 *	plain text in both directions.
 */
#include "xpmparse.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cctype>
#include <cstdint>
#include <climits>
#include <cstdio>

namespace {

/* ---- Header ------------------------------------------------------------ */

/* Packed colour: red, green, blue and alpha bytes; 0 is transparent. */
inline uintptr_t
PackColour(unsigned r, unsigned g, unsigned b)
{
    return (uintptr_t) (r | (g << 8) | (b << 16) | (255u << 24));
}

/* The key characters of a pixel, as a one-word hash key. */
inline uintptr_t
PackKey(const char *key, int cpp)
{
    uintptr_t k = 0;
    for (int i = 0; i < cpp; i++) {
	k |= (uintptr_t) (unsigned char) key[i] << (8 * i);
    }
    return k;
}

/* A hash table that is deleted on every way out. */
struct HashTable {
    Tcl_HashTable table;
    HashTable() { Tcl_InitHashTable(&table, TCL_ONE_WORD_KEYS); }
    ~HashTable() { Tcl_DeleteHashTable(&table); }
    HashTable(const HashTable &) = delete;
    HashTable &operator=(const HashTable &) = delete;
};

/* Reads the header and gives its size for Tk: a side beyond the int range
 * as the largest int (the frame then hands Tk a size it allocates nothing
 * for, and the reader refuses). Returns 1 for an XPM header, else 0. */
int
MatchHeader(DataHandle *handle, int *widthPtr, int *heightPtr)
{
    int64_t w, h;
    unsigned long ncolors, cpp;
    if (!XpmReadHeaderSizes(handle, &w, &h, &ncolors, &cpp)) {
	return 0;
    }
    *widthPtr = w > INT_MAX ? INT_MAX : (int) w;
    *heightPtr = h > INT_MAX ? INT_MAX : (int) h;
    return 1;
}

/* ---- Probe ------------------------------------------------------------- */

/* The probe: the sizes of the values line. */
int
ProbeXpm(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    return MatchHeader(handle, widthPtr, heightPtr);
}

/* ---- Reading ----------------------------------------------------------- */

/* Where colour names are resolved: the main window's display, or none at
 * all when the interpreter has no main window. */
struct ColourSource {
    Display *display;
    Colormap colormap;
    XpmVisual visual;
};

/* The value of a hexadecimal digit, or -1. */
int
HexDigit(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "#RGB", "#RRGGBB", "#RRRGGGBBB" or "#RRRRGGGGBBBB" as the X colour
 * parser reads them (fewer digits are the most significant bits), for an
 * interpreter without a display. */
bool
ParseHexColour(const char *text, unsigned rgb[3])
{
    size_t n = strlen(text);
    if (text[0] != '#' || (n - 1) % 3 != 0 || n < 4 || n > 13) {
	return false;
    }
    size_t digits = (n - 1) / 3;
    for (int ch = 0; ch < 3; ch++) {
	unsigned v = 0;
	for (size_t i = 0; i < digits; i++) {
	    int d = HexDigit(text[1 + ch * digits + i]);
	    if (d < 0) {
		return false;
	    }
	    v = (v << 4) | (unsigned) d;
	}
	v <<= 4 * (4 - digits);
	rgb[ch] = v >> 8;
    }
    return true;
}

/* The packed colour of a value: transparent for "None", the parser's
 * colour, or opaque black for a name the parser does not know. */
uintptr_t
ResolveColour(const ColourSource &source, const char *value, size_t length)
{
    if (XpmIsNone(value, length)) {
	return 0;
    }
    char name[XPM_LINE_MAX + 1];
    if (length > XPM_LINE_MAX) {
	length = XPM_LINE_MAX;
    }
    memcpy(name, value, length);
    name[length] = '\0';
    unsigned rgb[3] = {0, 0, 0};
    if (source.display != NULL) {
	XColor colour;
	if (XParseColor(source.display, source.colormap, name, &colour)) {
	    rgb[0] = colour.red >> 8;
	    rgb[1] = colour.green >> 8;
	    rgb[2] = colour.blue >> 8;
	}
    } else if (!ParseHexColour(name, rgb)) {
	rgb[0] = rgb[1] = rgb[2] = 0;
    }
    return PackColour(rgb[0], rgb[1], rgb[2]);
}

/* Where the interpreter's colour names are resolved: its main window's
 * display, colour map and visual, or no display (hexadecimal colours
 * only, a 24-bit colour visual) when it has no main window. Leaves the
 * interpreter's result as it was. */
void
GetColourSource(Tcl_Interp *interp, ColourSource *source)
{
    source->display = NULL;
    source->colormap = None;
    source->visual.grey = false;
    source->visual.depth = 24;
    Tcl_Obj *saved = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(saved);
    Tk_Window tkwin = Tk_MainWindow(interp);
    /* Tk_MainWindow leaves a message when there is no main window. */
    Tcl_SetObjResult(interp, saved);
    Tcl_DecrRefCount(saved);
    if (tkwin == NULL) {
	return;
    }
    source->display = Tk_Display(tkwin);
    source->colormap = Tk_Colormap(tkwin);
    source->visual.depth = Tk_Depth(tkwin);
    Visual *visual = Tk_Visual(tkwin);
    source->visual.grey = visual != NULL
	    && (visual->c_class == StaticGray || visual->c_class == GrayScale);
}

/* The header and its checks: the sizes as written, the number of colours
 * and the characters per pixel (1 to 4). Returns a Tcl result with the
 * message of the first failure. */
int
ReadXpmSizes(Tcl_Interp *interp, DataHandle *handle, int64_t *widthPtr, int64_t *heightPtr,
	unsigned long *ncolorsPtr, int *cppPtr)
{
    unsigned long cppValue;
    if (!XpmReadHeaderSizes(handle, widthPtr, heightPtr, ncolorsPtr, &cppValue)) {
	Tcl_AppendResult(interp, "couldn't read raw XPM header", (char *) NULL);
	return TCL_ERROR;
    }
    if (cppValue < 1 || cppValue > 4) {
	Tcl_AppendResult(interp, "XPM image file has invalid byte size ",
		"(should be 1, 2, 3 or 4)", (char *) NULL);
	return TCL_ERROR;
    }
    *cppPtr = (int) cppValue;
    return TCL_OK;
}

/* Reads ncolors colour lines into colours: each line's key (cpp
 * characters) to the packed colour of the value chosen for the display
 * (opaque black when none is). A line's text is taken up to its closing
 * quote. Returns a Tcl result. */
int
ReadColourTable(Tcl_Interp *interp, DataHandle *handle, const char *name,
	const ColourSource &source, unsigned long ncolors, int cpp, HashTable *colours)
{
    XpmText line;
    for (unsigned long i = 0; i < ncolors; i++) {
	int got = XpmReadQuoted(handle, &line, XPM_LINE_MAX);
	if (got <= 0) {
	    if (got < 0) {
		RasNoMemory(interp, name);
	    } else {
		Tcl_AppendResult(interp, "XPM data of \"", name,
			"\" ends before its last colour", (char *) NULL);
	    }
	    return TCL_ERROR;
	}
	char text[XPM_LINE_MAX + 1];
	size_t n = line.Length();
	memcpy(text, line.Text(), n + 1);
	size_t keyLength = n < (size_t) cpp ? n : (size_t) cpp;
	char *rest = text + keyLength;
	char *quote = strchr(rest, '"');
	if (quote != NULL) {
	    *quote = '\0';
	}
	uintptr_t colour = PackColour(0, 0, 0);
	const char *value;
	size_t length;
	if (XpmChooseValue(rest, source.visual, &value, &length)) {
	    colour = ResolveColour(source, value, XpmCutValue(value, length));
	}
	int isNew;
	Tcl_HashEntry *entry = Tcl_CreateHashEntry(&colours->table,
		(const char *) PackKey(text, (int) keyLength), &isNew);
	Tcl_SetHashValue(entry, (ClientData) colour);
    }
    return TCL_OK;
}

/* Where the rows of the region go: the photo, a row buffer laid out as
 * the block says, and the region's place. */
struct XpmRows {
    Tcl_Interp *interp;
    Tk_PhotoHandle photo;
    Tk_PhotoImageBlock block;
    unsigned char *pixels;
    HashTable *colours;
    int cpp, srcX, width, destX;
};

/* Puts one row of keys (text, rowLength characters before its closing
 * quote) at photo row y. Keys past the text, or not in the table, and
 * transparent ones leave what the photo had: the known colours go in as
 * runs. Returns a Tcl result (Tk's message when a put fails; the row is
 * still gone through). */
int
PutXpmRow(XpmRows *r, const char *text, size_t rowLength, int y)
{
    /* in locals: the pixel bytes written could alias the row set-up */
    const int pixelSize = r->block.pixelSize;
    const int cpp = r->cpp, width = r->width;
    const size_t srcX = (size_t) r->srcX;
    unsigned char *const pixels = r->pixels;
    Tcl_HashTable *const table = &r->colours->table;
    int result = TCL_OK;
    int runStart = -1;
    for (int x = 0; x <= width; x++) {
	uintptr_t colour = 0;
	size_t pos = (srcX + (size_t) x) * (size_t) cpp;
	if (x < width && pos + (size_t) cpp <= rowLength) {
	    Tcl_HashEntry *entry = Tcl_FindHashEntry(table,
		    (const char *) PackKey(text + pos, cpp));
	    if (entry != NULL) {
		colour = (uintptr_t) Tcl_GetHashValue(entry);
	    }
	}
	if (colour != 0) {
	    unsigned char *px = pixels + (size_t) x * pixelSize;
	    px[0] = (unsigned char) colour;
	    px[1] = (unsigned char) (colour >> 8);
	    px[2] = (unsigned char) (colour >> 16);
	    if (pixelSize == 4) {
		px[3] = (unsigned char) (colour >> 24);
	    }
	    if (runStart < 0) {
		runStart = x;
	    }
	} else if (runStart >= 0) {
	    r->block.pixelPtr = pixels + (size_t) runStart * pixelSize;
	    r->block.width = x - runStart;
	    if (Ras_PutPhotoBlock(r->interp, r->photo, &r->block, r->destX + runStart, y,
		    x - runStart, 1, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
		result = TCL_ERROR;
	    }
	    runStart = -1;
	}
    }
    return result;
}

/* The message for a row that could not be read: no memory (got < 0) or
 * the end of the data. Returns TCL_ERROR. */
int
RowFailed(Tcl_Interp *interp, const char *name, int got)
{
    if (got < 0) {
	RasNoMemory(interp, name);
    } else {
	Tcl_AppendResult(interp, "XPM data of \"", name, "\" ends before its last row",
		(char *) NULL);
    }
    return TCL_ERROR;
}

/*
 * The read core: the header (whose size takes the region step before the
 * colours are read), the colour table, then the rows of the region, each
 * put as it is read. The photo grows once the colours are known. Returns a
 * Tcl result.
 */
int
ReadXpmImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    /* The reader takes single bytes: a file's come from the read-ahead. */
    RasReadAhead ahead(handle->state == RAS_CHANNEL);
    ColourSource source;
    GetColourSource(interp, &source);

    int64_t fileWidth, fileHeight;
    int cpp;
    unsigned long ncolors;
    if (ReadXpmSizes(interp, handle, &fileWidth, &fileHeight, &ncolors, &cpp) != TCL_OK) {
	return TCL_ERROR;
    }
    RasRegion rg;
    if (RasBeginStatedRegion(interp, photo, fileWidth, fileHeight, destX, destY, width, height,
	    srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    HashTable colours;
    if (ReadColourTable(interp, handle, name, source, ncolors, cpp, &colours) != TCL_OK) {
	return TCL_ERROR;
    }

    XpmRows r = {interp, photo, {}, NULL, &colours, cpp, rg.srcX, rg.width, destX};
    Tk_PhotoGetImage(photo, &r.block);
    const int pixelSize = r.block.pixelSize >= 3 ? r.block.pixelSize : 4;
    if (Ras_ExpandPhoto(interp, photo, destX + rg.width, destY + rg.height) != TCL_OK) {
	return TCL_ERROR;
    }
    RasBuffer<unsigned char> row;
    if (!row.Alloc((size_t) rg.width * pixelSize)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    r.pixels = row.Get();
    r.block = RasPackedRowLayout(rg.width, pixelSize, pixelSize == 4);

    XpmText line;
    for (int y = 0; y < rg.srcY; y++) {
	int got = XpmReadQuoted(handle, &line, 0);
	if (got <= 0) {
	    return RowFailed(interp, name, 0);
	}
    }
    /* A row holds width keys; only the shown ones are kept. */
    const size_t keep = ((size_t) rg.srcX + (size_t) rg.width) * (size_t) cpp + 1;
    int result = TCL_OK;
    for (int y = 0; y < rg.height; y++) {
	int got = XpmReadQuoted(handle, &line, keep);
	if (got <= 0) {
	    return RowFailed(interp, name, got);
	}
	const char *text = line.Text();
	const char *quote = strchr(text, '"');
	size_t rowLength = quote != NULL ? (size_t) (quote - text) : line.Length();
	if (PutXpmRow(&r, text, rowLength, destY + y) != TCL_OK) {
	    result = TCL_ERROR;
	}
    }
    return result;
}

/* ---- Writing ----------------------------------------------------------- */

/* Characters for colour codes, least significant digit first. */
const char xpmAlphabet[] =
	".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

/* The n-character code of colour number k, least significant first. */
inline void
ColourCode(size_t k, int n, char *code)
{
    for (int i = 0; i < n; i++) {
	code[i] = xpmAlphabet[k % 64];
	k /= 64;
    }
}

/*
 * The text write core: the photo's distinct colours (those of pixels
 * that are not fully transparent) as codes of as few characters as hold
 * them, a "None" entry when the block has alpha, then a row of codes per
 * photo row. Writes the file itself (text NULL) or appends to text.
 * Returns a Tcl result ("error writing" when a write or the close fails).
 */
int
WriteXpmImage(Tcl_Interp *interp, const char *name, Tcl_DString *text,
	Tk_PhotoImageBlock *block)
{
    int a = block->offset[0];
    if (block->offset[1] > a) a = block->offset[1];
    if (block->offset[2] > a) a = block->offset[2];
    a += 1;
    const bool hasAlpha = a < block->pixelSize;
    const int greenOff = block->offset[1] - block->offset[0];
    const int blueOff = block->offset[2] - block->offset[0];
    const int alphaOff = a - block->offset[0];
    const int width = block->width > 0 ? block->width : 0;

    RasTextOut out = {NULL, text, false};
    if (out.Open(interp, name, "131072") != TCL_OK) {
	return TCL_ERROR;
    }

    /* Count the colours of the pixels that are not fully transparent. */
    HashTable colours;
    for (int y = 0; y < block->height; y++) {
	const unsigned char *px = block->pixelPtr + block->offset[0] + (size_t) y * block->pitch;
	for (int x = 0; x < width; x++, px += block->pixelSize) {
	    if (hasAlpha && px[alphaOff] == 0) {
		continue;
	    }
	    uintptr_t key = px[0] | (px[greenOff] << 8) | (px[blueOff] << 16);
	    int isNew;
	    Tcl_CreateHashEntry(&colours.table, (const char *) key, &isNew);
	}
    }
    const size_t numColours = (size_t) colours.table.numEntries;
    int n = 1;
    for (size_t room = 64; room < numColours; room *= 64) {
	n++;
    }

    Tcl_DString symbol;
    RasSymbolName(name, &symbol);
    out.Put("/* XPM */\nstatic char * ");
    out.Put(Tcl_DStringValue(&symbol));
    out.Put("[] = {\n");
    Tcl_DStringFree(&symbol);
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "\"%d %d %d %d\",\n", block->width, block->height,
	    (int) numColours + (hasAlpha ? 1 : 0), n);
    out.Put(buffer);
    if (hasAlpha) {
	snprintf(buffer, sizeof(buffer), "\"%.*s s None c None\",\n", n, "    ");
	out.Put(buffer);
    }
    Tcl_HashSearch search;
    size_t k = 0;
    for (Tcl_HashEntry *entry = Tcl_FirstHashEntry(&colours.table, &search); entry != NULL;
	    entry = Tcl_NextHashEntry(&search), k++) {
	Tcl_SetHashValue(entry, (ClientData) (uintptr_t) k);
	uintptr_t rgb = (uintptr_t) Tcl_GetHashKey(&colours.table, entry);
	char code[4];
	ColourCode(k, n, code);
	snprintf(buffer, sizeof(buffer), "\"%.*s c #%02x%02x%02x\",\n", n, code,
		(unsigned) (rgb & 0xFF), (unsigned) ((rgb >> 8) & 0xFF),
		(unsigned) ((rgb >> 16) & 0xFF));
	out.Put(buffer);
    }

    RasBuffer<char> line;
    bool ok = block->height <= 0 || line.Alloc((size_t) width * n + 4);
    for (int y = 0; ok && y < block->height; y++) {
	const unsigned char *px = block->pixelPtr + block->offset[0] + (size_t) y * block->pitch;
	char *t = line.Get();
	*t++ = '"';
	for (int x = 0; x < width; x++, px += block->pixelSize, t += n) {
	    if (hasAlpha && px[alphaOff] == 0) {
		memset(t, ' ', (size_t) n);
		continue;
	    }
	    uintptr_t key = px[0] | (px[greenOff] << 8) | (px[blueOff] << 16);
	    Tcl_HashEntry *entry = Tcl_FindHashEntry(&colours.table, (const char *) key);
	    ColourCode((size_t) (uintptr_t) Tcl_GetHashValue(entry), n, t);
	}
	const char *tail = y + 1 < block->height ? "\",\n" : "\"};";
	size_t tailLength = strlen(tail);
	memcpy(t, tail, tailLength);
	t += tailLength;
	out.Put(line.Get(), (int) (t - line.Get()));
    }

    if (out.Close(interp, name, ok) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!ok) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc xpmDesc = {
    "xpm", 0, ProbeXpm, ReadXpmImage, nullptr, RAS_DESC_TEXT, nullptr, WriteXpmImage
};
Tk_PhotoImageFormat xpmFormat = RasFormatRecord<xpmDesc>();

} // namespace

RAS_EXPORT int
Rastrixxpm_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&xpmFormat};
    return RasInitPlugin(interp, "rastr::xpm", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixxpm_SafeInit(Tcl_Interp *interp)
{
    return Rastrixxpm_Init(interp);
}
