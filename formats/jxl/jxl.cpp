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

const int JXL_CONTAINER_FIRST_BYTE = 0;		/* 00 00 00 0C 'J' 'X' 'L' ' ' ... */
const int JXL_CODESTREAM_FIRST_BYTE = -1;	/* FF 0A */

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

/* ---- Reader ------------------------------------------------------------ */

int
ParseIndex(Tcl_Interp *interp, Tcl_Obj *format, int *indexPtr)
{
    static const char *const names[] = {"-index", NULL};
    const char *values[1] = {"0"};
    *indexPtr = 0;
    if (RasParseOptions(interp, format, names, values) != TCL_OK
	    || Tcl_GetInt(interp, values[0], indexPtr) != TCL_OK) {
	return TCL_ERROR;
    }
    if (*indexPtr < 0) {
	Tcl_AppendResult(interp, "bad -index \"", values[0], "\": should be 0 or more",
		(char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

int
ReadJxlImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    int index;
    if (ParseIndex(interp, format, &index) != TCL_OK) {
	return TCL_ERROR;
    }
    RasBytes whole;
    const unsigned char *data = NULL;
    size_t size = 0;
    if (!RasReadWholeInput(handle, &whole, &data, &size)) {
	RasNoMemory(interp, name);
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
    if (JxlDecoderSubscribeEvents(dec.p, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE)
	    != JXL_DEC_SUCCESS
	    || JxlDecoderSetParallelRunner(dec.p, JxlThreadParallelRunner, runner.p)
		!= JXL_DEC_SUCCESS
	    || JxlDecoderSetInput(dec.p, data, size) != JXL_DEC_SUCCESS) {
	Tcl_AppendResult(interp, "cannot set up the JPEG XL decoder", (char *) NULL);
	return TCL_ERROR;
    }
    JxlDecoderCloseInput(dec.p);

    JxlBasicInfo info;
    memset(&info, 0, sizeof(info));
    bool haveInfo = false, alpha = false, grey = false;
    RasRegion rg = {0, 0, 0, 0, 0, 0};
    uint32_t w = 0, h = 0;
    JxlPixelFormat pf = {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    RasBuffer<unsigned char> pixels;
    const char *step = "its header";
    for (;;) {
	JxlDecoderStatus st = JxlDecoderProcessInput(dec.p);
	if (st == JXL_DEC_ERROR) {
	    Tcl_AppendResult(interp, "libjxl cannot decode ", step, " in \"", name,
		    "\": invalid or unsupported JPEG XL data", (char *) NULL);
	    return TCL_ERROR;
	}
	if (st == JXL_DEC_NEED_MORE_INPUT) {
	    Tcl_AppendResult(interp, "JPEG XL data of \"", name, "\" ends in ", step,
		    (char *) NULL);
	    return TCL_ERROR;
	}
	if (st == JXL_DEC_SUCCESS) {
	    /* Every frame went by: there was no frame of that index. */
	    char num[32];
	    snprintf(num, sizeof(num), "%d", index);
	    Tcl_AppendResult(interp, "no image ", num, " in \"", name, "\"", (char *) NULL);
	    return TCL_ERROR;
	}
	if (st == JXL_DEC_BASIC_INFO) {
	    if (JxlDecoderGetBasicInfo(dec.p, &info) != JXL_DEC_SUCCESS) {
		Tcl_AppendResult(interp, "libjxl cannot decode its header in \"", name, "\"",
			(char *) NULL);
		return TCL_ERROR;
	    }
	    haveInfo = true;
	    ShownSize(info, &w, &h);
	    /* The size, before libjxl is asked for any pixels. */
	    if (RasCheckPixelLimit(interp, w, h) != TCL_OK) {
		return TCL_ERROR;
	    }
	    if (w == 0 || h == 0 || w > (uint32_t) INT_MAX || h > (uint32_t) INT_MAX) {
		Tcl_AppendResult(interp, "JPEG XL image \"", name, "\" has no pixels",
			(char *) NULL);
		return TCL_ERROR;
	    }
	    if (RasBeginRegion(interp, photo, (int) w, (int) h, destX, destY, width, height,
		    srcX, srcY, &rg) != TCL_OK) {
		return TCL_ERROR;
	    }
	    if (rg.width == 0) {
		return TCL_OK;
	    }
	    alpha = info.alpha_bits > 0;
	    grey = info.num_color_channels == 1;
	    pf.num_channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
	    if (index > 0) {
		if (!info.have_animation) {
		    char num[32];
		    snprintf(num, sizeof(num), "%d", index);
		    Tcl_AppendResult(interp, "no image ", num, " in \"", name,
			    "\": it is not an animation", (char *) NULL);
		    return TCL_ERROR;
		}
		JxlDecoderSkipFrames(dec.p, (size_t) index);
	    }
	    step = "its pixels";
	    continue;
	}
	if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
	    size_t need = 0, expect;
	    if (!haveInfo
		    || JxlDecoderImageOutBufferSize(dec.p, &pf, &need) != JXL_DEC_SUCCESS
		    || !RasMul3(w, h, pf.num_channels, &expect) || need < expect) {
		Tcl_AppendResult(interp, "libjxl cannot decode its pixels in \"", name, "\"",
			(char *) NULL);
		return TCL_ERROR;
	    }
	    if (!pixels.Alloc(need, false)) {
		RasNoMemory(interp, name);
		return TCL_ERROR;
	    }
	    if (JxlDecoderSetImageOutBuffer(dec.p, &pf, pixels.Get(), need) != JXL_DEC_SUCCESS) {
		Tcl_AppendResult(interp, "libjxl cannot decode its pixels in \"", name, "\"",
			(char *) NULL);
		return TCL_ERROR;
	    }
	    continue;
	}
	if (st == JXL_DEC_FULL_IMAGE) {
	    break;
	}
	/* Other events are not subscribed to; go on. */
    }
    if (!pixels) {
	Tcl_AppendResult(interp, "libjxl gave no pixels for \"", name, "\"", (char *) NULL);
	return TCL_ERROR;
    }

    const int n = (int) pf.num_channels;
    const size_t rowBytes = (size_t) w * n;
    Tk_PhotoImageBlock block;
    block.pixelPtr = pixels.Get() + (size_t) rg.srcY * rowBytes + (size_t) rg.srcX * n;
    block.width = rg.width;
    block.height = 1;
    block.pitch = (int) (rowBytes > (size_t) INT_MAX ? INT_MAX : rowBytes);
    block.pixelSize = n;
    block.offset[0] = 0;
    block.offset[1] = grey ? 0 : 1;
    block.offset[2] = grey ? 0 : 2;
    block.offset[3] = alpha ? n - 1 : 0;
    RasRowPutter putter(interp, photo, block, rg.destX, rg.destY, rg.width, rg.height,
	    alpha ? TK_PHOTO_COMPOSITE_OVERLAY : TK_PHOTO_COMPOSITE_SET);
    for (int j = 0; j < rg.height; j++) {
	if (putter.Put(rg.destY + j, block.pixelPtr + (size_t) j * rowBytes) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

/* ---- Writer ------------------------------------------------------------ */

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
	    || Tcl_GetInt(interp, values[3], &opts->effort) != TCL_OK) {
	return TCL_ERROR;
    }
    if (opts->effort < 1 || opts->effort > 9) {
	Tcl_AppendResult(interp, "bad -effort \"", values[3], "\": should be 1 to 9",
		(char *) NULL);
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

int
WriteJxlImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    WriteOptions opts;
    if (ParseWriteOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    const int w = block->width, h = block->height;
    if (w <= 0 || h <= 0) {
	Tcl_AppendResult(interp, "cannot write an empty image as JPEG XL", (char *) NULL);
	return TCL_ERROR;
    }
    const int *off = block->offset;
    const int alphaOffset = RasAlphaOffset(block);
    bool alpha = false;
    for (int y = 0; y < h && alphaOffset >= 0 && !alpha; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	for (int x = 0; x < w; x++, p += block->pixelSize) {
	    if (p[alphaOffset] != 255) {
		alpha = true;
		break;
	    }
	}
    }
    const int channels = alpha ? 4 : 3;
    RasBuffer<unsigned char> packed;
    size_t rowBytes;
    if (!RasMul((size_t) w, (size_t) channels, &rowBytes)
	    || !packed.Alloc(rowBytes * (size_t) h, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    for (int y = 0; y < h; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	unsigned char *q = packed.Get() + (size_t) y * rowBytes;
	for (int x = 0; x < w; x++, p += block->pixelSize) {
	    *q++ = p[off[0]];
	    *q++ = p[off[1]];
	    *q++ = p[off[2]];
	    if (alpha) {
		*q++ = p[alphaOffset];
	    }
	}
    }

    Encoder enc;
    enc.p = JxlEncoderCreate(NULL);
    Runner runner;
    runner.Create();
    if (enc.p == NULL || runner.p == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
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
    const char *failed = NULL;
    if (JxlEncoderSetParallelRunner(enc.p, JxlThreadParallelRunner, runner.p)
	    != JXL_ENC_SUCCESS) {
	failed = "set up the encoder";
    } else if (JxlEncoderSetBasicInfo(enc.p, &info) != JXL_ENC_SUCCESS) {
	failed = "take the image's size";
    } else if (JxlEncoderSetColorEncoding(enc.p, &colour) != JXL_ENC_SUCCESS) {
	failed = "take the colour space";
    } else if ((fs = JxlEncoderFrameSettingsCreate(enc.p, NULL)) == NULL
	    || JxlEncoderFrameSettingsSetOption(fs, JXL_ENC_FRAME_SETTING_EFFORT, opts.effort)
		!= JXL_ENC_SUCCESS
	    || (lossless ? JxlEncoderSetFrameLossless(fs, JXL_TRUE)
		: JxlEncoderSetFrameDistance(fs, opts.distance)) != JXL_ENC_SUCCESS) {
	failed = "take the options";
    } else {
	JxlPixelFormat pf = {(uint32_t) channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
	if (JxlEncoderAddImageFrame(fs, &pf, packed.Get(), rowBytes * (size_t) h)
		!= JXL_ENC_SUCCESS) {
	    failed = "take the pixels";
	}
    }
    if (failed != NULL) {
	char code[32];
	snprintf(code, sizeof(code), "%d", (int) JxlEncoderGetError(enc.p));
	Tcl_AppendResult(interp, "libjxl cannot ", failed, " (error ", code, ")", (char *) NULL);
	return TCL_ERROR;
    }
    JxlEncoderCloseInput(enc.p);
    packed.Release();

    RasBytes out;
    for (;;) {
	if (!out.Reserve(out.used + 65536)) {
	    RasNoMemory(interp, name);
	    return TCL_ERROR;
	}
	uint8_t *next = out.p + out.used;
	size_t avail = out.room - out.used;
	JxlEncoderStatus st = JxlEncoderProcessOutput(enc.p, &next, &avail);
	out.used = (size_t) (next - out.p);
	if (st == JXL_ENC_SUCCESS) {
	    break;
	}
	if (st != JXL_ENC_NEED_MORE_OUTPUT) {
	    char code[32];
	    snprintf(code, sizeof(code), "%d", (int) JxlEncoderGetError(enc.p));
	    Tcl_AppendResult(interp, "libjxl cannot encode \"", name, "\" (error ", code, ")",
		    (char *) NULL);
	    return TCL_ERROR;
	}
    }
    if (Ras_WriteBlock(handle, (const char *) out.p, out.used) != (int64_t) out.used) {
	Tcl_AppendResult(interp, "error writing \"", name, "\": ",
		Tcl_ErrnoMsg(Tcl_GetErrno()), (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- The six procedures ------------------------------------------------ */

/* The signature, then the header (read a block at a time until libjxl
 * has the basic information) for the size shown. */
int
ProbeJxl(DataHandle *handle, int *widthPtr, int *heightPtr)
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
    if (!buf.Reserve(65536)) {
	return 0;
    }
    memcpy(buf.p, head, (size_t) n);
    buf.used = (size_t) n;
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

int
FileMatch(Tcl_Channel chan, const char *, Tcl_Obj *, int *widthPtr, int *heightPtr,
	Tcl_Interp *)
{
    DataHandle handle;
    RasChannelHandle(&handle, chan);
    return ProbeJxl(&handle, widthPtr, heightPtr);
}

int
StringMatch(Tcl_Obj *data, Tcl_Obj *, int *widthPtr, int *heightPtr, Tcl_Interp *)
{
    DataHandle handle;
    if (!Ras_BeginRead(data, JXL_CONTAINER_FIRST_BYTE, &handle)
	    && !Ras_BeginRead(data, JXL_CODESTREAM_FIRST_BYTE, &handle)) {
	return 0;
    }
    return ProbeJxl(&handle, widthPtr, heightPtr);
}

int
StringRead(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *format, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    DataHandle handle;
    if (!Ras_BeginRead(data, JXL_CONTAINER_FIRST_BYTE, &handle)) {
	Ras_BeginRead(data, JXL_CODESTREAM_FIRST_BYTE, &handle);
    }
    return ReadJxlImage(interp, &handle, "InlineData", format, photo, destX, destY, width,
	    height, srcX, srcY);
}

Tk_PhotoImageFormat jxlFormat = {
    (char *) "jxl", FileMatch, StringMatch,
    RasFileReadProc<ReadJxlImage>, StringRead,
    RasFileWriteProc<WriteJxlImage>, RasStringWriteProc<WriteJxlImage>, NULL
};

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
