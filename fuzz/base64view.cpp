/*
 * base64view.cpp --
 *
 *	Fuzz target of the frame's base64 view, against the base's decoder:
 *	the bytes a view gives, at any offset and of any length, must be
 *	those of reading the same text through a handle to its end, and its
 *	size the number of those bytes; and the base's block decoder must
 *	give what reading the text a byte at a time gives. The frame and the base's handle code
 *	are compiled into the target itself (no Tcl interpreter, no Tk); the
 *	services table holds the base's read procedure.
 *
 *	The input's first bytes choose how its text is made: the rest as it
 *	is (any characters, any layout), or the base64 of the rest laid out
 *	in lines of a length (LF or CRLF ends, the last line short, '=' fill
 *	or none, blanks after it) with one character spoiled or put in at a
 *	place the input gives. Then come the ranges to read.
 */
#include "frame.h"

#include <cstdlib>
#include <string>
#include <vector>

/* The base's own read procedures (the frame reaches them through the
 * table). */
extern "C" int64_t BaseReadBlock(DataHandle *handle, char *dst, size_t count)
	__asm__("Ras_ReadBlock");
extern "C" int BaseReadByte(DataHandle *handle) __asm__("Ras_ReadByte");

/* The base's handle code takes data objects' bytes from base.cpp, which
 * this target leaves out: no object is read here. */
extern "C" unsigned char *BaseObjBytes(Tcl_Obj *, size_t *) __asm__("Ras_ObjBytesEx");
extern "C" unsigned char *
BaseObjBytes(Tcl_Obj *, size_t *lengthPtr)
{
    *lengthPtr = 0;
    return NULL;
}

namespace {

const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* The input's bytes as numbers, from its start; 0 when they run out. */
struct Input {
    const uint8_t *p;
    size_t n;
    unsigned Byte()
    {
	if (n == 0) {
	    return 0;
	}
	n--;
	return *p++;
    }
    unsigned Word() { return Byte() | (Byte() << 8); }
};

std::string
Encode(const uint8_t *p, size_t n, bool fill)
{
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
	uint32_t v = (uint32_t) p[i] << 16;
	if (i + 1 < n) v |= (uint32_t) p[i + 1] << 8;
	if (i + 2 < n) v |= p[i + 2];
	const size_t chars = n - i >= 3 ? 4 : n - i + 1;
	for (size_t k = 0; k < 4; k++) {
	    if (k < chars) {
		out += letters[(v >> (18 - 6 * k)) & 63];
	    } else if (fill) {
		out += '=';
	    }
	}
    }
    return out;
}

/* The text of the input: as it is, or laid out from the base64 of its
 * bytes. */
std::string
MakeText(Input &in)
{
    const unsigned how = in.Byte();
    if ((how & 3) == 0) {
	return std::string((const char *) in.p, in.n);
    }
    const size_t line = 1 + in.Byte() % 100;
    const bool crlf = (how & 4) != 0;
    const bool fill = (how & 8) != 0;
    const unsigned spoil = how >> 4;	/* 0-7: nothing; else a kind of change */
    const size_t at = in.Word();
    const unsigned c = in.Byte();
    const size_t bytes = in.Byte() * 4;	/* how much of the rest is data */
    const size_t take = bytes < in.n ? bytes : in.n;
    std::string letters64 = Encode(in.p, take, fill);
    in.p += take;
    in.n -= take;
    std::string text;
    for (size_t i = 0; i < letters64.size(); i += line) {
	if (i > 0) {
	    text += crlf ? "\r\n" : "\n";
	}
	text += letters64.substr(i, line);
    }
    if (how & 2) {
	text += (how & 1) ? "\n" : " \r\n\t\n";
    }
    if (spoil >= 8 && !text.empty()) {
	const size_t i = at % (text.size() + 1);
	if (spoil & 1) {
	    text.insert(i, 1, (char) c);
	} else if (i < text.size()) {
	    text[i] = (char) c;
	}
    }
    return text;
}

RasServices services;

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    services.readBlock = BaseReadBlock;
    rasServicesPtr = &services;
    Input in = {data, size};
    const std::string text = MakeText(in);

    /* a handle over the text as the base begins one over base64: from its
     * first character that is no blank (the base then checks a letter) */
    DataHandle handle;
    handle.text = NULL;
    handle.cursor = (char *) text.data();
    handle.count = (int) text.size();
    handle.carry = 0;
    handle.state = 0;
    while (handle.count > 0 && strchr(" \t\n\r\f", *handle.cursor) != NULL
	    && *handle.cursor != '\0') {
	handle.cursor++;
	handle.count--;
    }

    std::vector<unsigned char> whole(text.size() / 4 * 3 + 3);
    DataHandle copy = handle;
    const int64_t n = BaseReadBlock(&copy, (char *) whole.data(), whole.size());
    const size_t decoded = n > 0 ? (size_t) n : 0;

    /* the block decoder gives what reading byte by byte gives */
    DataHandle bytes = handle;
    for (size_t i = 0;; i++) {
	const int c = BaseReadByte(&bytes);
	if (c == RAS_END) {
	    if (i != decoded) {
		abort();
	    }
	    break;
	}
	if (i >= decoded || c != whole[i]) {
	    abort();
	}
    }

    RasBase64View view;
    if (!view.Init(&handle)) {
	abort();
    }
    if (view.Size() != decoded) {
	abort();
    }
    std::vector<unsigned char> got(decoded + 8);
    if (view.Read(0, decoded + 8, got.data()) != decoded
	    || memcmp(got.data(), whole.data(), decoded) != 0) {
	abort();
    }
    for (int r = 0; r < 16 && in.n > 0; r++) {
	const uint64_t offset = in.Byte() & 0x80 ? (uint64_t) in.Word() << 48 | in.Word()
		: in.Word() % (decoded + 2);
	const size_t length = in.Word() % (decoded + 4);
	const size_t want = offset >= decoded ? 0
		: (length < decoded - offset ? length : decoded - offset);
	std::vector<unsigned char> part(length + 1);
	if (view.Read(offset, length, part.data()) != want
		|| (want > 0 && memcmp(part.data(), whole.data() + offset, want) != 0)) {
	    abort();
	}
    }
    return 0;
}
