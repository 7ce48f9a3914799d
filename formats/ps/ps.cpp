/*
 * ps.cpp --
 *
 *	The "ps" and "pdf" photo formats. Documents are rendered by the
 *	external Ghostscript program: the document goes to a temporary file
 *	that becomes gs's standard input, gs writes a raw PNM image of the
 *	needed page area on its standard output, and the requested rows are
 *	copied into the photo. Writing produces an empty file or string.
 */
#include "frame.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct PsOptions {
    int index;
    double zoomX;
    double zoomY;
    int xres;
    int yres;
};

/* Points to pixels at res dots per inch, rounded (also below the origin,
 * where a box may start); absurd values saturate instead of overflowing. */
inline long Px(long v, int res)
{
    long p;
    if (__builtin_mul_overflow(v, (long) res, &p) || __builtin_add_overflow(p, 36L, &p)) {
	return ((v < 0) != (res < 0)) ? -(LONG_MAX / 72) : LONG_MAX / 72;
    }
    return p / 72 - (p % 72 < 0 ? 1 : 0);
}

/*
 * The format list: "-index" int (from "-i"), "-zoom" real ?real? (from
 * "-z"). Parsed without an interpreter so that Tcl leaves no messages.
 * Returns 0 when the list is not usable.
 */
int
ParsePsOptions(Tcl_Obj *format, PsOptions *opts)
{
    opts->index = 0;
    opts->zoomX = opts->zoomY = 1.0;
    int objc = 0;
    Tcl_Obj **objv = NULL;
    if (Ras_ObjListElements(NULL, format, &objc, &objv) != TCL_OK) {
	return 0;
    }
    int i = 1;
    while (i < objc) {
	const char *word = Ras_ObjStringEx(objv[i], NULL);
	if (i + 1 >= objc) {
	    return 0;	/* an option word or stray element without a value */
	}
	size_t n = strlen(word);
	if (word[0] == '-') {
	    if (n >= 2 && strncmp(word, "-index", n) == 0 && n <= 6) {
		if (Tcl_GetIntFromObj(NULL, objv[i + 1], &opts->index) != TCL_OK) {
		    return 0;
		}
		i += 2;
	    } else if (n >= 2 && strncmp(word, "-zoom", n) == 0 && n <= 5) {
		if (Tcl_GetDoubleFromObj(NULL, objv[i + 1], &opts->zoomX) != TCL_OK) {
		    return 0;
		}
		opts->zoomY = opts->zoomX;
		i += 2;
		if (i < objc && Ras_ObjStringEx(objv[i], NULL)[0] != '-') {
		    if (Tcl_GetDoubleFromObj(NULL, objv[i], &opts->zoomY) != TCL_OK) {
			return 0;
		    }
		    i++;
		}
	    } else {
		return 0;
	    }
	} else {
	    int dummy;
	    if (Tcl_GetIntFromObj(NULL, objv[i + 1], &dummy) != TCL_OK) {
		return 0;
	    }
	    i += 2;
	}
    }
    opts->xres = (int) (72.0 * opts->zoomX + 0.5);
    opts->yres = (int) (72.0 * opts->zoomY + 0.5);
    return 1;
}

/* The four numbers of a bounding box (llx lly urx ury). */
void
ParseBox(const char *text, long box[4])
{
    char *end;
    for (int i = 0; i < 4; i++) {
	box[i] = (long) strtoul(text, &end, 0);
	text = end;
    }
}

bool
ReadExact(DataHandle *handle, char *buf, int n)
{
    return Ras_ReadBlock(handle, buf, (size_t) n) == n;
}

/* PostScript probe: "%!PS-Adobe-" and a "%%BoundingBox:" of positive size. */
int
PsProbe(DataHandle *handle, Tcl_Obj *format, int *widthPtr, int *heightPtr)
{
    char buf[48];
    if (!ReadExact(handle, buf, 11) || memcmp(buf, "%!PS-Adobe-", 11) != 0) {
	return 0;
    }
    for (;;) {
	char c;
	if (!ReadExact(handle, &c, 1)) {
	    return 0;
	}
	if (c != '%') {
	    continue;
	}
	if (!ReadExact(handle, buf, 2) || memcmp(buf, "%B", 2) != 0) {
	    continue;
	}
	if (!ReadExact(handle, buf, 11) || memcmp(buf, "oundingBox:", 11) != 0) {
	    continue;
	}
	if (!ReadExact(handle, buf, 40)) {
	    continue;
	}
	buf[40] = '\0';
	long box[4];
	ParseBox(buf, box);
	long w = box[2] - box[0];
	long h = box[3] - box[1];
	PsOptions opts;
	if (ParsePsOptions(format, &opts)) {
	    w = Px(w, opts.xres);
	    h = Px(h, opts.yres);
	}
	if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) {
	    return 0;
	}
	*widthPtr = (int) w;
	*heightPtr = (int) h;
	return 1;
    }
}

/*
 * Looks for the first "/MediaBox [llx lly urx ury]" in text of n bytes.
 * Returns 1 with the page size in points.
 */
int
FindMediaBox(const char *text, size_t n, double *wPtr, double *hPtr)
{
    static const char key[] = "/MediaBox";
    const size_t klen = sizeof(key) - 1;
    for (size_t i = 0; i + klen < n; i++) {
	if (memcmp(text + i, key, klen) != 0) {
	    continue;
	}
	char tmp[128];
	size_t len = n - i - klen < sizeof(tmp) - 1 ? n - i - klen : sizeof(tmp) - 1;
	memcpy(tmp, text + i + klen, len);
	tmp[len] = '\0';
	double v[4];
	if (sscanf(tmp, " [ %lf %lf %lf %lf ]", &v[0], &v[1], &v[2], &v[3]) == 4
		&& v[2] - v[0] >= 1 && v[3] - v[1] >= 1
		&& v[2] - v[0] < 1e6 && v[3] - v[1] < 1e6) {
	    *wPtr = v[2] - v[0];
	    *hPtr = v[3] - v[1];
	    return 1;
	}
    }
    return 0;
}

/* US Letter, unless the document says otherwise. */
const double letterWidth = 612.0;
const double letterHeight = 792.0;

/* How far into a PDF the probe looks for the page size. */
const size_t mediaBoxScan = 1 << 20;

/* PDF probe: "%PDF-"; the size is the first plain-text MediaBox's, or
 * US Letter, at the zoom's resolution. */
int
PdfProbe(DataHandle *handle, Tcl_Obj *format, int *widthPtr, int *heightPtr)
{
    char head[5];
    if (!ReadExact(handle, head, 5) || memcmp(head, "%PDF-", 5) != 0) {
	return 0;
    }
    double pw = letterWidth, ph = letterHeight;
    RasBuffer<char> text;
    if (text.Alloc(mediaBoxScan)) {
	int64_t n = Ras_ReadBlock(handle, text.Get(), mediaBoxScan);
	if (n > 0) {
	    FindMediaBox(text.Get(), (size_t) n, &pw, &ph);
	}
    }
    PsOptions opts;
    if (!ParsePsOptions(format, &opts)) {
	opts.xres = opts.yres = 72;
    }
    long w = Px((long) (pw + 0.5), opts.xres);
    long h = Px((long) (ph + 0.5), opts.yres);
    if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) {
	return 0;
    }
    *widthPtr = (int) w;
    *heightPtr = (int) h;
    return 1;
}

/* A new temporary file of our own (mode 0600, unique name) in $TMPDIR or
 * /tmp, as a binary channel; *namePtr receives its name (a new reference). */
Tcl_Channel
OpenTempFile(Tcl_Interp *interp, Tcl_Obj **namePtr)
{
    const char *dir = getenv("TMPDIR");
    if (dir == NULL || *dir == '\0') {
	dir = "/tmp";
    }
    char path[4096];
    snprintf(path, sizeof(path), "%s/rastr-psXXXXXX", dir);
    int fd = mkstemp(path);
    if (fd < 0) {
	Tcl_AppendResult(interp, "cannot create a temporary file for the renderer: ",
		Tcl_PosixError(interp), (char *) NULL);
	return NULL;
    }
    Tcl_Channel chan = Tcl_MakeFileChannel((ClientData) (intptr_t) fd, TCL_WRITABLE);
    if (chan == NULL) {
	close(fd);
	unlink(path);
	Tcl_AppendResult(interp, "cannot create a temporary file for the renderer", (char *) NULL);
	return NULL;
    }
    Tcl_SetChannelOption(NULL, chan, "-translation", "binary");
    /* The name in the system encoding, as Tcl's own file commands (and the
     * redirection that hands the file to the renderer) convert it back. */
    Tcl_DString utf;
    Tcl_ExternalToUtfDString(NULL, path, -1, &utf);
    *namePtr = Tcl_NewStringObj(Tcl_DStringValue(&utf), Tcl_DStringLength(&utf));
    Tcl_DStringFree(&utf);
    Tcl_IncrRefCount(*namePtr);
    return chan;
}

/* Closes the renderer and forgets its exit status and error output. */
void
CloseRenderer(Tcl_Interp *interp, Tcl_Channel chan)
{
    Tcl_Close(interp, chan);
    Tcl_ResetResult(interp);
}

int
RenderDocument(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    PsOptions opts;
    if (!ParsePsOptions(format, &opts)) {
	Tcl_AppendResult(interp, "invalid format: \"", Ras_ObjStringEx(format, NULL), "\"",
		(char *) NULL);
	return TCL_ERROR;
    }

    /* The document goes to a temporary file that becomes the renderer's
     * standard input, so that the renderer can never stall on a full
     * output pipe while we are still feeding it. */
    Tcl_Obj *tmpName = NULL;
    Tcl_Channel tmp = OpenTempFile(interp, &tmpName);
    if (tmp == NULL) {
	return TCL_ERROR;
    }

    int result = TCL_ERROR;
    char first[1025];
    int64_t firstLen = Ras_ReadBlock(handle, first, 1024);
    if (firstLen < 0) {
	firstLen = 0;
    }
    first[firstLen] = '\0';
    const char *bb = strstr(first, "%%BoundingBox:");	/* stops at a zero byte */
    long box[4] = {0, 0, 0, 0};
    bool haveBox = bb != NULL;
    if (haveBox) {
	ParseBox(bb + 14, box);
    }

    /* Copy the document, looking for a PDF page size on the way. */
    double pw = letterWidth, ph = letterHeight;
    bool haveMedia = false;
    char piece[1024 + 128];
    size_t carry = 0;	/* tail of the previous piece, for keys cut in two */
    size_t scanned = 0;
    bool writeOk = Tcl_Write(tmp, first, (int) firstLen) == firstLen;
    memcpy(piece, first, (size_t) firstLen);
    size_t have = (size_t) firstLen;
    for (;;) {
	if (!haveBox && !haveMedia && scanned < mediaBoxScan) {
	    haveMedia = FindMediaBox(piece, have, &pw, &ph);
	    scanned += have - carry;
	}
	carry = have < 128 ? have : 128;
	memmove(piece, piece + have - carry, carry);
	int64_t n = Ras_ReadBlock(handle, piece + carry, 1024);
	if (n <= 0) {
	    break;
	}
	if (Tcl_Write(tmp, piece + carry, (int) n) != n) {
	    writeOk = false;
	}
	have = carry + (size_t) n;
    }
    if (Tcl_Write(tmp, "\nquit\n", 6) != 6) {
	writeOk = false;
    }
    if (Tcl_Close(interp, tmp) != TCL_OK || !writeOk) {
	Tcl_AppendResult(interp, "cannot write the document for the renderer", (char *) NULL);
	Tcl_FSDeleteFile(tmpName);
	Tcl_DecrRefCount(tmpName);
	return TCL_ERROR;
    }

    /* The picture's size is known before anything is rendered: a page
     * too large for the pixel limit never reaches the renderer. */
    {
	long imageW = haveBox ? Px(box[2] - box[0], opts.xres)
		: Px((long) (pw + 0.5), opts.xres);
	long imageH = haveBox ? Px(box[3] - box[1], opts.yres)
		: Px((long) (ph + 0.5), opts.yres);
	if (RasCheckPixelLimit(interp, imageW, imageH) != TCL_OK) {
	    Tcl_FSDeleteFile(tmpName);
	    Tcl_DecrRefCount(tmpName);
	    return TCL_ERROR;
	}
    }

    /* Geometry: the device covers the page from its lower left corner up
     * to the top of the requested region, and across to its right edge. */
    long left = srcX, top;
    if (haveBox) {
	left += Px(box[0], opts.xres);
	top = Px(box[3], opts.yres);
    } else {
	top = Px((long) ((haveMedia ? ph : letterHeight) + 0.5), opts.yres);
    }
    /* The device starts at the page origin: columns of a box that reaches
     * left of it cannot be rendered and are left as they are. */
    if (left < 0) {
	long cut = -left < (long) width ? -left : (long) width;
	destX += (int) cut;
	width -= (int) cut;
	left = 0;
    }
    if (width <= 0 || height <= 0 || left + width > INT_MAX
	    || top - srcY <= 0 || top - srcY > INT_MAX) {
	Tcl_FSDeleteFile(tmpName);
	Tcl_DecrRefCount(tmpName);
	return TCL_OK;
    }
    srcX = (int) left;
    int deviceW = width + srcX;
    int deviceH = (int) (top - srcY);

    char res[64], geom[64];
    snprintf(res, sizeof(res), "-r%dx%d", opts.xres, opts.yres);
    snprintf(geom, sizeof(geom), "-g%dx%d", deviceW, deviceH);
    const char *argv[] = {
	"gs", "-dSAFER", "-sDEVICE=ppmraw", res, geom, "-q", "-dNOPAUSE",
	"-sOutputFile=-", "-", "<", Tcl_GetString(tmpName), NULL
    };
    Tcl_Channel chan = Tcl_OpenCommandChannel(interp, 11, argv,
	    TCL_STDOUT | TCL_STDERR | TCL_ENFORCE_MODE);
    if (chan == NULL) {
	Tcl_FSDeleteFile(tmpName);
	Tcl_DecrRefCount(tmpName);
	return TCL_ERROR;
    }
    if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
	CloseRenderer(interp, chan);
	Tcl_FSDeleteFile(tmpName);
	Tcl_DecrRefCount(tmpName);
	return TCL_ERROR;
    }

    Tcl_Obj *line = Tcl_NewObj();
    Tcl_IncrRefCount(line);
    RasBuffer<unsigned char> row, grey;
    int kind = 0, W = 0, H = 0, maxval = 1, rowBytes = 0, skip = 0;
    int got;
    bool putFailed = false;

    /* Ghostscript may print warnings on its standard output before the
     * image: lines before the PNM magic are passed over (a few hundred at
     * most), and when no image comes the first line is the error. */
    {
	Tcl_Obj *firstLine = NULL;
	for (int tries = 0; tries < 256; tries++) {
	    Tcl_SetObjLength(line, 0);
	    got = Tcl_GetsObj(chan, line);
	    if (got < 0) {
		break;
	    }
	    const char *s = Tcl_GetString(line);
	    if (got >= 2 && s[0] == 'P' && (s[1] == '4' || s[1] == '5' || s[1] == '6')) {
		kind = s[1] - '0';
		break;
	    }
	    if (firstLine == NULL) {
		firstLine = Tcl_DuplicateObj(line);
		Tcl_IncrRefCount(firstLine);
	    }
	}
	if (kind == 0) {
	    CloseRenderer(interp, chan);
	    Tcl_AppendResult(interp, "gs error: \"",
		    firstLine ? Tcl_GetString(firstLine) : Tcl_GetString(line), "\"", (char *) NULL);
	}
	if (firstLine != NULL) {
	    Tcl_DecrRefCount(firstLine);
	}
	if (kind == 0) {
	    goto done;
	}
    }
    {
	int fields = 0;
	do {
	    Tcl_SetObjLength(line, 0);
	    got = Tcl_GetsObj(chan, line);
	} while (got >= 0 && Tcl_GetString(line)[0] == '#');
	if (got >= 0) {
	    fields = sscanf(Tcl_GetString(line), "%d %d %d", &W, &H, &maxval);
	}
	if (fields < 2 || W <= 0 || H <= 0) {
	    CloseRenderer(interp, chan);
	    Tcl_AppendResult(interp, "gs error: \"", Tcl_GetString(line), "\"", (char *) NULL);
	    goto done;
	}

	skip = H - deviceH;
	if (deviceW > W) {
	    width = W - srcX;
	}
	if (height + skip > H) {
	    height = H - (skip > 0 ? skip : 0);
	}
	if (width <= 0 || height <= 0) {
	    CloseRenderer(interp, chan);
	    result = TCL_OK;
	    goto done;
	}
	if (Ras_ExpandPhoto(interp, photo, destX + width, destY + height) != TCL_OK) {
	    Tcl_Obj *msg = Tcl_GetObjResult(interp);
	    Tcl_IncrRefCount(msg);
	    Tcl_Close(NULL, chan);
	    Tcl_SetObjResult(interp, msg);
	    Tcl_DecrRefCount(msg);
	    goto done;
	}
	if (kind != 4 && fields < 3) {
	    Tcl_SetObjLength(line, 0);
	    if (Tcl_GetsObj(chan, line) < 0 || sscanf(Tcl_GetString(line), "%d", &maxval) != 1) {
		maxval = 255;
	    }
	}
	if (maxval < 1 || maxval > 255) {
	    maxval = 255;
	}
    }

    {
	int64_t bytes = kind == 4 ? ((int64_t) W + 7) / 8 : kind == 5 ? (int64_t) W : 3 * (int64_t) W;
	rowBytes = bytes > 0x7fffffff ? -1 : (int) bytes;
    }
    if (rowBytes < 0 || !row.Alloc((size_t) rowBytes) || (kind == 4 && !grey.Alloc((size_t) W))) {
	Tcl_Close(NULL, chan);
	RasNoMemory(interp, "InlineData");
	goto done;
    }
    for (int i = 0; i < skip; i++) {
	if (Tcl_Read(chan, (char *) row.Get(), rowBytes) != rowBytes) {
	    break;
	}
    }
    {
	Tk_PhotoImageBlock block;
	int pixelSize = kind == 6 ? 3 : 1;
	block.width = width;
	block.height = 1;
	block.pitch = kind == 6 ? 3 * W : W;
	block.pixelSize = pixelSize;
	block.offset[0] = 0;
	block.offset[1] = kind == 6 ? 1 : 0;
	block.offset[2] = kind == 6 ? 2 : 0;
	block.offset[3] = 0;
	for (int y = 0; y < height; y++) {
	    if (Tcl_Read(chan, (char *) row.Get(), rowBytes) != rowBytes) {
		break;	/* the renderer stopped early: keep what came */
	    }
	    unsigned char *pixels = row.Get();
	    if (kind == 4) {
		for (int x = 0; x < W; x++) {
		    grey[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 0 : 255;
		}
		pixels = grey.Get();
	    } else if (maxval != 255) {
		for (int k = 0; k < rowBytes; k++) {
		    pixels[k] = (unsigned char) (pixels[k] * 255 / maxval);
		}
	    }
	    block.pixelPtr = pixels + (size_t) srcX * pixelSize;
	    if (Ras_PutPhotoBlock(interp, photo, &block, destX, destY + y, width, 1,
		    TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
		putFailed = true;
		break;
	    }
	}
    }
    if (putFailed) {
	Tcl_Obj *msg = Tcl_GetObjResult(interp);
	Tcl_IncrRefCount(msg);
	Tcl_Close(NULL, chan);
	Tcl_SetObjResult(interp, msg);
	Tcl_DecrRefCount(msg);
    } else {
	CloseRenderer(interp, chan);
	result = TCL_OK;
    }

done:
    Tcl_DecrRefCount(line);
    Tcl_FSDeleteFile(tmpName);
    Tcl_DecrRefCount(tmpName);
    return result;
}

int
PsFileMatch(Tcl_Channel chan, const char *, Tcl_Obj *format, int *widthPtr, int *heightPtr,
	Tcl_Interp *)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    return PsProbe(&handle, format, widthPtr, heightPtr);
}

/* Like every other binary format, PostScript data may be raw or base64. */
int
PsStringMatch(Tcl_Obj *data, Tcl_Obj *format, int *widthPtr, int *heightPtr, Tcl_Interp *)
{
    DataHandle handle;
    if (!Ras_BeginRead(data, '%', &handle)) {
	return 0;
    }
    return PsProbe(&handle, format, widthPtr, heightPtr);
}

int
PdfFileMatch(Tcl_Channel chan, const char *, Tcl_Obj *format, int *widthPtr, int *heightPtr,
	Tcl_Interp *)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    return PdfProbe(&handle, format, widthPtr, heightPtr);
}

int
PdfStringMatch(Tcl_Obj *data, Tcl_Obj *format, int *widthPtr, int *heightPtr, Tcl_Interp *)
{
    DataHandle handle;
    if (!Ras_BeginRead(data, '%', &handle)) {
	return 0;
    }
    return PdfProbe(&handle, format, widthPtr, heightPtr);
}

int
FileRead(Tcl_Interp *interp, Tcl_Channel chan, const char *, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    DataHandle handle;
    RasReadChannelHandle(&handle, chan);
    return RenderDocument(interp, &handle, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

int
StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    DataHandle handle;
    Ras_BeginRead(data, '%', &handle);
    return RenderDocument(interp, &handle, format, photo, destX, destY, width, height,
	    srcX, srcY);
}

int
FileWrite(Tcl_Interp *interp, const char *fileName, Tcl_Obj *, Tk_PhotoImageBlock *)
{
    Tcl_Channel chan = Ras_OpenImageFile(interp, fileName, 0644);
    if (chan == NULL) {
	return TCL_ERROR;
    }
    return Tcl_Close(interp, chan) == TCL_OK ? TCL_OK : TCL_ERROR;
}

int
StringWrite(Tcl_Interp *interp, Tcl_Obj *, Tk_PhotoImageBlock *)
{
    Tcl_DString text;
    DataHandle handle;
    Tcl_DStringInit(&text);
    Ras_BeginWrite(&text, &handle);
    Ras_WriteByte(RAS_END, &handle);
    Tcl_DStringResult(interp, &text);
    return TCL_OK;
}

Tk_PhotoImageFormat psFormat = {
    (char *) "ps", PsFileMatch, PsStringMatch, FileRead, StringRead, FileWrite, StringWrite, NULL
};
Tk_PhotoImageFormat pdfFormat = {
    (char *) "pdf", PdfFileMatch, PdfStringMatch, FileRead, StringRead, FileWrite, StringWrite, NULL
};

} // namespace

RAS_EXPORT int
Rastrixps_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&psFormat, &pdfFormat};
    return RasInitPlugin(interp, "rastr::ps", formats, 2, NULL);
}

RAS_EXPORT int
Rastrixps_SafeInit(Tcl_Interp *interp)
{
    return Rastrixps_Init(interp);
}
