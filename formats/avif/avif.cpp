/*
 * avif.cpp --
 *
 *	The "avif" photo format through libavif (with the AV1 codecs Debian
 *	builds it with: dav1d and libgav1 to decode, aom, rav1e and SVT to
 *	encode). Reads still images and image sequences ("-index N" picks a
 *	frame) of 8, 10 or 12 bits, any chroma subsampling, with alpha;
 *	libavif converts YUV to 8-bit RGB (rounding). The pixels are shown as
 *	avifdec writes them: ICC profiles are not applied, nor are the irot
 *	and imir transforms (avifdec leaves both to the viewer of its output).
 *
 *	Writes one still image: 8-bit YUV 4:4:4 with an alpha plane when some
 *	pixel of the photo is not opaque, "-quality" 0 to 100 (mapped onto
 *	AV1's quantizer, 100 being the finest), "-speed" 0 to 10. Whether an
 *	encoder is present is asked of libavif at start-up; without one the
 *	writer fails with a clear message.
 *
 *	libavif reports errors as result codes with a diagnostic text, which
 *	become the Tcl error. It aborts the process when an allocation fails,
 *	so the picture's size is checked (against rastr::limit and libavif's
 *	own limits) after parsing and before any decoding, and the RGB pixels
 *	are in a buffer of ours.
 */
#include "frame.h"

#include <avif/avif.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

/* An encoder and a decoder, as found at start-up. */
bool haveEncoder = false;
bool haveDecoder = false;

/* ---- Decoder ------------------------------------------------------------ */

struct Decoder {
    avifDecoder *p = NULL;
    ~Decoder() { if (p) avifDecoderDestroy(p); }
};

/* libavif's message of a failed step: its diagnostic text, else the
 * result's name. */
void
AppendAvifError(Tcl_Interp *interp, avifResult r, const avifDiagnostics &diag)
{
    Tcl_AppendResult(interp, avifResultToString(r), (char *) NULL);
    if (diag.error[0] != '\0') {
	Tcl_AppendResult(interp, ": ", diag.error, (char *) NULL);
    }
}

/* Creates a decoder over the data and parses the container (no pixels
 * are decoded). TCL_ERROR with libavif's message (or none, when interp
 * is NULL). */
int
ParseAvif(Tcl_Interp *interp, Decoder *dec, const unsigned char *data, size_t size)
{
    dec->p = avifDecoderCreate();
    if (dec->p == NULL) {
	return TCL_ERROR;
    }
    dec->p->maxThreads = 1;
    dec->p->ignoreXMP = AVIF_TRUE;
    dec->p->ignoreExif = AVIF_TRUE;
    avifResult r = avifDecoderSetIOMemory(dec->p, data, size);
    if (r == AVIF_RESULT_OK) {
	r = avifDecoderParse(dec->p);
    }
    if (r != AVIF_RESULT_OK) {
	if (interp != NULL) {
	    AppendAvifError(interp, r, dec->p->diag);
	}
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- Probe -------------------------------------------------------------- */

/*
 * An ISO media file whose first box is a file type box naming the avif
 * or avis brand (libavif checks that without allocating); its size is
 * what libavif's parse of the container says. The match reads the whole
 * input, as the parse needs the meta box, which may lie anywhere.
 */
int
ProbeAvif(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    unsigned char head[64];
    int64_t n = Ras_ReadBlock(handle, (char *) head, sizeof(head));
    if (n < 12 || memcmp(head + 4, "ftyp", 4) != 0) {
	return 0;
    }
    avifROData peek = {head, (size_t) n};
    if (!avifPeekCompatibleFileType(&peek)) {
	/* the brands may go on past what was read */
	if (RasBe32(head) <= (uint32_t) n) {
	    return 0;
	}
    }
    RasBytes whole;
    const unsigned char *data;
    size_t size;
    if (!RasReadWholeInput(handle, &whole, &data, &size, head, (size_t) n)) {
	return 0;
    }
    avifROData all = {data, size};
    if (!avifPeekCompatibleFileType(&all)) {
	return 0;
    }
    Decoder dec;
    if (ParseAvif(NULL, &dec, data, size) != TCL_OK) {
	/* A file of the brand that libavif refuses is still ours: the
	 * reader gives libavif's message. */
	*widthPtr = *heightPtr = 0;
	return 1;
    }
    uint32_t w = dec.p->image->width, h = dec.p->image->height;
    *widthPtr = w > (uint32_t) INT_MAX ? 0 : (int) w;
    *heightPtr = h > (uint32_t) INT_MAX ? 0 : (int) h;
    return 1;
}

/* ---- Reading ------------------------------------------------------------ */

/*
 * ReadAvifImage --
 *
 *	The read core: the whole input parsed by libavif, the size of the
 *	container checked by the region step before the AV1 decoder runs,
 *	the frame of the index decoded and converted to 8-bit RGB or RGBA,
 *	and the region put into the photo. TCL_ERROR with a message.
 */
int
ReadAvifImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    int index;
    if (RasParseImageIndex(interp, format, 0, &index) != TCL_OK) {
	return TCL_ERROR;
    }
    if (!haveDecoder) {
	Tcl_AppendResult(interp, "this libavif has no AV1 decoder", (char *) NULL);
	return TCL_ERROR;
    }
    RasWholeInput in;
    if (!in.Read(interp, handle, name)) {
	return TCL_ERROR;
    }
    Decoder dec;
    if (ParseAvif(interp, &dec, in.data, in.size) != TCL_OK) {
	if (dec.p == NULL) {
	    RasNoMemory(interp, name);
	}
	return TCL_ERROR;
    }
    avifDecoder *d = dec.p;
    if (index >= d->imageCount) {
	RasNoSuchImage(interp, index, name, d->imageCount);
	return TCL_ERROR;
    }
    /* The size from the container, before the AV1 decoder allocates. */
    RasRegion rg;
    if (RasBeginRegion(interp, photo, (int) (d->image->width > INT_MAX ? INT_MAX : d->image->width),
	    (int) (d->image->height > INT_MAX ? INT_MAX : d->image->height), destX, destY,
	    width, height, srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    avifResult r = avifDecoderNthImage(d, (uint32_t) index);
    if (r != AVIF_RESULT_OK) {
	AppendAvifError(interp, r, d->diag);
	return TCL_ERROR;
    }
    avifImage *im = d->image;
    /* The decoded frame is what counts, should it differ from the
     * container's promise. */
    if (RasCheckPixelLimit(interp, im->width, im->height) != TCL_OK) {
	return TCL_ERROR;
    }
    /* RGB or RGBA as the image has alpha, as avifdec asks for it (libavif
     * takes other paths, and rounds a little differently, for each). */
    const int channels = im->alphaPlane != NULL ? 4 : 3;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, im);
    rgb.format = channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.depth = 8;
    size_t rowBytes;
    RasBuffer<unsigned char> pixels;
    if (!RasMul(im->width, (size_t) channels, &rowBytes) || rowBytes > (size_t) INT_MAX
	    || !pixels.Alloc(rowBytes * (size_t) im->height, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    rgb.pixels = pixels.Get();
    rgb.rowBytes = (uint32_t) rowBytes;
    r = avifImageYUVToRGB(im, &rgb);
    if (r != AVIF_RESULT_OK) {
	AppendAvifError(interp, r, d->diag);
	return TCL_ERROR;
    }
    if (RasFinishRegion(interp, photo, im->width, im->height, &rg) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    return RasPutPixels(interp, photo, rg, pixels.Get(), rowBytes, channels);
}

/* ---- Writing ------------------------------------------------------------ */

struct Encoder {
    avifEncoder *p = NULL;
    ~Encoder() { if (p) avifEncoderDestroy(p); }
};
struct ImageOwner {
    avifImage *p = NULL;
    ~ImageOwner() { if (p) avifImageDestroy(p); }
};
struct Output {
    avifRWData data = AVIF_DATA_EMPTY;
    ~Output() { avifRWDataFree(&data); }
};

/* -quality 0 to 100 (75) and -speed 0 to 10 (6). */
int
ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, int *qualityPtr, int *speedPtr)
{
    static const char *const names[] = {"-quality", "-speed", NULL};
    const char *values[2] = {"75", "6"};
    if (RasParseOptions(interp, format, names, values) != TCL_OK
	    || RasIntOption(interp, "-quality", values[0], 0, 100, "0 to 100", qualityPtr)
		!= TCL_OK
	    || RasIntOption(interp, "-speed", values[1], AVIF_SPEED_SLOWEST, AVIF_SPEED_FASTEST,
		"0 to 10", speedPtr) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * WriteAvifImage --
 *
 *	The write core: the photo packed as RGB or RGBA, converted to 8-bit
 *	YUV 4:4:4 and encoded at the quantizer of the quality; the file goes
 *	through the handle. TCL_ERROR with a message.
 */
int
WriteAvifImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    int quality, speed;
    if (ParseWriteOptions(interp, format, &quality, &speed) != TCL_OK) {
	return TCL_ERROR;
    }
    if (RasCheckEncodable(interp, block, "AVIF",
	    haveEncoder ? NULL : "this libavif has no AV1 encoder") != TCL_OK) {
	return TCL_ERROR;
    }
    const int w = block->width, h = block->height;
    /* The photo's rows packed as RGB or RGBA for libavif. */
    RasBuffer<unsigned char> packed;
    size_t rowBytes;
    bool alpha;
    if (RasPackBlock(interp, name, block, &packed, &rowBytes, &alpha) != TCL_OK) {
	return TCL_ERROR;
    }

    ImageOwner image;
    image.p = avifImageCreate(w, h, 8, AVIF_PIXEL_FORMAT_YUV444);
    if (image.p == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.p);
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.depth = 8;
    rgb.pixels = packed.Get();
    rgb.rowBytes = (uint32_t) rowBytes;
    avifResult r = avifImageRGBToYUV(image.p, &rgb);
    if (r != AVIF_RESULT_OK) {
	Tcl_AppendResult(interp, avifResultToString(r), (char *) NULL);
	return TCL_ERROR;
    }

    Encoder enc;
    enc.p = avifEncoderCreate();
    if (enc.p == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    /* Quality 100 is the finest quantizer (0), quality 0 the coarsest. */
    const int q = ((100 - quality) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
    enc.p->minQuantizer = enc.p->maxQuantizer = q;
    enc.p->minQuantizerAlpha = enc.p->maxQuantizerAlpha = q;
    enc.p->speed = speed;
    enc.p->maxThreads = 1;
    Output out;
    r = avifEncoderWrite(enc.p, image.p, &out.data);
    if (r != AVIF_RESULT_OK) {
	AppendAvifError(interp, r, enc.p->diag);
	return TCL_ERROR;
    }
    return RasWriteEncoded(interp, handle, name, out.data.data, out.data.size);
}

/* ---- The format --------------------------------------------------------- */

/* The first byte of an ISO media file: the high byte of the first box's
 * size, 0 for any sensible size. */
const int AVIF_FIRST_BYTE = 0;

constexpr RasFormatDesc avifDesc = {
    "avif", AVIF_FIRST_BYTE, ProbeAvif, ReadAvifImage, WriteAvifImage
};
Tk_PhotoImageFormat avifFormat = RasFormatRecord<avifDesc>();

/* What libavif was built with: a decoder is needed for the plug-in to
 * make sense, an encoder only for writing. */
int
SetupAvif(Tcl_Interp *interp)
{
    haveDecoder = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE) != NULL;
    haveEncoder = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE) != NULL;
    if (!haveDecoder) {
	Tcl_AppendResult(interp, "rastr::avif: this libavif has no AV1 decoder", (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

} // namespace

RAS_EXPORT int
Rastrixavif_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&avifFormat};
    return RasInitPlugin(interp, "rastr::avif", formats, 1, SetupAvif);
}

RAS_EXPORT int
Rastrixavif_SafeInit(Tcl_Interp *interp)
{
    return Rastrixavif_Init(interp);
}
