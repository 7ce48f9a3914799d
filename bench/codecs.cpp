/*
 * codecs.cpp --
 *
 *	The floor for the compressed formats: decode PNG, JPEG, TIFF or WebP files
 *	into one memory buffer per image with the bare library, no Tcl, no
 *	photo. Prints "usec N" (time spent decoding all files, file I/O
 *	included, process start-up not) and "bytes N" (pixel bytes produced).
 *
 *	rastr-bench-codecs png|jpeg|tiff|webp|qoi|jp2|avif|heif|jxl file ?file ...?
 *	rastr-bench-codecs qoi-write in.ppm out.qoi
 *
 *	(The second form makes the QOI test files with libqoi's encoder:
 *	neither Pillow nor ImageMagick, as installed, writes QOI.)
 */
#include <png.h>
#include <cstdio>
#include <jpeglib.h>
#include <tiffio.h>
#ifdef BENCH_WEBP
#include <webp/decode.h>
#endif
#ifdef BENCH_QOI
#define QOI_IMPLEMENTATION
#include <qoi.h>
#endif
#ifdef BENCH_OPENJPEG
#include <openjpeg.h>
#endif
#ifdef BENCH_LIBAVIF
#include <avif/avif.h>
#endif
#ifdef BENCH_LIBHEIF
#include <libheif/heif.h>
#endif
#ifdef BENCH_LIBJXL
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#endif
#include <string>

#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

/* PNG to 8-bit RGBA, the layout of a photo. */
size_t DecodePng(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
	perror(path);
	exit(1);
    }
    // With no handlers passed, libpng's default error handler jumps to the point saved in
    // png_jmpbuf, so the setjmp below has to precede the first call that can fail on the file's
    // contents.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
	fprintf(stderr, "%s: libpng error\n", path);
	exit(1);
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // These transforms bring each PNG colour type to four 8-bit samples: palettes, low-bit greys
    // and tRNS transparency are expanded, 16-bit samples cut to 8, grey spread over three
    // channels. The filler adds an opaque 0xff only where no alpha channel exists by then.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    // Gives 1 for a plain image and 7 for an Adam7 one. It has to be asked for before
    // png_read_update_info, which fixes the transforms.
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // Valid for the output only after the update above: a 100 pixel wide RGB file has 300 bytes a
    // row before it and 400 after.
    size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<unsigned char> pixels(rowBytes * h);
    // Every pass visits all rows of the same buffer, because a later pass of an interlaced image
    // adds pixels to rows that the earlier ones began.
    for (int pass = 0; pass < passes; pass++) {
	for (png_uint_32 y = 0; y < h; y++) {
	    png_read_row(png, pixels.data() + y * rowBytes, NULL);
	}
    }
    png_read_end(png, NULL);
    png_destroy_read_struct(&png, &info, NULL);
    fclose(f);
    (void) w;
    return pixels.size();
}

// pub must stay the first member: libjpeg knows only the jpeg_error_mgr pointer, and JpegFail
// casts that back to the whole struct to reach jump.
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process itself. libjpeg does not expect
// this hook to return, hence the jump back into DecodeJpeg.
void JpegFail(j_common_ptr cinfo)
{
    longjmp(((JpegError *) cinfo->err)->jump, 1);
}

/* JPEG to its natural 8-bit RGB (or grey) samples. */
size_t DecodeJpeg(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
	perror(path);
	exit(1);
    }
    jpeg_decompress_struct cinfo;
    JpegError err;
    // The error manager is installed before jpeg_create_decompress because that call can already
    // report errors. jpeg_std_error fills in all the hooks, so error_exit is overridden after it,
    // not before.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = JpegFail;
    if (setjmp(err.jump)) {
	fprintf(stderr, "%s: libjpeg error\n", path);
	exit(1);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // The output fields are final once jpeg_start_decompress has run. A 640 x 480 colour image
    // gives 640 * 3 = 1920 bytes a row and 921600 in all.
    size_t rowBytes = (size_t) cinfo.output_width * cinfo.output_components;
    std::vector<unsigned char> pixels(rowBytes * cinfo.output_height);
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the next
    // row.
    while (cinfo.output_scanline < cinfo.output_height) {
	JSAMPROW row = pixels.data() + cinfo.output_scanline * rowBytes;
	jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return pixels.size();
}

/* TIFF through libtiff's RGBA interface, top row first. */
size_t DecodeTiff(const char *path)
{
    TIFFSetWarningHandler(NULL);
    TIFF *tif = TIFFOpen(path, "r");
    if (!tif) {
	// No message here: libtiff's own error handler, left in place, prints the reason. Only
	// warnings were silenced.
	exit(1);
    }
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // One 32-bit word holds a packed RGBA pixel, hence the factor 4 in the result. The cast makes
    // the product size_t, so it does not wrap at 32 bits.
    std::vector<uint32_t> pixels((size_t) w * h);
    if (!TIFFReadRGBAImageOriented(tif, w, h, pixels.data(), ORIENTATION_TOPLEFT, 0)) {
	exit(1);
    }
    TIFFClose(tif);
    return pixels.size() * 4;
}

#ifdef BENCH_WEBP
/* WebP to RGBA through libwebp's one-call decoder (stills). */
size_t DecodeWebp(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
	perror(path);
	exit(1);
    }
    std::vector<unsigned char> data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
	data.insert(data.end(), buf, buf + n);
    }
    fclose(f);
    int w = 0, h = 0;
    // The buffer belongs to libwebp's allocator and goes back through WebPFree. The byte count
    // needs only w and h, so it can be worked out afterwards.
    uint8_t *rgba = WebPDecodeRGBA(data.data(), data.size(), &w, &h);
    if (!rgba) {
	fprintf(stderr, "%s: libwebp error\n", path);
	exit(1);
    }
    WebPFree(rgba);
    return (size_t) w * h * 4;
}
#endif

/* The bytes of a file. */
std::vector<unsigned char> ReadFile(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
	perror(path);
	exit(1);
    }
    std::vector<unsigned char> data;
    unsigned char buf[65536];
    size_t n;
    // Growing piece by piece needs no file size in advance; an empty file yields an empty vector.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
	data.insert(data.end(), buf, buf + n);
    }
    fclose(f);
    return data;
}

#ifdef BENCH_QOI
/* QOI to RGBA through libqoi's reference decoder. */
size_t DecodeQoi(const char *path)
{
    qoi_desc d;
    // The 4 forces RGBA whatever the file stores, so the size below uses 4 and not d.channels.
    void *px = qoi_read(path, &d, 4);
    if (!px) {
	fprintf(stderr, "%s: libqoi error\n", path);
	exit(1);
    }
    free(px);
    return (size_t) d.width * d.height * 4;
}

/* A binary PPM (P6, maxval 255) to a 3-channel QOI file. */
int WriteQoi(const char *in, const char *out)
{
    std::vector<unsigned char> data = ReadFile(in);
    unsigned w = 0, h = 0, maxval = 0;
    int used = 0;
    // %n records how far the header reached but does not count as a conversion, so success is 3.
    // One more byte, the whitespace after maxval, precedes the pixels: for "P6", "2 2" and "255"
    // on three lines, used is 10, pixels start at 11 and at least 23 bytes are needed. A header
    // with comment lines is refused.
    if (sscanf((const char *) data.data(), "P6 %u %u %u%n", &w, &h, &maxval, &used) != 3
	    || maxval != 255 || data.size() < (size_t) used + 1 + (size_t) w * h * 3) {
	fprintf(stderr, "%s: not an 8-bit binary PPM\n", in);
	return 1;
    }
    qoi_desc d = {w, h, 3, QOI_SRGB};
    // qoi_write returns the number of bytes written, 0 on failure; this turns it into a process
    // exit status.
    return qoi_write(out, data.data() + used + 1, &d) ? 0 : 1;
}
#endif

#ifdef BENCH_OPENJPEG
/* JPEG 2000 (JP2 or J2K) with openjpeg, the components into RGBA. */
size_t DecodeJp2(const char *path)
{
    std::vector<unsigned char> data = ReadFile(path);
    // A JP2 file opens with a box whose big-endian length starts with a zero byte, while a bare
    // codestream starts with 0xFF.
    bool jp2 = data.size() > 4 && data[0] == 0;
    opj_codec_t *codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    opj_setup_decoder(codec, &params);
    opj_codec_set_threads(codec, 1);
    opj_stream_t *stream = opj_stream_create_default_file_stream(path, OPJ_TRUE);
    opj_image_t *image = NULL;
    // The order is fixed by openjpeg, and the || chain stops at the first step that fails. Reading
    // the header is what creates image.
    if (!opj_read_header(stream, codec, &image) || !opj_decode(codec, stream, image)
	    || !opj_end_decompress(codec, stream)) {
	fprintf(stderr, "%s: openjpeg error\n", path);
	exit(1);
    }
    size_t w = image->comps[0].w, h = image->comps[0].h;
    // Starting at 255 leaves alpha opaque when the file has only three components. Each component
    // is a separate plane, so sample 5 of component 2 lands in byte 22.
    std::vector<unsigned char> rgba(w * h * 4, 255);
    for (size_t i = 0; i < w * h; i++) {
	for (unsigned c = 0; c < image->numcomps && c < 4; c++) {
	    rgba[i * 4 + c] = (unsigned char) image->comps[c].data[i];
	}
    }
    opj_image_destroy(image);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    return rgba.size();
}
#endif

#ifdef BENCH_LIBAVIF
/* AVIF to RGBA with libavif. */
size_t DecodeAvif(const char *path)
{
    std::vector<unsigned char> data = ReadFile(path);
    avifDecoder *dec = avifDecoderCreate();
    avifImage *image = avifImageCreateEmpty();
    if (avifDecoderReadMemory(dec, image, data.data(), data.size()) != AVIF_RESULT_OK) {
	fprintf(stderr, "%s: libavif error\n", path);
	exit(1);
    }
    avifRGBImage rgb;
    // The defaults come from the image, so format and depth are overridden after this call and
    // before the allocation, whose size depends on them.
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    avifRGBImageAllocatePixels(&rgb);
    avifImageYUVToRGB(image, &rgb);
    // Taken before the pixels are freed, as that call also clears rowBytes.
    size_t n = (size_t) rgb.rowBytes * rgb.height;
    avifRGBImageFreePixels(&rgb);
    avifImageDestroy(image);
    avifDecoderDestroy(dec);
    return n;
}
#endif

#ifdef BENCH_LIBHEIF
/* The primary image of a HEIF file to RGBA with libheif. */
size_t DecodeHeif(const char *path)
{
    std::vector<unsigned char> data = ReadFile(path);
    heif_context *ctx = heif_context_alloc();
    heif_image_handle *handle = NULL;
    heif_image *image = NULL;
    // The context refers to data without copying it, so data has to outlive ctx; it does, being
    // released only on return. A nonzero code means failure and ends the chain.
    if (heif_context_read_from_memory_without_copy(ctx, data.data(), data.size(), NULL).code
	    || heif_context_get_primary_image_handle(ctx, &handle).code
	    || heif_decode_image(handle, &image, heif_colorspace_RGB,
		heif_chroma_interleaved_RGBA, NULL).code) {
	fprintf(stderr, "%s: libheif error\n", path);
	exit(1);
    }
    size_t n = (size_t) heif_image_get_width(image, heif_channel_interleaved)
	    * heif_image_get_height(image, heif_channel_interleaved) * 4;
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(ctx);
    return n;
}
#endif

#ifdef BENCH_LIBJXL
/* JPEG XL to 8-bit RGBA with libjxl and its thread pool. */
size_t DecodeJxl(const char *path)
{
    std::vector<unsigned char> data = ReadFile(path);
    JxlDecoder *dec = JxlDecoderCreate(NULL);
    void *runner = JxlThreadParallelRunnerCreate(NULL, JxlThreadParallelRunnerDefaultNumWorkerThreads());
    JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner);
    // With only this event subscribed, a good file takes two turns of the loop below: one asking
    // for the output buffer, one reporting the finished image.
    JxlDecoderSubscribeEvents(dec, JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(dec, data.data(), data.size());
    JxlDecoderCloseInput(dec);
    JxlPixelFormat pf = {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    std::vector<unsigned char> pixels;
    for (;;) {
	JxlDecoderStatus st = JxlDecoderProcessInput(dec);
	if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
	    size_t n = 0;
	    JxlDecoderImageOutBufferSize(dec, &pf, &n);
	    // The decoder keeps the pointer handed over next, so pixels must not be resized again
	    // until the image is complete.
	    pixels.resize(n);
	    JxlDecoderSetImageOutBuffer(dec, &pf, pixels.data(), n);
	} else if (st == JXL_DEC_FULL_IMAGE) {
	    // Stops at the first complete image, so an animation counts as one frame.
	    break;
	} else {
	    // A request for more input ends here too, since the whole file was supplied at the start.
	    fprintf(stderr, "%s: libjxl error\n", path);
	    exit(1);
	}
    }
    JxlThreadParallelRunnerDestroy(runner);
    JxlDecoderDestroy(dec);
    return pixels.size();
}
#endif

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
	fprintf(stderr, "usage: %s png|jpeg|tiff|webp|qoi|jp2|avif|heif|jxl file ?file ...?\n",
		argv[0]);
	return 2;
    }
#ifdef BENCH_QOI
    // With any other number of arguments, qoi-write falls through to the codec names and is
    // reported as unknown.
    if (strcmp(argv[1], "qoi-write") == 0 && argc == 4) {
	return WriteQoi(argv[2], argv[3]);
    }
#endif
    // The decoder is chosen before the clock starts. Codecs left out of the build have no branch,
    // so their names end in the unknown codec message and status 2.
    size_t (*decode)(const char *) = NULL;
    if (strcmp(argv[1], "png") == 0) {
	decode = DecodePng;
    } else if (strcmp(argv[1], "jpeg") == 0) {
	decode = DecodeJpeg;
    } else if (strcmp(argv[1], "tiff") == 0) {
	decode = DecodeTiff;
#ifdef BENCH_WEBP
    } else if (strcmp(argv[1], "webp") == 0) {
	decode = DecodeWebp;
#endif
#ifdef BENCH_QOI
    } else if (strcmp(argv[1], "qoi") == 0) {
	decode = DecodeQoi;
#endif
#ifdef BENCH_OPENJPEG
    } else if (strcmp(argv[1], "jp2") == 0) {
	decode = DecodeJp2;
#endif
#ifdef BENCH_LIBAVIF
    } else if (strcmp(argv[1], "avif") == 0) {
	decode = DecodeAvif;
#endif
#ifdef BENCH_LIBHEIF
    } else if (strcmp(argv[1], "heif") == 0) {
	decode = DecodeHeif;
#endif
#ifdef BENCH_LIBJXL
    } else if (strcmp(argv[1], "jxl") == 0) {
	decode = DecodeJxl;
#endif
    } else {
	fprintf(stderr, "unknown codec %s\n", argv[1]);
	return 2;
    }
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    // A decoder that fails exits the process, so figures are printed only when every file was
    // decoded.
    for (int i = 2; i < argc; i++) {
	bytes += decode(argv[i]);
    }
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
	    std::chrono::steady_clock::now() - start).count();
    printf("usec %lld\nbytes %zu\n", (long long) usec, bytes);
    return 0;
}
