/*
 * core.cpp --
 *
 *	Core fuzz targets: each input goes once to a format's match and read
 *	procedures, with no Tk and no X server. The target is an interpreter
 *	of the real Tcl library in which "Tk" is a package of ours: its stubs
 *	table holds a photo sink and nothing else. The real (instrumented)
 *	rastr::base and rastr::<format> are loaded from TCLLIBPATH as a script
 *	loads them; the plug-in registers its formats with the sink, and the
 *	target then calls the procedures of the format record directly:
 *
 *	  - the string match, then the string read of the whole image, for
 *	    each -format value of the format (binary data through a memory
 *	    handle; one input in eight also as base64 text);
 *	  - one read of a region (-from 1 2 6 5 -to 3 1) the way Tk asks for
 *	    one.
 *
 *	The sink checks every block a reader hands over: a region inside
 *	the int range, offsets inside the pixel, and every byte Tk would read
 *	touched in instrumented code (a block that describes more than its
 *	buffer is an ASan report). Photos are real buffers up to 4 M pixels,
 *	so readers that look at what they already put see it; a larger photo
 *	is refused with Tk's message. Any other Tk call is a finding: the
 *	core of a reader must not need Tk beyond its photo.
 *
 *	With FUZZ_WRITE the target is a writer's round trip instead: the
 *	input chooses a block of a layout Tk hands to writers (RGBA, RGB,
 *	grey, grey + alpha; size and pitch), its pixels and the -format value
 *	(fuzz/variants.h); the writer's string procedure must succeed or say
 *	why not, and its output must read back through our reader at the same
 *	size (and, for lossless files of opaque photos, with the same
 *	pixels). Where the format has a reference library (libpng, libjpeg,
 *	libtiff, libwebp; crosscheck.cpp) it decodes the output as well: no
 *	error or warning, the same size, and for lossless files the pixels
 *	our reader gave.
 */

#include <tcl.h>
#include <tk.h>
#include <tkDecls.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "crosscheck.h"
#include "variants.h"

namespace {

Tcl_Interp *interp;

/* ---- The photo sink ----------------------------------------------------- */

struct Photo {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;	/* width x height x 4 */
};

const int64_t MAX_PIXELS = (int64_t) 4 << 20;

bool Grow(Tcl_Interp *ip, Photo *p, int width, int height)
{
    if (width < 0 || height < 0) {
	fprintf(stderr, "fuzz: negative photo size %d x %d\n", width, height);
	abort();
    }
    int w = width > p->width ? width : p->width;
    int h = height > p->height ? height : p->height;
    if (w == p->width && h == p->height) {
	return true;
    }
    if ((int64_t) w * h > MAX_PIXELS) {
	if (ip != NULL) {
	    Tcl_ResetResult(ip);
	    Tcl_AppendResult(ip, "not enough free memory for image buffer", (char *) NULL);
	}
	return false;
    }
    std::vector<unsigned char> grown((size_t) w * h * 4, 0);
    for (int y = 0; y < p->height; y++) {
	memcpy(&grown[(size_t) y * w * 4], &p->rgba[(size_t) y * p->width * 4],
		(size_t) p->width * 4);
    }
    p->rgba.swap(grown);
    p->width = w;
    p->height = h;
    return true;
}

int SinkPut(Tcl_Interp *ip, Tk_PhotoHandle handle, Tk_PhotoImageBlock *b, int x, int y,
	int width, int height, int)
{
    Photo *p = (Photo *) handle;
    if (width <= 0 || height <= 0) {
	return TCL_OK;
    }
    if (x < 0 || y < 0 || (int64_t) x + width > 0x7fffffff || (int64_t) y + height > 0x7fffffff
	    || b->width <= 0 || b->height <= 0 || b->pixelSize <= 0) {
	fprintf(stderr, "fuzz: bad block or place: %d,%d %dx%d of a %dx%d block\n", x, y,
		width, height, b->width, b->height);
	abort();
    }
    for (int c = 0; c < 3; c++) {
	if (b->offset[c] < 0 || b->offset[c] >= b->pixelSize) {
	    fprintf(stderr, "fuzz: offset %d of a %d-byte pixel\n", b->offset[c], b->pixelSize);
	    abort();
	}
    }
    if (!Grow(ip, p, x + width, y + height)) {
	return TCL_ERROR;
    }
    /* Tk's rule: an alpha offset outside the pixel, or the red one, means
     * an opaque block (readers of RGB and grey files give 0). */
    const bool alpha = b->offset[3] >= 0 && b->offset[3] < b->pixelSize
	    && b->offset[3] != b->offset[0];
    for (int j = 0; j < height; j++) {
	const unsigned char *row = b->pixelPtr + (ptrdiff_t) (j % b->height) * b->pitch;
	unsigned char *dst = &p->rgba[((size_t) (y + j) * p->width + x) * 4];
	for (int i = 0; i < width; i++) {
	    const unsigned char *px = row + (ptrdiff_t) (i % b->width) * b->pixelSize;
	    dst[0] = px[b->offset[0]];
	    dst[1] = px[b->offset[1]];
	    dst[2] = px[b->offset[2]];
	    dst[3] = alpha ? px[b->offset[3]] : 255;
	    dst += 4;
	}
    }
    return TCL_OK;
}
void SinkPutPanic(Tk_PhotoHandle h, Tk_PhotoImageBlock *b, int x, int y, int w, int hh, int r)
{
    SinkPut(NULL, h, b, x, y, w, hh, r);
}
void SinkPutNoComposite(Tk_PhotoHandle h, Tk_PhotoImageBlock *b, int x, int y, int w, int hh)
{
    SinkPut(NULL, h, b, x, y, w, hh, 0);
}
int SinkExpand(Tcl_Interp *ip, Tk_PhotoHandle h, int w, int hh)
{
    return Grow(ip, (Photo *) h, w, hh) ? TCL_OK : TCL_ERROR;
}
void SinkExpandPanic(Tk_PhotoHandle h, int w, int hh) { Grow(NULL, (Photo *) h, w, hh); }
int SinkSetSize(Tcl_Interp *ip, Tk_PhotoHandle h, int w, int hh)
{
    Photo *p = (Photo *) h;
    p->width = p->height = 0;
    p->rgba.clear();
    return Grow(ip, p, w, hh) ? TCL_OK : TCL_ERROR;
}
void SinkSetSizePanic(Tk_PhotoHandle h, int w, int hh) { SinkSetSize(NULL, h, w, hh); }
void SinkGetSize(Tk_PhotoHandle h, int *w, int *hh)
{
    *w = ((Photo *) h)->width;
    *hh = ((Photo *) h)->height;
}
int SinkGetImage(Tk_PhotoHandle h, Tk_PhotoImageBlock *b)
{
    Photo *p = (Photo *) h;
    static unsigned char none[4];
    b->pixelPtr = p->rgba.empty() ? none : p->rgba.data();
    b->width = p->width;
    b->height = p->height;
    b->pitch = p->width * 4;
    b->pixelSize = 4;
    b->offset[0] = 0;
    b->offset[1] = 1;
    b->offset[2] = 2;
    b->offset[3] = 3;
    return 1;
}
void SinkBlank(Tk_PhotoHandle h)
{
    Photo *p = (Photo *) h;
    std::fill(p->rgba.begin(), p->rgba.end(), 0);
}

std::vector<Tk_PhotoImageFormat> formats;
std::deque<std::string> formatNames;
void SinkCreateFormat(const Tk_PhotoImageFormat *f)
{
    Tk_PhotoImageFormat copy = *f;
    formatNames.push_back(f->name);
    copy.name = (char *) formatNames.back().c_str();
    formats.push_back(copy);
}

/* Readers that look for a display (XPM's colour names) find none. */
Tk_Window SinkMainWindow(Tcl_Interp *ip)
{
    if (ip != NULL) {
	Tcl_SetObjResult(ip, Tcl_NewStringObj("this isn't a Tk application", -1));
    }
    return NULL;
}

void UnexpectedTkCall()
{
    fprintf(stderr, "fuzz: a reader called Tk beyond its photo\n");
    abort();
}

TkStubs sinkStubs;

void MakeSinkStubs()
{
    /* Every slot traps, then the photo slots are the sink's. */
    void (**slot)() = (void (**)()) ((char *) &sinkStubs + offsetof(TkStubs, tk_MainLoop));
    void (**end)() = (void (**)()) ((char *) &sinkStubs + sizeof(TkStubs));
    for (; slot < end; slot++) {
	*slot = UnexpectedTkCall;
    }
    sinkStubs.magic = TCL_STUB_MAGIC;
    sinkStubs.hooks = NULL;
    sinkStubs.tk_CreatePhotoImageFormat = SinkCreateFormat;
    sinkStubs.tk_PhotoPutBlock = SinkPut;
    sinkStubs.tk_PhotoPutBlock_Panic = SinkPutPanic;
    sinkStubs.tk_PhotoPutBlock_NoComposite = SinkPutNoComposite;
    sinkStubs.tk_PhotoExpand = SinkExpand;
    sinkStubs.tk_PhotoExpand_Panic = SinkExpandPanic;
    sinkStubs.tk_PhotoSetSize = SinkSetSize;
    sinkStubs.tk_PhotoSetSize_Panic = SinkSetSizePanic;
    sinkStubs.tk_PhotoGetSize = SinkGetSize;
    sinkStubs.tk_PhotoGetImage = SinkGetImage;
    sinkStubs.tk_PhotoBlank = SinkBlank;
    sinkStubs.tk_MainWindow = SinkMainWindow;
}

/* ---- Driving the procedures --------------------------------------------- */

Tcl_Obj *Word(const std::string &s)
{
    Tcl_Obj *o = Tcl_NewStringObj(s.data(), (int) s.size());
    Tcl_IncrRefCount(o);
    return o;
}

const Tk_PhotoImageFormat *FormatNamed(const char *name)
{
    for (const Tk_PhotoImageFormat &f : formats) {
	if (strcmp(f.name, name) == 0) {
	    return &f;
	}
    }
    return formats.empty() ? NULL : &formats[0];
}

/* Match, then read (the whole image, or the region Tk asks for with
 * -from 1 2 6 5 -to 3 1). Returns the photo's state after a read that
 * succeeded, in *out when given. */
int ReadOnce(const Tk_PhotoImageFormat *f, Tcl_Obj *data, Tcl_Obj *format, bool region,
	Photo *out = NULL)
{
    int w = 0, h = 0;
    Tcl_ResetResult(interp);
    if (f->stringMatchProc == NULL
	    || !f->stringMatchProc(data, format, &w, &h, interp)) {
	return TCL_ERROR;
    }
    if (w < 0 || h < 0) {
	fprintf(stderr, "fuzz: match reported %d x %d\n", w, h);
	abort();
    }
    Photo photo;
    int code;
    if (region) {
	if (w < 6 || h < 5) {
	    return TCL_OK;
	}
	code = f->stringReadProc(interp, data, format, (Tk_PhotoHandle) &photo, 3, 1, 5, 3, 1, 2);
    } else {
	code = f->stringReadProc(interp, data, format, (Tk_PhotoHandle) &photo, 0, 0, w, h, 0, 0);
    }
    if (code == TCL_ERROR && Tcl_GetStringResult(interp)[0] == '\0') {
	fprintf(stderr, "fuzz: a read failed without a message\n");
	abort();
    }
    if (out != NULL) {
	*out = photo;
    }
    Tcl_ResetResult(interp);
    return code;
}

void Fail(const char *what)
{
    fprintf(stderr, "fuzz-%s: %s: %s\n", FUZZ_FORMAT, what,
	    interp ? Tcl_GetStringResult(interp) : "no interpreter");
    exit(1);
}

std::vector<Variant> variants;
std::vector<Tcl_Obj *> formatObjs;

#ifdef FUZZ_WRITE
std::vector<WriteVariant> writeVariants;
std::vector<Tcl_Obj *> writeFormatObjs;
Tcl_Obj *readFormatObj;

void Mismatch(const char *what, int x, int y, const unsigned char *want, const unsigned char *got,
	int channels)
{
    fprintf(stderr, "fuzz: pixel %d,%d: %s", x, y, what);
    for (int c = 0; c < channels; c++) {
	fprintf(stderr, " %d/%d", want[c], got[c]);
    }
    fprintf(stderr, "\n");
    abort();
}

#ifdef FUZZ_CROSSCHECK
/* The output again through the format's reference library: it must
 * accept the file without a warning, at the size written, and a lossless
 * file must give the pixels our reader gave. */
void CrossCheck(Tcl_Obj *out, const WriteVariant &v, const Photo &back)
{
    /* A string writer's result is base64 text of the file. */
    static Tcl_Obj *decode[3] = {Word("binary"), Word("decode"), Word("base64")};
    Tcl_Obj *objv[4] = {decode[0], decode[1], decode[2], out};
    if (Tcl_EvalObjv(interp, 4, objv, 0) != TCL_OK) {
	fprintf(stderr, "fuzz: what \"%s\" wrote is not base64: %s\n", v.format.c_str(),
		Tcl_GetStringResult(interp));
	abort();
    }
    Tcl_Obj *file = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(file);
    int len = 0;
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(file, &len);
    Decoded d;
    const bool ok = DecodeIndependently(bytes, (size_t) len, &d);
    Tcl_DecrRefCount(file);
    Tcl_ResetResult(interp);
    if (!ok) {
	fprintf(stderr, "fuzz: %s refuses what \"%s\" wrote (%d bytes): %s\n",
		IndependentDecoder(), v.format.c_str(), len, d.error.c_str());
	abort();
    }
    if (d.width != back.width || d.height != back.height) {
	fprintf(stderr, "fuzz: %s reads %d x %d where our reader reads %d x %d\n",
		IndependentDecoder(), d.width, d.height, back.width, back.height);
	abort();
    }
    if (!v.lossless || !d.pixels) {
	return;
    }
    for (int y = 0; y < d.height; y++) {
	for (int x = 0; x < d.width; x++) {
	    const size_t i = ((size_t) y * d.width + x) * 4;
	    if (memcmp(&d.rgba[i], &back.rgba[i], 4) != 0) {
		std::string what = std::string(IndependentDecoder()) + " / our reader (RGBA)";
		Mismatch(what.c_str(), x, y, &d.rgba[i], &back.rgba[i], 4);
	    }
	}
    }
}
#endif

int WriteOnce(const uint8_t *data, size_t size)
{
    if (size < 6) {
	return 0;
    }
    /* The block, as Tk hands one to a writer: RGBA (the default), or,
     * after -background or -grayscale, RGB, grey or grey + alpha; a region
     * of a wider photo has a longer pitch. Size, layout, pitch and the
     * -format value come from the first bytes; an opaque photo has all
     * its alpha at 255. A size may be 0: Tk hands a region of no width or
     * no height over with the photo's pointer and pitch, an empty photo
     * (0 x 0) with a null pointer and a pitch of 0. */
    static const struct { int pixelSize, offset[4]; } layouts[4] = {
	{4, {0, 1, 2, 3}}, {3, {0, 1, 2, 0}}, {1, {0, 0, 0, 0}}, {2, {0, 0, 0, 1}}
    };
    int w = data[0] % 41, h = data[1] % 41;
    const bool empty = w == 0 || h == 0;
    const int layout = data[2] % 4;
    const int pixelSize = layouts[layout].pixelSize;
    const int pad = (data[3] % 4) * pixelSize;
    const bool opaque = (data[4] & 1) || layout == 1 || layout == 2;
    const size_t which = data[5] % writeVariants.size();
    const WriteVariant &v = writeVariants[which];
    data += 6;
    size -= 6;
    const bool none = w == 0 && h == 0;
    int pitch = none ? 0 : (w > 0 ? w : 1) * pixelSize + pad;
    std::vector<unsigned char> pixels((size_t) (pitch > 0 ? pitch : 1) * (h > 0 ? h : 1));
    for (size_t i = 0; i < pixels.size(); i++) {
	pixels[i] = size ? data[i % size] : (unsigned char) i;
    }
    Tk_PhotoImageBlock b;
    b.pixelPtr = none ? NULL : pixels.data();
    b.width = w;
    b.height = h;
    b.pitch = pitch;
    b.pixelSize = pixelSize;
    for (int c = 0; c < 4; c++) {
	b.offset[c] = layouts[layout].offset[c];
    }
    if (opaque && (layout == 0 || layout == 3)) {
	for (int y = 0; y < h; y++) {
	    for (int x = 0; x < w; x++) {
		pixels[(size_t) y * pitch + (size_t) x * pixelSize + b.offset[3]] = 255;
	    }
	}
    }
    const Tk_PhotoImageFormat *f = FormatNamed(FUZZ_FORMAT);
    if (f == NULL || f->stringWriteProc == NULL) {
	return 0;
    }
    Tcl_ResetResult(interp);
    int code = f->stringWriteProc(interp, writeFormatObjs[which], &b);
    if (code != TCL_OK) {
	/* Writers may refuse what their format cannot hold (GIF beyond 256
	 * colours); they must say why. */
	if (Tcl_GetStringResult(interp)[0] == '\0') {
	    fprintf(stderr, "fuzz: a write failed without a message\n");
	    abort();
	}
	return 0;
    }
    if (empty) {
	/* Written or refused with a message; what an empty photo's file
	 * reads back as differs by format (most have no empty picture). */
	return 0;
    }
    Tcl_Obj *out = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(out);
    /* Read back with the plain name: write options are not read options. */
    Photo back;
    if (ReadOnce(f, out, readFormatObj, false, &back) != TCL_OK) {
	fprintf(stderr, "fuzz: our own output of \"%s\" does not read back\n", v.format.c_str());
	abort();
    }
    if (back.width != w || back.height != h) {
	fprintf(stderr, "fuzz: %dx%d written, %dx%d read back\n", w, h, back.width, back.height);
	abort();
    }
    if (v.lossless && (opaque || v.alpha)) {
	const int channels = opaque ? 3 : 4;
	for (int y = 0; y < h; y++) {
	    for (int x = 0; x < w; x++) {
		const unsigned char *px = pixels.data() + (size_t) y * pitch + (size_t) x * pixelSize;
		const unsigned char want[4] = {px[b.offset[0]], px[b.offset[1]], px[b.offset[2]],
			px[b.offset[3]]};
		const unsigned char *got = &back.rgba[((size_t) y * w + x) * 4];
		if (memcmp(want, got, channels) != 0) {
		    Mismatch(opaque ? "written / read back (RGB)" : "written / read back (RGBA)",
			    x, y, want, got, channels);
		}
	    }
	}
    }
#ifdef FUZZ_CROSSCHECK
    CrossCheck(out, v, back);
#endif
    Tcl_DecrRefCount(out);
    return 0;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    Tcl_FindExecutable((*argv)[0]);
    interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK) {
	Fail("Tcl_Init");
    }
    MakeSinkStubs();
    if (Tcl_PkgProvideEx(interp, "Tk", "8.6.13", &sinkStubs) != TCL_OK) {
	Fail("providing the photo sink as Tk");
    }
    /* Verbose reports go to Tcl's stdout; keep them out of the output. */
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
	fflush(stdout);
	dup2(devnull, 1);
	close(devnull);
    }
    std::string pkg = std::string("package require rastr::") + FUZZ_PACKAGE;
    if (Tcl_Eval(interp, pkg.c_str()) != TCL_OK) {
	Fail("loading the plug-in (is TCLLIBPATH the build's lib folder?)");
    }
    if (formats.empty()) {
	Fail("the plug-in registered no format");
    }
    /* A small pixel limit: headers that promise large pictures are refused
     * at once (the limit's own path), and the executions stay fast. 16384
     * pixels (128 x 128, or one row of 16384) reach every decoder path a
     * larger picture does; RLE and LZW inputs of a few bytes that fill
     * 512 x 512 made GIF, SGI, DTED, PCX and JPEG six to ten times slower.
     * RASTR_FUZZ_LIMIT sets another. */
    const char *limit = getenv("RASTR_FUZZ_LIMIT");
    std::string limitCmd = std::string("rastr::limit ") + (limit ? limit : "16384");
    if (Tcl_Eval(interp, limitCmd.c_str()) != TCL_OK) {
	Fail("setting the pixel limit");
    }
    variants = Variants();
    for (const Variant &v : variants) {
	formatObjs.push_back(Word(v.format));
    }
#ifdef FUZZ_WRITE
    writeVariants = WriteVariants();
    for (const WriteVariant &v : writeVariants) {
	writeFormatObjs.push_back(Word(v.format));
    }
    readFormatObj = Word(FUZZ_FORMAT);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) {
	return 0;
    }
#ifdef FUZZ_WRITE
    return WriteOnce(data, size);
#else
    const Tk_PhotoImageFormat *f = FormatNamed(FUZZ_FORMAT);
    Tcl_Obj *binary = Tcl_NewByteArrayObj(data, (int) size);
    Tcl_IncrRefCount(binary);
    /* One input in eight (by its content, so a rerun repeats it) is also
     * read as base64 text. */
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size && i < 64; i++) {
	hash = (hash ^ data[i]) * 16777619u;
    }
    Tcl_Obj *base64 = (hash & 7) == 0 ? Base64(data, size) : NULL;
    for (size_t i = 0; i < variants.size(); i++) {
	ReadOnce(f, binary, formatObjs[i], false);
	if (base64 != NULL && variants[i].base64) {
	    ReadOnce(f, base64, formatObjs[i], false);
	}
    }
    ReadOnce(f, binary, formatObjs.back(), true);
    Tcl_DecrRefCount(binary);
    if (base64 != NULL) {
	Tcl_DecrRefCount(base64);
    }
    return 0;
#endif
}
