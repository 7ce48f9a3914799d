/*
 * webp.cpp --
 *
 *	The "webp" photo format through libwebp. Reads lossy (VP8), lossless
 *	(VP8L) and extended (VP8X) files, with or without alpha; of an
 *	animation, one frame chosen by -index, composited on the canvas as a
 *	viewer shows it (libwebp's animation decoder does the blending and
 *	disposal). Writes one still image, lossy or lossless, alpha kept.
 *
 *	A WebP file is a RIFF container:
 *	    "RIFF" size:u32le "WEBP" chunk...
 *	whose first chunk is "VP8 " (a lossy key frame), "VP8L" (a lossless
 *	image) or "VP8X" (flags and the canvas size, then ICCP, ANIM/ANMF,
 *	ALPH, VP8/VP8L, EXIF, XMP chunks). libwebp decodes from memory, so the
 *	reader pulls the whole RIFF payload (the size field says how much,
 *	but it is only believed as the bytes arrive) into one buffer first.
 */
#include "frame.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

const int WEBP_FIRST_BYTE = 'R';

/* ---- Header ------------------------------------------------------------ */

/* The RIFF header and the first chunk's name: "RIFF" size "WEBP" and one of
 * the three image chunks. A RIFF of another kind (WAVE, AVI) is not ours. */
bool
WebpHeader(const unsigned char *p, size_t n)
{
    return n >= 16 && memcmp(p, "RIFF", 4) == 0 && memcmp(p + 8, "WEBP", 4) == 0
	    && (memcmp(p + 12, "VP8 ", 4) == 0 || memcmp(p + 12, "VP8L", 4) == 0
		|| memcmp(p + 12, "VP8X", 4) == 0);
}

/*
 * The picture's size as the header says it: a VP8X chunk holds the canvas
 * (24-bit sides less one, at bytes 24..29); the simple files go through
 * libwebp's header parser. False when the bytes do not say.
 */
bool
HeaderSize(const unsigned char *p, size_t n, int *w, int *h)
{
    if (n >= 30 && memcmp(p + 12, "VP8X", 4) == 0) {
	*w = 1 + (int) ((uint32_t) p[24] | ((uint32_t) p[25] << 8) | ((uint32_t) p[26] << 16));
	*h = 1 + (int) ((uint32_t) p[27] | ((uint32_t) p[28] << 8) | ((uint32_t) p[29] << 16));
	return true;
    }
    return WebPGetInfo(p, n, w, h) && *w > 0 && *h > 0;
}

/* ---- Probe ------------------------------------------------------------- */

/* The RIFF/WEBP header with an image chunk, then the size of the picture. */
int
ProbeWebp(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    unsigned char buf[64];
    int64_t n = Ras_ReadBlock(handle, (char *) buf, sizeof(buf));
    if (n < 16 || !WebpHeader(buf, (size_t) n)) {
	return 0;
    }
    /* A header cut too short to say the size is still WebP: reported as
     * 0 x 0, for the reader to refuse with its message. */
    int w, h;
    if (!HeaderSize(buf, (size_t) n, &w, &h)) {
	w = h = 0;
    }
    *widthPtr = w;
    *heightPtr = h;
    return 1;
}

/* ---- Read options ------------------------------------------------------ */

struct WebpReadOptions {
    int index;
    int verbose;
};

/* -index (a frame of an animation, from 0) and -verbose. */
int
ParseReadOptions(Tcl_Interp *interp, Tcl_Obj *format, WebpReadOptions *opts)
{
    static const char *const names[] = {"-index", "-verbose", NULL};
    const char *values[2] = {"0", "0"};
    if (RasParseOptions(interp, format, names, values) != TCL_OK) {
	return TCL_ERROR;
    }
    if (Tcl_GetInt(interp, values[0], &opts->index) != TCL_OK) {
	return TCL_ERROR;
    }
    if (opts->index < 0) {
	Tcl_AppendResult(interp, "invalid index \"", values[0],
		"\": should be a frame number from 0 up", (char *) NULL);
	return TCL_ERROR;
    }
    return ParseBoolWord(interp, values[1], "verbose", &opts->verbose);
}

/* Words for libwebp's decoding status. */
const char *
StatusText(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "damaged data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the data ends early";
    default: return "unknown error";
    }
}

/* Appends "error decoding WebP image "<name>": <what>". */
void
DecodeError(Tcl_Interp *interp, const char *name, const char *what)
{
    Tcl_AppendResult(interp, "error decoding WebP image \"", name, "\": ", what,
	    (char *) NULL);
}

/* ---- Reading ------------------------------------------------------------ */

/* Owners of libwebp's objects. */
struct DemuxOwner {
    WebPDemuxer *p = nullptr;
    ~DemuxOwner() { if (p) WebPDemuxDelete(p); }
};
struct AnimOwner {
    WebPAnimDecoder *p = nullptr;
    ~AnimOwner() { if (p) WebPAnimDecoderDelete(p); }
};

/* The photo grows once the pixels are decoded, so that a file that fails
 * to decode leaves it as it was. (RasBeginRegion has checked the far edges.) */
int
GrowPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, const RasRegion &rg)
{
    return Ras_ExpandPhoto(interp, photo, rg.destX + rg.width, rg.destY + rg.height);
}

/* The verbose report of what the file holds. */
void
ReportRead(const char *name, int w, int h, const WebPBitstreamFeatures &f,
	unsigned frames, unsigned loops)
{
    static const char *const kinds[] = {"mixed", "lossy", "lossless"};
    RasReport report("Reading image:", name);
    report.Line("\tSize in pixel   : %d x %d\n", w, h);
    report.Line("\tCompression     : %s\n", f.format >= 0 && f.format <= 2 ? kinds[f.format] : "?");
    report.Line("\tAlpha channel   : %s\n", f.has_alpha ? "yes" : "no");
    report.Line("\tFrames          : %u\n", frames);
    if (f.has_animation) {
	if (loops == 0) {
	    report.Line("\tLoop count      : 0 (forever)\n");
	} else {
	    report.Line("\tLoop count      : %u\n", loops);
	}
    }
}

/* Appends "no frame of index I in WebP image "name" (it has N frame(s))". */
void
NoSuchFrame(Tcl_Interp *interp, int index, const char *name, unsigned frames)
{
    Tcl_AppendResult(interp, "no frame of index ", (char *) NULL);
    RasAppendNumber(interp, "%lld", index);
    Tcl_AppendResult(interp, " in WebP image \"", name, "\" (it has ", (char *) NULL);
    RasAppendNumber(interp, "%lld", frames);
    Tcl_AppendResult(interp, frames == 1 ? " frame)" : " frames)", (char *) NULL);
}

/*
 * ReadRiff --
 *
 *	The file in one piece: as many bytes as the RIFF size field says
 *	(bytes after the payload, which some writers add, are not part of
 *	the image), but no more than arrive, so a size field that promises
 *	more costs nothing. head is the 16 bytes read already. Returns false
 *	when memory cannot be had.
 */
bool
ReadRiff(DataHandle *handle, const unsigned char head[16], RasBytes *buffer,
	const unsigned char **dataPtr, size_t *sizePtr)
{
    size_t total = (size_t) RasLe32(head + 4) + 8;
    if (total < 16) {
	total = 16;
    }
    if (handle->state == RAS_RAW) {
	/* The header came from the object's own bytes just before: the whole
	 * file lies there in place. */
	handle->cursor -= 16;
	handle->count += 16;
    } else if (!buffer->Append(head, 16)) {
	return false;
    }
    return RasReadInputUpTo(handle, buffer, total, dataPtr, sizePtr);
}

/* A still image: decoded whole into a buffer of our own, then put. */
int
ReadStill(Tcl_Interp *interp, const char *name, const uint8_t *data, size_t size,
	const WebPBitstreamFeatures &features, Tk_PhotoHandle photo, const RasRegion &rg)
{
    const int channels = features.has_alpha ? 4 : 3;
    size_t pitch, bytes;
    RasBuffer<unsigned char> pixels;
    if (!RasMul((size_t) features.width, (size_t) channels, &pitch)
	    || !RasMul(pitch, (size_t) features.height, &bytes) || !pixels.Alloc(bytes, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
	DecodeError(interp, name, "libwebp version mismatch");
	return TCL_ERROR;
    }
    config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.Get();
    config.output.u.RGBA.stride = (int) pitch;
    config.output.u.RGBA.size = bytes;
    VP8StatusCode status = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
	DecodeError(interp, name, StatusText(status));
	return TCL_ERROR;
    }
    if (GrowPhoto(interp, photo, rg) != TCL_OK) {
	return TCL_ERROR;
    }
    return RasPutPixels(interp, photo, rg, pixels.Get(), pitch, channels);
}

/* A frame of an animation, composited by libwebp on a canvas of its own. */
int
ReadFrame(Tcl_Interp *interp, const char *name, WebPAnimDecoder *dec, int index,
	Tk_PhotoHandle photo, const RasRegion &rg)
{
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec, &info)) {
	DecodeError(interp, name, "no animation information");
	return TCL_ERROR;
    }
    uint8_t *canvas = NULL;
    for (int i = 0; i <= index; i++) {
	int timestamp;
	if (!WebPAnimDecoderGetNext(dec, &canvas, &timestamp)) {
	    DecodeError(interp, name, "damaged frame");
	    RasAppendNumber(interp, " %lld", i);
	    return TCL_ERROR;
	}
    }
    if (GrowPhoto(interp, photo, rg) != TCL_OK) {
	return TCL_ERROR;
    }
    return RasPutPixels(interp, photo, rg, canvas, (size_t) info.canvas_width * 4, 4);
}

/*
 * ReadAnimation --
 *
 *	The frame chosen by -index of an animation: the demuxer tells the
 *	frame count and the canvas, which the region step checks (against
 *	the pixel limit too) before libwebp's animation decoder allocates a
 *	canvas of that size.
 */
int
ReadAnimation(Tcl_Interp *interp, const char *name, const WebPData &webpData,
	const WebPBitstreamFeatures &features, const WebpReadOptions &opts, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    DemuxOwner demux;
    demux.p = WebPDemux(&webpData);
    if (demux.p == nullptr) {
	DecodeError(interp, name, "damaged animation");
	return TCL_ERROR;
    }
    unsigned frames = WebPDemuxGetI(demux.p, WEBP_FF_FRAME_COUNT);
    unsigned loops = WebPDemuxGetI(demux.p, WEBP_FF_LOOP_COUNT);
    int canvasW = (int) WebPDemuxGetI(demux.p, WEBP_FF_CANVAS_WIDTH);
    int canvasH = (int) WebPDemuxGetI(demux.p, WEBP_FF_CANVAS_HEIGHT);
    if (opts.verbose) {
	ReportRead(name, canvasW, canvasH, features, frames, loops);
    }
    if ((unsigned) opts.index >= frames) {
	NoSuchFrame(interp, opts.index, name, frames);
	return TCL_ERROR;
    }
    RasRegion rg;
    if (RasBeginRegion(interp, photo, canvasW, canvasH, destX, destY, width, height,
	    srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    WebPAnimDecoderOptions animOpts;
    if (!WebPAnimDecoderOptionsInit(&animOpts)) {
	DecodeError(interp, name, "libwebp version mismatch");
	return TCL_ERROR;
    }
    animOpts.color_mode = MODE_RGBA;
    animOpts.use_threads = 0;
    AnimOwner dec;
    dec.p = WebPAnimDecoderNew(&webpData, &animOpts);
    if (dec.p == nullptr) {
	DecodeError(interp, name, "damaged animation or out of memory");
	return TCL_ERROR;
    }
    return ReadFrame(interp, name, dec.p, opts.index, photo, rg);
}

/*
 * ReadWebpImage --
 *
 *	The read core: the RIFF header, the file in one piece, its size
 *	against the pixel limit, then a still image or a frame of an
 *	animation. The photo grows only once the pixels are decoded. TCL_OK,
 *	or TCL_ERROR with the message.
 */
int
ReadWebpImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    WebpReadOptions opts;
    if (ParseReadOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    unsigned char head[16];
    if (!RasReadExact(handle, head, 16) || !WebpHeader(head, 16)) {
	Tcl_AppendResult(interp, "couldn't read WebP header from \"", name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    RasBytes buffer;
    const unsigned char *data;
    size_t size;
    if (!ReadRiff(handle, head, &buffer, &data, &size)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }

    /* The size against the pixel limit before libwebp sees the data (it
     * refuses canvases of 2^32 pixels or more with a less helpful word). */
    int headW, headH;
    if (HeaderSize(data, size, &headW, &headH)
	    && RasCheckPixelLimit(interp, headW, headH) != TCL_OK) {
	return TCL_ERROR;
    }

    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(data, size, &features);
    if (status != VP8_STATUS_OK) {
	DecodeError(interp, name, StatusText(status));
	return TCL_ERROR;
    }
    if (features.has_animation) {
	WebPData webpData = {data, size};
	return ReadAnimation(interp, name, webpData, features, opts, photo, destX, destY,
		width, height, srcX, srcY);
    }
    if (opts.index > 0) {
	NoSuchFrame(interp, opts.index, name, 1);
	return TCL_ERROR;
    }
    if (opts.verbose) {
	ReportRead(name, features.width, features.height, features, 1, 0);
    }
    /* The region step checks the size against the pixel limit again before
     * libwebp allocates anything of that size. */
    RasRegion rg;
    if (RasBeginRegion(interp, photo, features.width, features.height, destX, destY, width,
	    height, srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    return ReadStill(interp, name, data, size, features, photo, rg);
}

/* ---- Writing ------------------------------------------------------------ */

struct WebpWriteOptions {
    double quality;
    int lossless;
    int method;
    int exact;
};

/* -quality (0 to 100), -lossless, -method (0 to 6) and -exact. */
int
ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, WebpWriteOptions *opts)
{
    static const char *const names[] = {"-quality", "-lossless", "-method", "-exact", NULL};
    const char *values[4] = {"75", "0", "4", "0"};
    if (RasParseOptions(interp, format, names, values) != TCL_OK) {
	return TCL_ERROR;
    }
    char *end;
    opts->quality = strtod(values[0], &end);
    if (end == values[0] || *end != '\0' || !(opts->quality >= 0.0 && opts->quality <= 100.0)) {
	Tcl_AppendResult(interp, "invalid quality \"", values[0],
		"\": should be a number from 0 to 100", (char *) NULL);
	return TCL_ERROR;
    }
    long method = strtol(values[2], &end, 10);
    if (end == values[2] || *end != '\0' || method < 0 || method > 6) {
	Tcl_AppendResult(interp, "invalid method \"", values[2],
		"\": should be an integer from 0 to 6", (char *) NULL);
	return TCL_ERROR;
    }
    opts->method = (int) method;
    if (ParseBoolWord(interp, values[1], "lossless", &opts->lossless) != TCL_OK
	    || ParseBoolWord(interp, values[3], "exact", &opts->exact) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* libwebp's writer callback: bytes to the handle; 0 stops the encoder. */
int
WriteToHandle(const uint8_t *data, size_t size, const WebPPicture *picture)
{
    DataHandle *handle = (DataHandle *) picture->custom_ptr;
    return Ras_WriteBlock(handle, (const char *) data, size) == (int64_t) size;
}

struct PictureOwner {
    WebPPicture pic;
    bool ready = false;
    ~PictureOwner() { if (ready) WebPPictureFree(&pic); }
};

/* Words for libwebp's encoding errors. */
const char *
EncodeErrorText(WebPEncodingError e)
{
    switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the image is larger than 16383 x 16383 pixels";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the coded image is too large";
    case VP8_ENC_ERROR_BAD_WRITE: return "write error";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would be larger than 4 GiB";
    default: return "encoder error";
    }
}

/* The writer: one still image, lossy or lossless, with alpha when some
 * pixel is not opaque, encoded by libwebp straight into the handle.
 * TCL_OK, or TCL_ERROR with the message. */
int
WriteWebpImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    WebpWriteOptions opts;
    if (ParseWriteOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    if (RasRefuseEmpty(interp, block, "WebP") != TCL_OK) {
	return TCL_ERROR;
    }
    if (block->width > WEBP_MAX_DIMENSION || block->height > WEBP_MAX_DIMENSION) {
	Tcl_AppendResult(interp, "error writing WebP image \"", name, "\": ",
		EncodeErrorText(VP8_ENC_ERROR_BAD_DIMENSION), (char *) NULL);
	return TCL_ERROR;
    }

    /* The block repacked as RGB or RGBA rows; alpha only when some pixel
     * is not opaque. */
    RasBuffer<unsigned char> rgba;
    size_t pitch;
    bool translucent;
    if (RasPackBlock(interp, name, block, &rgba, &pitch, &translucent) != TCL_OK) {
	return TCL_ERROR;
    }

    WebPConfig config;
    if (!WebPConfigInit(&config)) {
	Tcl_AppendResult(interp, "libwebp version mismatch", (char *) NULL);
	return TCL_ERROR;
    }
    config.quality = (float) opts.quality;
    config.lossless = opts.lossless;
    config.method = opts.method;
    config.exact = opts.exact;
    if (!WebPValidateConfig(&config)) {
	Tcl_AppendResult(interp, "invalid WebP encoder settings", (char *) NULL);
	return TCL_ERROR;
    }

    PictureOwner owner;
    if (!WebPPictureInit(&owner.pic)) {
	Tcl_AppendResult(interp, "libwebp version mismatch", (char *) NULL);
	return TCL_ERROR;
    }
    owner.ready = true;
    WebPPicture *pic = &owner.pic;
    pic->use_argb = 1;
    pic->width = block->width;
    pic->height = block->height;
    int imported = translucent
	    ? WebPPictureImportRGBA(pic, rgba.Get(), (int) pitch)
	    : WebPPictureImportRGB(pic, rgba.Get(), (int) pitch);
    if (!imported) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    rgba.Release();
    pic->writer = WriteToHandle;
    pic->custom_ptr = handle;
    if (!WebPEncode(&config, pic)) {
	Tcl_AppendResult(interp, "error writing WebP image \"", name, "\": ",
		EncodeErrorText(pic->error_code), (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc webpDesc = {
    "webp", WEBP_FIRST_BYTE, ProbeWebp, ReadWebpImage, WriteWebpImage
};
Tk_PhotoImageFormat webpFormat = RasFormatRecord<webpDesc>();

} // namespace

RAS_EXPORT int
Rastrixwebp_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&webpFormat};
    return RasInitPlugin(interp, "rastr::webp", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixwebp_SafeInit(Tcl_Interp *interp)
{
    return Rastrixwebp_Init(interp);
}
