/*
 * jp2.cpp --
 *
 *	The "jp2" photo format through openjpeg: JP2 files (the box
 *	container) and raw JPEG 2000 codestreams (J2K), told apart by their
 *	signatures. One to four components of 1 to 31 bits, signed or not,
 *	are shown as grey, grey and alpha, RGB or RGBA; samples are rounded
 *	to 8 bits. YCbCr data (the sYCC colour space, or three components of
 *	which the second is subsampled) is turned into RGB the way
 *	opj_decompress does it, subsampled components are repeated to the
 *	full grid. "-reduce N" decodes N resolution levels less (each halves
 *	the sides). An ICC profile of an RGB or grey image is applied (the
 *	colours converted to sRGB) with lcms2, as opj_decompress applies it,
 *	when the plug-in is built with lcms2.
 *
 *	Writes JP2 files through openjpeg's encoder: lossless (the reversible
 *	5/3 wavelet) by default, or with "-rate R" lossy at a compression
 *	ratio of R (the irreversible 9/7 wavelet), grey or RGB, with an alpha
 *	component when some pixel of the photo is not opaque.
 *
 *	openjpeg reports errors through a callback and returns false; it
 *	never aborts. The message of the callback is kept and becomes the
 *	Tcl error. The whole input is taken into memory first (openjpeg
 *	seeks in it), and the header is read before the picture: its size is
 *	checked against the pixel limit before openjpeg allocates the
 *	components.
 */
#include "frame.h"

#include <openjpeg.h>
#ifdef RAS_HAVE_LCMS2
#include <lcms2.h>
#endif

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const unsigned char jp2Signature[12] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
const unsigned char j2kSignature[4] = {0xFF, 0x4F, 0xFF, 0x51};	/* SOC, SIZ */
/* ---- Memory streams ---------------------------------------------------------- */

/* The bytes openjpeg reads from, or the growing buffer it writes to. */
struct MemStream {
    const unsigned char *data;	/* reading */
    RasBytes *out;			/* writing */
    size_t size;		/* bytes of data, or bytes written */
    size_t pos;
    bool failed;		/* no memory for the output */
};

/* openjpeg's read: up to n bytes, or -1 at the end. */
OPJ_SIZE_T
MemRead(void *buffer, OPJ_SIZE_T n, void *user)
{
    MemStream *m = (MemStream *) user;
    if (m->pos >= m->size) {
	return (OPJ_SIZE_T) -1;
    }
    size_t k = m->size - m->pos < n ? m->size - m->pos : n;
    memcpy(buffer, m->data + m->pos, k);
    m->pos += k;
    return k;
}

/* openjpeg's skip, forwards or back (not before the start). */
OPJ_OFF_T
MemSkip(OPJ_OFF_T n, void *user)
{
    MemStream *m = (MemStream *) user;
    if (n < 0) {
	size_t back = (size_t) -n;
	if (back > m->pos) {
	    return -1;
	}
	m->pos -= back;
	return n;
    }
    /* A skip past the end is allowed for writing (the gap is filled). */
    m->pos += (size_t) n;
    return n;
}

/* openjpeg's seek to an absolute position (within the data, when read). */
OPJ_BOOL
MemSeek(OPJ_OFF_T n, void *user)
{
    MemStream *m = (MemStream *) user;
    if (n < 0 || (m->out == NULL && (uint64_t) n > m->size)) {
	return OPJ_FALSE;
    }
    m->pos = (size_t) n;
    return OPJ_TRUE;
}

/* openjpeg's write at the position, the buffer grown as needed. */
OPJ_SIZE_T
MemWrite(void *buffer, OPJ_SIZE_T n, void *user)
{
    MemStream *m = (MemStream *) user;
    size_t end;
    if (__builtin_add_overflow(m->pos, n, &end)) {
	m->failed = true;
	return (OPJ_SIZE_T) -1;
    }
    if (!m->out->Reserve(end)) {
	m->failed = true;
	return (OPJ_SIZE_T) -1;
    }
    if (m->pos > m->size) {
	memset(m->out->p + m->size, 0, m->pos - m->size);	/* a skipped gap */
    }
    memcpy(m->out->p + m->pos, buffer, n);
    m->pos = end;
    if (end > m->size) {
	m->size = end;
    }
    return n;
}

/* ---- Messages -------------------------------------------------------------- */

/* openjpeg's first error message of an operation (later ones follow from
 * it), without its line end. */
struct Messages {
    std::string text;
};

/* Keeps openjpeg's first error message. */
void
ErrorCallback(const char *msg, void *user)
{
    Messages *m = (Messages *) user;
    if (!m->text.empty()) {
	return;
    }
    try {
	m->text = msg;
	while (!m->text.empty() && (m->text.back() == '\n' || m->text.back() == '\r')) {
	    m->text.pop_back();
	}
    } catch (...) {
	/* no memory for the text: the caller's generic message stands */
    }
}

/* Warnings and information are not shown. */
void
QuietCallback(const char *, void *)
{
}

/* openjpeg's message, else "<what> "<name>"". */
void
AppendLibraryError(Tcl_Interp *interp, const Messages &m, const char *what, const char *name)
{
    if (!m.text.empty()) {
	Tcl_AppendResult(interp, m.text.c_str(), (char *) NULL);
    } else {
	Tcl_AppendResult(interp, what, " \"", name, "\"", (char *) NULL);
    }
}

/* Owners of openjpeg's objects. */
struct Codec {
    opj_codec_t *p = NULL;
    ~Codec() { if (p) opj_destroy_codec(p); }
};
struct Stream {
    opj_stream_t *p = NULL;
    ~Stream() { if (p) opj_stream_destroy(p); }
};
struct Image {
    opj_image_t *p = NULL;
    ~Image() { if (p) opj_image_destroy(p); }
};

/* A codec with its messages going to msgs (only errors are kept);
 * false when openjpeg has no memory for it. */
bool
NewCodec(Codec *codec, opj_codec_t *p, Messages *msgs)
{
    codec->p = p;
    if (p == NULL) {
	return false;
    }
    opj_set_error_handler(p, ErrorCallback, msgs);
    opj_set_warning_handler(p, QuietCallback, NULL);
    opj_set_info_handler(p, QuietCallback, NULL);
    return true;
}

/* A stream over mem, for reading (the whole input) or writing (into a
 * growing buffer); false when openjpeg has no memory for it. */
bool
NewStream(Stream *stream, MemStream *mem, bool input)
{
    stream->p = opj_stream_create(65536, input ? OPJ_TRUE : OPJ_FALSE);
    if (stream->p == NULL) {
	return false;
    }
    opj_stream_set_user_data(stream->p, mem, NULL);
    if (input) {
	opj_stream_set_user_data_length(stream->p, mem->size);
	opj_stream_set_read_function(stream->p, MemRead);
    } else {
	opj_stream_set_write_function(stream->p, MemWrite);
    }
    opj_stream_set_skip_function(stream->p, MemSkip);
    opj_stream_set_seek_function(stream->p, MemSeek);
    return true;
}

/* ---- Options ------------------------------------------------------------ */

/* -reduce: 0 to 32 resolution levels (0). */
int
ParseReduce(Tcl_Interp *interp, Tcl_Obj *format, int *reducePtr)
{
    static const char *const names[] = {"-reduce", NULL};
    const char *values[1] = {"0"};
    *reducePtr = 0;
    if (RasParseOptions(interp, format, names, values) != TCL_OK) {
	return TCL_ERROR;
    }
    return RasIntOption(interp, "-reduce", values[0], 0, 32,
	    "a number of resolution levels from 0 to 32", reducePtr);
}

/* ---- The header, without openjpeg ---------------------------------------- */

/* The image area of a SIZ marker segment (after SOC): Xsiz, Ysiz, XOsiz,
 * YOsiz, and the first component's subsampling. */
struct Area {
    uint32_t x0, y0, x1, y1;
    uint32_t dx, dy;	/* subsampling of the first component */
};

/* SOC, SIZ with a sane area: true and the area. p holds SIZ_BYTES. */
const size_t SIZ_BYTES = 45;
bool
ParseSiz(const unsigned char *p, Area *a)
{
    if (memcmp(p, j2kSignature, 4) != 0) {
	return false;
    }
    /* Lsiz(2) Rsiz(2) Xsiz Ysiz XOsiz YOsiz, the tile grid (16 bytes),
     * Csiz(2), then per component Ssiz XRsiz YRsiz. */
    a->x1 = RasBe32(p + 8);
    a->y1 = RasBe32(p + 12);
    a->x0 = RasBe32(p + 16);
    a->y0 = RasBe32(p + 20);
    a->dx = p[43];
    a->dy = p[44];
    return a->x1 > a->x0 && a->y1 > a->y0 && a->dx > 0 && a->dy > 0;
}

/*
 * Finds the codestream's area: at the start of a J2K stream, or in the
 * contiguous codestream box of a JP2 file (whose boxes before it are
 * read and skipped). *isJp2 tells which.
 */
bool
ProbeArea(DataHandle *handle, Area *a, bool *isJp2)
{
    unsigned char buf[SIZ_BYTES];
    if (!RasReadExact(handle, buf, 4)) {
	return false;
    }
    if (memcmp(buf, j2kSignature, 4) == 0) {
	*isJp2 = false;
	return RasReadExact(handle, buf + 4, SIZ_BYTES - 4) && ParseSiz(buf, a);
    }
    if (!RasReadExact(handle, buf + 4, 8) || memcmp(buf, jp2Signature, 12) != 0) {
	return false;
    }
    *isJp2 = true;
    /* Boxes: length (4), type (4), an 8-byte length when that is 1. */
    for (int boxes = 0; boxes < 64; boxes++) {
	if (!RasReadExact(handle, buf, 8)) {
	    return false;
	}
	uint64_t length = RasBe32(buf);
	uint64_t head = 8;
	if (memcmp(buf + 4, "jp2c", 4) == 0) {
	    return RasReadExact(handle, buf, SIZ_BYTES) && ParseSiz(buf, a);
	}
	if (length == 1) {
	    unsigned char ext[8];
	    if (!RasReadExact(handle, ext, 8)) {
		return false;
	    }
	    length = ((uint64_t) RasBe32(ext) << 32) | RasBe32(ext + 4);
	    head = 16;
	}
	if (length < head) {
	    return false;	/* length 0 (to the end) is only for jp2c */
	}
	if (!RasSkip(handle, length - head)) {
	    return false;
	}
    }
    return false;
}

/* What openjpeg makes of a side at a reduction: ceil(v / 2^r). */
inline uint32_t
CeilDivPow2(uint32_t v, int r)
{
    return r >= 32 ? (v ? 1 : 0) : (uint32_t) (((uint64_t) v + ((uint64_t) 1 << r) - 1) >> r);
}

/* ceil(v / d), for d > 0. */
inline uint32_t
CeilDiv(uint32_t v, uint32_t d)
{
    return (uint32_t) (((uint64_t) v + d - 1) / d);
}

/* The first component's grid at a reduction, as openjpeg computes it:
 * the picture the reader shows. */
void
ReducedSize(const Area &a, int reduce, uint32_t *w, uint32_t *h)
{
    *w = CeilDivPow2(CeilDiv(a.x1, a.dx), reduce) - CeilDivPow2(CeilDiv(a.x0, a.dx), reduce);
    *h = CeilDivPow2(CeilDiv(a.y1, a.dy), reduce) - CeilDivPow2(CeilDiv(a.y0, a.dy), reduce);
}

/* ---- Probe ------------------------------------------------------------- */

/* The size the reader will give: the first component's grid at the
 * reduction of the format's options. The interpreter (whose result the
 * frame restores after a match) takes the messages of bad options, which
 * the reader gives again. */
int
ProbeJp2(Tcl_Interp *interp, DataHandle *handle, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    Area a;
    bool isJp2;
    if (!ProbeArea(handle, &a, &isJp2)) {
	return 0;
    }
    int reduce = 0;
    if (interp == NULL || ParseReduce(interp, format, &reduce) != TCL_OK) {
	reduce = 0;
    }
    uint32_t w, h;
    ReducedSize(a, reduce, &w, &h);
    *widthPtr = w > (uint32_t) INT_MAX ? 0 : (int) w;
    *heightPtr = h > (uint32_t) INT_MAX ? 0 : (int) h;
    return 1;
}

/* ---- Reading ------------------------------------------------------------ */

/* A component's samples as 8 bits: v * 255 / max, rounded, signed ones
 * moved up by half the range first. */
struct Scale {
    int64_t max, shift;
    void Init(const opj_image_comp_t &c)
    {
	int prec = c.prec < 1 ? 1 : (c.prec > 31 ? 31 : (int) c.prec);
	max = ((int64_t) 1 << prec) - 1;
	shift = c.sgnd ? ((int64_t) 1 << (prec - 1)) : 0;
    }
    unsigned char operator()(int64_t v) const
    {
	v += shift;
	if (v < 0) {
	    v = 0;
	} else if (v > max) {
	    v = max;
	}
	return (unsigned char) ((v * 255 + max / 2) / max);
    }
};

/* v within 0 .. hi. */
inline int
Clamp(int v, int hi)
{
    return v < 0 ? 0 : (v > hi ? hi : v);
}

#ifdef RAS_HAVE_LCMS2
/* Owners of lcms2's objects. */
struct Profile {
    cmsHPROFILE p = NULL;
    ~Profile() { if (p) cmsCloseProfile(p); }
};
struct Transform {
    cmsHTRANSFORM p = NULL;
    ~Transform() { if (p) cmsDeleteTransform(p); }
};

/*
 * The colours of an image with an ICC profile, converted to sRGB as
 * opj_decompress converts them (with lcms2, at the profile's rendering
 * intent): RGB of up to 8 bits a sample as bytes, deeper RGB as 16-bit
 * values of the same range (the samples are handed over as they are),
 * grey of up to 8 bits to RGB bytes. out gets three values a pixel of
 * the first component's grid, in the components' own range. False (and
 * the samples are shown as they are, as opj_decompress shows them) when
 * the profile or the layout is not one of those.
 */
bool
ApplyIcc(const opj_image_t *im, int numComps, RasBuffer<uint16_t> *out)
{
    const opj_image_comp_t *comp = im->comps;
    for (int c = 1; c < numComps; c++) {
	if (comp[c].dx != comp[0].dx || comp[c].dy != comp[0].dy || comp[c].prec != comp[0].prec
		|| comp[c].sgnd != comp[0].sgnd || comp[c].w != comp[0].w
		|| comp[c].h != comp[0].h) {
	    return false;
	}
    }
    if (comp[0].sgnd || comp[0].prec < 1 || comp[0].prec > 16) {
	return false;
    }
    Profile in;
    in.p = cmsOpenProfileFromMem(im->icc_profile_buf, im->icc_profile_len);
    if (in.p == NULL) {
	return false;
    }
    const cmsColorSpaceSignature space = cmsGetColorSpace(in.p);
    const bool colour = numComps >= 3;
    const bool deep = comp[0].prec > 8;
    if ((colour && space != cmsSigRgbData) || (!colour && (space != cmsSigGrayData || deep))) {
	return false;
    }
    Profile srgb;
    srgb.p = cmsCreate_sRGBProfile();
    if (srgb.p == NULL) {
	return false;
    }
    const cmsUInt32Number inType = colour ? (deep ? TYPE_RGB_16 : TYPE_RGB_8) : TYPE_GRAY_8;
    const cmsUInt32Number outType = deep ? TYPE_RGB_16 : TYPE_RGB_8;
    Transform t;
    t.p = cmsCreateTransform(in.p, inType, srgb.p, outType, cmsGetHeaderRenderingIntent(in.p), 0);
    if (t.p == NULL) {
	return false;
    }
    size_t n;
    if (!RasMul(comp[0].w, comp[0].h, &n) || !out->Alloc(n * 3, false)) {
	return false;
    }
    /* a row at a time, in the samples' own width */
    const size_t w = comp[0].w;
    RasBuffer<unsigned char> src, dst;
    const size_t bytes = deep ? 2 : 1;
    if (!src.Alloc(w * 3 * bytes, false) || !dst.Alloc(w * 3 * bytes, false)) {
	return false;
    }
    for (size_t y = 0; y < comp[0].h; y++) {
	const size_t base = y * w;
	for (size_t x = 0; x < w; x++) {
	    for (int c = 0; c < (colour ? 3 : 1); c++) {
		int v = comp[c].data[base + x];
		if (deep) {
		    ((uint16_t *) src.Get())[x * 3 + c] = (uint16_t) v;
		} else {
		    src[x * (colour ? 3 : 1) + c] = (unsigned char) v;
		}
	    }
	}
	cmsDoTransform(t.p, src.Get(), dst.Get(), (cmsUInt32Number) w);
	uint16_t *o = out->Get() + base * 3;
	for (size_t i = 0; i < w * 3; i++) {
	    o[i] = deep ? ((uint16_t *) dst.Get())[i] : dst[i];
	}
    }
    return true;
}
#endif

/*
 * PrecheckSize --
 *
 *	The size from the codestream's SIZ, checked against the pixel limit
 *	before openjpeg reads the header (which sets up the tiles) or
 *	allocates anything. TCL_ERROR with the limit's message; TCL_OK also
 *	when the SIZ cannot be found (openjpeg then says what is wrong).
 */
int
PrecheckSize(Tcl_Interp *interp, const unsigned char *data, size_t size, int reduce)
{
    DataHandle mh;
    RasMemoryHandle(&mh, data, size);
    Area a;
    bool jp2;
    uint32_t w, h;
    if (ProbeArea(&mh, &a, &jp2)) {
	ReducedSize(a, reduce, &w, &h);
	return RasCheckPixelLimit(interp, w, h);
    }
    return TCL_OK;
}

/* A decode: openjpeg's objects over the whole input. */
struct Jp2Decode {
    Messages msgs;
    MemStream mem;
    Codec codec;
    Stream stream;
    Image image;
};

/*
 * ReadHeader --
 *
 *	Sets up the decoder at the reduction, reads the header and checks
 *	the picture's size (*w, *h: the first component's grid) against the
 *	pixel limit. At most four components are decoded. TCL_ERROR with a
 *	message.
 */
int
ReadHeader(Tcl_Interp *interp, const char *name, const RasWholeInput &in, int reduce,
	Jp2Decode *d, uint32_t *w, uint32_t *h)
{
    const bool isJp2 = in.data[0] == 0;
    if (!NewCodec(&d->codec, opj_create_decompress(isJp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K),
	    &d->msgs)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    params.cp_reduce = (OPJ_UINT32) reduce;
    if (!opj_setup_decoder(d->codec.p, &params)) {
	AppendLibraryError(interp, d->msgs, "cannot set up the JPEG 2000 decoder for", name);
	return TCL_ERROR;
    }
    d->mem = MemStream{in.data, NULL, in.size, 0, false};
    if (!NewStream(&d->stream, &d->mem, true)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (!opj_read_header(d->stream.p, d->codec.p, &d->image.p) || d->image.p == NULL) {
	AppendLibraryError(interp, d->msgs, "invalid JPEG 2000 header in", name);
	return TCL_ERROR;
    }
    opj_image_t *im = d->image.p;
    if (im->numcomps < 1 || im->x1 <= im->x0 || im->y1 <= im->y0) {
	Tcl_AppendResult(interp, "JPEG 2000 image \"", name, "\" has no pixels", (char *) NULL);
	return TCL_ERROR;
    }
    Area area = {im->x0, im->y0, im->x1, im->y1, im->comps[0].dx, im->comps[0].dy};
    if (area.dx == 0 || area.dy == 0) {
	Tcl_AppendResult(interp, "invalid JPEG 2000 header in \"", name, "\"", (char *) NULL);
	return TCL_ERROR;
    }
    ReducedSize(area, reduce, w, h);
    if (RasCheckPixelLimit(interp, *w, *h) != TCL_OK) {
	return TCL_ERROR;
    }
    if (*w > (uint32_t) INT_MAX || *h > (uint32_t) INT_MAX) {
	Tcl_AppendResult(interp, "JPEG 2000 image \"", name, "\" is too large", (char *) NULL);
	return TCL_ERROR;
    }
    /* Components past the fourth are not shown: not decoded either, so
     * that a header of thousands of them costs nothing. */
    if (im->numcomps > 4) {
	OPJ_UINT32 first[4] = {0, 1, 2, 3};
	if (!opj_set_decoded_components(d->codec.p, 4, first, OPJ_FALSE)) {
	    AppendLibraryError(interp, d->msgs, "cannot select the components of", name);
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 * What the decoded components show and how: each component on a grid of
 * its own subsampling, relative to the first one's; YCbCr, colour or
 * grey; which component is the alpha; the scales to 8 bits, and the
 * colours an ICC profile gave.
 */
struct Components {
    const opj_image_comp_t *comp;
    int num;			/* decoded ones shown: 1 to 4 */
    bool ycc, colour;
    int alpha;			/* -1: none */
    Scale scale[4];
    RasBuffer<uint16_t> icc;	/* when applied: RGB of the first grid */
    bool iccApplied;
};

/*
 * Classify --
 *
 *	What the components are: YCbCr when the file says so, or (as
 *	opj_decompress takes it) when three components have the second
 *	subsampled and nothing else is said; the alpha, flagged or the last
 *	of two or four; the ICC profile applied when there is one (after any
 *	YCbCr, as opj_decompress applies it).
 */
void
Classify(const opj_image_t *im, int numComps, Components *k)
{
    const opj_image_comp_t *comp = im->comps;
    k->comp = comp;
    k->num = numComps;
    k->ycc = numComps >= 3 && (im->color_space == OPJ_CLRSPC_SYCC
	    || (im->color_space == OPJ_CLRSPC_UNSPECIFIED && comp[0].dx == 1
		&& (comp[1].dx != 1 || comp[1].dy != 1)));
    k->colour = numComps >= 3;
    k->alpha = numComps == 2 || numComps == 4 ? numComps - 1 : -1;
    for (int c = 0; c < numComps; c++) {
	if (comp[c].alpha) {
	    k->alpha = c;
	}
    }
    if (k->alpha >= 0 && k->alpha < (k->colour ? 3 : 1)) {
	k->alpha = -1;		/* a colour can't be the alpha */
    }
    for (int c = 0; c < numComps; c++) {
	k->scale[c].Init(comp[c]);
    }
    k->iccApplied = false;
#ifdef RAS_HAVE_LCMS2
    if (!k->ycc && im->icc_profile_buf != NULL && im->icc_profile_len > 0) {
	k->iccApplied = ApplyIcc(im, numComps, &k->icc);
    }
#endif
}

/* The sample of component c at picture pixel (x, y): subsampled
 * components relative to the first one's grid. */
inline int64_t
Sample(const opj_image_comp_t *comp, int c, uint32_t x, uint32_t y)
{
    const opj_image_comp_t &k = comp[c];
    uint64_t sx = (uint64_t) x * comp[0].dx / k.dx, sy = (uint64_t) y * comp[0].dy / k.dy;
    if (sx >= k.w) {
	sx = k.w - 1;
    }
    if (sy >= k.h) {
	sy = k.h - 1;
    }
    return k.data[sy * k.w + sx];
}

/* Picture row y from column x0 on, width pixels, as RGBA into out. (What
 * the loop reads of k is copied first: the byte stores could alias it.) */
void
ConvertRow(const Components &k, uint32_t x0, uint32_t y, int width, unsigned char *out)
{
    const opj_image_comp_t *comp = k.comp;
    const bool iccApplied = k.iccApplied, ycc = k.ycc, colour = k.colour;
    const int alpha = k.alpha;
    const uint16_t *icc = k.icc.Get();
    Scale scale[4];
    for (int c = 0; c < k.num; c++) {
	scale[c] = k.scale[c];
    }
    for (int i = 0; i < width; i++, out += 4) {
	const uint32_t x = x0 + (uint32_t) i;
	if (iccApplied) {
	    const uint16_t *v = icc + ((size_t) y * comp[0].w + x) * 3;
	    out[0] = scale[0](v[0]);
	    out[1] = scale[0](v[1]);
	    out[2] = scale[0](v[2]);
	} else if (ycc) {
	    /* opj_decompress's conversion, at the precision of the luma */
	    int prec = comp[0].prec < 1 ? 1 : (comp[0].prec > 30 ? 30 : (int) comp[0].prec);
	    int offset = 1 << (prec - 1), upb = (1 << prec) - 1;
	    int yv = (int) Sample(comp, 0, x, y), cb = (int) Sample(comp, 1, x, y) - offset,
		    cr = (int) Sample(comp, 2, x, y) - offset;
	    int r = yv + (int) (1.402 * (float) cr);
	    int g = yv - (int) (0.344 * (float) cb + 0.714 * (float) cr);
	    int b = yv + (int) (1.772 * (float) cb);
	    Scale s;
	    s.max = upb;
	    s.shift = 0;
	    out[0] = s(Clamp(r, upb));
	    out[1] = s(Clamp(g, upb));
	    out[2] = s(Clamp(b, upb));
	} else if (colour) {
	    out[0] = scale[0](Sample(comp, 0, x, y));
	    out[1] = scale[1](Sample(comp, 1, x, y));
	    out[2] = scale[2](Sample(comp, 2, x, y));
	} else {
	    out[0] = out[1] = out[2] = scale[0](Sample(comp, 0, x, y));
	}
	out[3] = alpha >= 0 ? scale[alpha](Sample(comp, alpha, x, y)) : 255;
    }
}

/* The region's rows, converted to RGBA, into the photo. */
int
PutRows(Tcl_Interp *interp, const char *name, Tk_PhotoHandle photo, const Components &k,
	const RasRegion &rg)
{
    RasBuffer<unsigned char> row;
    if (!row.Alloc((size_t) rg.width * 4, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block = RasPackedRowLayout(rg.width, 4, k.alpha >= 0);
    RasRowPutter putter(interp, photo, block, rg.destX, rg.destY, rg.width, rg.height,
	    k.alpha >= 0 ? TK_PHOTO_COMPOSITE_OVERLAY : TK_PHOTO_COMPOSITE_SET);
    for (int j = 0; j < rg.height; j++) {
	ConvertRow(k, (uint32_t) rg.srcX, (uint32_t) (rg.srcY + j), rg.width, row.Get());
	if (putter.Put(rg.destY + j, row.Get()) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

/*
 * ReadJp2Image --
 *
 *	The read core: the whole input, its size checked before and after
 *	openjpeg reads the header, the region begun, the components decoded
 *	and their region converted to RGBA rows in the photo. TCL_ERROR with
 *	a message.
 */
int
ReadJp2Image(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    int reduce;
    if (ParseReduce(interp, format, &reduce) != TCL_OK) {
	return TCL_ERROR;
    }
    RasWholeInput in;
    if (!in.Read(interp, handle, name)) {
	return TCL_ERROR;
    }
    if (in.size < 12 || (memcmp(in.data, jp2Signature, 12) != 0
	    && memcmp(in.data, j2kSignature, 4) != 0)) {
	Tcl_AppendResult(interp, "no JPEG 2000 signature in \"", name, "\"", (char *) NULL);
	return TCL_ERROR;
    }
    if (PrecheckSize(interp, in.data, in.size, reduce) != TCL_OK) {
	return TCL_ERROR;
    }
    Jp2Decode d;
    uint32_t w, h;
    if (ReadHeader(interp, name, in, reduce, &d, &w, &h) != TCL_OK) {
	return TCL_ERROR;
    }
    RasRegion rg;
    if (RasBeginRegion(interp, photo, (int) w, (int) h, destX, destY, width, height, srcX,
	    srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    opj_image_t *im = d.image.p;
    if (!opj_decode(d.codec.p, d.stream.p, im) || !opj_end_decompress(d.codec.p, d.stream.p)) {
	AppendLibraryError(interp, d.msgs, "cannot decode the JPEG 2000 data of", name);
	return TCL_ERROR;
    }
    const int numComps = im->numcomps > 4 ? 4 : (int) im->numcomps;
    const opj_image_comp_t *comp = im->comps;
    for (int c = 0; c < numComps; c++) {
	if (comp[c].data == NULL || comp[c].dx == 0 || comp[c].dy == 0
		|| comp[c].w == 0 || comp[c].h == 0) {
	    Tcl_AppendResult(interp, "JPEG 2000 image \"", name,
		    "\" has a component without samples", (char *) NULL);
	    return TCL_ERROR;
	}
    }
    /* The picture is the first component's grid, as computed from the
     * header; should openjpeg have made it otherwise, its own size counts. */
    if (RasFinishRegion(interp, photo, comp[0].w, comp[0].h, &rg) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    Components k;
    Classify(im, numComps, &k);
    return PutRows(interp, name, photo, k, rg);
}

/* ---- Writing ------------------------------------------------------------ */

/* -rate: 0 (lossless) or a compression ratio of 1 or more. */
int
ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, double *ratePtr)
{
    static const char *const names[] = {"-rate", NULL};
    const char *values[1] = {"0"};
    if (RasParseOptions(interp, format, names, values) != TCL_OK) {
	return TCL_ERROR;
    }
    double rate;
    if (Tcl_GetDouble(interp, values[0], &rate) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!(rate == 0.0 || (rate >= 1.0 && rate <= 1000000.0))) {
	Tcl_AppendResult(interp, "bad -rate \"", values[0],
		"\": should be 0 (lossless) or a compression ratio of 1 or more", (char *) NULL);
	return TCL_ERROR;
    }
    *ratePtr = rate;
    return TCL_OK;
}

/*
 * WriteJp2Image --
 *
 *	The write core: the photo as one grey or three colour components
 *	(grey when every pixel is), with an alpha component when some pixel
 *	is not opaque, encoded by openjpeg into memory and written through
 *	the handle. TCL_ERROR with a message.
 */
int
WriteJp2Image(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    double rate;
    if (ParseWriteOptions(interp, format, &rate) != TCL_OK) {
	return TCL_ERROR;
    }
    const int *off = block->offset;
    const int alphaOffset = RasAlphaOffset(block);
    if (RasCheckEncodable(interp, block, "JPEG 2000") != TCL_OK) {
	return TCL_ERROR;
    }
    const int w = block->width, h = block->height;
    bool grey = true, alpha = false;
    for (int y = 0; y < h && (grey || !alpha); y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	for (int x = 0; x < w; x++, p += block->pixelSize) {
	    if (p[off[0]] != p[off[1]] || p[off[0]] != p[off[2]]) {
		grey = false;
	    }
	    if (alphaOffset >= 0 && p[alphaOffset] != 255) {
		alpha = true;
	    }
	}
    }
    const int colours = grey ? 1 : 3, numComps = colours + (alpha ? 1 : 0);

    opj_image_cmptparm_t parms[4];
    memset(parms, 0, sizeof(parms));
    for (int c = 0; c < numComps; c++) {
	parms[c].dx = parms[c].dy = 1;
	parms[c].w = (OPJ_UINT32) w;
	parms[c].h = (OPJ_UINT32) h;
	parms[c].prec = 8;
	parms[c].sgnd = 0;
    }
    Image image;
    image.p = opj_image_create((OPJ_UINT32) numComps, parms,
	    grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    if (image.p == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    opj_image_t *im = image.p;
    im->x0 = im->y0 = 0;
    im->x1 = (OPJ_UINT32) w;
    im->y1 = (OPJ_UINT32) h;
    if (alpha) {
	im->comps[colours].alpha = 1;
    }
    const int sources[4] = {off[0], grey ? alphaOffset : off[1], off[2], alphaOffset};
    for (int y = 0; y < h; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	size_t base = (size_t) y * (size_t) w;
	for (int x = 0; x < w; x++, p += block->pixelSize) {
	    for (int c = 0; c < numComps; c++) {
		im->comps[c].data[base + x] = p[c == colours ? alphaOffset : sources[c]];
	    }
	}
    }

    opj_cparameters_t params;
    opj_set_default_encoder_parameters(&params);
    params.tcp_numlayers = 1;
    params.cp_disto_alloc = 1;
    params.tcp_rates[0] = (float) rate;	/* 0: lossless */
    params.irreversible = rate > 0.0 ? 1 : 0;
    params.tcp_mct = colours == 3 ? 1 : 0;
    /* Every resolution level halves the sides; the smallest must keep a
     * pixel. */
    int levels = 1;
    while (levels < 6 && (w >> levels) > 0 && (h >> levels) > 0) {
	levels++;
    }
    params.numresolution = levels;

    Messages msgs;
    Codec codec;
    if (!NewCodec(&codec, opj_create_compress(OPJ_CODEC_JP2), &msgs)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (!opj_setup_encoder(codec.p, &params, im)) {
	AppendLibraryError(interp, msgs, "cannot set up the JPEG 2000 encoder for", name);
	return TCL_ERROR;
    }
    RasBytes out;
    MemStream mem = {NULL, &out, 0, 0, false};
    Stream stream;
    if (!NewStream(&stream, &mem, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    if (!opj_start_compress(codec.p, im, stream.p) || !opj_encode(codec.p, stream.p)
	    || !opj_end_compress(codec.p, stream.p)) {
	if (mem.failed) {
	    RasNoMemory(interp, name);
	} else {
	    AppendLibraryError(interp, msgs, "cannot encode", name);
	}
	return TCL_ERROR;
    }
    return RasWriteEncoded(interp, handle, name, out.p, mem.size);
}

/* ---- The format --------------------------------------------------------- */

const int JP2_FIRST_BYTE = 0;		/* JP2 signature box */
const int J2K_FIRST_BYTE = -1;		/* 0xFF of SOC, as a signed byte */

constexpr RasFormatDesc jp2Desc = {
    "jp2", JP2_FIRST_BYTE, nullptr, ReadJp2Image, WriteJp2Image, 0, ProbeJp2, nullptr,
    "InlineData", RasEitherFirstByte<JP2_FIRST_BYTE, J2K_FIRST_BYTE>
};
Tk_PhotoImageFormat jp2Format = RasFormatRecord<jp2Desc>();

} // namespace

RAS_EXPORT int
Rastrixjp2_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&jp2Format};
    return RasInitPlugin(interp, "rastr::jp2", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixjp2_SafeInit(Tcl_Interp *interp)
{
    return Rastrixjp2_Init(interp);
}
