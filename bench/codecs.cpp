/*
 * codecs.cpp --
 *
 *	The floor for the compressed formats: decode PNG, JPEG, TIFF or WebP files
 *	into one memory buffer per image with the bare library, no Tcl, no
 *	photo. Prints "usec N" (time spent decoding all files, file I/O
 *	included, process start-up not) and "bytes N" (pixel bytes produced).
 *
 *	rastr-bench-codecs png|jpeg|tiff|webp file ?file ...?
 */
#include <png.h>
#include <cstdio>
#include <jpeglib.h>
#include <tiffio.h>
#ifdef BENCH_WEBP
#include <webp/decode.h>
#endif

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
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
	fprintf(stderr, "%s: libpng error\n", path);
	exit(1);
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<unsigned char> pixels(rowBytes * h);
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

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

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
    size_t rowBytes = (size_t) cinfo.output_width * cinfo.output_components;
    std::vector<unsigned char> pixels(rowBytes * cinfo.output_height);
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
	exit(1);
    }
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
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
    uint8_t *rgba = WebPDecodeRGBA(data.data(), data.size(), &w, &h);
    if (!rgba) {
	fprintf(stderr, "%s: libwebp error\n", path);
	exit(1);
    }
    WebPFree(rgba);
    return (size_t) w * h * 4;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
	fprintf(stderr, "usage: %s png|jpeg|tiff|webp file ?file ...?\n", argv[0]);
	return 2;
    }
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
    } else {
	fprintf(stderr, "unknown codec %s\n", argv[1]);
	return 2;
    }
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 2; i < argc; i++) {
	bytes += decode(argv[i]);
    }
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
	    std::chrono::steady_clock::now() - start).count();
    printf("usec %lld\nbytes %zu\n", (long long) usec, bytes);
    return 0;
}
