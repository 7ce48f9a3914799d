/*
 * variants.h --
 *
 *	What the fuzz targets share: the -format values with which they read
 *	every input (the plain name and options that take a reader down other
 *	paths), and the base64 form of an input.
 */
#ifndef RASTR_FUZZ_VARIANTS_H
#define RASTR_FUZZ_VARIANTS_H

#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifndef FUZZ_FORMAT
#error "FUZZ_FORMAT must name the format"
#endif

struct Variant {
    std::string format;	/* -format value */
    bool base64;	/* inline data as base64 text */
};

/* The -format values tried on every input: the plain name and options
 * that take the reader down other paths. Inline data goes binary for some
 * values and base64 for others; the text formats read plain text. */
inline std::vector<Variant> Variants()
{
    const std::string f = FUZZ_FORMAT;
    if (f == "gif") {
	return {{"gif", false}, {"gif -index 1", true}, {"gif 2", false}};
    }
    if (f == "tiff") {
	return {{"tiff", false}, {"tiff -index 1", true}};
    }
    if (f == "png") {
	return {{"png", false}, {"png -gamma 2.2 -alpha 0.5", true},
		{"png -matte 0 -gamma 0.3", false}};
    }
    if (f == "jpeg") {
	return {{"jpeg", false}, {"jpeg -fast -grayscale", true}};
    }
    if (f == "ppm") {
	return {{"ppm", false}, {"ppm -gamma 2.2 -min 10 -max 1000", true},
		{"ppm -scanorder BottomUp -verbose 1", false}};
    }
    if (f == "raw") {
	return {{"raw", false},
		{"raw -useheader 0 -width 7 -height 5 -nchan 3 -pixeltype short", true},
		{"raw -useheader 0 -width 3 -height 4 -nchan 1 -pixeltype float"
		 " -byteorder intel -scanorder BottomUp", false},
		{"raw -gamma 2.0 -min 1 -max 100 -verbose 1", false}};
    }
    if (f == "svg") {
	/* Text, and base64 of it; sizes by every option. */
	return {{"svg", false}, {"svg -scale 0.5", true}, {"svg -dpi 300 -scaletowidth 40", false},
		{"svg -scaletoheight 7", false}};
    }
    if (f == "webp") {
	return {{"webp", false}, {"webp -index 1 -verbose 1", true}, {"webp -index 2", false}};
    }
    if (f == "ico") {
	return {{"ico", false}, {"ico -index 1", true}, {"ico -index 2 -verbose 1", false}};
    }
    if (f == "dted") {
	return {{"dted", false}, {"dted -nchan 3 -gamma 2.0 -min -10 -max 500", true},
		{"dted -nomap 1 -verbose 1", false}};
    }
    if (f == "jp2") {
	return {{"jp2", false}, {"jp2 -reduce 1", true}};
    }
    if (f == "avif" || f == "heif" || f == "jxl") {
	return {{f, false}, {f + " -index 1", true}};
    }
    if (f == "xbm" || f == "xpm") {
	return {{f, false}};
    }
    if (f == "tga" || f == "sun" || f == "sgi" || f == "pcx") {
	/* -matte and -verbose change the read. */
	return {{f, false}, {f + " -matte 0 -verbose 1", true}};
    }
    return {{f, false}, {f, true}};
}

/* The -format values a writer target writes with, one per input (chosen
 * by a byte of it): the plain name and options that take the writer down
 * other paths (compressions, byte orders, lossless coding). "lossless"
 * says the file keeps every pixel of an opaque photo, "alpha" that it
 * keeps every pixel of a translucent one too (colour under alpha 0
 * included). */
struct WriteVariant {
    std::string format;
    bool lossless;
    bool alpha;
};

inline std::vector<WriteVariant> WriteVariants()
{
    const std::string f = FUZZ_FORMAT;
    if (f == "tiff") {
	return {{"tiff", true, false}, {"tiff -compression lzw", true, false},
		{"tiff -compression deflate -byteorder bigendian", true, false},
		{"tiff -compression packbits -byteorder littleendian", true, false},
		{"tiff -compression none -byteorder network", true, false},
		{"tiff -compression jpeg", false, false},
		{"tiff -compression pixarlog", false, false}};
    }
    if (f == "jpeg") {
	return {{"jpeg", false, false}, {"jpeg -quality 20 -progressive", false, false},
		{"jpeg -grayscale -optimize", false, false},
		{"jpeg -smooth 30 -quality 100", false, false}};
    }
    if (f == "webp") {
	return {{"webp", false, false}, {"webp -lossless 1 -exact 1", true, true},
		{"webp -lossless 1 -method 0", true, false},
		{"webp -quality 5 -method 6", false, false}};
    }
    const bool lossless = f == "bmp" || f == "pcx" || f == "png" || f == "ppm" || f == "sgi"
	    || f == "sun" || f == "tga" || f == "tiff" || f == "xpm" || f == "qoi" || f == "ico";
    return {{f, lossless, f == "png"}};
}

/* Base64 text of the input, in lines of 72 characters as Tk's own writers
 * make them (a new reference, held by the caller). */
inline Tcl_Obj *Base64(const uint8_t *data, size_t size)
{
    static const char alphabet[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(size * 4 / 3 + size / 54 + 8);
    size_t line = 0;
    for (size_t i = 0; i < size; i += 3) {
	uint32_t v = (uint32_t) data[i] << 16;
	if (i + 1 < size) v |= (uint32_t) data[i + 1] << 8;
	if (i + 2 < size) v |= data[i + 2];
	out += alphabet[(v >> 18) & 63];
	out += alphabet[(v >> 12) & 63];
	out += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
	out += i + 2 < size ? alphabet[v & 63] : '=';
	if (++line == 18) {
	    out += '\n';
	    line = 0;
	}
    }
    Tcl_Obj *o = Tcl_NewStringObj(out.data(), (int) out.size());
    Tcl_IncrRefCount(o);
    return o;
}

#endif
