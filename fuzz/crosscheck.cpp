/*
 * crosscheck.cpp --
 *
 *	Independent decoders for the writer targets (see crosscheck.h). Each
 *	takes the whole file from memory and reports its size and, for the
 *	formats whose files our writers make without loss, its pixels as
 *	RGBA. A warning counts as a failure: the libraries warn about files
 *	that break the format's rules, which our writers must not make.
 */
#include "crosscheck.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

/* Pictures of the writer targets are small; a decoder that reports more
 * than this read a size our writer did not write. */
static const uint64_t MAX_DECODED_PIXELS = (uint64_t) 1 << 20;

static bool SizeOk(uint64_t w, uint64_t h, Decoded *out)
{
    if (w == 0 || h == 0 || w * h > MAX_DECODED_PIXELS) {
	char msg[96];
	snprintf(msg, sizeof(msg), "reports a size of %llu x %llu", (unsigned long long) w,
		(unsigned long long) h);
	out->error = msg;
	return false;
    }
    out->width = (int) w;
    out->height = (int) h;
    return true;
}

#if defined(FUZZ_CHECK_PNG)
/* ---- libpng, through its simplified API (which catches its own errors) --- */

#include <png.h>

const char *IndependentDecoder() { return "libpng"; }

bool DecodeIndependently(const unsigned char *data, size_t size, Decoded *out)
{
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
	out->error = image.message;
	return false;
    }
    if (!SizeOk(image.width, image.height, out)) {
	png_image_free(&image);
	return false;
    }
    /* 8-bit sRGB RGBA, not premultiplied: what a photo holds. */
    image.format = PNG_FORMAT_RGBA;
    out->rgba.assign(PNG_IMAGE_SIZE(image), 0);
    const bool ok = png_image_finish_read(&image, NULL, out->rgba.data(), 0, NULL) != 0;
    if (!ok || image.warning_or_error != 0) {
	out->error = image.message[0] ? image.message : "failed without a message";
	return false;
    }
    out->pixels = true;
    return true;
}

#elif defined(FUZZ_CHECK_JPEG)
/* ---- libjpeg ------------------------------------------------------------ */

#include <csetjmp>
#include <jpeglib.h>

const char *IndependentDecoder() { return "libjpeg"; }

namespace {

struct JpegError {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int warnings;
};

void JpegErrorExit(j_common_ptr cinfo)
{
    JpegError *e = (JpegError *) cinfo->err;
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}

/* Level -1 is a warning (corrupt data that libjpeg skips); higher levels
 * are trace messages. */
void JpegEmit(j_common_ptr cinfo, int level)
{
    JpegError *e = (JpegError *) cinfo->err;
    if (level < 0 && e->warnings++ == 0) {
	(*cinfo->err->format_message)(cinfo, e->message);
    }
}

struct JpegResult {
    unsigned width, height;
};

/* The whole decode, every scanline, in a function whose locals need no
 * destructors: libjpeg's errors leave it by longjmp. */
int DecodeJpeg(const unsigned char *data, size_t size, JpegError *err, JpegResult *res)
{
    struct jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&err->pub);
    err->pub.error_exit = JpegErrorExit;
    err->pub.emit_message = JpegEmit;
    if (setjmp(err->jump)) {
	jpeg_destroy_decompress(&cinfo);
	return 0;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, (unsigned long) size);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)((j_common_ptr) &cinfo, JPOOL_IMAGE,
	    cinfo.output_width * cinfo.output_components, 1);
    while (cinfo.output_scanline < cinfo.output_height) {
	jpeg_read_scanlines(&cinfo, row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    res->width = cinfo.output_width;
    res->height = cinfo.output_height;
    jpeg_destroy_decompress(&cinfo);
    return 1;
}

}  // namespace

bool DecodeIndependently(const unsigned char *data, size_t size, Decoded *out)
{
    JpegError err;
    memset(&err, 0, sizeof(err));
    JpegResult res = {0, 0};
    if (!DecodeJpeg(data, size, &err, &res) || err.warnings > 0) {
	out->error = err.message;
	return false;
    }
    return SizeOk(res.width, res.height, out);
}

#elif defined(FUZZ_CHECK_TIFF)
/* ---- libtiff, over the bytes in memory ---------------------------------- */

#include <tiffio.h>

const char *IndependentDecoder() { return "libtiff"; }

namespace {

struct MemFile {
    const unsigned char *data;
    toff_t size, pos;
    std::string message;	/* libtiff's first error or warning */
};

tmsize_t MemRead(thandle_t h, void *buf, tmsize_t n)
{
    MemFile *m = (MemFile *) h;
    if (n < 0 || m->pos >= m->size) {
	return 0;
    }
    toff_t left = m->size - m->pos;
    if ((toff_t) n > left) {
	n = (tmsize_t) left;
    }
    memcpy(buf, m->data + m->pos, (size_t) n);
    m->pos += (toff_t) n;
    return n;
}
tmsize_t MemWrite(thandle_t, void *, tmsize_t) { return -1; }
toff_t MemSeek(thandle_t h, toff_t off, int whence)
{
    MemFile *m = (MemFile *) h;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
	return (toff_t) -1;
    }
    m->pos = (whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0) + off;
    return m->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return ((MemFile *) h)->size; }
int MemMap(thandle_t, void **, toff_t *) { return 0; }
void MemUnmap(thandle_t, void *, toff_t) {}

/* Handlers of this one TIFF (the plug-in's global handlers stay as they
 * are); returning 1 keeps libtiff from calling the global ones too. */
int MemReport(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
{
    MemFile *m = (MemFile *) user;
    if (m->message.empty()) {
	char text[512];
	vsnprintf(text, sizeof(text), fmt, ap);
	m->message = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1;
}

}  // namespace

bool DecodeIndependently(const unsigned char *data, size_t size, Decoded *out)
{
    MemFile m{data, (toff_t) size, 0, std::string()};
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, MemReport, &m);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, MemReport, &m);
    TIFF *tif = TIFFClientOpenExt("written", "rm", (thandle_t) &m, MemRead, MemWrite, MemSeek,
	    MemClose, MemSize, MemMap, MemUnmap, opts);
    TIFFOpenOptionsFree(opts);
    if (tif == NULL) {
	out->error = m.message.empty() ? "TIFFClientOpenExt failed" : m.message;
	return false;
    }
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    bool ok = m.message.empty() && SizeOk(w, h, out);
    if (ok) {
	/* The raster's words hold A, B, G, R from the high byte down. */
	std::vector<uint32_t> raster((size_t) w * h);
	ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1) == 1
		&& m.message.empty();
	out->rgba.resize(raster.size() * 4);
	for (size_t i = 0; ok && i < raster.size(); i++) {
	    out->rgba[i * 4] = (unsigned char) TIFFGetR(raster[i]);
	    out->rgba[i * 4 + 1] = (unsigned char) TIFFGetG(raster[i]);
	    out->rgba[i * 4 + 2] = (unsigned char) TIFFGetB(raster[i]);
	    out->rgba[i * 4 + 3] = (unsigned char) TIFFGetA(raster[i]);
	}
	if (ok && TIFFReadDirectory(tif) != 0) {
	    m.message = "a second directory";
	    ok = false;
	}
	if (!ok && out->error.empty()) {
	    out->error = m.message.empty() ? "TIFFReadRGBAImage failed" : m.message;
	}
    } else if (out->error.empty()) {
	out->error = m.message;
    }
    TIFFClose(tif);
    out->pixels = ok;
    return ok;
}

#elif defined(FUZZ_CHECK_WEBP)
/* ---- libwebp ------------------------------------------------------------ */

#include <webp/decode.h>

const char *IndependentDecoder() { return "libwebp"; }

bool DecodeIndependently(const unsigned char *data, size_t size, Decoded *out)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
	out->error = "version mismatch";
	return false;
    }
    VP8StatusCode status = WebPGetFeatures(data, size, &config.input);
    if (status == VP8_STATUS_OK) {
	if (config.input.has_animation) {
	    out->error = "an animation, from a writer of still images";
	    return false;
	}
	if (!SizeOk((uint64_t) config.input.width, (uint64_t) config.input.height, out)) {
	    return false;
	}
	config.output.colorspace = MODE_RGBA;
	status = WebPDecode(data, size, &config);
    }
    if (status != VP8_STATUS_OK) {
	char msg[64];
	snprintf(msg, sizeof(msg), "VP8StatusCode %d", (int) status);
	out->error = msg;
	return false;
    }
    const WebPRGBABuffer &buf = config.output.u.RGBA;
    out->rgba.resize((size_t) out->width * out->height * 4);
    for (int y = 0; y < out->height; y++) {
	memcpy(&out->rgba[(size_t) y * out->width * 4], buf.rgba + (size_t) y * buf.stride,
		(size_t) out->width * 4);
    }
    WebPFreeDecBuffer(&config.output);
    out->pixels = true;
    return true;
}

#endif
