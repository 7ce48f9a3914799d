/*
 * dib.cpp --
 *
 *	The device-independent bitmap shared by BMP files and ICO/CUR
 *	entries (see dib.h).
 *
 *	Info headers: the OS/2 1.x core header (12 bytes: 16-bit unsigned
 *	sides, 3-byte palette entries); the OS/2 2.x header, which may be cut
 *	to any size from 16 to 64 bytes (missing fields are 0; compression 3
 *	is Huffman 1D and 4 is RLE24 there); the Windows header of 40 bytes,
 *	its 52- and 56-byte forms that hold the red, green, blue (and alpha)
 *	masks, and the V4 (108) and V5 (124) headers. Colour-space fields and
 *	profiles are not used.
 *
 *	libpng and libjpeg report errors by a longjmp into the function that
 *	armed the jump buffer; those functions (PngDecodeCore, JpegDecodeCore,
 *	PngEncodeCore) keep no object with a destructor, and what they
 *	allocate is recorded in a plain record that their caller releases.
 */
#include "dib.h"

#include <png.h>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>

/* ---- Headers ------------------------------------------------------------- */

bool
DibHeaderSizeKnown(uint32_t size)
{
    return size == 12 || (size >= 16 && size <= 64) || size == 108 || size == 124;
}

/* Masks of the default layouts, and all-zero bit fields taken as those. */
static void
DefaultMasks(DibHeader *h, bool force)
{
    if (!force && (h->masks[0] | h->masks[1] | h->masks[2]) != 0) {
	return;
    }
    if (h->bits == 16) {
	h->masks[0] = 0x7C00;
	h->masks[1] = 0x03E0;
	h->masks[2] = 0x001F;
    } else {
	h->masks[0] = 0x00FF0000;
	h->masks[1] = 0x0000FF00;
	h->masks[2] = 0x000000FF;
    }
}

/* The masks in force once the header (and any masks after it) is read:
 * bit fields keep theirs (all zero: the default layout) and take an alpha
 * mask where the header holds one; other kinds use the default layout. */
static void
SettleMasks(DibHeader *h)
{
    if (h->kind == DIB_BITFIELDS) {
	DefaultMasks(h, false);
	h->alphaMask = h->masks[3] != 0
		&& (h->compression == 6 || (h->maskFields && h->size >= 56));
    } else {
	DefaultMasks(h, true);
	h->alphaMask = false;
    }
}

/* Run-length data whose variant follows the bit count. */
static DibKind
RleByBits(unsigned bits)
{
    return bits == 4 ? DIB_RLE4 : DIB_RLE8;
}

void
DibParseHeader(const unsigned char *buf, uint32_t size, DibHeader *h)
{
    unsigned char b[124];
    memset(b, 0, sizeof(b));
    memcpy(b, buf, size > sizeof(b) ? sizeof(b) : size);
    memset(h, 0, sizeof(*h));
    h->size = size;
    h->entrySize = 4;
    bool os2 = false;
    if (size == 12) {
	h->width = RasLe16(b + 4);
	h->height = RasLe16(b + 6);
	h->planes = RasLe16(b + 8);
	h->bits = RasLe16(b + 10);
	h->entrySize = 3;
	h->name = "OS/2 1.x";
    } else {
	h->width = (int32_t) RasLe32(b + 4);
	int64_t height = (int32_t) RasLe32(b + 8);
	h->topDown = height < 0;
	h->height = height < 0 ? -height : height;
	h->planes = RasLe16(b + 12);
	h->bits = RasLe16(b + 14);
	h->compression = RasLe32(b + 16);
	h->imageSize = RasLe32(b + 20);
	h->coloursUsed = RasLe32(b + 32);
	os2 = size != 40 && size != 52 && size != 56 && size != 108 && size != 124;
	h->name = os2 ? "OS/2 2.x" : size == 40 ? "Windows 3" : size == 52 ? "V2"
		: size == 56 ? "V3" : size == 108 ? "V4" : "V5";
	if (!os2 && size >= 52) {
	    h->maskFields = true;
	    for (int i = 0; i < 3; i++) {
		h->masks[i] = RasLe32(b + 40 + 4 * i);
	    }
	    if (size >= 56) {
		h->masks[3] = RasLe32(b + 52);
	    }
	}
    }

    const unsigned bits = h->bits;
    switch (h->compression) {
    case 0:
	h->kind = DIB_RGB;
	break;
    case 1:
    case 2:
	h->kind = RleByBits(bits);
	break;
    case 3:
	if (os2 || (size == 40 && bits == 1)) {
	    h->kind = DIB_HUFFMAN;
	} else {
	    h->kind = bits == 16 || bits == 32 ? DIB_BITFIELDS : DIB_RGB;
	}
	break;
    case 4:
	/* RLE24 in OS/2 2.x; a JPEG stream (bit count 0) in Windows. Older
	 * files with 4 or 8 bits hold run-length data by the bit count. */
	h->kind = bits == 24 ? DIB_RLE24 : bits == 4 || bits == 8 ? RleByBits(bits) : DIB_JPEG;
	break;
    case 5:
	h->kind = DIB_PNG;
	break;
    case 6:
	h->kind = bits == 16 || bits == 32 ? DIB_BITFIELDS : DIB_RGB;
	break;
    default:
	h->kind = RleByBits(bits);
	break;
    }
    SettleMasks(h);
}

unsigned
DibMaskBytes(const DibHeader &h)
{
    if (h.maskFields || h.size != 40) {
	return 0;
    }
    return h.compression == 3 ? 12 : h.compression == 6 ? 16 : 0;
}

void
DibTakeMasks(DibHeader *h, const unsigned char *buf)
{
    for (int i = 0; i < 3; i++) {
	h->masks[i] = RasLe32(buf + 4 * i);
    }
    h->masks[3] = h->compression == 6 ? RasLe32(buf + 12) : 0;
    SettleMasks(h);
}

bool
DibHasAlpha(const DibHeader &h, bool alpha32)
{
    switch (h.kind) {
    case DIB_RLE4:
    case DIB_RLE8:
    case DIB_RLE24:
    case DIB_PNG:
	return true;
    case DIB_BITFIELDS:
	return h.alphaMask;
    case DIB_RGB:
	return h.bits == 64 || (alpha32 && h.bits == 32);
    default:
	return false;
    }
}

/* ---- Bytes ----------------------------------------------------------------- */

size_t
DibStream::Some(unsigned char *dst, size_t n)
{
    if (handle == NULL) {
	size_t left = pos < length ? length - (size_t) pos : 0;
	size_t take = n < left ? n : left;
	memcpy(dst, data + pos, take);
	pos += take;
	return take;
    }
    size_t got = 0;
    while (got < n) {
	size_t piece = n - got > ((size_t) 1 << 30) ? ((size_t) 1 << 30) : n - got;
	int64_t r = Ras_ReadBlock(handle, (char *) dst + got, piece);
	if (r <= 0) {
	    break;
	}
	got += (size_t) r;
	if ((size_t) r < piece) {
	    break;
	}
    }
    pos += got;
    return got;
}

bool
DibStream::Skip(uint64_t n)
{
    if (handle == NULL) {
	uint64_t left = pos < length ? length - pos : 0;
	if (n > left) {
	    pos = length;
	    return false;
	}
	pos += n;
	return true;
    }
    if (!RasSkip(handle, n)) {
	return false;
    }
    pos += n;
    return true;
}

bool
DibStream::Rest(uint64_t limit, RasBytes *out)
{
    unsigned char buf[16384];
    uint64_t taken = 0;
    for (;;) {
	size_t want = sizeof(buf);
	if (limit != 0 && limit - taken < want) {
	    want = (size_t) (limit - taken);
	}
	if (want == 0) {
	    return true;
	}
	size_t n = Some(buf, want);
	if (n > 0 && !out->Append(buf, n)) {
	    return false;
	}
	taken += n;
	if (n < want) {
	    return true;
	}
    }
}

/* ---- Palette ----------------------------------------------------------------- */

/* Every entry black and opaque. */
DibPalette::DibPalette() : count(0)
{
    for (int i = 0; i < 256; i++) {
	rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = 0;
	rgba[4 * i + 3] = 255;
    }
}

bool
DibPalette::Read(DibStream *stream, const DibHeader &header, uint64_t entries)
{
    unsigned char e[4];
    const unsigned size = header.entrySize;
    uint64_t keep = entries > 256 ? 256 : entries;
    for (uint64_t i = 0; i < keep; i++) {
	if (!stream->Read(e, size)) {
	    return false;
	}
	rgba[4 * i] = e[2];
	rgba[4 * i + 1] = e[1];
	rgba[4 * i + 2] = e[0];
	count = (unsigned) i + 1;
    }
    return entries <= keep || stream->Skip((entries - keep) * size);
}

/* ---- Pixels ------------------------------------------------------------------ */

namespace {

/* One channel of a masked pixel, scaled to 0..255 by its own range, so that
 * the largest value of any width is 255. A mask of no bits gives 0. */
struct Channel {
    uint32_t mask;
    int shift;
    uint64_t max;
    void Set(uint32_t m)
    {
	mask = m;
	shift = m ? __builtin_ctz(m) : 0;
	max = m ? (uint64_t) (m >> shift) : 0;
    }
    unsigned char Get(uint32_t pixel) const
    {
	if (max == 0) {
	    return 0;
	}
	uint64_t v = (uint64_t) ((pixel & mask) >> shift);
	return (unsigned char) ((v * 255 + max / 2) / max);
    }
};

/* The RGBA bytes of a pixel through its channel masks (alpha 255 when the
 * masks give none). */
inline void
MaskedPixel(const Channel ch[4], uint32_t p, bool alpha, unsigned char *dst)
{
    dst[0] = ch[0].Get(p);
    dst[1] = ch[1].Get(p);
    dst[2] = ch[2].Get(p);
    dst[3] = alpha ? ch[3].Get(p) : 255;
}

/* 64-bit pixels: blue, green, red, alpha as signed 2.13 fixed point in
 * linear light; colours go to sRGB, alpha stays linear. */
struct Linear64 {
    unsigned char srgb[8193];
    unsigned char lin[8193];
    Linear64()
    {
	for (int i = 0; i <= 8192; i++) {
	    double c = i / 8192.0;
	    double s = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
	    srgb[i] = (unsigned char) std::lround(s * 255.0);
	    lin[i] = (unsigned char) std::lround(c * 255.0);
	}
    }
    static int Clamp(unsigned v)
    {
	int s = (int16_t) v;
	return s < 0 ? 0 : s > 8192 ? 8192 : s;
    }
};

/* The conversion tables of 64-bit pixels, made on first use. */
const Linear64 &
LinearTable()
{
    static const Linear64 table;
    return table;
}

/*
 * Uncompressed rows (1, 2, 4, 8 bits through the palette; 16 and 32 bits
 * through masks or, for plain 32 bits, as blue, green, red and a byte that
 * is alpha only when asked for; 24 bits; 64 bits). Rows are padded to four
 * bytes; only the wanted rows are read, and of each only the bytes up to
 * the wanted right edge. Returns TCL_OK (also when the data ends early
 * without zero-filling: the rows missing are not given), or TCL_ERROR with
 * the sink's error or an empty result when no memory.
 */
int
DecodeUncompressed(DibStream *stream, const DibHeader &h, const DibPalette &pal,
	const DibTarget &t, DibRowSink *sink)
{
    const unsigned bits = h.bits;
    const uint64_t rowBytes = ((uint64_t) bits * (uint64_t) h.width + 31) / 32 * 4;
    const uint64_t keepBytes = ((uint64_t) bits * (uint64_t) t.keepWidth + 31) / 32 * 4;
    RasBuffer<unsigned char> row, out;
    if (keepBytes > (uint64_t) 0xFFFFFFFFu || !row.Alloc((size_t) keepBytes, false)
	    || !out.Alloc(4 * (size_t) t.keepWidth, false)) {
	return TCL_ERROR;
    }
    Channel ch[4];
    for (int i = 0; i < 4; i++) {
	ch[i].Set(h.masks[i]);
    }
    const bool alpha = h.alphaMask;
    const bool fourth = t.alpha32 && bits == 32 && h.kind == DIB_RGB;
    const bool plain32 = bits == 32 && h.kind == DIB_RGB;
    const int H = (int) h.height;
    /* File rows first .. end - 1 hold the picture rows wanted. */
    const int first = h.topDown ? t.firstRow : H - t.endRow;
    const int end = h.topDown ? t.endRow : H - t.firstRow;
    bool eof = false;
    if (first > 0 && !stream->Skip((uint64_t) first * rowBytes)) {
	if (!t.zeroFill) {
	    return TCL_OK;
	}
	eof = true;
    }
    unsigned char *src = row.Get();
    for (int i = first; i < end; i++) {
	size_t n = eof ? 0 : stream->Some(src, (size_t) keepBytes);
	if (n < keepBytes) {
	    if (!t.zeroFill) {
		return TCL_OK;
	    }
	    memset(src + n, 0, (size_t) keepBytes - n);
	    eof = true;
	}
	unsigned char *dst = out.Get();
	const int w = t.keepWidth;
	switch (bits) {
	case 1:
	case 2:
	case 4:
	case 8: {
	    const unsigned m = (1u << bits) - 1;
	    for (int x = 0; x < w; x++, dst += 4) {
		size_t bit = (size_t) x * bits;
		unsigned index = (src[bit >> 3] >> (8 - bits - (bit & 7))) & m;
		memcpy(dst, pal.rgba + 4 * index, 4);
	    }
	    break;
	}
	case 16:
	    for (int x = 0; x < w; x++, dst += 4) {
		MaskedPixel(ch, RasLe16(src + 2 * (size_t) x), alpha, dst);
	    }
	    break;
	case 24:
	    for (int x = 0; x < w; x++, dst += 4) {
		const unsigned char *s = src + 3 * (size_t) x;
		dst[0] = s[2];
		dst[1] = s[1];
		dst[2] = s[0];
		dst[3] = 255;
	    }
	    break;
	case 32:
	    if (plain32) {
		for (int x = 0; x < w; x++, dst += 4) {
		    const unsigned char *s = src + 4 * (size_t) x;
		    dst[0] = s[2];
		    dst[1] = s[1];
		    dst[2] = s[0];
		    dst[3] = fourth ? s[3] : 255;
		}
	    } else {
		for (int x = 0; x < w; x++, dst += 4) {
		    MaskedPixel(ch, RasLe32(src + 4 * (size_t) x), alpha, dst);
		}
	    }
	    break;
	default: {	/* 64 */
	    const Linear64 &lt = LinearTable();
	    for (int x = 0; x < w; x++, dst += 4) {
		const unsigned char *s = src + 8 * (size_t) x;
		dst[0] = lt.srgb[Linear64::Clamp(RasLe16(s + 4))];
		dst[1] = lt.srgb[Linear64::Clamp(RasLe16(s + 2))];
		dst[2] = lt.srgb[Linear64::Clamp(RasLe16(s))];
		dst[3] = lt.lin[Linear64::Clamp(RasLe16(s + 6))];
	    }
	    break;
	}
	}
	int y = h.topDown ? i : H - 1 - i;
	if (sink->Row(y, out.Get()) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (!eof && rowBytes > keepBytes && !stream->Skip(rowBytes - keepBytes)) {
	    if (!t.zeroFill) {
		return TCL_OK;
	    }
	    eof = true;
	}
    }
    return TCL_OK;
}

/*
 * Run-length data: RLE8, RLE4 or RLE24. Pairs of bytes: a count above 0
 * repeats the value (two alternating nibbles for RLE4; for RLE24 the value
 * is a blue, green, red triple); a count of 0 escapes: 0 end of line, 1
 * end of picture, 2 delta (right and up), and 3 to 255 an absolute run of
 * that many pixels, padded to an even number of bytes. Pixels that no run
 * sets are transparent; rows that a delta passes over are not given.
 */
class RleDecoder {
public:
    RleDecoder(DibStream *s, const DibHeader &h, const DibPalette &p, const DibTarget &t,
	    DibRowSink *k)
	: stream(s), pal(p), target(t), sink(k), kind(h.kind), fileWidth(h.width),
	  lineWidth(t.keepWidth), r(h.height - 1), x(0), dirty(false), rowBuf(NULL)
    {
    }

    /* Decodes to the end of the picture. TCL_OK; TCL_ERROR with "Unexpected
     * EOF", the sink's error, or an empty result when no memory. */
    int Run(Tcl_Interp *interp);

private:
    /* Hands the current row to the sink (when wanted) and clears it. */
    int StoreRow()
    {
	if (r >= target.firstRow && r < target.endRow) {
	    if (sink->Row((int) r, rowBuf) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	if (r >= 0) {
	    memset(rowBuf, 0, 4 * (size_t) lineWidth);
	}
	dirty = false;
	return TCL_OK;
    }
    /* Sets the pixel at x and moves right; past the file's width (or
     * above the top row) nothing is set. The row buffer ends at the wanted
     * right edge: pixels further right are never shown, and the file width
     * may be huge. */
    void SetPixel(const unsigned char *rgba)
    {
	if (x < fileWidth && r >= 0) {
	    if (x < lineWidth) {
		memcpy(rowBuf + 4 * (size_t) x, rgba, 4);
	    }
	    dirty = true;
	}
	if (x < fileWidth) {
	    x++;
	}
    }
    /* The nibble or byte i of an absolute run of palette indices. */
    int Index(const unsigned char *data, int i) const
    {
	return kind == DIB_RLE4 ? ((i & 1) ? (data[i >> 1] & 0x0F) : (data[i >> 1] >> 4))
		: data[i];
    }
    bool Repeat(int count, int value);
    bool Absolute(int count);
    /* An escape other than an absolute run: 1 when the picture ends, 0 to
     * go on, -1 on error. */
    int Escape(Tcl_Interp *interp, int value);

    DibStream *stream;
    const DibPalette &pal;
    const DibTarget &target;
    DibRowSink *sink;
    const int kind;
    const int64_t fileWidth;
    const int lineWidth;
    int64_t r;		/* picture row, 0 at the top; -1 above it */
    int64_t x;
    bool dirty;		/* pixels were set in the current row */
    unsigned char *rowBuf;
    RasBuffer<unsigned char> line;
};

/* count pixels of one value (for RLE24 the value is blue, followed by
 * green and red). False when the data ends first. */
bool
RleDecoder::Repeat(int count, int value)
{
    if (kind == DIB_RLE24) {
	unsigned char gr[2];
	if (!stream->Read(gr, 2)) {
	    return false;
	}
	const unsigned char colour[4] = {gr[1], gr[0], (unsigned char) value, 255};
	for (int i = 0; i < count; i++) {
	    SetPixel(colour);
	}
	return true;
    }
    /* RLE4 alternates the value's two nibbles, the high one first. */
    const unsigned char *even = pal.rgba + 4 * (kind == DIB_RLE4 ? value >> 4 : value);
    const unsigned char *odd = pal.rgba + 4 * (kind == DIB_RLE4 ? value & 0x0F : value);
    for (int i = 0; i < count; i++) {
	SetPixel((i & 1) ? odd : even);
    }
    return true;
}

/* An absolute run of count pixels, padded to an even number of bytes.
 * False when the data ends first. */
bool
RleDecoder::Absolute(int count)
{
    unsigned char data[768];
    int bytes = kind == DIB_RLE4 ? (count + 1) / 2 : kind == DIB_RLE24 ? 3 * count : count;
    if (bytes & 1) {
	bytes++;
    }
    if (!stream->Read(data, (size_t) bytes)) {
	return false;
    }
    for (int i = 0; i < count; i++) {
	if (kind == DIB_RLE24) {
	    const unsigned char colour[4] = {data[3 * i + 2], data[3 * i + 1], data[3 * i], 255};
	    SetPixel(colour);
	} else {
	    SetPixel(pal.rgba + 4 * Index(data, i));
	}
    }
    return true;
}

int
RleDecoder::Escape(Tcl_Interp *interp, int value)
{
    switch (value) {
    case 0:		/* end of line */
	if (StoreRow() != TCL_OK) {
	    return -1;
	}
	if (r >= 0) {
	    r--;
	}
	x = 0;
	return 0;
    case 1:		/* end of picture; it may close the last line */
	return dirty && StoreRow() != TCL_OK ? -1 : 1;
    default: {		/* delta: right and up */
	unsigned char d[2];
	if (!stream->Read(d, 2)) {
	    DibUnexpectedEof(interp);
	    return -1;
	}
	if (d[1] != 0) {
	    if (StoreRow() != TCL_OK) {
		return -1;
	    }
	    r = r - d[1] < -1 ? -1 : r - d[1];
	}
	x = x + d[0] > fileWidth ? fileWidth : x + d[0];
	return 0;
    }
    }
}

int
RleDecoder::Run(Tcl_Interp *interp)
{
    if (!line.Alloc(4 * (size_t) lineWidth)) {
	return TCL_ERROR;
    }
    rowBuf = line.Get();
    unsigned char pair[2];
    for (;;) {
	if (!stream->Read(pair, 2)) {
	    return DibUnexpectedEof(interp);
	}
	const int count = pair[0];
	const int value = pair[1];
	if (count > 0) {
	    if (!Repeat(count, value)) {
		return DibUnexpectedEof(interp);
	    }
	} else if (value > 2) {
	    if (!Absolute(value)) {
		return DibUnexpectedEof(interp);
	    }
	} else {
	    int end = Escape(interp, value);
	    if (end != 0) {
		return end > 0 ? TCL_OK : TCL_ERROR;
	    }
	}
    }
}

} // namespace

int
DibUnexpectedEof(Tcl_Interp *interp)
{
    Tcl_AppendResult(interp, "Unexpected EOF", (char *) NULL);
    return TCL_ERROR;
}

int
DibDecodePixels(Tcl_Interp *interp, const char *name, DibStream *stream,
	const DibHeader &header, const DibPalette &palette, const DibTarget &target,
	DibRowSink *sink)
{
    int code;
    switch (header.kind) {
    case DIB_RGB:
    case DIB_BITFIELDS:
	code = DecodeUncompressed(stream, header, palette, target, sink);
	break;
    case DIB_RLE4:
    case DIB_RLE8:
    case DIB_RLE24: {
	RasReadAhead readAhead(stream->FromHandle());
	RleDecoder decoder(stream, header, palette, target, sink);
	code = decoder.Run(interp);
	break;
    }
    default:
	Tcl_AppendResult(interp, "no pixel rows to decode", (char *) NULL);
	return TCL_ERROR;
    }
    if (code != TCL_OK && Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0) {
	RasNoMemory(interp, name);
    }
    return code;
}

/* ---- Embedded PNG and JPEG streams ----------------------------------------- */

bool
DibIsPng(const unsigned char *bytes, size_t n)
{
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return n >= 8 && memcmp(bytes, sig, 8) == 0;
}

/* RGBA pixels for a picture of width x height; false when the size cannot
 * be had. */
static bool
AllocPicture(int64_t width, int64_t height, unsigned char **pixels)
{
    size_t bytes;
    if (width <= 0 || height <= 0 || !RasMul3((size_t) width, (size_t) height, 4, &bytes)
	    || bytes > (size_t) 0xFFFFFFFFu) {
	return false;
    }
    *pixels = (unsigned char *) Tcl_AttemptAlloc((unsigned) bytes);
    return *pixels != NULL;
}

namespace {

struct PngJob {
    Tcl_Interp *interp;
    jmp_buf jump;
    png_structp png;
    png_infop info;
    const unsigned char *bytes;
    size_t length, pos;
    DibPicture *out;
    png_bytep *rows;		/* Tcl_AttemptAlloc'ed row pointers */
    RasBytes *sink;		/* encoding */
    const unsigned char *rgba;
};

/* libpng's error callback: the first message into the result, then back
 * to the jump region. */
void
PngError(png_structp png, png_const_charp message)
{
    PngJob *job = (PngJob *) png_get_error_ptr(png);
    if (Tcl_GetCharLength(Tcl_GetObjResult(job->interp)) == 0) {
	Tcl_AppendResult(job->interp, "PNG stream: ", message, (char *) NULL);
    }
    longjmp(job->jump, 1);
}

/* Warnings are not shown. */
void
PngWarning(png_structp, png_const_charp)
{
}

/* libpng's reads: the next bytes of the stream in memory. */
void
PngRead(png_structp png, png_bytep data, size_t length)
{
    PngJob *job = (PngJob *) png_get_io_ptr(png);
    if (length > job->length - job->pos) {
	png_error(png, "the stream ends early");
    }
    memcpy(data, job->bytes + job->pos, length);
    job->pos += length;
}

/* libpng's writes: appended to the job's buffer. */
void
PngWrite(png_structp png, png_bytep data, size_t length)
{
    PngJob *job = (PngJob *) png_get_io_ptr(png);
    if (!job->sink->Append(data, length)) {
	png_error(png, "not enough memory");
    }
}

void
PngFlush(png_structp)
{
}

/* Makes the info structure of a job whose png structure was just made;
 * false, with the message, when either cannot be had. */
bool
PngStarted(PngJob *job)
{
    if (job->png == NULL || (job->info = png_create_info_struct(job->png)) == NULL) {
	Tcl_AppendResult(job->interp, "PNG stream: not enough memory", (char *) NULL);
	return false;
    }
    return true;
}

/* The jump region of a decode: plain data only. */
int
PngDecodeCore(PngJob *job)
{
    if (setjmp(job->jump)) {
	return TCL_ERROR;
    }
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, PngError, PngWarning);
    if (!PngStarted(job)) {
	return TCL_ERROR;
    }
    png_set_read_fn(job->png, job, PngRead);
    png_read_info(job->png, job->info);
    png_uint_32 w, h;
    int depth, colorType, interlace;
    png_get_IHDR(job->png, job->info, &w, &h, &depth, &colorType, &interlace, NULL, NULL);
    if (RasCheckPixelLimit(job->interp, w, h) != TCL_OK) {
	return TCL_ERROR;
    }
    png_set_scale_16(job->png);
    png_set_expand(job->png);
    png_set_gray_to_rgb(job->png);
    png_set_add_alpha(job->png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(job->png);
    png_read_update_info(job->png, job->info);
    if (png_get_rowbytes(job->png, job->info) != 4 * (size_t) w) {
	png_error(job->png, "unexpected row layout");
    }
    if (!AllocPicture(w, h, &job->out->pixels)) {
	Tcl_AppendResult(job->interp, "not enough memory for the PNG stream's picture",
		(char *) NULL);
	return TCL_ERROR;
    }
    job->out->width = (int) w;
    job->out->height = (int) h;
    job->rows = (png_bytep *) Tcl_AttemptAlloc((unsigned) (sizeof(png_bytep) * h));
    if (job->rows == NULL) {
	Tcl_AppendResult(job->interp, "not enough memory for the PNG stream's picture",
		(char *) NULL);
	return TCL_ERROR;
    }
    for (png_uint_32 y = 0; y < h; y++) {
	job->rows[y] = job->out->pixels + (size_t) y * 4 * w;
    }
    png_read_image(job->png, job->rows);
    return TCL_OK;
}

/* The jump region of an encode: plain data only. */
int
PngEncodeCore(PngJob *job, int width, int height)
{
    if (setjmp(job->jump)) {
	return TCL_ERROR;
    }
    job->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, PngError, PngWarning);
    if (!PngStarted(job)) {
	return TCL_ERROR;
    }
    png_set_write_fn(job->png, job, PngWrite, PngFlush);
    png_set_IHDR(job->png, job->info, (png_uint_32) width, (png_uint_32) height, 8,
	    PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
	    PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job->png, job->info);
    for (int y = 0; y < height; y++) {
	png_write_row(job->png, (png_const_bytep) (job->rgba + (size_t) y * 4 * width));
    }
    png_write_end(job->png, job->info);
    return TCL_OK;
}

struct JpegError {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
};

/* libjpeg's fatal errors: back to the jump region, which fetches the
 * message. */
void
JpegErrorExit(j_common_ptr cinfo)
{
    longjmp(((JpegError *) cinfo->err)->jump, 1);
}

/* Warnings are not shown. */
void
JpegMessage(j_common_ptr)
{
}

/* Runs inside the caller's jump region: plain data only. */
int
JpegDecodeImage(Tcl_Interp *interp, j_decompress_ptr cinfo, const unsigned char *bytes,
	size_t n, DibPicture *out)
{
    jpeg_mem_src(cinfo, bytes, (unsigned long) n);
    jpeg_read_header(cinfo, TRUE);
    if (RasCheckPixelLimit(interp, cinfo->image_width, cinfo->image_height) != TCL_OK) {
	return TCL_ERROR;
    }
    if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
	Tcl_AppendResult(interp, "JPEG stream: unsupported colour space", (char *) NULL);
	return TCL_ERROR;
    }
    cinfo->out_color_space = JCS_RGB;
    jpeg_start_decompress(cinfo);
    const JDIMENSION w = cinfo->output_width, h = cinfo->output_height;
    if (!AllocPicture(w, h, &out->pixels)) {
	Tcl_AppendResult(interp, "not enough memory for the JPEG stream's picture",
		(char *) NULL);
	return TCL_ERROR;
    }
    out->width = (int) w;
    out->height = (int) h;
    JSAMPARRAY row = (*cinfo->mem->alloc_sarray)((j_common_ptr) cinfo, JPOOL_IMAGE, w * 3, 1);
    for (JDIMENSION y = 0; y < h; y++) {
	jpeg_read_scanlines(cinfo, row, 1);
	unsigned char *dst = out->pixels + (size_t) y * 4 * w;
	const unsigned char *src = row[0];
	for (JDIMENSION x = 0; x < w; x++, dst += 4, src += 3) {
	    dst[0] = src[0];
	    dst[1] = src[1];
	    dst[2] = src[2];
	    dst[3] = 255;
	}
    }
    jpeg_finish_decompress(cinfo);
    return TCL_OK;
}

/* The jump region of a JPEG decode. */
int
JpegDecodeCore(Tcl_Interp *interp, const unsigned char *bytes, size_t n, DibPicture *out)
{
    struct jpeg_decompress_struct cinfo;
    JpegError jerr;
    memset(&cinfo, 0, sizeof(cinfo));
    jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = JpegErrorExit;
    jerr.pub.output_message = JpegMessage;
    cinfo.err = &jerr.pub;
    if (setjmp(jerr.jump)) {
	char buffer[JMSG_LENGTH_MAX];
	(*cinfo.err->format_message)((j_common_ptr) &cinfo, buffer);
	Tcl_AppendResult(interp, "JPEG stream: ", buffer, (char *) NULL);
	jpeg_destroy_decompress(&cinfo);
	return TCL_ERROR;
    }
    jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo));
    cinfo.mem->max_memory_to_use = 1024L * 1024L * 1024L;
    int code = JpegDecodeImage(interp, &cinfo, bytes, n, out);
    jpeg_destroy_decompress(&cinfo);
    return code;
}

} // namespace

int
DibDecodePng(Tcl_Interp *interp, const unsigned char *bytes, size_t n, DibPicture *out)
{
    PngJob job;
    memset((void *) &job, 0, sizeof(job));
    job.interp = interp;
    job.bytes = bytes;
    job.length = n;
    job.out = out;
    int code = PngDecodeCore(&job);
    if (job.png != NULL) {
	png_destroy_read_struct(&job.png, job.info != NULL ? &job.info : NULL, NULL);
    }
    if (job.rows != NULL) {
	Tcl_Free((char *) job.rows);
    }
    return code;
}

int
DibDecodeJpeg(Tcl_Interp *interp, const unsigned char *bytes, size_t n, DibPicture *out)
{
    return JpegDecodeCore(interp, bytes, n, out);
}

int
DibEncodePng(Tcl_Interp *interp, const unsigned char *rgba, int width, int height,
	RasBytes *out)
{
    PngJob job;
    memset((void *) &job, 0, sizeof(job));
    job.interp = interp;
    job.sink = out;
    job.rgba = rgba;
    int code = PngEncodeCore(&job, width, height);
    if (job.png != NULL) {
	png_destroy_write_struct(&job.png, job.info != NULL ? &job.info : NULL);
    }
    return code;
}

void
DibPngSize(const unsigned char *png, size_t n, uint32_t *widthPtr, uint32_t *heightPtr)
{
    *widthPtr = n >= 24 ? RasBe32(png + 16) : 0;
    *heightPtr = n >= 24 ? RasBe32(png + 20) : 0;
}

int
DibPutPicture(Tcl_Interp *interp, Tk_PhotoHandle photo, const DibPicture &picture,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    RasRegion rg;
    if (RasBeginRegion(interp, photo, picture.width, picture.height, destX, destY, width,
	    height, srcX, srcY, &rg) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    Tk_PhotoImageBlock block;
    block.width = rg.width;
    block.height = rg.height;
    block.pixelSize = 4;
    block.pitch = 4 * picture.width;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = 3;
    block.pixelPtr = picture.pixels + ((size_t) rg.srcY * picture.width + rg.srcX) * 4;
    return Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY, rg.width, rg.height,
	    TK_PHOTO_COMPOSITE_SET);
}

/* ---- Writing ------------------------------------------------------------------ */

int
DibWriteFailed(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "Error writing \"", name, "\"", (char *) NULL);
    return TCL_ERROR;
}

int
DibWrite(Tcl_Interp *interp, const char *name, DataHandle *handle, const unsigned char *bytes,
	size_t n)
{
    if (Ras_WriteBlock(handle, (const char *) bytes, n) != (int64_t) n) {
	return DibWriteFailed(interp, name);
    }
    return TCL_OK;
}

void
DibPutInfoHeader(unsigned char *p, const DibInfoFields &f)
{
    RasPutLe32(p, f.size);
    RasPutLe32(p + 4, f.width);
    RasPutLe32(p + 8, f.height);
    RasPutLe16(p + 12, 1);		/* planes */
    RasPutLe16(p + 14, f.bits);
    RasPutLe32(p + 16, f.compression);
    RasPutLe32(p + 20, f.imageSize);
    RasPutLe32(p + 24, f.xRes);
    RasPutLe32(p + 28, f.yRes);
    RasPutLe32(p + 32, f.colours);	/* used */
    RasPutLe32(p + 36, f.colours);	/* important */
}

void
DibPutPalette(unsigned char entries[1024], const uint32_t *colours, int count,
	const unsigned char *reserved)
{
    memset(entries, 0, 1024);
    for (int i = 0; i < count; i++) {
	entries[4 * i] = (unsigned char) colours[i];
	entries[4 * i + 1] = (unsigned char) (colours[i] >> 8);
	entries[4 * i + 2] = (unsigned char) (colours[i] >> 16);
	entries[4 * i + 3] = reserved != NULL ? reserved[i] : 0;
    }
}

void
DibBgraRow(const Tk_PhotoImageBlock *block, int y, int alphaOff, unsigned char *dst)
{
    const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
    const int r = block->offset[0], g = block->offset[1], b = block->offset[2];
    for (int x = 0; x < block->width; x++, p += block->pixelSize, dst += 4) {
	dst[0] = p[b];
	dst[1] = p[g];
	dst[2] = p[r];
	dst[3] = alphaOff >= 0 ? p[alphaOff] : 255;
    }
}
