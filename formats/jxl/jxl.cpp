/*
 * jxl.cpp --
 *
 *	The "jxl" photo format through libjxl (0.7): JPEG XL codestreams and
 *	files in the box container, 8 or 16-bit integer or floating-point
 *	samples, grey or colour, with alpha; animations by "-index N" (the
 *	N-th frame, composed as libjxl composes it). libjxl renders to 8-bit
 *	samples itself (rounding) in the image's colour space, and applies
 *	the orientation of the header, as djxl does by default; ICC profiles
 *	are not applied beyond that (djxl writes the same pixels and attaches
 *	the profile).
 *
 *	Writes one frame of 8-bit sRGB samples, with alpha when some pixel of
 *	the photo is not opaque: "-quality" 0 to 100 (mapped to a distance as
 *	cjxl maps it; 100 is lossless), or "-distance" D (0 lossless, 1
 *	visually lossless, up to 25), or "-lossless 1"; "-effort" 1 to 9.
 *
 *	libjxl 0.7 reports a failed decode as a status without a message: the
 *	Tcl error says which step failed. The header is decoded first and its
 *	size checked against rastr::limit before libjxl is asked for any
 *	pixels; the pixels go into a buffer of ours.
 */
#include "frame.h"

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

/* ---- libjxl's objects ------------------------------------------------------ */

struct Decoder {
    JxlDecoder *p = NULL;
    ~Decoder() { if (p) JxlDecoderDestroy(p); }
};
struct Encoder {
    JxlEncoder *p = NULL;
    ~Encoder() { if (p) JxlEncoderDestroy(p); }
};
struct Runner {
    void *p = NULL;
    ~Runner() { if (p) JxlThreadParallelRunnerDestroy(p); }
    void Create()
    {
	size_t n = JxlThreadParallelRunnerDefaultNumWorkerThreads();
	p = JxlThreadParallelRunnerCreate(NULL, n > 8 ? 8 : n);
    }
};

/* The size shown: the header's, swapped for the orientations that turn
 * the picture a quarter (5 to 8), which libjxl applies. */
void
ShownSize(const JxlBasicInfo &info, uint32_t *w, uint32_t *h)
{
    bool swap = info.orientation >= JXL_ORIENT_TRANSPOSE;
    *w = swap ? info.ysize : info.xsize;
    *h = swap ? info.xsize : info.ysize;
}

/* ---- Probe ------------------------------------------------------------- */

/* The signature, then the header (read a block at a time until libjxl
 * has the basic information) for the size shown. */
int
ProbeJxl(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    unsigned char head[16];
    int64_t n = Ras_ReadBlock(handle, (char *) head, sizeof(head));
    if (n < 2) {
	return 0;
    }
    JxlSignature sig = JxlSignatureCheck(head, (size_t) n);
    if (sig != JXL_SIG_CODESTREAM && sig != JXL_SIG_CONTAINER) {
	return 0;
    }
    Decoder dec;
    dec.p = JxlDecoderCreate(NULL);
    if (dec.p == NULL || JxlDecoderSubscribeEvents(dec.p, JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS) {
	return 0;
    }
    RasBytes buf;
    if (!buf.Append(head, (size_t) n)) {
	return 0;
    }
    bool ended = false;
    /* The header lies near the start; a megabyte without it is no picture. */
    for (int rounds = 0; rounds < 64; rounds++) {
	if (!ended) {
	    int64_t k = Ras_ReadBlock(handle, (char *) buf.p + buf.used, buf.room - buf.used);
	    if (k > 0) {
		buf.used += (size_t) k;
	    } else {
		ended = true;
	    }
	}
	JxlDecoderRewind(dec.p);
	JxlDecoderSubscribeEvents(dec.p, JXL_DEC_BASIC_INFO);
	JxlDecoderSetInput(dec.p, buf.p, buf.used);
	if (ended) {
	    JxlDecoderCloseInput(dec.p);
	}
	JxlDecoderStatus st = JxlDecoderProcessInput(dec.p);
	if (st == JXL_DEC_BASIC_INFO) {
	    JxlBasicInfo info;
	    if (JxlDecoderGetBasicInfo(dec.p, &info) != JXL_DEC_SUCCESS) {
		break;
	    }
	    uint32_t w, h;
	    ShownSize(info, &w, &h);
	    *widthPtr = w > (uint32_t) INT_MAX ? 0 : (int) w;
	    *heightPtr = h > (uint32_t) INT_MAX ? 0 : (int) h;
	    return 1;
	}
	JxlDecoderReleaseInput(dec.p);
	if (st != JXL_DEC_NEED_MORE_INPUT || ended || !buf.Reserve(buf.used + 16384)) {
	    break;
	}
    }
    /* The signature is ours: the reader gives the reason. */
    *widthPtr = *heightPtr = 0;
    return 1;
}

/* ---- Reading ------------------------------------------------------------ */

/* A decode in progress: what the header said, the region and the pixels. */
struct JxlRead {
    Tcl_Interp *interp;
    const char *name;
    JxlDecoder *dec;
    int index;			/* the frame asked for */
    const char *step;		/* what is being decoded, for messages */
    bool haveInfo;
    uint32_t w, h;		/* the picture shown */
    JxlPixelFormat pf;
    RasRegion rg;
    RasBuffer<unsigned char> pixels;
};

/* What a step of the decode leaves to do. */
enum Next { DECODE_ON, DECODE_FAILED, DECODE_NOTHING };

/*
 * StartDecoder --
 *
 *	Subscribes the decoder to the header and the full image, gives it
 *	the runner and the whole input. TCL_ERROR with a message.
 */
int
StartDecoder(Tcl_Interp *interp, JxlDecoder *dec, void *runner, const RasWholeInput &in)
{
    if (JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE)
	    != JXL_DEC_SUCCESS
	    || JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner)
		!= JXL_DEC_SUCCESS
	    || JxlDecoderSetInput(dec, in.data, in.size) != JXL_DEC_SUCCESS) {
	Tcl_AppendResult(interp, "cannot set up the JPEG XL decoder", (char *) NULL);
	return TCL_ERROR;
    }
    JxlDecoderCloseInput(dec);
    return TCL_OK;
}

/*
 * TakeHeader --
 *
 *	The basic information: the size shown, checked against the pixel
 *	limit and taken by the region step before libjxl is asked for any
 *	pixels; the channels asked for; the frames skipped to the index.
 *	DECODE_NOTHING when the region misses the picture.
 */
Next
TakeHeader(JxlRead *r, Tk_PhotoHandle photo, int destX, int destY, int width, int height,
	int srcX, int srcY)
{
    Tcl_Interp *interp = r->interp;
    JxlBasicInfo info;
    memset(&info, 0, sizeof(info));
    if (JxlDecoderGetBasicInfo(r->dec, &info) != JXL_DEC_SUCCESS) {
	Tcl_AppendResult(interp, "libjxl cannot decode its header in \"", r->name, "\"",
		(char *) NULL);
	return DECODE_FAILED;
    }
    r->haveInfo = true;
    ShownSize(info, &r->w, &r->h);
    if (RasCheckPixelLimit(interp, r->w, r->h) != TCL_OK) {
	return DECODE_FAILED;
    }
    if (r->w == 0 || r->h == 0 || r->w > (uint32_t) INT_MAX || r->h > (uint32_t) INT_MAX) {
	Tcl_AppendResult(interp, "JPEG XL image \"", r->name, "\" has no pixels",
		(char *) NULL);
	return DECODE_FAILED;
    }
    if (RasBeginRegion(interp, photo, (int) r->w, (int) r->h, destX, destY, width, height,
	    srcX, srcY, &r->rg) != TCL_OK) {
	return DECODE_FAILED;
    }
    if (r->rg.width == 0) {
	return DECODE_NOTHING;
    }
    r->pf.num_channels = (info.num_color_channels == 1 ? 1 : 3) + (info.alpha_bits > 0 ? 1 : 0);
    /* Deeper samples come as 16 bits and are rounded here: libjxl's own
     * 8-bit output of them rounds or cuts depending on its version. */
    if (info.bits_per_sample > 8) {
	r->pf.data_type = JXL_TYPE_UINT16;
	r->pf.endianness = JXL_LITTLE_ENDIAN;
    }
    if (r->index > 0) {
	if (!info.have_animation) {
	    char num[32];
	    snprintf(num, sizeof(num), "%d", r->index);
	    Tcl_AppendResult(interp, "no image ", num, " in \"", r->name,
		    "\": it is not an animation", (char *) NULL);
	    return DECODE_FAILED;
	}
	JxlDecoderSkipFrames(r->dec, (size_t) r->index);
    }
    r->step = "its pixels";
    return DECODE_ON;
}

/* The buffer of the frame's pixels, of the size libjxl asks for (at least
 * the picture's). TCL_ERROR with a message. */
int
GiveOutBuffer(JxlRead *r)
{
    size_t need = 0, expect;
    const size_t bytes = r->pf.data_type == JXL_TYPE_UINT16 ? 2 : 1;
    if (!r->haveInfo || JxlDecoderImageOutBufferSize(r->dec, &r->pf, &need) != JXL_DEC_SUCCESS
	    || !RasMul3(r->w, r->h, r->pf.num_channels * bytes, &expect) || need < expect) {
	Tcl_AppendResult(r->interp, "libjxl cannot decode its pixels in \"", r->name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    if (!r->pixels.Alloc(need, false)) {
	RasNoMemory(r->interp, r->name);
	return TCL_ERROR;
    }
    if (JxlDecoderSetImageOutBuffer(r->dec, &r->pf, r->pixels.Get(), need) != JXL_DEC_SUCCESS) {
	Tcl_AppendResult(r->interp, "libjxl cannot decode its pixels in \"", r->name, "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * DecodeFrame --
 *
 *	Runs libjxl's events until the asked-for frame is decoded into
 *	r->pixels. DECODE_NOTHING when the region misses the picture.
 */
Next
DecodeFrame(JxlRead *r, Tk_PhotoHandle photo, int destX, int destY, int width, int height,
	int srcX, int srcY)
{
    Tcl_Interp *interp = r->interp;
    for (;;) {
	JxlDecoderStatus st = JxlDecoderProcessInput(r->dec);
	if (st == JXL_DEC_ERROR) {
	    Tcl_AppendResult(interp, "libjxl cannot decode ", r->step, " in \"", r->name,
		    "\": invalid or unsupported JPEG XL data", (char *) NULL);
	    return DECODE_FAILED;
	}
	if (st == JXL_DEC_NEED_MORE_INPUT) {
	    Tcl_AppendResult(interp, "JPEG XL data of \"", r->name, "\" ends in ", r->step,
		    (char *) NULL);
	    return DECODE_FAILED;
	}
	if (st == JXL_DEC_SUCCESS) {
	    /* Every frame went by: there was no frame of that index. */
	    char num[32];
	    snprintf(num, sizeof(num), "%d", r->index);
	    Tcl_AppendResult(interp, "no image ", num, " in \"", r->name, "\"", (char *) NULL);
	    return DECODE_FAILED;
	}
	if (st == JXL_DEC_BASIC_INFO) {
	    Next next = TakeHeader(r, photo, destX, destY, width, height, srcX, srcY);
	    if (next != DECODE_ON) {
		return next;
	    }
	} else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
	    if (GiveOutBuffer(r) != TCL_OK) {
		return DECODE_FAILED;
	    }
	} else if (st == JXL_DEC_FULL_IMAGE) {
	    return DECODE_ON;
	}
	/* Other events are not subscribed to; go on. */
    }
}

/*
 * ReadJxlImage --
 *
 *	The read core: the whole input given to libjxl, the frame of the
 *	index decoded into a buffer of ours (after the header's size went
 *	through the region step) and the region put into the photo.
 *	TCL_ERROR with a message.
 */
int
ReadJxlImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    JxlRead r;
    r.interp = interp;
    r.name = name;
    r.step = "its header";
    r.haveInfo = false;
    r.w = r.h = 0;
    r.pf = {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    r.rg = {0, 0, 0, 0, 0, 0};
    if (RasParseImageIndex(interp, format, 0, &r.index) != TCL_OK) {
	return TCL_ERROR;
    }
    RasWholeInput in;
    if (!in.Read(interp, handle, name)) {
	return TCL_ERROR;
    }
    Decoder dec;
    dec.p = JxlDecoderCreate(NULL);
    Runner runner;
    runner.Create();
    if (dec.p == NULL || runner.p == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    r.dec = dec.p;
    if (StartDecoder(interp, dec.p, runner.p, in) != TCL_OK) {
	return TCL_ERROR;
    }
    Next next = DecodeFrame(&r, photo, destX, destY, width, height, srcX, srcY);
    if (next != DECODE_ON) {
	return next == DECODE_FAILED ? TCL_ERROR : TCL_OK;
    }
    if (!r.pixels) {
	Tcl_AppendResult(interp, "libjxl gave no pixels for \"", name, "\"", (char *) NULL);
	return TCL_ERROR;
    }
    const int n = (int) r.pf.num_channels;
    if (r.pf.data_type == JXL_TYPE_UINT16) {
	return RasPutPixels16(interp, photo, r.rg, r.pixels.Get(), (size_t) r.w * n * 2, n, 65535,
		name);
    }
    return RasPutPixels(interp, photo, r.rg, r.pixels.Get(), (size_t) r.w * n, n);
}

/* ---- Writing ------------------------------------------------------------ */

struct WriteOptions {
    float distance;	/* < 0: lossless */
    int effort;
};

/* cjxl's mapping of a quality to a distance (100: lossless). */
float
DistanceOfQuality(double q)
{
    if (q >= 100.0) {
	return -1.0f;
    }
    if (q >= 30.0) {
	return (float) (0.1 + (100.0 - q) * 0.09);
    }
    return (float) (6.4 + pow(2.5, (30.0 - q) / 5.0) / 6.25);
}

/* -quality, -distance, -lossless and -effort (see the file's header);
 * the distance is the last of them that was given, -lossless winning. */
int
ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, WriteOptions *opts)
{
    static const char *const names[] = {"-quality", "-distance", "-lossless", "-effort", NULL};
    const char *values[4] = {"", "", "0", "7"};
    if (RasParseOptions(interp, format, names, values) != TCL_OK) {
	return TCL_ERROR;
    }
    int lossless;
    if (ParseBoolWord(interp, values[2], "lossless", &lossless) != TCL_OK
	    || RasIntOption(interp, "-effort", values[3], 1, 9, "1 to 9", &opts->effort)
		!= TCL_OK) {
	return TCL_ERROR;
    }
    opts->distance = 1.0f;	/* cjxl's default */
    if (values[0][0] != '\0') {
	double q;
	if (Tcl_GetDouble(interp, values[0], &q) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (!(q >= 0.0 && q <= 100.0)) {
	    Tcl_AppendResult(interp, "bad -quality \"", values[0], "\": should be 0 to 100",
		    (char *) NULL);
	    return TCL_ERROR;
	}
	opts->distance = DistanceOfQuality(q);
    }
    if (values[1][0] != '\0') {
	double d;
	if (Tcl_GetDouble(interp, values[1], &d) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (!(d >= 0.0 && d <= 25.0)) {
	    Tcl_AppendResult(interp, "bad -distance \"", values[1],
		    "\": should be 0 (lossless) to 25", (char *) NULL);
	    return TCL_ERROR;
	}
	opts->distance = d == 0.0 ? -1.0f : (float) d;
    }
    if (lossless) {
	opts->distance = -1.0f;
    }
    return TCL_OK;
}

/*
 * StartEncoder --
 *
 *	Gives the encoder the runner, the picture's basic information (8-bit
 *	sRGB, alpha when asked for), the options and the packed pixels.
 *	Returns NULL, or what libjxl could not do.
 */
const char *
StartEncoder(JxlEncoder *enc, void *runner, const WriteOptions &opts, int w, int h,
	bool alpha, const unsigned char *packed, size_t bytes)
{
    const bool lossless = opts.distance < 0.0f;
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = (uint32_t) w;
    info.ysize = (uint32_t) h;
    info.bits_per_sample = 8;
    info.exponent_bits_per_sample = 0;
    info.num_color_channels = 3;
    info.num_extra_channels = alpha ? 1 : 0;
    info.alpha_bits = alpha ? 8 : 0;
    info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
    JxlEncoderFrameSettings *fs = NULL;
    if (JxlEncoderSetParallelRunner(enc, JxlThreadParallelRunner, runner) != JXL_ENC_SUCCESS) {
	return "set up the encoder";
    }
    if (JxlEncoderSetBasicInfo(enc, &info) != JXL_ENC_SUCCESS) {
	return "take the image's size";
    }
    if (JxlEncoderSetColorEncoding(enc, &colour) != JXL_ENC_SUCCESS) {
	return "take the colour space";
    }
    if ((fs = JxlEncoderFrameSettingsCreate(enc, NULL)) == NULL
	    || JxlEncoderFrameSettingsSetOption(fs, JXL_ENC_FRAME_SETTING_EFFORT, opts.effort)
		!= JXL_ENC_SUCCESS
	    || (lossless ? JxlEncoderSetFrameLossless(fs, JXL_TRUE)
		: JxlEncoderSetFrameDistance(fs, opts.distance)) != JXL_ENC_SUCCESS) {
	return "take the options";
    }
    JxlPixelFormat pf = {(uint32_t) (alpha ? 4 : 3), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(fs, &pf, packed, bytes) != JXL_ENC_SUCCESS) {
	return "take the pixels";
    }
    JxlEncoderCloseInput(enc);
    return NULL;
}

/* The encoded file, gathered in out. TCL_ERROR with a message. */
int
CollectOutput(Tcl_Interp *interp, const char *name, JxlEncoder *enc, RasBytes *out)
{
    for (;;) {
	if (!out->Reserve(out->used + 65536)) {
	    RasNoMemory(interp, name);
	    return TCL_ERROR;
	}
	uint8_t *next = out->p + out->used;
	size_t avail = out->room - out->used;
	JxlEncoderStatus st = JxlEncoderProcessOutput(enc, &next, &avail);
	out->used = (size_t) (next - out->p);
	if (st == JXL_ENC_SUCCESS) {
	    return TCL_OK;
	}
	if (st != JXL_ENC_NEED_MORE_OUTPUT) {
	    char code[32];
	    snprintf(code, sizeof(code), "%d", (int) JxlEncoderGetError(enc));
	    Tcl_AppendResult(interp, "libjxl cannot encode \"", name, "\" (error ", code, ")",
		    (char *) NULL);
	    return TCL_ERROR;
	}
    }
}

/*
 * WriteJxlImage --
 *
 *	The write core: the photo packed as RGB or RGBA, one frame encoded
 *	by libjxl and the file written through the handle. TCL_ERROR with a
 *	message.
 */
int
WriteJxlImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    WriteOptions opts;
    if (ParseWriteOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    if (RasCheckEncodable(interp, block, "JPEG XL") != TCL_OK) {
	return TCL_ERROR;
    }
    const int w = block->width, h = block->height;
    RasBuffer<unsigned char> packed;
    size_t rowBytes;
    bool alpha;
    if (RasPackBlock(interp, name, block, &packed, &rowBytes, &alpha) != TCL_OK) {
	return TCL_ERROR;
    }

    Encoder enc;
    enc.p = JxlEncoderCreate(NULL);
    Runner runner;
    runner.Create();
    if (enc.p == NULL || runner.p == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    const char *failed = StartEncoder(enc.p, runner.p, opts, w, h, alpha, packed.Get(),
	    rowBytes * (size_t) h);
    if (failed != NULL) {
	char code[32];
	snprintf(code, sizeof(code), "%d", (int) JxlEncoderGetError(enc.p));
	Tcl_AppendResult(interp, "libjxl cannot ", failed, " (error ", code, ")", (char *) NULL);
	return TCL_ERROR;
    }
    packed.Release();
    RasBytes out;
    if (CollectOutput(interp, name, enc.p, &out) != TCL_OK) {
	return TCL_ERROR;
    }
    return RasWriteEncoded(interp, handle, name, out.p, out.used);
}

/* ---- The format --------------------------------------------------------- */

const int JXL_CONTAINER_FIRST_BYTE = 0;		/* 00 00 00 0C 'J' 'X' 'L' ' ' ... */
const int JXL_CODESTREAM_FIRST_BYTE = -1;	/* FF 0A */

constexpr RasFormatDesc jxlDesc = {
    "jxl", JXL_CONTAINER_FIRST_BYTE, ProbeJxl, ReadJxlImage, WriteJxlImage, 0, nullptr,
    nullptr, "InlineData", RasEitherFirstByte<JXL_CONTAINER_FIRST_BYTE, JXL_CODESTREAM_FIRST_BYTE>
};
Tk_PhotoImageFormat jxlFormat = RasFormatRecord<jxlDesc>();

} // namespace

RAS_EXPORT int
Rastrixjxl_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&jxlFormat};
    return RasInitPlugin(interp, "rastr::jxl", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixjxl_SafeInit(Tcl_Interp *interp)
{
    return Rastrixjxl_Init(interp);
}
