/*
 * ps.cpp --
 *
 *	The "ps" and "pdf" photo formats. Documents are rendered by the
 *	external Ghostscript program (always with -dSAFER): the document (the
 *	PostScript section of a DOS EPS file) goes to a private temporary file
 *	that gs reads, gs writes a raw PNM image on its standard output, and
 *	the requested rows are copied into the photo. EPS files are shown
 *	whether or not they end with their own showpage; their size is the
 *	%%HiResBoundingBox or the %%BoundingBox (also one given "(atend)" in
 *	the trailer). A PDF page's size is its CropBox (or MediaBox), found in
 *	the text when that is plain, else asked of Ghostscript. Writing
 *	produces an empty file or string.
 */
#include "frame.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* ---- Options ----------------------------------------------------------- */

struct PsOptions {
    int index;
    double zoomX;
    double zoomY;
    int xres;
    int yres;
};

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

/* ---- Header ------------------------------------------------------------ */

/* The four numbers of a bounding box (llx lly urx ury). */
void
ParseBox(const char *text, long box[4])
{
    char *end;
    for (int i = 0; i < 4; i++) {
	box[i] = (long) strtoul(text, &end, 0);
	/* A fraction (which the DSC rules do not allow, but some programs
	 * write) is dropped rather than taken for the next number. */
	if (*end == '.') {
	    for (end++; *end >= '0' && *end <= '9'; end++) {
	    }
	}
	text = end;
    }
}

/* Whether a string of bytes is UTF-8. */
bool
ValidUtf8(const char *s)
{
    const unsigned char *p = (const unsigned char *) s;
    while (*p) {
	int n = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
	if (n < 0) {
	    return false;
	}
	p++;
	for (; n > 0; n--, p++) {
	    if ((*p & 0xC0) != 0x80) {
		return false;
	    }
	}
    }
    return true;
}

/* A new temporary file of our own (mode 0600, unique name) in $TMPDIR or
 * /tmp, as a binary channel; *namePtr receives its name (a new reference). */
Tcl_Channel
OpenTempFile(Tcl_Interp *interp, Tcl_Obj **namePtr)
{
    /* Ghostscript takes the names on its command line for UTF-8 and drops
     * what is not: a folder whose name is not UTF-8 (say Latin-1 under a
     * locale of that encoding) would name another file there. */
    const char *dir = getenv("TMPDIR");
    if (dir == NULL || *dir == '\0' || !ValidUtf8(dir)) {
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

/* The size of a box of w points at res dots per inch, rounded as
 * Ghostscript sizes a page (absurd values saturate). */
inline long PxSize(double w, int res)
{
    double v = std::floor(w * res / 72.0 + 0.5);
    if (!(v > -1e15 && v < 1e15)) {
	return v > 0 ? LONG_MAX / 72 : -(LONG_MAX / 72);
    }
    return (long) v;
}

/* The first bytes of a DOS EPS file: C5 D0 D3 C6, then the offset and
 * length of the PostScript section and of the WMF and TIFF previews. */
const unsigned char dosEpsMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};

const int dosEpsHeader = 30;

/*
 * The DSC comments of PostScript that give its size, read line by line as
 * the document goes by. The first %%BoundingBox (and %%HiResBoundingBox)
 * with numbers counts; one given "(atend)" is taken from the trailer.
 * Lines of documents embedded between %%BeginDocument and %%EndDocument
 * are not the outer document's.
 */
class DscScan {
public:
    DscScan() : len(0), inTrailer(false), embedded(0), boxAtend(false), hiresAtend(false),
	    haveBox(false), haveHires(false) {}
    void Feed(const char *p, size_t n)
    {
	for (size_t i = 0; i < n; i++) {
	    char c = p[i];
	    if (c == '\n' || c == '\r') {
		Line();
		len = 0;
	    } else if (len < sizeof(line) - 1) {
		line[len++] = c;
	    }
	}
    }
    void Finish()
    {
	Line();
	len = 0;
    }
    /* The box in points (llx lly urx ury): the high-resolution one when
     * there is one. */
    bool Box(double out[4]) const
    {
	if (haveHires) {
	    memcpy(out, hires, sizeof(hires));
	    return true;
	}
	if (haveBox) {
	    for (int i = 0; i < 4; i++) {
		out[i] = (double) box[i];
	    }
	    return true;
	}
	return false;
    }

private:
    static bool Starts(const char *l, const char *key) { return strncmp(l, key, strlen(key)) == 0; }
    void Line()
    {
	line[len] = '\0';
	if (len < 3 || line[0] != '%' || line[1] != '%') {
	    return;
	}
	const char *l = line + 2;
	if (Starts(l, "BeginDocument")) {
	    embedded++;
	} else if (Starts(l, "EndDocument")) {
	    embedded -= embedded > 0;
	} else if (embedded > 0) {
	    return;
	} else if (Starts(l, "Trailer")) {
	    inTrailer = true;
	} else if (Starts(l, "BoundingBox:")) {
	    const char *v = l + 12;
	    if (strstr(v, "(atend)") != NULL) {
		boxAtend = !haveBox;
	    } else if (!haveBox || (boxAtend && inTrailer)) {
		ParseBox(v, box);
		haveBox = true;
		boxAtend = false;
	    }
	} else if (Starts(l, "HiResBoundingBox:")) {
	    const char *v = l + 17;
	    if (strstr(v, "(atend)") != NULL) {
		hiresAtend = !haveHires;
	    } else if (!haveHires || (hiresAtend && inTrailer)) {
		char *end;
		double b[4];
		int i;
		for (i = 0; i < 4; i++, v = end) {
		    b[i] = strtod(v, &end);
		    if (end == v) {
			break;
		    }
		}
		if (i == 4) {
		    memcpy(hires, b, sizeof(b));
		    haveHires = true;
		    hiresAtend = false;
		}
	    }
	}
    }

    char line[256];
    size_t len;
    bool inTrailer;
    int embedded;
    bool boxAtend, hiresAtend;
    bool haveBox, haveHires;
    long box[4];
    double hires[4];
};

/*
 * The page boxes of a PDF as plain text shows them: the first /MediaBox
 * and /CropBox given as four numbers, and whether the text is too little
 * to go by: another box, a /Rotate, boxes given by reference, or objects
 * inside compressed object streams (whose boxes no text search can see).
 */
class PdfScan {
public:
    PdfScan() : carry(0), done(0), mediaCount(0), cropCount(0), haveMedia(false),
	    haveCrop(false), unsure(false) {}
    /* A key is taken once the numbers after it have arrived (or the data
     * has ended); the tail of each piece is carried to the next. */
    void Feed(const char *p, size_t n)
    {
	std::string text(tail, carry);
	text.append(p, n);
	size_t limit = text.size() > lookAhead ? text.size() - lookAhead : 0;
	if (limit > done) {
	    Look(text, done, limit);
	    done = limit;
	}
	carry = text.size() < sizeof(tail) ? text.size() : sizeof(tail);
	memcpy(tail, text.data() + text.size() - carry, carry);
	done = done > text.size() - carry ? done - (text.size() - carry) : 0;
    }
    void Finish()
    {
	std::string text(tail, carry);
	Look(text, done, text.size());
	done = carry;
    }
    /* The page box in points, when the text is enough to go by. */
    bool Box(double out[4]) const
    {
	if (unsure || !haveMedia || mediaCount != 1 || cropCount > 1) {
	    return false;
	}
	Clip(media, haveCrop ? crop : media, out);
	return out[2] - out[0] >= 1 && out[3] - out[1] >= 1;
    }
    /* The crop box clipped to the media box, as viewers show it. */
    static void Clip(const double m[4], const double c[4], double out[4])
    {
	double ml = fmin(m[0], m[2]), mr = fmax(m[0], m[2]);
	double mb = fmin(m[1], m[3]), mt = fmax(m[1], m[3]);
	double cl = fmin(c[0], c[2]), cr = fmax(c[0], c[2]);
	double cb = fmin(c[1], c[3]), ct = fmax(c[1], c[3]);
	out[0] = fmax(ml, cl);
	out[1] = fmax(mb, cb);
	out[2] = fmin(mr, cr);
	out[3] = fmin(mt, ct);
    }

private:
    /* Keys that end after from and at or before to. */
    void Look(const std::string &t, size_t from, size_t to)
    {
	static const char *const keys[] = {"/MediaBox", "/CropBox", "/Rotate", "/ObjStm"};
	for (int k = 0; k < 4; k++) {
	    const size_t klen = strlen(keys[k]);
	    const size_t start = from >= klen ? from - klen + 1 : 0;
	    for (size_t at = t.find(keys[k], start); at != std::string::npos && at + klen <= to;
		    at = t.find(keys[k], at + 1)) {
		Key(k, t, at + klen);
	    }
	}
    }
    void Key(int k, const std::string &t, size_t after)
    {
	if (k >= 2) {
	    unsure = true;
	    return;
	}
	char tmp[128];
	size_t n = t.size() - after < sizeof(tmp) - 1 ? t.size() - after : sizeof(tmp) - 1;
	memcpy(tmp, t.data() + after, n);
	tmp[n] = '\0';
	double v[4];
	bool ok = sscanf(tmp, " [ %lf %lf %lf %lf ]", &v[0], &v[1], &v[2], &v[3]) == 4
		&& fabs(v[2] - v[0]) < 1e6 && fabs(v[3] - v[1]) < 1e6;
	if (!ok) {
	    /* A box by reference, or cut off at the end of the data. */
	    unsure = true;
	    return;
	}
	if (k == 0) {
	    mediaCount++;
	    if (!haveMedia) {
		memcpy(media, v, sizeof(v));
		haveMedia = true;
	    }
	} else {
	    cropCount++;
	    if (!haveCrop) {
		memcpy(crop, v, sizeof(v));
		haveCrop = true;
	    }
	}
    }

    enum { lookAhead = 100 };
    char tail[127];
    size_t carry, done;
    int mediaCount, cropCount;
    bool haveMedia, haveCrop, unsure;
    double media[4], crop[4];
};

/* US Letter, for a page that names no size. */
const double letterBox[4] = {0, 0, 612, 792};

/* What a scan of a document found: its kind and what its text says. */
struct DocScan {
    bool pdf;
    DscScan dsc;
    PdfScan text;
};

/*
 * Copies the document of the handle to chan (when given) and scans it.
 * A DOS EPS file gives only its PostScript section. doc->pdf tells the
 * kind by the first bytes; false when the data is neither (or, when only
 * PostScript is wanted, a PDF).
 */
bool
ScanDocument(DataHandle *handle, Tcl_Channel chan, DocScan *doc, bool *writeOk,
	bool postScriptOnly = false)
{
    char buf[8192];
    int64_t n = Ras_ReadBlock(handle, buf, dosEpsHeader);
    if (n < 5) {
	return false;
    }
    uint64_t left = UINT64_MAX;
    if (n == dosEpsHeader && memcmp(buf, dosEpsMagic, 4) == 0) {
	/* The PostScript section, wherever it lies after the header. */
	const unsigned char *h = (const unsigned char *) buf;
	uint32_t offset = RasLe32(h + 4), length = RasLe32(h + 8);
	if (offset < (uint32_t) dosEpsHeader) {
	    return false;
	}
	for (uint64_t skip = offset - dosEpsHeader; skip > 0;) {
	    size_t k = skip < sizeof(buf) ? (size_t) skip : sizeof(buf);
	    if (Ras_ReadBlock(handle, buf, k) != (int64_t) k) {
		return false;
	    }
	    skip -= k;
	}
	left = length;
	n = Ras_ReadBlock(handle, buf, left < 11 ? (size_t) left : 11);
	if (n < 11) {
	    return false;
	}
	left -= (uint64_t) n;
	if (memcmp(buf, "%!PS-Adobe-", 11) != 0) {
	    return false;
	}
	doc->pdf = false;
    } else if (memcmp(buf, "%PDF-", 5) == 0) {
	if (postScriptOnly) {
	    return false;
	}
	doc->pdf = true;
    } else if (n >= 11 && memcmp(buf, "%!PS-Adobe-", 11) == 0) {
	doc->pdf = false;
    } else {
	return false;
    }
    for (;;) {
	if (doc->pdf) {
	    doc->text.Feed(buf, (size_t) n);
	} else {
	    doc->dsc.Feed(buf, (size_t) n);
	}
	if (chan != NULL && Tcl_Write(chan, buf, (int) n) != n) {
	    *writeOk = false;
	}
	size_t want = left < sizeof(buf) ? (size_t) left : sizeof(buf);
	if (want == 0) {
	    break;
	}
	n = Ras_ReadBlock(handle, buf, want);
	if (n <= 0) {
	    break;
	}
	if (left != UINT64_MAX) {
	    left -= (uint64_t) n;
	}
    }
    doc->dsc.Finish();
    doc->text.Finish();
    return true;
}

/* Runs gs with the arguments (after "gs"), standard input empty; the
 * channel of its standard output and error, binary, or NULL with Tcl's
 * message. */
Tcl_Channel
StartRenderer(Tcl_Interp *interp, std::vector<std::string> &args)
{
    std::vector<const char *> argv;
    argv.push_back("gs");
    for (const std::string &a : args) {
	argv.push_back(a.c_str());
    }
    argv.push_back("<");
    argv.push_back("/dev/null");
    argv.push_back(NULL);
    Tcl_Channel chan = Tcl_OpenCommandChannel(interp, (int) argv.size() - 1,
	    (const char **) argv.data(), TCL_STDOUT | TCL_STDERR | TCL_ENFORCE_MODE);
    if (chan != NULL && Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
	Tcl_Close(NULL, chan);
	return NULL;
    }
    return chan;
}

/*
 * Asks Ghostscript for page index (from 0) of the PDF in file: its box
 * (the CropBox clipped to the MediaBox, or the MediaBox; US Letter when it
 * has none), turned by its /Rotate, and the document's page count.
 * False when gs gives no answer.
 */
bool
AskPdfPage(Tcl_Interp *interp, const char *file, int index, double box[4], int *pagesPtr)
{
    std::vector<std::string> args = {"-q", "-dSAFER", "-dNODISPLAY", "-dBATCH", "-dNOPAUSE",
	std::string("--permit-file-read=") + file, std::string("-sRastrDoc=") + file,
	"-dRastrPage=" + std::to_string(index + 1), "-c",
	"/rastrBox { pget { (RASTR ) print { =only ( ) print } forall } { (RASTR none) print } ifelse"
	" (\\n) print } bind def"
	" RastrDoc (r) file runpdfbegin (RASTR ) print pdfpagecount = flush"
	" RastrPage pdfpagecount le { RastrPage pdfgetpage dup /MediaBox rastrBox"
	" dup /CropBox rastrBox /Rotate pget { (RASTR ) print = } { (RASTR 0) = } ifelse } if"
	" flush quit"};
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_Channel chan = StartRenderer(interp, args);
    if (chan == NULL) {
	Tcl_RestoreInterpState(interp, saved);
	return false;
    }
    std::vector<std::string> answers;
    Tcl_Obj *line = Tcl_NewObj();
    Tcl_IncrRefCount(line);
    for (int lines = 0; lines < 1000 && answers.size() < 4; lines++) {
	Tcl_SetObjLength(line, 0);
	if (Tcl_GetsObj(chan, line) < 0) {
	    break;
	}
	const char *s = Tcl_GetString(line);
	if (strncmp(s, "RASTR ", 6) == 0) {
	    answers.push_back(s + 6);
	}
    }
    Tcl_DecrRefCount(line);
    Tcl_Close(NULL, chan);
    Tcl_RestoreInterpState(interp, saved);
    if (answers.empty()) {
	return false;
    }
    *pagesPtr = atoi(answers[0].c_str());
    if (answers.size() < 4) {
	memcpy(box, letterBox, sizeof(letterBox));
	return true;
    }
    double media[4], crop[4];
    bool haveMedia = sscanf(answers[1].c_str(), "%lf %lf %lf %lf", &media[0], &media[1],
	    &media[2], &media[3]) == 4;
    bool haveCrop = sscanf(answers[2].c_str(), "%lf %lf %lf %lf", &crop[0], &crop[1],
	    &crop[2], &crop[3]) == 4;
    if (!haveMedia) {
	memcpy(media, letterBox, sizeof(media));
    }
    PdfScan::Clip(media, haveCrop ? crop : media, box);
    if (box[2] - box[0] < 1 || box[3] - box[1] < 1) {
	memcpy(box, media, sizeof(media));
    }
    int rotate = atoi(answers[3].c_str());
    rotate = ((rotate % 360) + 360) % 360;
    if (rotate == 90 || rotate == 270) {
	double w = box[2] - box[0], h = box[3] - box[1];
	box[2] = box[0] + h;
	box[3] = box[1] + w;
    }
    return true;
}

/* ---- Probe ------------------------------------------------------------- */

/* The picture's size in pixels for a page box in points. */
bool
PictureSize(const double box[4], Tcl_Obj *format, int *widthPtr, int *heightPtr)
{
    PsOptions opts;
    if (!ParsePsOptions(format, &opts)) {
	opts.xres = opts.yres = 72;
    }
    long w = PxSize(box[2] - box[0], opts.xres);
    long h = PxSize(box[3] - box[1], opts.yres);
    if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) {
	return false;
    }
    *widthPtr = (int) w;
    *heightPtr = (int) h;
    return true;
}

/*
 * The match of both formats: the kind of document by its first bytes,
 * then its page size. PostScript needs a bounding box of positive size; a
 * PDF whose text does not show its page plainly is asked of Ghostscript
 * (through a private copy).
 */
int
Probe(DataHandle *handle, Tcl_Obj *format, bool wantPdf, int *widthPtr, int *heightPtr)
{
    DocScan doc;
    PsOptions opts;
    const bool optsOk = ParsePsOptions(format, &opts);
    double box[4];
    if (!wantPdf) {
	bool ok = true;
	if (!ScanDocument(handle, NULL, &doc, &ok, true) || !doc.dsc.Box(box)) {
	    return 0;
	}
	return PictureSize(box, format, widthPtr, heightPtr);
    }
    /* A PDF is copied for Ghostscript only when it needs it: first its
     * text is looked at. */
    char head[5];
    if (Ras_ReadBlock(handle, head, 5) != 5 || memcmp(head, "%PDF-", 5) != 0) {
	return 0;
    }
    doc.text.Feed(head, 5);
    char buf[8192];
    int64_t n;
    while ((n = Ras_ReadBlock(handle, buf, sizeof(buf))) > 0) {
	doc.text.Feed(buf, (size_t) n);
    }
    doc.text.Finish();
    if (doc.text.Box(box) && (!optsOk || opts.index == 0)) {
	return PictureSize(box, format, widthPtr, heightPtr);
    }
    return -1;
}

/* A PDF's page size from Ghostscript, the data (a fresh handle) copied to
 * a private file first. US Letter when gs gives no answer. */
int
AskPdfSize(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    PsOptions opts;
    if (!ParsePsOptions(format, &opts)) {
	opts.index = 0;
    }
    double box[4];
    memcpy(box, letterBox, sizeof(box));
    Tcl_Obj *tmpName = NULL;
    Tcl_Channel tmp = interp != NULL ? OpenTempFile(interp, &tmpName) : NULL;
    if (tmp != NULL) {
	DocScan doc;
	bool ok = true;
	bool scanned = ScanDocument(handle, tmp, &doc, &ok);
	if (Tcl_Close(NULL, tmp) == TCL_OK && ok && scanned) {
	    int pages = 0;
	    double asked[4];
	    if (AskPdfPage(interp, Tcl_GetString(tmpName), opts.index, asked, &pages)
		    && opts.index < pages) {
		memcpy(box, asked, sizeof(box));
	    }
	}
	Tcl_FSDeleteFile(tmpName);
	Tcl_DecrRefCount(tmpName);
    }
    return PictureSize(box, format, widthPtr, heightPtr);
}

/* The probe of PostScript: a bounding box of positive size. */
int
ProbePs(DataHandle *handle, Tcl_Obj *format, int *widthPtr, int *heightPtr)
{
    return Probe(handle, format, false, widthPtr, heightPtr);
}

/*
 * The probe of PDF: the page size its text shows, else Ghostscript's
 * answer for the data read again from its start (a channel is sought back
 * there, a string handle is a copy of what it was). Returns 0 when the data
 * is not a PDF or cannot be read again.
 */
int
ProbePdf(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    const DataHandle start = *handle;
    const bool channel = handle->state == RAS_CHANNEL;
    const Tcl_WideInt offset = channel ? Tcl_Tell((Tcl_Channel) handle->cursor) : 0;
    int r = Probe(handle, format, true, widthPtr, heightPtr);
    if (r >= 0) {
	return r;
    }
    if (channel && (offset < 0
	    || Tcl_Seek((Tcl_Channel) start.cursor, offset, SEEK_SET) != offset)) {
	return 0;
    }
    *handle = start;
    return AskPdfSize(interp, handle, format, widthPtr, heightPtr);
}

/* Inline data: raw when its first byte is '%' or that of a DOS EPS
 * header, else base64 (like every other binary format). */
int
BeginDocumentRead(Tcl_Interp *, Tcl_Obj *data, Tcl_Obj *, DataHandle *handle)
{
    if (!Ras_BeginRead(data, '%', handle)) {
	Ras_BeginRead(data, (signed char) dosEpsMagic[0], handle);
    }
    return 1;
}

/* ---- Reading ----------------------------------------------------------- */

/* A number for PostScript code. */
std::string
PsNumber(double v)
{
    char b[64];
    snprintf(b, sizeof(b), "%.6f", v);
    return b;
}

/* Closes the renderer early on an error, keeping the message that is in
 * the result (closing it would replace it with the renderer's status). */
void
AbandonRenderer(Tcl_Interp *interp, Tcl_Channel chan)
{
    Tcl_Obj *msg = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(msg);
    Tcl_Close(NULL, chan);
    Tcl_SetObjResult(interp, msg);
    Tcl_DecrRefCount(msg);
}

/* A private temporary file for the renderer, removed on every way out. */
struct TempDocument {
    Tcl_Obj *name = NULL;
    ~TempDocument()
    {
	if (name != NULL) {
	    Tcl_FSDeleteFile(name);
	    Tcl_DecrRefCount(name);
	}
    }
};

/*
 * Copies the document of the handle to a private temporary file that the
 * renderer reads, and scans it on the way. Returns TCL_OK with the file in
 * *tmp and what the scan found in *doc, or TCL_ERROR with the message.
 */
int
CopyDocument(Tcl_Interp *interp, DataHandle *handle, TempDocument *tmp, DocScan *doc)
{
    Tcl_Channel chan = OpenTempFile(interp, &tmp->name);
    if (chan == NULL) {
	return TCL_ERROR;
    }
    bool writeOk = true;
    bool scanned = ScanDocument(handle, chan, doc, &writeOk);
    if (Tcl_Close(interp, chan) != TCL_OK || !writeOk) {
	Tcl_AppendResult(interp, "cannot write the document for the renderer", (char *) NULL);
	return TCL_ERROR;
    }
    if (!scanned) {
	Tcl_AppendResult(interp, "not a PostScript or PDF document", (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * The page box in points: the bounding box of PostScript; the box a PDF's
 * text shows for its first page, else Ghostscript's for the page asked
 * for; US Letter when neither says. Returns TCL_OK, or TCL_ERROR with the
 * message when a PDF has no such page.
 */
int
PageBox(Tcl_Interp *interp, DocScan *doc, const char *file, const PsOptions *opts,
	double box[4])
{
    if (doc->pdf) {
	int pages = 1;
	if (!doc->text.Box(box) || opts->index != 0) {
	    if (!AskPdfPage(interp, file, opts->index, box, &pages)) {
		memcpy(box, letterBox, 4 * sizeof(double));
	    } else if (opts->index < 0 || opts->index >= pages) {
		char msg[120];
		snprintf(msg, sizeof(msg), "no page %d in a document of %d page%s",
			opts->index, pages, pages == 1 ? "" : "s");
		Tcl_AppendResult(interp, msg, (char *) NULL);
		return TCL_ERROR;
	    }
	}
    } else if (!doc->dsc.Box(box)) {
	memcpy(box, letterBox, 4 * sizeof(double));
    }
    return TCL_OK;
}

/* The arguments of gs that render the page of the document in file as
 * binary PNM on its standard output. */
std::vector<std::string>
RendererArgs(bool pdf, const char *file, const PsOptions *opts, const double box[4])
{
    char res[64];
    snprintf(res, sizeof(res), "-r%dx%d", opts->xres, opts->yres);
    std::vector<std::string> args = {"-dSAFER", "-sDEVICE=ppmraw", res, "-q", "-dNOPAUSE",
	"-dBATCH", "-sOutputFile=-"};
    if (pdf) {
	/* A PDF page is rendered at its own size (its CropBox, turned as
	 * it says). */
	args.push_back("-dUseCropBox");
	args.push_back("-sPAPERSIZE=letter");
	args.push_back("-dFirstPage=" + std::to_string(opts->index + 1));
	args.push_back("-dLastPage=" + std::to_string(opts->index + 1));
	args.push_back(file);
    } else {
	/* PostScript: the page is the box, its lower left corner moved to
	 * the origin, as Ghostscript crops an EPS file itself (the page's
	 * own size in points, not rounded to pixels, decides which pixels
	 * its top and right edges cover); the page is shown after the
	 * document whether or not it shows it itself (EPS files need not). */
	args.push_back("-dDEVICEWIDTHPOINTS=" + PsNumber(box[2] - box[0]));
	args.push_back("-dDEVICEHEIGHTPOINTS=" + PsNumber(box[3] - box[1]));
	args.push_back("-dFIXEDMEDIA");
	args.push_back("-c");
	args.push_back(PsNumber(-box[0]) + " " + PsNumber(-box[1]) + " translate");
	args.push_back("-f");
	args.push_back(file);
	args.push_back("-c");
	args.push_back("showpage quit");
    }
    return args;
}

/* What the renderer's PNM header says. */
struct PnmImage {
    int kind;		/* 4 (bits), 5 (grey) or 6 (colour) */
    int width, height;
    int maxval;
};

/*
 * Reads the PNM header from the renderer. Ghostscript may print warnings
 * on its standard output before the image: lines before the PNM magic are
 * passed over (a few hundred at most), and when no image comes the first
 * line is the error. Returns TCL_OK, or TCL_ERROR with "gs error: ..." and
 * the renderer closed.
 */
int
ReadPnmHeader(Tcl_Interp *interp, Tcl_Channel chan, PnmImage *pnm)
{
    Tcl_Obj *line = Tcl_NewObj();
    Tcl_IncrRefCount(line);
    struct Release {
	Tcl_Obj *obj;
	~Release() { Tcl_DecrRefCount(obj); }
    } releaseLine = {line};
    int got;
    pnm->kind = 0;
    pnm->width = pnm->height = 0;
    pnm->maxval = 1;

    std::string firstLine;
    bool haveFirst = false;
    for (int tries = 0; tries < 256; tries++) {
	Tcl_SetObjLength(line, 0);
	got = Tcl_GetsObj(chan, line);
	if (got < 0) {
	    break;
	}
	const char *s = Tcl_GetString(line);
	if (got >= 2 && s[0] == 'P' && (s[1] == '4' || s[1] == '5' || s[1] == '6')) {
	    pnm->kind = s[1] - '0';
	    break;
	}
	if (!haveFirst) {
	    firstLine = s;
	    haveFirst = true;
	}
    }
    if (pnm->kind == 0) {
	CloseRenderer(interp, chan);
	Tcl_AppendResult(interp, "gs error: \"",
		haveFirst ? firstLine.c_str() : Tcl_GetString(line), "\"", (char *) NULL);
	return TCL_ERROR;
    }
    int fields = 0;
    do {
	Tcl_SetObjLength(line, 0);
	got = Tcl_GetsObj(chan, line);
    } while (got >= 0 && Tcl_GetString(line)[0] == '#');
    if (got >= 0) {
	fields = sscanf(Tcl_GetString(line), "%d %d %d", &pnm->width, &pnm->height,
		&pnm->maxval);
    }
    if (fields < 2 || pnm->width <= 0 || pnm->height <= 0) {
	CloseRenderer(interp, chan);
	Tcl_AppendResult(interp, "gs error: \"", Tcl_GetString(line), "\"", (char *) NULL);
	return TCL_ERROR;
    }
    if (pnm->kind != 4 && fields < 3) {
	Tcl_SetObjLength(line, 0);
	if (Tcl_GetsObj(chan, line) < 0
		|| sscanf(Tcl_GetString(line), "%d", &pnm->maxval) != 1) {
	    pnm->maxval = 255;
	}
    }
    if (pnm->maxval < 1 || pnm->maxval > 255) {
	pnm->maxval = 255;
    }
    return TCL_OK;
}

/*
 * Puts the region's part of what the renderer gave into the photo (rows
 * and columns around the region are dropped) and closes the renderer.
 * What it gave may be smaller than the page was said to be: only the part
 * it covers is put, and rows it never sends are left as they are.
 * Returns TCL_OK, or TCL_ERROR with the message.
 */
int
PutRenderedRows(Tcl_Interp *interp, Tcl_Channel chan, Tk_PhotoHandle photo,
	const RasRegion &rg, const PnmImage &pnm)
{
    const int W = pnm.width, kind = pnm.kind, maxval = pnm.maxval;
    const long skipRows = rg.srcY, skipCols = rg.srcX;
    int putW = rg.width, putH = rg.height;
    if (skipCols + putW > W) {
	putW = (int) (W - skipCols);
    }
    if (skipRows + putH > pnm.height) {
	putH = (int) (pnm.height - skipRows);
    }
    if (putW <= 0 || putH <= 0) {
	CloseRenderer(interp, chan);
	return TCL_OK;
    }
    if (Ras_ExpandPhoto(interp, photo, rg.destX + putW, rg.destY + putH) != TCL_OK) {
	AbandonRenderer(interp, chan);
	return TCL_ERROR;
    }

    int64_t bytes = kind == 4 ? ((int64_t) W + 7) / 8 : kind == 5 ? (int64_t) W : 3 * (int64_t) W;
    int rowBytes = bytes > 0x7fffffff ? -1 : (int) bytes;
    RasBuffer<unsigned char> row, grey;
    if (rowBytes < 0 || !row.Alloc((size_t) rowBytes) || (kind == 4 && !grey.Alloc((size_t) W))) {
	Tcl_Close(NULL, chan);
	RasNoMemory(interp, "InlineData");
	return TCL_ERROR;
    }
    for (long i = 0; i < skipRows; i++) {
	if (Tcl_Read(chan, (char *) row.Get(), rowBytes) != rowBytes) {
	    break;
	}
    }
    Tk_PhotoImageBlock block;
    const int pixelSize = kind == 6 ? 3 : 1;
    block.width = putW;
    block.height = 1;
    block.pitch = kind == 6 ? 3 * W : W;
    block.pixelSize = pixelSize;
    block.offset[0] = 0;
    block.offset[1] = kind == 6 ? 1 : 0;
    block.offset[2] = kind == 6 ? 2 : 0;
    block.offset[3] = 0;
    for (int y = 0; y < putH; y++) {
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
	block.pixelPtr = pixels + (size_t) skipCols * pixelSize;
	if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + y, putW, 1,
		TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
	    AbandonRenderer(interp, chan);
	    return TCL_ERROR;
	}
    }
    CloseRenderer(interp, chan);
    return TCL_OK;
}

/*
 * The read core of both formats: copies the document for the renderer,
 * finds its page box and the picture's size, takes the region step (a page
 * too large for the pixel limit never reaches the renderer), renders the
 * page with Ghostscript and puts the requested region into the photo.
 * Returns TCL_OK, or TCL_ERROR with the message.
 */
int
RenderDocument(Tcl_Interp *interp, DataHandle *handle, const char *, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    PsOptions opts;
    if (!ParsePsOptions(format, &opts)) {
	Tcl_AppendResult(interp, "invalid format: \"", Ras_ObjStringEx(format, NULL), "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    TempDocument tmp;
    DocScan doc;
    if (CopyDocument(interp, handle, &tmp, &doc) != TCL_OK) {
	return TCL_ERROR;
    }
    const char *file = Tcl_GetString(tmp.name);
    double box[4];
    if (PageBox(interp, &doc, file, &opts, box) != TCL_OK) {
	return TCL_ERROR;
    }
    long imageW = PxSize(box[2] - box[0], opts.xres);
    long imageH = PxSize(box[3] - box[1], opts.yres);
    if (imageW <= 0 || imageH <= 0 || imageW > INT_MAX || imageH > INT_MAX) {
	Tcl_AppendResult(interp, "the page has no size", (char *) NULL);
	return TCL_ERROR;
    }
    RasRegion rg;
    if (RasBeginRegion(interp, photo, (int) imageW, (int) imageH, destX, destY, width, height,
	    srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    std::vector<std::string> args = RendererArgs(doc.pdf, file, &opts, box);
    Tcl_Channel chan = StartRenderer(interp, args);
    if (chan == NULL) {
	return TCL_ERROR;
    }
    PnmImage pnm;
    if (ReadPnmHeader(interp, chan, &pnm) != TCL_OK) {
	return TCL_ERROR;
    }
    return PutRenderedRows(interp, chan, photo, rg, pnm);
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc psDesc = {
    "ps", '%', ProbePs, RenderDocument, RasWriteNothing, 0, nullptr, nullptr, "InlineData",
    BeginDocumentRead
};

constexpr RasFormatDesc pdfDesc = {
    "pdf", '%', nullptr, RenderDocument, RasWriteNothing, 0, ProbePdf, nullptr, "InlineData",
    BeginDocumentRead
};

Tk_PhotoImageFormat psFormat = RasFormatRecord<psDesc>();

Tk_PhotoImageFormat pdfFormat = RasFormatRecord<pdfDesc>();

} // namespace

/* Registers the "ps" and "pdf" formats and provides rastr::ps. */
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
