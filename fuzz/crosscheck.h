/*
 * crosscheck.h --
 *
 *	The independent decoder of a writer target: the format's reference
 *	library (libpng, libjpeg, libtiff, libwebp), linked into the target
 *	alone, decodes what our writer wrote, so that a file only our own
 *	reader accepts is found. The build defines one of FUZZ_CHECK_PNG,
 *	FUZZ_CHECK_JPEG, FUZZ_CHECK_TIFF, FUZZ_CHECK_WEBP for the writers that
 *	have one, and compiles crosscheck.cpp into that target only.
 */
#ifndef RASTR_FUZZ_CROSSCHECK_H
#define RASTR_FUZZ_CROSSCHECK_H

#include <cstddef>
#include <string>
#include <vector>

#if defined(FUZZ_CHECK_PNG) || defined(FUZZ_CHECK_JPEG) || defined(FUZZ_CHECK_TIFF) \
	|| defined(FUZZ_CHECK_WEBP)
#define FUZZ_CROSSCHECK 1
#endif

struct Decoded {
    int width = 0, height = 0;
    bool pixels = false;		/* rgba holds the picture */
    std::vector<unsigned char> rgba;	/* width x height x 4, when pixels */
    std::string error;			/* why the library refused it */
};

/* The library's name, for messages. */
const char *IndependentDecoder();

/* Decodes a whole file. False, with out->error set, when the library
 * refuses it or warns about it (our writer's files must be clean). */
bool DecodeIndependently(const unsigned char *data, size_t size, Decoded *out);

#endif
