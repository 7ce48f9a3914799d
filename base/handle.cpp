/*
 * handle.cpp --
 *
 *	Data handle I/O: channels (optionally through one process-wide
 *	read-ahead buffer), raw data objects, base64 text in and out.
 */
#define RAS_BASE_BUILD
#include "services.h"

#include <array>
#include <climits>
#include <cstring>

#include "cpu.h"

namespace {

const char alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Class of every character from NUL to 'z': a 6-bit value or one of
 * RAS_FILL, RAS_BLANK, RAS_INVALID, RAS_END. */
constexpr std::array<short, 'z' + 1> MakeDecodeTable()
{
    std::array<short, 'z' + 1> table{};
    for (auto &c : table) {
	c = RAS_INVALID;
    }
    for (int i = 0; i < 64; i++) {
	table[(unsigned char) "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i]] = (short) i;
    }
    table['\t'] = table['\n'] = table['\f'] = table['\r'] = table[' '] = RAS_BLANK;
    table['='] = RAS_FILL;
    table[0] = RAS_END;
    return table;
}
constexpr std::array<short, 'z' + 1> decodeTable = MakeDecodeTable();

/* The read-ahead buffer: one for the process, used by every buffered
 * channel read. readPos -1 means "refill before use". */
int bufferingOn = 0;
char readBuf[4096];
int readPos = -1;
int readLast = -1;

inline bool IsBlank(unsigned char c)
{
    return c <= 'z' && decodeTable[c] == RAS_BLANK;
}

/* Tcl_Read takes an int count: split larger requests. */
int64_t ChannelRead(Tcl_Channel chan, char *dst, size_t count)
{
    int64_t total = 0;
    while (count > 0) {
	int chunk = count > (size_t) (1 << 30) ? (1 << 30) : (int) count;
	int n = Tcl_Read(chan, dst, chunk);
	if (n < 0) {
	    return total > 0 ? total : n;
	}
	total += n;
	if (n < chunk) {
	    break;
	}
	dst += n;
	count -= (size_t) n;
    }
    return total;
}

int64_t ChannelWrite(Tcl_Channel chan, const char *src, size_t count)
{
    int64_t total = 0;
    while (count > 0) {
	int chunk = count > (size_t) (1 << 30) ? (1 << 30) : (int) count;
	int n = Tcl_Write(chan, src, chunk);
	if (n < 0) {
	    return n;
	}
	total += n;
	if (n < chunk) {
	    break;
	}
	src += n;
	count -= (size_t) n;
    }
    return total;
}

/* Serve count (> 0) bytes through the read-ahead buffer. */
int64_t BufferedRead(Tcl_Channel chan, char *dst, size_t count)
{
    int64_t copied = 0;
    for (;;) {
	if (readPos < 0) {
	    int n = Tcl_Read(chan, readBuf, (int) sizeof(readBuf));
	    readPos = 0;
	    readLast = n - 1;
	    if (readLast < 0) {
		return readLast;
	    }
	}
	size_t avail = (size_t) (readLast + 1 - readPos);
	if (avail >= count) {
	    memcpy(dst, readBuf + readPos, count);
	    readPos += (int) count;
	    return copied + (int64_t) count;
	}
	memcpy(dst, readBuf + readPos, avail);
	copied += (int64_t) avail;
	dst += avail;
	count -= avail;
	readPos = -1;
    }
}

/* For each position in a group of four characters, the 24-bit group
 * value that every byte contributes there, or BAD_CHAR for a byte that is
 * not in the alphabet (a blank, '=', anything else). */
const uint32_t BAD_CHAR = 0x80000000u;
struct QuadTable {
    uint32_t part[4][256];
    constexpr QuadTable() : part()
    {
	for (int c = 0; c < 256; c++) {
	    int v = c <= 'z' ? decodeTable[c] : RAS_INVALID;
	    for (int k = 0; k < 4; k++) {
		part[k][c] = v < 64 ? (uint32_t) v << (18 - 6 * k) : BAD_CHAR;
	    }
	}
    }
};
constexpr QuadTable quadTable;

#ifdef RAS_X86
/* 16 base64 characters to 12 bytes (in the low 12 of *out). Returns the
 * mask of the characters that are not in the alphabet (bit i for the
 * character at i); the groups of four before the first of them are
 * decoded all the same, the rest of *out is undefined. */
__attribute__((target("ssse3"))) inline int
Decode16Mask(const unsigned char *src, __m128i *out)
{
    const __m128i in = _mm_loadu_si128((const __m128i *) src);
    /* Validity and value by the two nibbles of each character: lo and hi
     * share a bit only for characters outside the alphabet; roll is what
     * to add to turn a character into its value, chosen by the high
     * nibble ('/' apart, being in the range of '+'). */
    const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
	    0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
	    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71,
	    0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i mask2F = _mm_set1_epi8(0x2f);
    const __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(in, 4), mask2F);
    const __m128i loNibbles = _mm_and_si128(in, mask2F);
    const __m128i lo = _mm_shuffle_epi8(lutLo, loNibbles);
    const __m128i hi = _mm_shuffle_epi8(lutHi, hiNibbles);
    const __m128i bad = _mm_and_si128(lo, hi);
    const int badMask = _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) ^ 0xFFFF;
    const __m128i eq2F = _mm_cmpeq_epi8(in, mask2F);
    const __m128i roll = _mm_shuffle_epi8(lutRoll, _mm_add_epi8(eq2F, hiNibbles));
    const __m128i v = _mm_add_epi8(in, roll);
    /* four 6-bit values to three bytes in each lane, then the lanes' bytes
     * in order */
    const __m128i ab = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    const __m128i abc = _mm_madd_epi16(ab, _mm_set1_epi32(0x00011000));
    *out = _mm_shuffle_epi8(abc, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12,
	    -1, -1, -1, -1));
    return badMask;
}

/* 16 base64 characters to 12 bytes; false, with *out undefined, when one
 * of them is not in the alphabet. */
__attribute__((target("ssse3"))) inline bool
Decode16(const unsigned char *src, __m128i *out)
{
    return Decode16Mask(src, out) == 0;
}

/*
 * Base64 text decoded 16 characters at a time while they are all of the
 * alphabet, into room bytes at dst (each store takes 16 bytes for its 12).
 * Whole lines of 72 characters and a line feed (the layout of every text
 * written here) go as five blocks and the feed: the fifth
 * block is the line's last 16 characters, stored over the fourth's last
 * bytes with the same values. A block with a line end ("\n" or "\r\n")
 * after whole groups of four (lines of 76 from MIME, 64 from PEM, 60 ...)
 * gives the groups before it, and the line end is passed over, as reading
 * byte by byte passes over blanks between groups. Returns the bytes
 * stored, with *pp and *leftp moved past what was decoded; the rest (a
 * blank elsewhere, '=', the end) is for the caller.
 */
__attribute__((target("ssse3"))) size_t
DecodeBlocks(const unsigned char **pp, int *leftp, unsigned char *dst, size_t room)
{
    const unsigned char *p = *pp;
    int left = *leftp;
    size_t stored = 0;
    __m128i b0, b1, b2, b3, b4;
    while (left >= 73 && room - stored >= 58 && p[72] == '\n' && Decode16(p, &b0)
	    && Decode16(p + 16, &b1) && Decode16(p + 32, &b2) && Decode16(p + 48, &b3)
	    && Decode16(p + 56, &b4)) {
	unsigned char *q = dst + stored;
	_mm_storeu_si128((__m128i *) q, b0);
	_mm_storeu_si128((__m128i *) (q + 12), b1);
	_mm_storeu_si128((__m128i *) (q + 24), b2);
	_mm_storeu_si128((__m128i *) (q + 36), b3);
	_mm_storeu_si128((__m128i *) (q + 42), b4);
	stored += 54;
	p += 73;
	left -= 73;
    }
    while (left >= 16 && room - stored >= 16) {
	const int bad = Decode16Mask(p, &b0);
	if (bad == 0) {
	    _mm_storeu_si128((__m128i *) (dst + stored), b0);
	    stored += 12;
	    p += 16;
	    left -= 16;
	    continue;
	}
	/* the groups before a line end, the bytes after them zero (as after
	 * every block), and the line end passed over */
	const int k = __builtin_ctz((unsigned) bad);
	const int eol = p[k] == '\n' ? 1 : p[k] == '\r' && k + 1 < left && p[k + 1] == '\n' ? 2 : 0;
	if ((k & 3) != 0 || eol == 0) {
	    break;
	}
	const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8((char) (k / 4 * 3)),
		_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
	_mm_storeu_si128((__m128i *) (dst + stored), _mm_and_si128(b0, keep));
	stored += (size_t) (k / 4 * 3);
	p += k + eol;
	left -= k + eol;
    }
    *pp = p;
    *leftp = left;
    return stored;
}
#endif

/* Base64 text at the start of a group of four characters (state 0): decode
 * whole groups of four alphabet characters while at least three bytes are
 * wanted, skipping the blanks between groups. Returns the bytes stored.
 * Whatever else comes (a blank inside a group, '=', the end, an invalid
 * character) is left to Ras_ReadByte, so the result, the cursor, the count
 * and the carry are those of reading byte by byte. */
size_t DecodeQuads(DataHandle *handle, unsigned char *dst, size_t count)
{
    const unsigned char *p = (const unsigned char *) handle->cursor;
    int left = handle->count;
    size_t stored = 0;
    while (count - stored >= 3 && left >= 4) {
#ifdef RAS_X86
	if (left >= 16 && count - stored >= 16 && RasHaveSsse3()) {
	    stored += DecodeBlocks(&p, &left, dst + stored, count - stored);
	    if (count - stored < 3 || left < 4) {
		break;
	    }
	}
#endif
	uint32_t v = quadTable.part[0][p[0]] | quadTable.part[1][p[1]]
		| quadTable.part[2][p[2]] | quadTable.part[3][p[3]];
	if (v & BAD_CHAR) {
	    if (p[0] <= 'z' && decodeTable[p[0]] == RAS_BLANK) {
		p++;
		left--;
		continue;
	    }
	    break;
	}
	dst[stored] = (unsigned char) (v >> 16);
	dst[stored + 1] = (unsigned char) (v >> 8);
	dst[stored + 2] = (unsigned char) v;
	stored += 3;
	p += 4;
	left -= 4;
    }
    handle->cursor = (char *) p;
    handle->count = left;
    if (stored > 0) {
	/* what byte-by-byte reading leaves: the third character's low bits */
	handle->carry = dst[stored - 1] & 0xC0;
    }
    return stored;
}

int64_t ReadCommon(DataHandle *handle, char *dst, size_t count)
{
    switch (handle->state) {
    case RAS_CHANNEL:
	if (!bufferingOn) {
	    return ChannelRead((Tcl_Channel) handle->cursor, dst, count);
	}
	if (count == 0) {
	    return 0;
	}
	return BufferedRead((Tcl_Channel) handle->cursor, dst, count);
    case RAS_RAW: {
	size_t n = count < (size_t) handle->count ? count : (size_t) handle->count;
	memcpy(dst, handle->cursor, n);
	handle->cursor += n;
	handle->count -= (int) n;
	return (int64_t) n;
    }
    default: {
	size_t stored = 0;
	while (stored < count) {
	    if (handle->state == 0) {
		stored += DecodeQuads(handle, (unsigned char *) dst + stored, count - stored);
		if (stored >= count) {
		    break;
		}
	    }
	    int c = Ras_ReadByte(handle);
	    if (c == RAS_END) {
		break;
	    }
	    dst[stored++] = (char) c;
	}
	return (int64_t) stored;
    }
    }
}

inline void Put(DataHandle *handle, char c)
{
    *handle->cursor++ = c;
}

/* A Tcl string holds at most INT_MAX bytes. Writes stop a little short of
 * that, so that the closing characters always fit. */
const size_t maxText = (size_t) INT_MAX - 1;
const size_t maxWrite = maxText - 16;

/* Make sure at least `need` characters fit after the cursor; false (and
 * nothing changed) when the text would grow beyond limit. */
bool Reserve(DataHandle *handle, size_t need, size_t limit = maxWrite)
{
    Tcl_DString *buffer = handle->text;
    size_t offset = (size_t) (handle->cursor - Tcl_DStringValue(buffer));
    if (offset + need + 1 > (size_t) Tcl_DStringLength(buffer)) {
	if (offset + need + 1 > limit) {
	    return false;
	}
	size_t grow = offset + need + 5120 < limit ? offset + need + 5120 : limit;
	Tcl_DStringSetLength(buffer, (int) grow);
	handle->cursor = Tcl_DStringValue(buffer) + offset;
    }
    return true;
}

/* Every pair of base64 characters, indexed by the 12 bits they encode. */
struct PairTable {
    char pair[4096][2];
    constexpr PairTable() : pair()
    {
	for (int v = 0; v < 4096; v++) {
	    pair[v][0] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[v >> 6];
	    pair[v][1] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[v & 63];
	}
    }
};
constexpr PairTable pairs;

#ifdef RAS_X86
/* 12 bytes (of the 16 loaded) to 16 base64 characters. */
__attribute__((target("ssse3"))) inline __m128i
Encode12(const unsigned char *src)
{
    __m128i in = _mm_loadu_si128((const __m128i *) src);
    /* each 32-bit lane gets the three bytes of one group as b1 b0 b2 b1 */
    in = _mm_shuffle_epi8(in, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    /* the four 6-bit values of each group, one in each byte: the multiplies
     * shift the fields of the 16-bit halves into place */
    const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
    const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
    const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
    const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
    const __m128i v = _mm_or_si128(t1, t3);
    /* to characters: each range of values (A-Z, a-z, 0-9, +, /) has one
     * offset, looked up by a small index made from the value */
    __m128i idx = _mm_subs_epu8(v, _mm_set1_epi8(51));
    const __m128i less = _mm_cmpgt_epi8(_mm_set1_epi8(26), v);
    idx = _mm_or_si128(idx, _mm_and_si128(less, _mm_set1_epi8(13)));
    const __m128i shift = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
	    '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63,
	    'A', 0, 0);
    return _mm_add_epi8(_mm_shuffle_epi8(shift, idx), v);
}

/*
 * Pairs of whole lines: 108 bytes, nine groups of 12, become two lines of
 * 72 characters and their line feeds. The fifth group straddles the end
 * of the first line, so its characters go out in two halves around the
 * line feed. Every load takes 16 bytes for 12: src must hold 4 bytes more
 * than the pairs. Returns the cursor after the text.
 */
__attribute__((target("ssse3"))) char *
EncodeLinePairs(const unsigned char *src, char *out, size_t pairs)
{
    for (size_t p = 0; p < pairs; p++, src += 108, out += 146) {
	for (int k = 0; k < 4; k++) {
	    _mm_storeu_si128((__m128i *) (out + 16 * k), Encode12(src + 12 * k));
	}
	__m128i middle = Encode12(src + 48);
	_mm_storel_epi64((__m128i *) (out + 64), middle);
	out[72] = '\n';
	_mm_storel_epi64((__m128i *) (out + 73), _mm_srli_si128(middle, 8));
	for (int k = 0; k < 4; k++) {
	    _mm_storeu_si128((__m128i *) (out + 81 + 16 * k), Encode12(src + 60 + 12 * k));
	}
	out[145] = '\n';
    }
    return out;
}

#endif

/* Base64 output of count bytes. A line holds 54 bytes: Ras_WriteByte
 * counts the bytes of the line and ends it after the byte that finds the
 * count above 52. Whole groups of three bytes that start a group (state 0)
 * at a line count of at most 51 therefore become four characters at once,
 * the group at 51 followed by the line feed; anything else (a partial
 * group, the last one or two bytes) goes through Ras_WriteByte. The text,
 * the carry and the count are those of writing byte by byte. Returns the
 * bytes consumed. */
size_t EncodeTriples(DataHandle *handle, const unsigned char *src, size_t count)
{
    size_t i = 0;
    while (count - i >= 3) {
#ifdef RAS_X86
	/* at the start of a line, whole pairs of lines at once */
	if (handle->state == 0 && handle->count == 0 && count - i >= 112 && RasHaveSsse3()) {
	    size_t pairs = (count - i - 4) / 108;
	    if (Reserve(handle, 146 * pairs + 5)) {
		handle->cursor = EncodeLinePairs(src + i, handle->cursor, pairs);
		i += 108 * pairs;
		handle->carry = (int) (((unsigned) src[i - 3] << 16)
			| ((unsigned) src[i - 2] << 8) | src[i - 1]);
		continue;
	    }
	}
#endif
	if (handle->state != 0 || handle->count > 51) {
	    if (Ras_WriteByte(src[i], handle) == RAS_END) {
		return i;
	    }
	    i++;
	    continue;
	}
	/* the groups that start at a count of at most 50 need no line feed */
	size_t groups = (size_t) (53 - handle->count) / 3;
	if (groups > (count - i) / 3) {
	    groups = (count - i) / 3;
	}
	if (!Reserve(handle, 4 * groups + 5)) {
	    return i;	/* the text is full: byte writes end it */
	}
	char *out = handle->cursor;
	unsigned v = 0;
	for (size_t g = 0; g < groups; g++) {
	    v = ((unsigned) src[i] << 16) | ((unsigned) src[i + 1] << 8) | src[i + 2];
	    memcpy(out, pairs.pair[v >> 12], 2);
	    memcpy(out + 2, pairs.pair[v & 4095], 2);
	    out += 4;
	    i += 3;
	}
	handle->count += 3 * (int) groups;
	if (handle->count == 51 && count - i >= 3) {
	    v = ((unsigned) src[i] << 16) | ((unsigned) src[i + 1] << 8) | src[i + 2];
	    memcpy(out, pairs.pair[v >> 12], 2);
	    memcpy(out + 2, pairs.pair[v & 4095], 2);
	    out[4] = '\n';
	    out += 5;
	    i += 3;
	    groups++;
	    handle->count = 0;
	}
	if (groups > 0) {
	    handle->carry = (int) v;
	}
	handle->cursor = out;
    }
    return i;
}

int64_t WriteCommon(DataHandle *handle, const char *src, size_t count)
{
    if (handle->state == RAS_CHANNEL) {
	return ChannelWrite((Tcl_Channel) handle->cursor, src, count);
    }
    if (handle->state >= 0 && handle->state <= 2) {
	Tcl_DString *buffer = handle->text;
	size_t offset = (size_t) (handle->cursor - Tcl_DStringValue(buffer));
	size_t needed = offset + count + count / 3 + count / 52;
	if ((size_t) buffer->spaceAvl <= needed + 1024 && needed + 5120 <= maxWrite) {
	    Tcl_DStringSetLength(buffer, (int) (needed + 5120));
	    handle->cursor = Tcl_DStringValue(buffer) + offset;
	}
    }
    size_t i = 0;
    if (handle->state >= 0 && handle->state <= 2) {
	i = EncodeTriples(handle, (const unsigned char *) src, count);
    }
    for (; i < count; i++) {
	if (Ras_WriteByte((unsigned char) src[i], handle) == RAS_END) {
	    break;
	}
    }
    return (int64_t) i;
}

/*
 * The bytes of a data object that is a string, not a byte array, when
 * every character is ASCII: they are then the same as its byte-array form,
 * which would cost a conversion (and a copy) of the whole string. Base64
 * text given as a string is the common case. NULL when the object is a
 * byte array or holds other characters.
 */
char *
AsciiBytes(Tcl_Obj *data, size_t *lengthPtr)
{
    static const Tcl_ObjType *byteArrayType = Tcl_GetObjType("bytearray");
    if (data == NULL || data->bytes == NULL || data->typePtr == byteArrayType
	    || data->length <= 0) {
	return NULL;
    }
    const unsigned char *p = (const unsigned char *) data->bytes;
    size_t n = (size_t) data->length, i = 0;
    uint64_t high = 0;
    for (; i + 8 <= n; i += 8) {
	uint64_t w;
	memcpy(&w, p + i, 8);
	high |= w;
    }
    for (; i < n; i++) {
	high |= p[i];
    }
    if (high & 0x8080808080808080ull) {
	return NULL;
    }
    *lengthPtr = n;
    return data->bytes;
}

} // namespace

extern "C" Tcl_Channel
Ras_OpenImageFile(Tcl_Interp *interp, const char *fileName, int permissions)
{
    const char *mode = permissions ? "w" : "r";
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, fileName, mode, permissions);
    if (chan == NULL) {
	return NULL;
    }
    if (Tcl_SetChannelOption(interp, chan, "-buffersize", "131072") != TCL_OK
	    || Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) {
	Tcl_Close(interp, chan);
	return NULL;
    }
    return chan;
}

extern "C" int
Ras_BeginRead(Tcl_Obj *data, int firstByte, DataHandle *handle)
{
    size_t length = 0;
    handle->cursor = AsciiBytes(data, &length);
    if (handle->cursor == NULL) {
	handle->cursor = (char *) Ras_ObjBytesEx(data, &length);
    }
    handle->count = length > (size_t) INT_MAX ? INT_MAX : (int) length;
    if (handle->count > 0 && (signed char) handle->cursor[0] == firstByte) {
	handle->state = RAS_RAW;
	return 1;
    }
    char expected = alphabet[(firstByte >> 2) & 63];
    while (handle->count > 0 && IsBlank((unsigned char) *handle->cursor)) {
	handle->cursor++;
	handle->count--;
    }
    if (handle->count == 0 || *handle->cursor != expected) {
	handle->state = RAS_END;
	return 0;
    }
    handle->state = 0;
    return 1;
}

extern "C" void
Ras_BeginWrite(Tcl_DString *buffer, DataHandle *handle)
{
    Tcl_DStringSetLength(buffer, buffer->spaceAvl);
    handle->text = buffer;
    handle->cursor = Tcl_DStringValue(buffer);
    handle->state = 0;
    handle->count = 0;
}

extern "C" int
Ras_ReadByte(DataHandle *handle)
{
    if (handle->state == RAS_RAW) {
	if (handle->count <= 0) {
	    handle->state = RAS_END;
	    return RAS_END;
	}
	handle->count--;
	return (unsigned char) *handle->cursor++;
    }
    if (handle->state < 0 || handle->state > 3) {
	return RAS_END;
    }
    for (;;) {
	if (handle->count <= 0) {
	    handle->state = RAS_END;
	    return RAS_END;
	}
	unsigned char c = (unsigned char) *handle->cursor++;
	handle->count--;
	if (c > 'z') {
	    handle->state = RAS_END;
	    return RAS_END;
	}
	int v = decodeTable[c];
	if (v == RAS_BLANK) {
	    continue;
	}
	if (v > 63) {
	    handle->state = RAS_END;
	    return RAS_END;
	}
	int result;
	switch (handle->state) {
	case 0:
	    handle->carry = v << 2;
	    handle->state = 1;
	    continue;
	case 1:
	    result = handle->carry | (v >> 4);
	    handle->carry = (v << 4) & 0xFF;
	    handle->state = 2;
	    return result;
	case 2:
	    result = handle->carry | (v >> 2);
	    handle->carry = (v << 6) & 0xFF;
	    handle->state = 3;
	    return result;
	default:
	    result = handle->carry | v;
	    handle->state = 0;
	    return result;
	}
    }
}

extern "C" int
Ras_ReadBytes(DataHandle *handle, char *dst, int count)
{
    if (count <= 0) {
	return 0;
    }
    return (int) ReadCommon(handle, dst, (size_t) count);
}

extern "C" int64_t
Ras_ReadBlock(DataHandle *handle, char *dst, size_t count)
{
    return ReadCommon(handle, dst, count);
}

extern "C" void
Ras_SetReadBuffering(int on)
{
    bufferingOn = on;
    if (on) {
	memset(readBuf, 0, sizeof(readBuf));
	readPos = -1;
	readLast = -1;
    }
}

extern "C" int
Ras_WriteByte(int byte, DataHandle *handle)
{
    if (byte == RAS_END) {
	if (handle->state >= 0 && handle->state <= 2 && Reserve(handle, 4, maxText)) {
	    if (handle->state == 1) {
		Put(handle, alphabet[(handle->carry << 4) & 0x30]);
		Put(handle, '=');
		Put(handle, '=');
	    } else if (handle->state == 2) {
		Put(handle, alphabet[(handle->carry << 2) & 0x3C]);
		Put(handle, '=');
	    }
	    Tcl_DStringSetLength(handle->text,
		    (int) (handle->cursor - Tcl_DStringValue(handle->text)));
	}
	handle->state = RAS_END;
	return RAS_END;
    }
    if (handle->state == RAS_CHANNEL) {
	char b = (char) byte;
	if (Tcl_Write((Tcl_Channel) handle->cursor, &b, 1) > 0) {
	    return byte;
	}
	return RAS_END;
    }
    if (handle->state < 0 || handle->state > 2) {
	return RAS_END;
    }
    /* A single byte needs at most two characters and a line feed; grow the
     * string here too, so that no sequence of calls can overrun it. */
    if (!Reserve(handle, 4)) {
	return RAS_END;
    }
    int b = byte & 0xFF;
    int v;
    switch (handle->state) {
    case 0:
	Put(handle, alphabet[b >> 2]);
	handle->carry = b;
	handle->state = 1;
	break;
    case 1:
	v = (handle->carry << 8) | b;
	Put(handle, alphabet[(v >> 4) & 63]);
	handle->carry = v;
	handle->state = 2;
	break;
    default:
	v = (handle->carry << 8) | b;
	Put(handle, alphabet[(v >> 6) & 63]);
	Put(handle, alphabet[v & 63]);
	handle->carry = v;
	handle->state = 0;
	break;
    }
    if (handle->count > 52) {
	Put(handle, '\n');
	handle->count = 0;
    } else {
	handle->count++;
    }
    return b;
}

extern "C" int
Ras_WriteBytes(DataHandle *handle, const char *src, int count)
{
    if (count <= 0) {
	return 0;
    }
    return (int) WriteCommon(handle, src, (size_t) count);
}

extern "C" int64_t
Ras_WriteBlock(DataHandle *handle, const char *src, size_t count)
{
    return WriteCommon(handle, src, count);
}
