/*
 * svg.cpp --
 *
 *	The "svg" photo format through librsvg: an SVG document is parsed,
 *	sized (its own width and height, or its viewBox, at 96 dpi unless
 *	-dpi says otherwise, times -scale, or fitted to -scaletowidth or
 *	-scaletoheight) and rendered with cairo into RGBA, which is
 *	un-premultiplied for the photo. Nothing is written (the writers give
 *	empty output, as PostScript's do).
 *
 *	Documents are untrusted. librsvg parses them with libxml2's safety
 *	limits on, and loads what <image href>, <use href> to other files and
 *	XInclude refer to only under its base-URL rules: with no base (the
 *	default here) only data: URLs; with -base FILE, files in FILE's
 *	folder and below. It never opens network URLs. The size is checked
 *	against the pixel limit and Tk's photo limits before any surface
 *	exists, and the picture is rendered in tiles of 2048 x 2048 pixels at
 *	most, each in a buffer of our own, so that cairo allocates no
 *	picture-sized memory.
 *
 *	The document is parsed in the match procedure too (Tk needs the size
 *	then); the reader parses it again. Parsing and sizing happen in this
 *	process; each tile is rendered in a child process (see "Rendering in
 *	a child process" below), so that a panic inside librsvg is an error
 *	and not the end of the program.
 */
#include "frame.h"

#include <librsvg/rsvg.h>
#include <cairo.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

/* ---- The document's bytes ----------------------------------------------- */

/* Documents above this size are refused (libxml2 limits single text
 * nodes to 10 MB anyway; icons and drawings are far smaller). */
const size_t SVG_MAX_BYTES = 256u << 20;

inline bool IsXmlSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool IsNameChar(unsigned char c)
{
    return isalnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80;
}

/* Skips to just past the first occurrence of end at or after p; n when
 * it does not occur. */
size_t
SkipPast(const unsigned char *p, size_t n, size_t i, const char *end)
{
    size_t k = strlen(end);
    for (; i + k <= n; i++) {
	if (memcmp(p + i, end, k) == 0) {
	    return i + k;
	}
    }
    return n;
}

/*
 * Whether text begins an SVG document: an optional UTF-8 byte order mark,
 * then any of white space, an XML declaration or other processing
 * instructions, comments and a document type declaration (with an
 * internal subset in brackets), then the root element "<svg" (or with a
 * namespace prefix, "<prefix:svg") followed by white space, "/" or ">".
 * Other XML, XPM and XBM text (which begin with a C comment or #define)
 * are not SVG. Only the first bytes given are looked at; a prologue
 * longer than those is not taken as SVG.
 */
bool
LooksLikeSvg(const unsigned char *p, size_t n)
{
    size_t i = 0;
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
	i = 3;
    }
    for (;;) {
	while (i < n && IsXmlSpace(p[i])) {
	    i++;
	}
	if (i >= n || p[i] != '<') {
	    return false;
	}
	if (i + 1 < n && p[i + 1] == '?') {
	    i = SkipPast(p, n, i + 2, "?>");
	} else if (i + 3 < n && memcmp(p + i, "<!--", 4) == 0) {
	    i = SkipPast(p, n, i + 4, "-->");
	} else if (i + 9 <= n && memcmp(p + i, "<!DOCTYPE", 9) == 0) {
	    /* To the closing '>', past an internal subset in brackets (whose
	     * declarations hold '>' of their own) and quoted identifiers. */
	    size_t j = i + 9;
	    int depth = 0;
	    unsigned char quote = 0;
	    for (; j < n; j++) {
		unsigned char c = p[j];
		if (quote) {
		    if (c == quote) quote = 0;
		} else if (c == '"' || c == '\'') {
		    quote = c;
		} else if (c == '[') {
		    depth++;
		} else if (c == ']') {
		    depth--;
		} else if (c == '>' && depth <= 0) {
		    break;
		}
	    }
	    if (j >= n) {
		return false;
	    }
	    i = j + 1;
	} else {
	    /* The root element: "svg" or "prefix:svg". */
	    size_t j = i + 1;
	    while (j < n && IsNameChar(p[j])) {
		j++;
	    }
	    size_t nameStart = i + 1;
	    if (j < n && p[j] == ':') {
		nameStart = j + 1;
		j++;
		while (j < n && IsNameChar(p[j])) {
		    j++;
		}
	    }
	    if (j - nameStart != 3 || memcmp(p + nameStart, "svg", 3) != 0 || j >= n) {
		return false;
	    }
	    return IsXmlSpace(p[j]) || p[j] == '/' || p[j] == '>';
	}
	if (i >= n) {
	    return false;
	}
    }
}

/* Whether n bytes are well-formed UTF-8 (no overlong forms, no
 * surrogates, nothing beyond U+10FFFF). */
bool
IsUtf8(const unsigned char *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
	unsigned c = p[i];
	if (c < 0x80) {
	    i++;
	    continue;
	}
	size_t len;
	unsigned min, cp;
	if ((c & 0xE0) == 0xC0) {
	    len = 2, min = 0x80, cp = c & 0x1F;
	} else if ((c & 0xF0) == 0xE0) {
	    len = 3, min = 0x800, cp = c & 0x0F;
	} else if ((c & 0xF8) == 0xF0) {
	    len = 4, min = 0x10000, cp = c & 0x07;
	} else {
	    return false;
	}
	if (n - i < len) {
	    return false;
	}
	for (size_t k = 1; k < len; k++) {
	    if ((p[i + k] & 0xC0) != 0x80) {
		return false;
	    }
	    cp = (cp << 6) | (p[i + k] & 0x3F);
	}
	if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
	    return false;
	}
	i += len;
    }
    return true;
}

/* How much of the start the match and the reader look at for the prologue. */
const size_t SVG_PROBE_BYTES = 8192;

/* What ReadDocument finds. */
enum { DOC_OK, DOC_NOT_SVG, DOC_TOO_LONG, DOC_NO_MEMORY };

/*
 * ReadDocument --
 *
 *	The document behind a handle in one piece (*docPtr, *lenPtr): raw
 *	text where it lies, a channel or base64 text read into buffer. Its
 *	first bytes must look like SVG, else DOC_NOT_SVG (and nothing more is
 *	read); DOC_TOO_LONG above SVG_MAX_BYTES, DOC_NO_MEMORY when the
 *	buffer cannot grow.
 */
int
ReadDocument(DataHandle *handle, RasBytes *buffer, const unsigned char **docPtr,
	size_t *lenPtr)
{
    bool more;
    if (!RasReadInputUpTo(handle, buffer, SVG_PROBE_BYTES, docPtr, lenPtr, &more)) {
	return DOC_NO_MEMORY;
    }
    if (!LooksLikeSvg(*docPtr, *lenPtr)) {
	return DOC_NOT_SVG;
    }
    if (more && !RasReadInputUpTo(handle, buffer, SVG_MAX_BYTES, docPtr, lenPtr, &more)) {
	return DOC_NO_MEMORY;
    }
    return more ? DOC_TOO_LONG : DOC_OK;
}

/*
 * SvgDataStart --
 *
 *	The handle of inline data: SVG text (a string, or the bytes of a
 *	byte array, that starts like SVG), read where it lies, or base64 text
 *	of an SVG file, whose first bytes must decode to the start of a tag
 *	(after a byte order mark and white space). Returns 0, with a handle
 *	at its end, when the data is neither.
 */
int
SvgDataStart(Tcl_Interp *, Tcl_Obj *data, Tcl_Obj *, DataHandle *handle)
{
    /*
     * Bytes or text? A byte array (the bytes of a file read in binary;
     * Tcl 9 has more than one type of that name) is taken as the file's
     * bytes. When it also has a string form, someone looked at it as
     * text, or it was text made into a byte array (which keeps the low
     * byte of each character): its bytes are kept when they are UTF-8, as
     * an SVG file's bytes are, else the text is read.
     */
    const unsigned char *p;
    size_t n;
    bool bytesOnly = false;
    if (data->typePtr != NULL && strcmp(data->typePtr->name, "bytearray") == 0) {
	p = Ras_ObjBytesEx(data, &n);
	bytesOnly = data->bytes == NULL || IsUtf8(p, n);
    }
    if (!bytesOnly) {
	/* Text: its UTF-8 form is what the XML parser reads. */
	p = (const unsigned char *) Ras_ObjStringEx(data, &n);
    }
    if (LooksLikeSvg(p, n < SVG_PROBE_BYTES ? n : SVG_PROBE_BYTES)) {
	RasMemoryHandle(handle, p, n);
	return 1;
    }
    /* base64: its first bytes decoded through a copy of the handle */
    handle->text = NULL;
    handle->cursor = (char *) p;
    handle->carry = 0;
    handle->state = 0;
    handle->count = n > (size_t) INT_MAX ? INT_MAX : (int) n;
    DataHandle peek = *handle;
    unsigned char head[48];
    int64_t got = Ras_ReadBlock(&peek, (char *) head, sizeof(head));
    size_t i = 0;
    if (got >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
	i = 3;
    }
    while (got > 0 && i < (size_t) got && IsXmlSpace(head[i])) {
	i++;
    }
    if (got <= 0 || (i < (size_t) got && head[i] != '<')) {
	handle->state = RAS_END;
	return 0;
    }
    return 1;
}

/* ---- Options ------------------------------------------------------------ */

enum { OPT_DPI, OPT_SCALE, OPT_WIDTH, OPT_HEIGHT, OPT_BASE, OPT_COUNT };
const char *const optionNames[] = {"-dpi", "-scale", "-scaletowidth", "-scaletoheight",
    "-base", NULL};
const char NOT_GIVEN[] = "";

struct SvgOptions {
    double dpi;
    double scale;		/* 0: not given */
    int toWidth, toHeight;	/* 0: not given */
    const char *base;		/* NULL: no base */
};

/* A finite number above 0 for an option, or the message. */
int
ParsePositive(Tcl_Interp *interp, const char *value, const char *what, double *out)
{
    char *end;
    double v = strtod(value, &end);
    if (end == value || *end != '\0' || !(v > 0.0) || !std::isfinite(v)) {
	Tcl_AppendResult(interp, "invalid ", what, " \"", value,
		"\": should be a number above 0", (char *) NULL);
	return TCL_ERROR;
    }
    *out = v;
    return TCL_OK;
}

/* A whole number of pixels above 0 for an option, or the message. */
int
ParsePositiveInt(Tcl_Interp *interp, const char *value, const char *what, int *out)
{
    char *end;
    long v = strtol(value, &end, 10);
    if (end == value || *end != '\0' || v <= 0 || v > INT_MAX) {
	Tcl_AppendResult(interp, "invalid ", what, " \"", value,
		"\": should be a whole number of pixels above 0", (char *) NULL);
	return TCL_ERROR;
    }
    *out = (int) v;
    return TCL_OK;
}

/* -dpi, one of -scale, -scaletowidth and -scaletoheight, and -base:
 * TCL_OK with *opts filled in, or TCL_ERROR with the message. */
int
ParseSvgOptions(Tcl_Interp *interp, Tcl_Obj *format, SvgOptions *opts)
{
    const char *values[OPT_COUNT] = {NOT_GIVEN, NOT_GIVEN, NOT_GIVEN, NOT_GIVEN, NOT_GIVEN};
    if (RasParseOptions(interp, format, optionNames, values) != TCL_OK) {
	return TCL_ERROR;
    }
    opts->dpi = 96.0;
    opts->scale = 0.0;
    opts->toWidth = opts->toHeight = 0;
    opts->base = NULL;
    if (values[OPT_DPI] != NOT_GIVEN
	    && ParsePositive(interp, values[OPT_DPI], "dpi", &opts->dpi) != TCL_OK) {
	return TCL_ERROR;
    }
    int given = 0;
    if (values[OPT_SCALE] != NOT_GIVEN) {
	given++;
	if (ParsePositive(interp, values[OPT_SCALE], "scale", &opts->scale) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    if (values[OPT_WIDTH] != NOT_GIVEN) {
	given++;
	if (ParsePositiveInt(interp, values[OPT_WIDTH], "width", &opts->toWidth) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    if (values[OPT_HEIGHT] != NOT_GIVEN) {
	given++;
	if (ParsePositiveInt(interp, values[OPT_HEIGHT], "height", &opts->toHeight) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    if (given > 1) {
	Tcl_AppendResult(interp, "only one of -scale, -scaletowidth and -scaletoheight may be given",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (values[OPT_BASE] != NOT_GIVEN && values[OPT_BASE][0] != '\0') {
	opts->base = values[OPT_BASE];
    }
    return TCL_OK;
}

/* ---- The parsed document -------------------------------------------------- */

/* Held while a document is parsed or released, and while a rendering
 * child is made: a child made while another thread is inside GLib or
 * libxml2 could inherit one of their locks held, and wait on it forever. */
std::mutex librsvgLock;

/* An owner of a librsvg handle and of the GLib objects behind it. */
class SvgDocument {
public:
    SvgDocument() : handle(nullptr) {}
    ~SvgDocument()
    {
	if (handle) {
	    std::lock_guard<std::mutex> hold(librsvgLock);
	    g_object_unref(handle);
	}
    }
    SvgDocument(const SvgDocument &) = delete;
    SvgDocument &operator=(const SvgDocument &) = delete;

    /*
     * Parses len bytes at doc (which must outlive the object). base, when
     * given, is a native file name that relative references resolve
     * against. False with librsvg's message in *message (a g_free'd
     * string) when the document is refused.
     */
    bool Parse(const unsigned char *doc, size_t len, const char *base, double dpi,
	    char **message)
    {
	*message = NULL;
	std::lock_guard<std::mutex> hold(librsvgLock);
	GInputStream *stream = g_memory_input_stream_new_from_data(doc, (gssize) len, NULL);
	GFile *baseFile = base != NULL ? g_file_new_for_path(base) : NULL;
	GError *error = NULL;
	handle = rsvg_handle_new_from_stream_sync(stream, baseFile, RSVG_HANDLE_FLAGS_NONE,
		NULL, &error);
	if (baseFile != NULL) {
	    g_object_unref(baseFile);
	}
	g_object_unref(stream);
	if (handle == NULL) {
	    *message = g_strdup(error != NULL ? error->message : "cannot parse the document");
	    if (error != NULL) {
		g_error_free(error);
	    }
	    return false;
	}
	rsvg_handle_set_dpi(handle, dpi);
	return true;
    }

    /* The document's own size in pixels: width and height, else the viewBox;
     * false when it has neither. */
    bool NaturalSize(double *w, double *h) const
    {
	if (rsvg_handle_get_intrinsic_size_in_pixels(handle, w, h) && *w > 0 && *h > 0) {
	    return true;
	}
	gboolean hasW, hasH, hasBox;
	RsvgLength lw, lh;
	RsvgRectangle box;
	rsvg_handle_get_intrinsic_dimensions(handle, &hasW, &lw, &hasH, &lh, &hasBox, &box);
	if (hasBox && box.width > 0 && box.height > 0) {
	    *w = box.width;
	    *h = box.height;
	    return true;
	}
	return false;
    }

    RsvgHandle *handle;
};

/* The picture's size for the options: TCL_OK with the size in *pw, *ph
 * (at least 1 x 1, at most 2^31 - 1 on each side) and the exact scaled
 * size of the document in *vw, *vh. */
int
PictureSize(Tcl_Interp *interp, const SvgDocument &doc, const SvgOptions &opts, int *pw,
	int *ph, double *vw, double *vh)
{
    double w, h;
    if (!doc.NaturalSize(&w, &h) || !std::isfinite(w) || !std::isfinite(h)) {
	if (interp) {
	    Tcl_AppendResult(interp, "SVG document has no size (no width and height, "
		    "and no viewBox)", (char *) NULL);
	}
	return TCL_ERROR;
    }
    double s = 1.0;
    if (opts.scale > 0.0) {
	s = opts.scale;
    } else if (opts.toWidth > 0) {
	s = opts.toWidth / w;
    } else if (opts.toHeight > 0) {
	s = opts.toHeight / h;
    }
    *vw = w * s;
    *vh = h * s;
    if (opts.toWidth > 0) {
	*vw = opts.toWidth;
    } else if (opts.toHeight > 0) {
	*vh = opts.toHeight;
    }
    /* Whole pixels that hold the document (round up, ignoring the noise of
     * the scaling), at least one. */
    double cw = std::ceil(*vw - 1e-6), ch = std::ceil(*vh - 1e-6);
    if (cw < 1.0) {
	cw = 1.0;
    }
    if (ch < 1.0) {
	ch = 1.0;
    }
    /* The pixel limit speaks first for any size it can name. */
    if (interp && cw <= 0x1p62 && ch <= 0x1p62
	    && RasCheckPixelLimit(interp, (int64_t) cw, (int64_t) ch) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!(cw <= (double) INT_MAX && ch <= (double) INT_MAX)) {
	if (interp) {
	    char buffer[160];
	    snprintf(buffer, sizeof(buffer), "SVG document of %.0f x %.0f pixels is too large",
		    *vw, *vh);
	    Tcl_AppendResult(interp, buffer, (char *) NULL);
	}
	return TCL_ERROR;
    }
    *pw = (int) cw;
    *ph = (int) ch;
    return TCL_OK;
}

/* The -base file name in the system's encoding, as Tcl's open would pass
 * it (the frame's conversion, which refuses names the encoding cannot
 * hold). */
class NativeName {
public:
    NativeName() : ready(false) {}
    ~NativeName() { if (ready) Tcl_DStringFree(&native); }
    NativeName(const NativeName &) = delete;
    NativeName &operator=(const NativeName &) = delete;

    /* NULL (with a message when interp is given) when it cannot be had. */
    const char *Of(Tcl_Interp *interp, const char *name)
    {
	if (RasNativeFileName(interp, name, &native) != TCL_OK) {
	    Tcl_DStringFree(&native);
	    return NULL;
	}
	ready = true;
	return Tcl_DStringValue(&native);
    }

private:
    Tcl_DString native;
    bool ready;
};

/* ---- Probe ------------------------------------------------------------- */

/* The size of a document that starts like SVG; a document librsvg refuses
 * is still claimed (at 0 x 0), for the reader to say why. */
void
MatchSize(Tcl_Interp *interp, const unsigned char *doc, size_t len, Tcl_Obj *format,
	int *widthPtr, int *heightPtr)
{
    *widthPtr = *heightPtr = 0;
    SvgOptions opts;
    if (ParseSvgOptions(interp, format, &opts) != TCL_OK) {
	return;
    }
    NativeName native;
    const char *base = NULL;
    if (opts.base != NULL && (base = native.Of(interp, opts.base)) == NULL) {
	return;
    }
    SvgDocument svg;
    char *message = NULL;
    if (!svg.Parse(doc, len, base, opts.dpi, &message)) {
	g_free(message);
	return;
    }
    int pw, ph;
    double vw, vh;
    if (PictureSize(NULL, svg, opts, &pw, &ph, &vw, &vh) == TCL_OK) {
	*widthPtr = pw;
	*heightPtr = ph;
    }
}

/* A document that starts like SVG is ours; one that cannot be had whole
 * (too long, no memory) is still claimed, at 0 x 0, for the reader to say
 * why. */
int
ProbeSvg(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    RasBytes buffer;
    const unsigned char *doc;
    size_t len;
    switch (ReadDocument(handle, &buffer, &doc, &len)) {
    case DOC_NOT_SVG:
	return 0;
    case DOC_OK:
	MatchSize(interp, doc, len, format, widthPtr, heightPtr);
	return 1;
    default:
	*widthPtr = *heightPtr = 0;
	return 1;
    }
}

/* ---- Reading --------------------------------------------------------------- */

/* The side of a tile: 16 MB of pixels, well within cairo's image surface
 * limit of 32767 on each side. */
const int TILE_SIDE = 2048;

/* cairo's premultiplied native-endian ARGB to straight RGBA, in place,
 * rounded as cairo's own PNG writer does. */
void
Unpremultiply(unsigned char *row, int width)
{
    uint32_t *px = (uint32_t *) row;
    for (int x = 0; x < width; x++) {
	uint32_t v = px[x];
	unsigned a = v >> 24;
	unsigned r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
	if (a == 0) {
	    r = g = b = 0;
	} else if (a != 255) {
	    r = (r * 255 + a / 2) / a;
	    g = (g * 255 + a / 2) / a;
	    b = (b * 255 + a / 2) / a;
	}
	row[4 * x] = (unsigned char) r;
	row[4 * x + 1] = (unsigned char) g;
	row[4 * x + 2] = (unsigned char) b;
	row[4 * x + 3] = (unsigned char) a;
    }
}

/* ---- Rendering in a child process ---------------------------------------- */

/*
 * librsvg is written in Rust. A panic inside it cannot unwind through its
 * C interface, so it aborts the whole process, wish and all: Debian 12's
 * 2.54 fails an assertion in its text layout ("h >= 0.0") once a text's
 * computed font size reaches about 2^21 pixels, and that size comes from
 * CSS, units, em and percent inheritance and style sheets, which no look
 * at the document can rule out. So each tile is rendered by
 * a child process made with fork(), which shares the document already
 * parsed here and draws into memory mapped shared with us; whatever
 * happens to it, this process lives on and reports an error. The child
 * touches nothing but librsvg and cairo (never Tcl, Tk or X) and leaves
 * with _exit, so no exit handler runs and no stdio buffer is flushed
 * twice.
 *
 * Every document is rendered by a child, none in this process (but for
 * one fixed drawing of our own without text, WarmUp below): librsvg and
 * pango start worker threads of their own on first use, and threads made
 * here would not exist in a later child, which could then wait for them
 * forever.
 * There is no fallback to rendering here when fork() fails, for the same
 * reason.
 */

/* What the child reports, in the first page of the shared mapping. */
struct RenderReport {
    int done;			/* set last, when the tile is drawn or refused */
    int ok;
    char message[1024];		/* librsvg's or cairo's message when not ok */
};

const size_t REPORT_BYTES = 4096;
static_assert(sizeof(RenderReport) <= REPORT_BYTES, "the report fits its page");

/* An owner of a shared anonymous mapping. */
class SharedMapping {
public:
    SharedMapping() : ptr(MAP_FAILED), size(0) {}
    ~SharedMapping() { if (ptr != MAP_FAILED) munmap(ptr, size); }
    SharedMapping(const SharedMapping &) = delete;
    SharedMapping &operator=(const SharedMapping &) = delete;

    bool Map(size_t n)
    {
	ptr = mmap(NULL, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (ptr == MAP_FAILED) {
	    return false;
	}
	size = n;
	return true;
    }
    unsigned char *Bytes() const { return (unsigned char *) ptr; }

private:
    void *ptr;
    size_t size;
};

/* An owner of a file descriptor. */
class Descriptor {
public:
    Descriptor() : fd(-1) {}
    ~Descriptor() { if (fd >= 0) close(fd); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

/* Copies text into the report's message, cut to fit. */
void
ReportMessage(RenderReport *report, const char *text)
{
    snprintf(report->message, sizeof(report->message), "%s", text);
}

/*
 * The child's side: renders the tile at (tx, ty) (picture coordinates) of
 * tw x th pixels into buf (tw * 4 bytes a row, zeroed), fills in the
 * report and leaves. Its standard error goes to errFd (when there is one),
 * where the parent finds what a panic printed. No core file is written
 * for a child that aborts.
 */
[[noreturn]] void
RenderInChild(const SvgDocument &doc, double vw, double vh, int tx, int ty, int tw, int th,
	unsigned char *buf, RenderReport *report, int errFd)
{
    if (errFd >= 0) {
	dup2(errFd, 2);
    }
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    cairo_surface_t *surface = cairo_image_surface_create_for_data(buf, CAIRO_FORMAT_ARGB32,
	    tw, th, tw * 4);
    cairo_status_t status = cairo_surface_status(surface);
    GError *error = NULL;
    gboolean ok = FALSE;
    if (status == CAIRO_STATUS_SUCCESS) {
	cairo_t *cr = cairo_create(surface);
	RsvgRectangle viewport = {-(double) tx, -(double) ty, vw, vh};
	ok = rsvg_handle_render_document(doc.handle, cr, &viewport, &error);
	status = cairo_status(cr);
	cairo_destroy(cr);
	cairo_surface_flush(surface);
    }
    cairo_surface_destroy(surface);
    report->ok = ok && status == CAIRO_STATUS_SUCCESS;
    if (!report->ok) {
	ReportMessage(report, error != NULL ? error->message : cairo_status_to_string(status));
    }
    __atomic_store_n(&report->done, 1, __ATOMIC_RELEASE);
    _exit(0);
}

/* The line of a Rust panic in what the child wrote to errFd ("panicked at
 * 'message', file:line:col", or in newer Rust "panicked at file:line:col:"
 * with the message on the next line); empty when there is none. */
std::string
PanicLine(int errFd)
{
    if (errFd < 0) {
	return std::string();
    }
    off_t size = lseek(errFd, 0, SEEK_END);
    if (size <= 0) {
	return std::string();
    }
    /* the end of it: a panic is the last thing written */
    const off_t keep = 16384;
    off_t from = size > keep ? size - keep : 0;
    std::string text((size_t) (size - from), '\0');
    ssize_t got = pread(errFd, &text[0], text.size(), from);
    text.resize(got > 0 ? (size_t) got : 0);
    size_t at = text.rfind("panicked at ");
    if (at == std::string::npos) {
	return std::string();
    }
    at += strlen("panicked at ");
    size_t eol = text.find('\n', at);
    std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    if (!line.empty() && line.back() == ':' && eol != std::string::npos) {
	size_t next = text.find('\n', eol + 1);
	line += " " + text.substr(eol + 1, next == std::string::npos ? std::string::npos
		: next - eol - 1);
    }
    return line;
}

/* Copies what a child that finished wrote to its standard error (librsvg's
 * and pango's warnings) to ours, as if it had rendered in this process. */
void
PassOnWarnings(int errFd)
{
    if (errFd < 0) {
	return;
    }
    char chunk[4096];
    off_t at = 0;
    ssize_t got;
    while ((got = pread(errFd, chunk, sizeof(chunk), at)) > 0) {
	ssize_t put = write(2, chunk, (size_t) got);
	(void) put;
	at += got;
    }
}

/* Waits for the child pid; false with *status unknown (0) when SIGCHLD is
 * ignored or someone else reaped it (waitpid then says ECHILD once the
 * child is gone). */
bool
WaitForChild(pid_t pid, int *status)
{
    *status = 0;
    for (;;) {
	if (waitpid(pid, status, 0) == pid) {
	    return true;
	}
	if (errno != EINTR) {
	    return false;
	}
    }
}

/*
 * What every child would otherwise set up again for each tile: librsvg's
 * and cairo's first-use state. A drawing of our own is rendered once in
 * this process before the first child: a gradient and a shape, nothing
 * that librsvg hands to its thread pool (filters), and no text. Fonts are
 * left to the children: newer pango (1.56) keeps a thread of its own for
 * fontconfig alive once it has matched a font, and a child made after
 * that would wait for it for ever. We also wait until the process has no
 * more threads than before, so that no child is made while a thread the
 * drawing started is still on its way out.
 */
const char WARM_UP_DOCUMENT[] =
    "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
    "<linearGradient id='g'><stop offset='0' stop-color='red'/>"
    "<stop offset='1' stop-color='blue'/></linearGradient>"
    "<rect width='16' height='16' rx='2' fill='url(#g)' stroke='black'/></svg>";

/* The number of threads of this process (0 when it cannot be told). */
int
ThreadCount()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == NULL) {
	return 0;
    }
    char line[256];
    int n = 0;
    while (fgets(line, sizeof(line), f) != NULL) {
	if (strncmp(line, "Threads:", 8) == 0) {
	    n = atoi(line + 8);
	    break;
	}
    }
    fclose(f);
    return n;
}

void
WarmUp()
{
    const int threads = ThreadCount();
    {
	SvgDocument doc;
	char *message = NULL;
	if (!doc.Parse((const unsigned char *) WARM_UP_DOCUMENT, sizeof(WARM_UP_DOCUMENT) - 1,
		NULL, 96.0, &message)) {
	    g_free(message);
	    return;
	}
	unsigned char pixels[16 * 16 * 4];
	cairo_surface_t *surface = cairo_image_surface_create_for_data(pixels,
		CAIRO_FORMAT_ARGB32, 16, 16, 16 * 4);
	cairo_t *cr = cairo_create(surface);
	RsvgRectangle viewport = {0, 0, 16, 16};
	GError *error = NULL;
	std::lock_guard<std::mutex> hold(librsvgLock);
	rsvg_handle_render_document(doc.handle, cr, &viewport, &error);
	if (error != NULL) {
	    g_error_free(error);
	}
	cairo_destroy(cr);
	cairo_surface_destroy(surface);
    }
    /* at most half a second */
    for (int i = 0; i < 500 && ThreadCount() > threads; i++) {
	usleep(1000);
    }
}

std::once_flag warmedUp;

/*
 * RenderTile --
 *
 *	Renders the tile at (tx, ty) (picture coordinates) of tw x th pixels
 *	into buf (tw * 4 bytes a row, zeroed, in the shared mapping after
 *	the report) in a child process, and un-premultiplies it. errFd (or
 *	-1) is an empty file for the child's standard error.
 */
int
RenderTile(Tcl_Interp *interp, const char *name, const SvgDocument &doc, double vw,
	double vh, int tx, int ty, int tw, int th, unsigned char *buf, RenderReport *report,
	int errFd)
{
    memset(report, 0, sizeof(*report));
    if (errFd >= 0 && (ftruncate(errFd, 0) != 0 || lseek(errFd, 0, SEEK_SET) != 0)) {
	errFd = -1;
    }
    pid_t pid;
    int forkError;
    {
	/* no parse or release of a document of ours is halfway in another
	 * thread while the child is made */
	std::lock_guard<std::mutex> hold(librsvgLock);
	pid = fork();
	forkError = errno;
    }
    if (pid == 0) {
	RenderInChild(doc, vw, vh, tx, ty, tw, th, buf, report, errFd);
    }
    if (pid < 0) {
	errno = forkError;
	Tcl_AppendResult(interp, "error rendering SVG image \"", name,
		"\": cannot start a process to render it: ", Tcl_PosixError(interp),
		(char *) NULL);
	return TCL_ERROR;
    }
    int status;
    bool reaped = WaitForChild(pid, &status);
    bool done = __atomic_load_n(&report->done, __ATOMIC_ACQUIRE) != 0;
    if (!done || (reaped && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))) {
	std::string panicked = PanicLine(errFd);
	std::string why;
	char buffer[200];
	if (!panicked.empty()) {
	    why = "librsvg panicked at " + panicked;
	} else if (reaped && WIFSIGNALED(status)) {
	    snprintf(buffer, sizeof(buffer), "the rendering process was killed by signal %d (%s)",
		    WTERMSIG(status), strsignal(WTERMSIG(status)));
	    why = buffer;
	} else if (reaped && WIFEXITED(status)) {
	    snprintf(buffer, sizeof(buffer), "the rendering process ended with status %d",
		    WEXITSTATUS(status));
	    why = buffer;
	} else {
	    why = "the rendering process ended before the picture was drawn";
	}
	Tcl_AppendResult(interp, "error rendering SVG image \"", name, "\": ", why.c_str(),
		(char *) NULL);
	return TCL_ERROR;
    }
    PassOnWarnings(errFd);
    if (!report->ok) {
	report->message[sizeof(report->message) - 1] = '\0';
	Tcl_AppendResult(interp, "error rendering SVG image \"", name, "\": ", report->message,
		(char *) NULL);
	return TCL_ERROR;
    }
    const size_t stride = (size_t) tw * 4;
    for (int y = 0; y < th; y++) {
	Unpremultiply(buf + (size_t) y * stride, tw);
    }
    return TCL_OK;
}

/*
 * RenderRegion --
 *
 *	Renders the region of a picture of pw x ph pixels (the document
 *	scaled to vw x vh) into the photo, which has grown to hold it.
 *
 *	The picture is cut into tiles on a fixed grid from its top left
 *	corner, and the tiles the region touches are rendered whole: cairo
 *	rounds edges and gradients a little differently when the drawing is
 *	moved, so a tile's pixels depend on where it starts, and with a
 *	fixed grid a region is always a piece of the whole picture. (A
 *	picture of one tile is rendered as rsvg-convert renders it.)
 */
int
RenderRegion(Tcl_Interp *interp, const char *name, const SvgDocument &svg, int pw, int ph,
	double vw, double vh, Tk_PhotoHandle photo, const RasRegion &rg)
{
    const int tileW = pw < TILE_SIDE ? pw : TILE_SIDE;
    const int tileH = ph < TILE_SIDE ? ph : TILE_SIDE;
    std::call_once(warmedUp, WarmUp);
    /* the child's report, then the tile's pixels */
    SharedMapping shared;
    if (!shared.Map(REPORT_BYTES + (size_t) tileW * (size_t) tileH * 4)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    RenderReport *report = (RenderReport *) shared.Bytes();
    unsigned char *buf = shared.Bytes() + REPORT_BYTES;
    /* the children's standard error, read when one fails */
    Descriptor errFile;
    errFile.fd = memfd_create("rastr-svg-stderr", MFD_CLOEXEC);
    const int lastX = rg.srcX + rg.width - 1, lastY = rg.srcY + rg.height - 1;
    for (int gy = rg.srcY / tileH; gy <= lastY / tileH; gy++) {
	const int ty = gy * tileH;
	const int th = ph - ty < tileH ? ph - ty : tileH;
	/* The rows of the region in this row of tiles. */
	const int y0 = rg.srcY > ty ? rg.srcY : ty;
	const int y1 = lastY < ty + th - 1 ? lastY : ty + th - 1;
	for (int gx = rg.srcX / tileW; gx <= lastX / tileW; gx++) {
	    const int tx = gx * tileW;
	    const int tw = pw - tx < tileW ? pw - tx : tileW;
	    const int x0 = rg.srcX > tx ? rg.srcX : tx;
	    const int x1 = lastX < tx + tw - 1 ? lastX : tx + tw - 1;
	    memset(buf, 0, (size_t) tw * (size_t) th * 4);
	    if (RenderTile(interp, name, svg, vw, vh, tx, ty, tw, th, buf, report, errFile.fd)
		    != TCL_OK) {
		return TCL_ERROR;
	    }
	    /* the tile's part of the region, in the tile's own pixels */
	    RasRegion part;
	    part.srcX = x0 - tx;
	    part.srcY = y0 - ty;
	    part.width = x1 - x0 + 1;
	    part.height = y1 - y0 + 1;
	    part.destX = rg.destX + (x0 - rg.srcX);
	    part.destY = rg.destY + (y0 - rg.srcY);
	    if (RasPutPixels(interp, photo, part, buf, (size_t) tw * 4, 4) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
    }
    return TCL_OK;
}

/* Parses the document with the options, sizes the picture and renders the
 * region of it. */
int
ReadSvgDocument(Tcl_Interp *interp, const unsigned char *doc, size_t len, const char *name,
	Tcl_Obj *format, Tk_PhotoHandle photo, int destX, int destY, int width, int height,
	int srcX, int srcY)
{
    SvgOptions opts;
    if (ParseSvgOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    NativeName native;
    const char *base = NULL;
    if (opts.base != NULL && (base = native.Of(interp, opts.base)) == NULL) {
	return TCL_ERROR;
    }
    SvgDocument svg;
    char *message = NULL;
    if (!svg.Parse(doc, len, base, opts.dpi, &message)) {
	Tcl_AppendResult(interp, "error reading SVG image \"", name, "\": ", message,
		(char *) NULL);
	g_free(message);
	return TCL_ERROR;
    }
    int pw, ph;
    double vw, vh;
    if (PictureSize(interp, svg, opts, &pw, &ph, &vw, &vh) != TCL_OK) {
	return TCL_ERROR;
    }
    RasRegion rg;
    if (RasBeginRegion(interp, photo, pw, ph, destX, destY, width, height, srcX, srcY, &rg)
	    != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    return RenderRegion(interp, name, svg, pw, ph, vw, vh, photo, rg);
}

/* The read core: the document in one piece (refused above 256 MB or
 * when it does not start like SVG), then parsed and rendered. */
int
ReadSvgImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    RasBytes buffer;
    const unsigned char *doc;
    size_t len;
    switch (ReadDocument(handle, &buffer, &doc, &len)) {
    case DOC_TOO_LONG:
	Tcl_AppendResult(interp, "SVG document \"", name, "\" is larger than 256 MB",
		(char *) NULL);
	return TCL_ERROR;
    case DOC_NO_MEMORY:
	RasNoMemory(interp, name);
	return TCL_ERROR;
    case DOC_NOT_SVG:
	Tcl_AppendResult(interp, "couldn't read SVG document from \"", name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    return ReadSvgDocument(interp, doc, len, name, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

/* ---- The format -------------------------------------------------------- */

/* Inline data is SVG text or base64 (SvgDataStart), never told by one
 * first byte. Nothing is written: a file written as SVG is empty, and so
 * is the string. */
constexpr RasFormatDesc svgDesc = {
    "svg", '<', nullptr, ReadSvgImage, RasWriteNothing, 0, ProbeSvg, nullptr, "InlineData",
    SvgDataStart
};
Tk_PhotoImageFormat svgFormat = RasFormatRecord<svgDesc>();

} // namespace

RAS_EXPORT int
Rastrixsvg_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&svgFormat};
    return RasInitPlugin(interp, "rastr::svg", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixsvg_SafeInit(Tcl_Interp *interp)
{
    return Rastrixsvg_Init(interp);
}
