/*
 * tga.cpp --
 *
 *	The "tga" photo format: Truevision TGA files of every kind that other
 *	programs write. Read: colour-mapped (image types 1 and 9: 8- or 16-bit
 *	indices into a map of 15-, 16-, 24- or 32-bit entries), true colour
 *	(2 and 10: 15, 16, 24 and 32 bits) and grey (3 and 11: 1 and 8 bits,
 *	and 16 bits of grey and alpha), uncompressed or run-length encoded, in
 *	all four corner orders; the TGA 2.0 footer and the attribute type of
 *	its extension area say whether alpha bits are alpha. Written: true
 *	colour of 24 or 32 bits, top row first.
 */
#include "frame.h"

#include <cctype>
#include <cstdio>

namespace {

/* ---- Header ------------------------------------------------------------ */

const int TGA_HEADER_SIZE = 18;
const int TGA_MAPPED = 1;
const int TGA_TRUECOLOR = 2;
const int TGA_GREY = 3;
const int TGA_MAPPED_RLE = 9;
const int TGA_TRUECOLOR_RLE = 10;
const int TGA_GREY_RLE = 11;
const int TGA_TOP_FIRST = 0x20;		/* image descriptor bits */
const int TGA_RIGHT_TO_LEFT = 0x10;
const int TGA_ALPHA_BITS = 0x0F;
const int TGA_MAX_SIZE = 65535;		/* 16-bit size fields */

/* The TGA 2.0 footer: extension and developer area offsets, then the
 * signature. The extension area is 495 bytes long (its first field says
 * so); its last byte is the attribute type. */
const int TGA_FOOTER_SIZE = 26;
const char TGA_SIGNATURE[] = "TRUEVISION-XFILE.";	/* and a zero byte */
const int TGA_EXTENSION_SIZE = 495;
const int TGA_ATTRIBUTE_TYPE = 494;

/* The header fields, and the state of reading the pixel data. */
struct TgaHeader {
    int idLength;
    int colorMapType;
    int imageType;
    int mapFirst;
    int mapLength;
    int mapEntrySize;
    int xOrigin, yOrigin;
    int width, height;
    int depth;
    int descriptor;

    int bytesPerPixel;		/* bytes of one pixel (a byte of 8 for 1-bit grey) */
    int unitsPerRow;		/* those pixels (or bytes) in a row */
    size_t mapBytes;		/* bytes of the colour map in the file */
    int owed;			/* pixels still owed by the current packet */
    bool run;			/* kind of that packet */
    unsigned char pixel[4];	/* value of a run packet, as the file has it */
    unsigned char *row;		/* one row as the file has it */
};

/* What the end of the data says: its size, the TGA 2.0 footer and the
 * attribute type of its extension area (-1 when there is none). */
struct TgaTail {
    int64_t size;		/* -1 when unknown */
    bool footer;
    int attributeType;
};

/* How the alpha bits of a file are taken. */
enum TgaAlpha { ALPHA_NONE, ALPHA_STRAIGHT, ALPHA_PREMULTIPLIED };

inline bool
IsMapped(int type)
{
    return type == TGA_MAPPED || type == TGA_MAPPED_RLE;
}

inline bool
IsGrey(int type)
{
    return type == TGA_GREY || type == TGA_GREY_RLE;
}

inline bool
IsRle(int type)
{
    return type >= 9;
}

/* Bytes of a colour map entry of the given size in bits, or 0. */
int
MapEntryBytes(int bits)
{
    switch (bits) {
    case 15: case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
    }
}

/* A handle over bytes in memory. */
void
BytesHandle(DataHandle *handle, const unsigned char *bytes, size_t length)
{
    handle->text = NULL;
    handle->cursor = (char *) bytes;
    handle->carry = 0;
    handle->state = RAS_RAW;
    handle->count = length > (size_t) 0x7fffffff ? 0x7fffffff : (int) length;
}

/*
 * Takes the 18 header bytes and checks that they describe a picture of
 * a kind that exists: an image type with a depth it has, a colour map
 * where one is needed, sides of 1 to 32767 pixels. A strict check (for
 * data whose format was not named) also refuses colour map types and
 * descriptor bits that no writer sets.
 */
bool
ParseTgaHeader(const unsigned char *b, TgaHeader *hdr, bool strict)
{
    memset(hdr, 0, sizeof(*hdr));
    hdr->idLength = b[0];
    hdr->colorMapType = b[1];
    hdr->imageType = b[2];
    hdr->mapFirst = (int) RasLe16(b + 3);
    hdr->mapLength = (short) RasLe16(b + 5);	/* signed, as the format has it */
    hdr->mapEntrySize = b[7];
    hdr->xOrigin = (short) RasLe16(b + 8);
    hdr->yOrigin = (short) RasLe16(b + 10);
    hdr->width = (short) RasLe16(b + 12);
    hdr->height = (short) RasLe16(b + 14);
    hdr->depth = b[16];
    hdr->descriptor = b[17];

    if (hdr->width <= 0 || hdr->height <= 0) {
	return false;
    }
    if (strict && (hdr->colorMapType > 1 || (hdr->descriptor & 0xC0) != 0
	    || (hdr->descriptor & TGA_ALPHA_BITS) > 8)) {
	return false;
    }
    const int type = hdr->imageType;
    const int depth = hdr->depth;
    if (IsMapped(type)) {
	/* The map length is unsigned here: up to 65535 entries. */
	hdr->mapLength = (int) RasLe16(b + 5);
	if (hdr->colorMapType != 1 || (depth != 8 && depth != 16) || hdr->mapLength == 0
		|| MapEntryBytes(hdr->mapEntrySize) == 0) {
	    return false;
	}
    } else if (type == TGA_TRUECOLOR || type == TGA_TRUECOLOR_RLE) {
	if (depth != 15 && depth != 16 && depth != 24 && depth != 32) {
	    return false;
	}
    } else if (IsGrey(type)) {
	if (depth != 1 && depth != 8 && depth != 16) {
	    return false;
	}
    } else {
	return false;
    }
    /* A map beside true colour or grey pixels is skipped. */
    if (hdr->mapLength > 0) {
	int entry = MapEntryBytes(hdr->mapEntrySize);
	if (entry == 0) {
	    return false;
	}
	hdr->mapBytes = (size_t) hdr->mapLength * (size_t) entry;
    }
    if (depth == 1) {
	/* 1-bit grey, as Pillow writes it: the bits of a row in whole
	 * bytes; its run-length rows are as many byte pixels as the row has
	 * pixels, the bits in the first of them. */
	hdr->bytesPerPixel = 1;
	hdr->unitsPerRow = IsRle(hdr->imageType) ? hdr->width : (hdr->width + 7) / 8;
    } else {
	hdr->bytesPerPixel = (depth + 7) / 8;
	hdr->unitsPerRow = hdr->width;
    }
    return true;
}

/* Reads the header and skips the identification field, so that the handle
 * stands at the colour map. */
bool
ReadTgaHeader(DataHandle *handle, TgaHeader *hdr, bool strict)
{
    unsigned char b[TGA_HEADER_SIZE];
    return RasReadExact(handle, b, TGA_HEADER_SIZE) && ParseTgaHeader(b, hdr, strict)
	    && RasSkip(handle, (size_t) hdr->idLength);
}

/* Channels of a file as the report counts them. */
int
Channels(const TgaHeader *hdr)
{
    if (IsGrey(hdr->imageType)) {
	return hdr->depth == 16 ? 2 : 1;
    }
    if (IsMapped(hdr->imageType)) {
	return hdr->mapEntrySize == 32 ? 4 : 3;
    }
    return hdr->depth == 32 || (hdr->depth == 16 && (hdr->descriptor & TGA_ALPHA_BITS) == 1)
	    ? 4 : 3;
}

/* The -verbose report of a header, on Tcl's stdout. */
void
ReportTgaHeader(const TgaHeader *hdr, const char *name, const char *title)
{
    RasReport report(title, name);
    report.Line("\tSize in pixel      : %d x %d\n", hdr->width, hdr->height);
    report.Line("\tNo. of channels    : %d\n", Channels(hdr));
    report.Line("\tCompression        : %s\n", IsRle(hdr->imageType) ? "RLE" : "None");
    report.Line("\tVertical encoding  : %s\n",
	    (hdr->descriptor & TGA_TOP_FIRST) ? "Top -> Bottom" : "Bottom -> Top");
    report.Line("\tHorizontal encoding: %s\n",
	    (hdr->descriptor & TGA_RIGHT_TO_LEFT) ? "Right -> Left" : "Left -> Right");
}

/* ---- Probe ------------------------------------------------------------- */

/* The fewest bytes that data of this header can have: uncompressed every
 * pixel, run-length at least one packet of 128 pixels for each 128. */
int64_t
MinimumSize(const TgaHeader *hdr)
{
    int64_t units = (int64_t) hdr->unitsPerRow * hdr->height;
    int64_t pixels = IsRle(hdr->imageType)
	    ? (units + 127) / 128 * (1 + hdr->bytesPerPixel) : units * hdr->bytesPerPixel;
    return TGA_HEADER_SIZE + hdr->idLength + (int64_t) hdr->mapBytes + pixels;
}

/* A header worth matching. When the data's size is known (strict checks),
 * it must hold the picture; a footer must lie past it. */
bool
Plausible(const TgaHeader *hdr, const TgaTail *tail, bool strict)
{
    if (!strict || tail->size < 0) {
	return true;
    }
    int64_t need = MinimumSize(hdr) + (tail->footer ? TGA_FOOTER_SIZE : 0);
    return tail->size >= need;
}

/*
 * Run-length data of a strict match, from the colour map on: its packets
 * must cover every pixel before the data ends (a walk over the packets,
 * no pixel is decoded).
 */
bool
PacketsFit(DataHandle *handle, const TgaHeader *hdr)
{
    if (!IsRle(hdr->imageType)) {
	return true;
    }
    if (!RasSkip(handle, hdr->mapBytes)) {
	return false;
    }
    RasByteSource src(handle);
    int64_t left = (int64_t) hdr->unitsPerRow * hdr->height;
    unsigned char scratch[128 * 4];
    while (left > 0) {
	unsigned char packet;
	if (!src.One(&packet)) {
	    return false;
	}
	const int n = (packet & 0x7F) + 1;
	const size_t bytes = (size_t) ((packet & 0x80) ? 1 : n) * hdr->bytesPerPixel;
	if (!src.Block(scratch, bytes)) {
	    return false;
	}
	left -= n;
    }
    return true;
}

/* The tail of bytes in memory. */
void
TailOfBytes(const unsigned char *data, size_t length, TgaTail *tail)
{
    tail->size = (int64_t) length;
    tail->footer = false;
    tail->attributeType = -1;
    if (length < TGA_HEADER_SIZE + TGA_FOOTER_SIZE) {
	return;
    }
    const unsigned char *f = data + length - TGA_FOOTER_SIZE;
    if (memcmp(f + 8, TGA_SIGNATURE, sizeof(TGA_SIGNATURE)) != 0) {
	return;
    }
    tail->footer = true;
    uint32_t ext = RasLe32(f);
    if (ext >= TGA_HEADER_SIZE && (uint64_t) ext + TGA_EXTENSION_SIZE
	    <= (uint64_t) (length - TGA_FOOTER_SIZE)
	    && RasLe16(data + ext) == TGA_EXTENSION_SIZE) {
	tail->attributeType = data[ext + TGA_ATTRIBUTE_TYPE];
    }
}

/* The tail of a file channel, which is left where it was. */
void
TailOfChannel(Tcl_Channel chan, TgaTail *tail)
{
    tail->size = -1;
    tail->footer = false;
    tail->attributeType = -1;
    Tcl_WideInt here = Tcl_Tell(chan);
    if (here < 0) {
	return;
    }
    Tcl_WideInt end = Tcl_Seek(chan, 0, SEEK_END);
    if (end >= here) {
	tail->size = end - here;
	unsigned char f[TGA_FOOTER_SIZE];
	if (tail->size >= TGA_HEADER_SIZE + TGA_FOOTER_SIZE
		&& Tcl_Seek(chan, end - TGA_FOOTER_SIZE, SEEK_SET) >= 0
		&& Tcl_Read(chan, (char *) f, TGA_FOOTER_SIZE) == TGA_FOOTER_SIZE
		&& memcmp(f + 8, TGA_SIGNATURE, sizeof(TGA_SIGNATURE)) == 0) {
	    tail->footer = true;
	    uint32_t ext = RasLe32(f);
	    unsigned char e[TGA_EXTENSION_SIZE];
	    if (ext >= TGA_HEADER_SIZE
		    && (int64_t) ext + TGA_EXTENSION_SIZE <= tail->size - TGA_FOOTER_SIZE
		    && Tcl_Seek(chan, here + ext, SEEK_SET) >= 0
		    && Tcl_Read(chan, (char *) e, TGA_EXTENSION_SIZE) == TGA_EXTENSION_SIZE
		    && RasLe16(e) == TGA_EXTENSION_SIZE) {
		tail->attributeType = e[TGA_ATTRIBUTE_TYPE];
	    }
	}
    }
    Tcl_Seek(chan, here, SEEK_SET);
}

/* The file's pixels or map entries have bits that may be alpha: 32-bit
 * pixels or entries, 16 bits of grey and alpha, 16-bit pixels whose
 * descriptor counts one attribute bit. */
bool
HasAlphaBits(const TgaHeader *hdr)
{
    if (IsGrey(hdr->imageType)) {
	return hdr->depth == 16;
    }
    if (IsMapped(hdr->imageType)) {
	return hdr->mapEntrySize == 32;
    }
    return hdr->depth == 32 || (hdr->depth == 16 && (hdr->descriptor & TGA_ALPHA_BITS) == 1);
}

/*
 * Makes the data of a handle ready for a look at its end and fills in its
 * tail: a channel's end is read by seeking (the channel is left where it
 * was), raw bytes are looked at where they lie, and base64 text is decoded
 * whole into own, the handle turned to the decoded bytes. (Unless the tail
 * is only wanted for the alpha bits: base64 text whose header shows none
 * is left as it is, and its tail unknown, so that it is decoded as it is
 * read.) False when that memory cannot be had.
 */
bool
BeginTgaData(DataHandle *handle, RasBuffer<unsigned char> *own, TgaTail *tail,
	bool forAlpha = false)
{
    if (handle->state == RAS_CHANNEL) {
	TailOfChannel((Tcl_Channel) handle->cursor, tail);
	return true;
    }
    if (handle->state != RAS_RAW && forAlpha) {
	DataHandle peek = *handle;	/* the header, read from a copy */
	unsigned char b[TGA_HEADER_SIZE];
	TgaHeader hdr;
	if (RasReadExact(&peek, b, TGA_HEADER_SIZE) && ParseTgaHeader(b, &hdr, false)
		&& !HasAlphaBits(&hdr)) {
	    tail->size = -1;
	    tail->footer = false;
	    tail->attributeType = -1;
	    return true;
	}
    }
    if (handle->state != RAS_RAW) {
	const size_t textLength = handle->count > 0 ? (size_t) handle->count : 0;
	if (!own->Alloc(textLength / 4 * 3 + 3, false)) {
	    return false;
	}
	int64_t n = Ras_ReadBlock(handle, (char *) own->Get(), own->Size());
	BytesHandle(handle, own->Get(), n > 0 ? (size_t) n : 0);
    }
    TailOfBytes((const unsigned char *) handle->cursor, (size_t) handle->count, tail);
    return true;
}

/*
 * The probe. TGA has no signature at its start, so data whose format was
 * not named must pass the strict header check and hold the picture its
 * header describes; data named "tga" needs only a header that makes
 * sense, so that a cut file is read as far as it goes and says where it
 * ends. Either must hold the whole image ID.
 */
int
ProbeTga(DataHandle *handle, Tcl_Obj *format, int *widthPtr, int *heightPtr)
{
    const bool strict = format == NULL;
    RasBuffer<unsigned char> own;
    TgaTail tail = {-1, false, -1};
    TgaHeader hdr;
    unsigned char b[TGA_HEADER_SIZE];
    /* (only the strict checks look at the tail) */
    if ((strict && !BeginTgaData(handle, &own, &tail))
	    || !RasReadExact(handle, b, TGA_HEADER_SIZE)
	    || !ParseTgaHeader(b, &hdr, strict) || !Plausible(&hdr, &tail, strict)) {
	return 0;
    }
    if (!RasSkip(handle, (size_t) hdr.idLength) || (strict && !PacketsFit(handle, &hdr))) {
	return 0;
    }
    *widthPtr = hdr.width;
    *heightPtr = hdr.height;
    return 1;
}

/*
 * The handle over inline data. TGA has no signature: its first byte is the
 * length of the image ID (any value). Raw data is told from base64 text by
 * the next two: a colour-map type and an image type are small numbers,
 * bytes that base64 text (letters, digits, + / = and blanks) never holds.
 * Returns 0, with an empty handle, when the data is neither.
 */
int
BeginTgaRead(Tcl_Interp *, Tcl_Obj *data, Tcl_Obj *, DataHandle *handle)
{
    size_t rawLength = 0;
    const unsigned char *raw = Ras_ObjBytesEx(data, &rawLength);
    auto inText = [](unsigned char c) {
	return isalnum(c) || c == '+' || c == '/' || c == '=' || c == ' '
		|| (c >= '\t' && c <= '\r');
    };
    if (raw != NULL && rawLength >= 3 && (!inText(raw[1]) || !inText(raw[2]))) {
	BytesHandle(handle, raw, rawLength);
	return 1;
    }
    /* Base64: the first character gives the first byte's top six bits,
     * which is all the base library looks at to start decoding. */
    size_t at = 0;
    while (raw != NULL && at < rawLength && strchr(" \t\n\r\f", raw[at]) != NULL) {
	at++;
    }
    static const char alphabet[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *c = raw != NULL && at < rawLength && raw[at] != '\0'
	    ? strchr(alphabet, raw[at]) : NULL;
    if (c == NULL || !Ras_BeginRead(data, (signed char) ((c - alphabet) << 2), handle)
	    || handle->state == RAS_RAW) {
	BytesHandle(handle, raw, 0);
	return 0;
    }
    return 1;
}

/* ---- Reading ----------------------------------------------------------- */

/* A 5-5-5 value (and its attribute bit) as red, green, blue, alpha. */
inline void
From555(unsigned v, bool attributeAlpha, unsigned char *out)
{
    out[0] = (unsigned char) (((v >> 10) & 31) * 255 / 31);
    out[1] = (unsigned char) (((v >> 5) & 31) * 255 / 31);
    out[2] = (unsigned char) ((v & 31) * 255 / 31);
    out[3] = (unsigned char) (!attributeAlpha || (v & 0x8000) ? 255 : 0);
}

/*
 * Whether the file has alpha: the extension area's attribute type when
 * there is one (3 alpha, 4 premultiplied alpha, 0 to 2 none), else its
 * kind: 32-bit pixels or map entries, 16 bits of grey and alpha, and
 * 16-bit pixels whose descriptor counts one attribute bit. (The attribute
 * bit of 16-bit map entries is not alpha, as other readers have it.)
 */
TgaAlpha
AlphaOf(const TgaHeader *hdr, const TgaTail *tail, bool matte)
{
    if (!matte || !HasAlphaBits(hdr)) {
	return ALPHA_NONE;
    }
    switch (tail->attributeType) {
    case -1: case 3: return ALPHA_STRAIGHT;
    case 4: return ALPHA_PREMULTIPLIED;
    default: return ALPHA_NONE;
    }
}

/* Reads the colour map into 65536 entries of red, green, blue, alpha
 * (entries the map does not hold are opaque black). */
bool
ReadTgaMap(DataHandle *handle, const TgaHeader *hdr, RasBuffer<unsigned char> *map)
{
    if (!IsMapped(hdr->imageType)) {
	return RasSkip(handle, hdr->mapBytes);
    }
    RasBuffer<unsigned char> raw;
    if (!map->Alloc(65536 * 4) || !raw.Alloc(hdr->mapBytes, false)) {
	return false;
    }
    for (size_t i = 0; i < 65536; i++) {
	(*map)[4 * i + 3] = 255;
    }
    if (!RasReadExact(handle, raw.Get(), hdr->mapBytes)) {
	return false;
    }
    const int entry = MapEntryBytes(hdr->mapEntrySize);
    for (int i = 0; i < hdr->mapLength; i++) {
	const int index = hdr->mapFirst + i;
	if (index > 65535) {
	    break;
	}
	const unsigned char *e = raw.Get() + (size_t) i * entry;
	unsigned char *out = map->Get() + (size_t) index * 4;
	if (entry == 2) {
	    From555(RasLe16(e), false, out);
	} else {
	    out[0] = e[2];
	    out[1] = e[1];
	    out[2] = e[0];
	    out[3] = entry == 4 ? e[3] : 255;
	}
    }
    return true;
}

/*
 * Fills the row buffer with the next row of the file, as the file has it.
 * Run-length packets may run over the end of a row: what a packet still
 * owes is paid at the start of the next row.
 */
bool
ReadTgaRow(Tcl_Interp *interp, RasByteSource *src, TgaHeader *hdr)
{
    const int bpp = hdr->bytesPerPixel;
    const int units = hdr->unitsPerRow;
    unsigned char *row = hdr->row;

    if (!IsRle(hdr->imageType)) {
	if (!src->Block(row, (size_t) units * bpp)) {
	    goto eof;
	}
	return true;
    }

    for (int x = 0; x < units;) {
	if (hdr->owed == 0) {
	    unsigned char packet;
	    if (!src->One(&packet)) {
		goto eof;
	    }
	    hdr->owed = (packet & 0x7F) + 1;
	    hdr->run = (packet & 0x80) != 0;
	    if (hdr->run && !src->Block(hdr->pixel, (size_t) bpp)) {
		goto eof;
	    }
	}
	const int n = hdr->owed < units - x ? hdr->owed : units - x;
	unsigned char *dst = row + (size_t) x * bpp;
	if (hdr->run) {
	    for (int i = 0; i < n; i++) {
		memcpy(dst + (size_t) i * bpp, hdr->pixel, (size_t) bpp);
	    }
	} else if (!src->Block(dst, (size_t) n * bpp)) {
	    goto eof;
	}
	hdr->owed -= n;
	x += n;
    }
    return true;

eof:
    Tcl_AppendResult(interp, "Unexpected end of file", (char *) NULL);
    return false;
}

/* One file row as red, green, blue, alpha, in picture order (left to
 * right), with the alpha taken as told. */
void
ConvertTgaRow(const TgaHeader *hdr, const unsigned char *map, TgaAlpha alpha,
	unsigned char *out)
{
    const unsigned char *in = hdr->row;
    const int w = hdr->width;
    const bool attributeAlpha = alpha != ALPHA_NONE;
    unsigned char *o = out;
    switch (hdr->imageType) {
    case TGA_MAPPED: case TGA_MAPPED_RLE:
	for (int x = 0; x < w; x++, o += 4) {
	    unsigned index = hdr->depth == 8 ? in[x] : RasLe16(in + 2 * x);
	    memcpy(o, map + (size_t) index * 4, 4);
	}
	break;
    case TGA_TRUECOLOR: case TGA_TRUECOLOR_RLE:
	for (int x = 0; x < w; x++, o += 4) {
	    const unsigned char *p = in + (size_t) x * hdr->bytesPerPixel;
	    if (hdr->bytesPerPixel == 2) {
		From555(RasLe16(p), attributeAlpha && hdr->depth == 16, o);
	    } else {
		o[0] = p[2];
		o[1] = p[1];
		o[2] = p[0];
		o[3] = hdr->bytesPerPixel == 4 ? p[3] : 255;
	    }
	}
	break;
    default:	/* grey */
	for (int x = 0; x < w; x++, o += 4) {
	    unsigned char g, a = 255;
	    if (hdr->depth == 1) {
		g = (in[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
	    } else if (hdr->depth == 8) {
		g = in[x];
	    } else {
		g = in[2 * x];
		a = in[2 * x + 1];
	    }
	    o[0] = o[1] = o[2] = g;
	    o[3] = a;
	}
	break;
    }
    if (alpha == ALPHA_NONE) {
	for (int x = 0; x < w; x++) {
	    out[4 * x + 3] = 255;
	}
    } else if (alpha == ALPHA_PREMULTIPLIED) {
	for (int x = 0; x < w; x++) {
	    unsigned char *p = out + 4 * x;
	    const unsigned a = p[3];
	    for (int c = 0; c < 3; c++) {
		unsigned v = a == 0 ? 0 : (p[c] * 255u + a / 2) / a;
		p[c] = (unsigned char) (v > 255 ? 255 : v);
	    }
	}
    }
    if (hdr->descriptor & TGA_RIGHT_TO_LEFT) {
	for (int l = 0, r = w - 1; l < r; l++, r--) {
	    unsigned char t[4];
	    memcpy(t, out + 4 * l, 4);
	    memcpy(out + 4 * l, out + 4 * r, 4);
	    memcpy(out + 4 * r, t, 4);
	}
    }
}

/* The message of a row buffer that cannot be had. */
void
AppendSizeError(Tcl_Interp *interp, size_t size)
{
    RasAppendNumber(interp, "Can't allocate memory of size %lld", (long long) size);
}

/* What the row steps of a read share: the header (with its row state),
 * the colour map, how alpha is taken, the region and one converted row. */
struct TgaRows {
    Tcl_Interp *interp;
    Tk_PhotoHandle photo;
    TgaHeader *hdr;
    RasByteSource *src;
    const unsigned char *colours;
    TgaAlpha alpha;
    RasRegion rg;
    unsigned char *out;		/* one row as red, green, blue, alpha */
    Tk_PhotoImageBlock block;	/* its region's part (or of the row as stored) */
    bool asStored;		/* the row is put as the file has it */
};

/*
 * Reads the rows of the file in its order (top row first or bottom row
 * first), converting and putting those of the region. Returns TCL_OK, or
 * TCL_ERROR with the message (the rows before it are in the photo).
 */
int
PutTgaRows(TgaRows *t)
{
    const RasRegion &rg = t->rg;
    const bool topFirst = (t->hdr->descriptor & TGA_TOP_FIRST) != 0;
    /* Top-first rows with alpha are composed over the photo; every other
     * kind sets its pixels. */
    const int rule = topFirst && t->alpha != ALPHA_NONE ? TK_PHOTO_COMPOSITE_OVERLAY
	    : TK_PHOTO_COMPOSITE_SET;
    RasRowPutter putter(t->interp, t->photo, t->block, rg.destX, rg.destY, rg.width,
	    rg.height, rule);
    /* Top first, reading stops after the region's last row; bottom first,
     * the whole file is read. */
    const int rows = topFirst ? rg.srcY + rg.height : t->hdr->height;
    for (int i = 0; i < rows; i++) {
	const int r = topFirst ? i : t->hdr->height - 1 - i;
	if (!ReadTgaRow(t->interp, t->src, t->hdr)) {
	    return TCL_ERROR;
	}
	if (r < rg.srcY || r >= rg.srcY + rg.height) {
	    continue;
	}
	if (!t->asStored) {
	    ConvertTgaRow(t->hdr, t->colours, t->alpha, t->out);
	}
	if (putter.Put(rg.destY + r - rg.srcY, t->block.pixelPtr) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

/*
 * Uncompressed true colour of 24 or 32 bits, left to right, whose alpha is
 * none or straight: Tk takes such rows as they are, blue first, so they go
 * to the photo without a conversion, from where they lie in a data object
 * or from a band of rows read at once. Top-first rows without alpha go a
 * band to one put, others a row to a put (the photo's rows run the other
 * way, and Tk looks through the whole photo after a put of several rows
 * with alpha). Returns TCL_OK, or TCL_ERROR with the message (the rows
 * before it are in the photo).
 */
bool
IsPlainTrueColour(const TgaHeader *hdr, TgaAlpha alpha, int type = TGA_TRUECOLOR)
{
    return hdr->imageType == type && (hdr->depth == 24 || hdr->depth == 32)
	    && !(hdr->descriptor & TGA_RIGHT_TO_LEFT) && alpha != ALPHA_PREMULTIPLIED;
}

/*
 * Opaque rows kept bottom first: each band is read into scratch with its
 * rows turned over, so that it reaches the photo in one put (a put per
 * row costs Tk more than the copy of its pixels).
 */
int
PutBottomFirstBands(Tcl_Interp *interp, DataHandle *handle, const TgaHeader *hdr,
	Tk_PhotoHandle photo, const RasRegion &rg, unsigned char *scratch, size_t band,
	Tk_PhotoImageBlock block)
{
    const size_t rowBytes = (size_t) block.pitch;
    for (int s = 0, n; s < hdr->height; s += n) {
	n = hdr->height - s < (int) band ? hdr->height - s : (int) band;
	const int whole = (int) RasTakeRowsReversed(handle, scratch, (size_t) n, rowBytes);
	/* scratch row j is photo row top + j; the rows read are the last
	 * whole of them */
	const int top = hdr->height - s - n;
	int first = top + n - whole, last = top + n;
	first = first < rg.srcY ? rg.srcY : first;
	last = last > rg.srcY + rg.height ? rg.srcY + rg.height : last;
	if (first < last) {
	    block.pixelPtr = scratch + (size_t) (first - top) * rowBytes
		    + (size_t) rg.srcX * block.pixelSize;
	    block.height = last - first;
	    if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX, rg.destY + first - rg.srcY,
		    rg.width, last - first, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
		return TCL_ERROR;
	    }
	}
	if (whole < n) {
	    Tcl_AppendResult(interp, "Unexpected end of file", (char *) NULL);
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

int
PutPlainTrueColour(Tcl_Interp *interp, DataHandle *handle, const TgaHeader *hdr,
	TgaAlpha alpha, Tk_PhotoHandle photo, const RasRegion &rg)
{
    const int bpp = hdr->bytesPerPixel;
    const size_t rowBytes = (size_t) hdr->width * bpp;
    const bool topFirst = (hdr->descriptor & TGA_TOP_FIRST) != 0;
    const bool withAlpha = alpha != ALPHA_NONE;
    const int rule = topFirst && withAlpha ? TK_PHOTO_COMPOSITE_OVERLAY
	    : TK_PHOTO_COMPOSITE_SET;
    const size_t band = RasBandRowsUpTo(rowBytes, (size_t) hdr->height);
    RasBuffer<unsigned char> scratch;
    if (!scratch.Alloc(band * rowBytes, false)) {
	AppendSizeError(interp, band * rowBytes);
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block;
    block.width = rg.width;
    block.pitch = (int) rowBytes;
    block.pixelSize = bpp;
    block.offset[0] = 2;
    block.offset[1] = 1;
    block.offset[2] = 0;
    block.offset[3] = withAlpha ? 3 : bpp;	/* outside the pixel: opaque */
    /* Top first, reading stops after the region's last row; bottom first,
     * the whole file is read. */
    const int rows = topFirst ? rg.srcY + rg.height : hdr->height;
    if (!topFirst && !withAlpha) {
	return PutBottomFirstBands(interp, handle, hdr, photo, rg, scratch.Get(), band, block);
    }
    const bool bandPuts = topFirst && !withAlpha;
    for (int s = 0, n; s < rows; s += n) {
	n = rows - s < (int) band ? rows - s : (int) band;
	size_t got = 0;
	const unsigned char *data = RasTakeBytes(handle, scratch.Get(), (size_t) n * rowBytes,
		&got);
	const bool ended = got < (size_t) n * rowBytes;
	n = (int) (got / rowBytes);
	for (int i = 0; i < n;) {
	    const int r = topFirst ? s + i : hdr->height - 1 - (s + i);
	    int k = 1;
	    if (bandPuts) {
		k = n - i;
	    }
	    int first = r, last = r + k;
	    first = first < rg.srcY ? rg.srcY : first;
	    last = last > rg.srcY + rg.height ? rg.srcY + rg.height : last;
	    if (first < last) {
		block.pixelPtr = (unsigned char *) data + (size_t) (i + first - r) * rowBytes
			+ (size_t) rg.srcX * bpp;
		block.height = last - first;
		if (Ras_PutPhotoBlock(interp, photo, &block, rg.destX,
			rg.destY + first - rg.srcY, rg.width, last - first, rule) != TCL_OK) {
		    return TCL_ERROR;
		}
	    }
	    i += k;
	}
	if (ended) {
	    Tcl_AppendResult(interp, "Unexpected end of file", (char *) NULL);
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/*
 * Reads a picture whose tail is known: options, header, colour map,
 * region, then the rows. Returns TCL_OK, or TCL_ERROR with the message.
 */
int
ReadTgaPixels(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY,
	const TgaTail *tail)
{
    RasRleOptions opts;
    if (RasParseRleOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    TgaHeader hdr;
    if (!ReadTgaHeader(handle, &hdr, false)) {
	Tcl_AppendResult(interp, "couldn't read TGA header from \"", name, "\"", (char *) NULL);
	return TCL_ERROR;
    }
    if (opts.verbose) {
	ReportTgaHeader(&hdr, name, "Reading image:");
    }
    TgaRows t;
    t.alpha = AlphaOf(&hdr, tail, opts.matte != 0);
    RasBuffer<unsigned char> map;
    if (!ReadTgaMap(handle, &hdr, &map)) {
	Tcl_AppendResult(interp, "Unexpected end of file", (char *) NULL);
	return TCL_ERROR;
    }
    if (RasBeginRegion(interp, photo, hdr.width, hdr.height, destX, destY, width, height,
	    srcX, srcY, &t.rg) != TCL_OK) {
	return TCL_ERROR;
    }
    if (t.rg.width == 0) {
	return TCL_OK;
    }
    if (IsPlainTrueColour(&hdr, t.alpha)) {
	return PutPlainTrueColour(interp, handle, &hdr, t.alpha, photo, t.rg);
    }
    RasByteSource source(handle);

    const size_t rowBytes = (size_t) hdr.unitsPerRow * hdr.bytesPerPixel;
    const size_t outBytes = (size_t) hdr.width * 4;
    RasBuffer<unsigned char> row, out;
    if (!row.Alloc(rowBytes) || !out.Alloc(outBytes)) {
	AppendSizeError(interp, outBytes);
	return TCL_ERROR;
    }
    hdr.row = row.Get();
    hdr.owed = 0;
    hdr.run = false;

    t.interp = interp;
    t.photo = photo;
    t.hdr = &hdr;
    t.src = &source;
    t.colours = map.Get();
    t.out = out.Get();
    t.block = RasPackedRowLayout(t.rg.width, 4, t.alpha != ALPHA_NONE);
    t.block.pixelPtr = out.Get() + (size_t) t.rg.srcX * 4;
    t.block.pitch = (int) outBytes;
    if (t.alpha == ALPHA_NONE) {
	t.block.offset[3] = 4;	/* outside the pixel: opaque, and no look at alpha */
    }
    /* Run-length true colour of 24 or 32 bits goes as the file has it
     * (blue first, by Tk's offsets), without a conversion. */
    t.asStored = hdr.imageType == TGA_TRUECOLOR_RLE
	    && IsPlainTrueColour(&hdr, t.alpha, TGA_TRUECOLOR_RLE);
    if (t.asStored) {
	t.block.pixelPtr = row.Get() + (size_t) t.rg.srcX * hdr.bytesPerPixel;
	t.block.pitch = (int) rowBytes;
	t.block.pixelSize = hdr.bytesPerPixel;
	t.block.offset[0] = 2;
	t.block.offset[1] = 1;
	t.block.offset[2] = 0;
	t.block.offset[3] = t.alpha != ALPHA_NONE ? 3 : hdr.bytesPerPixel;
    }
    return PutTgaRows(&t);
}

/*
 * The read core: the tail of the data first (it says whether alpha bits
 * are alpha), then the picture.
 */
int
ReadTgaImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    RasBuffer<unsigned char> own;
    TgaTail tail;
    if (!BeginTgaData(handle, &own, &tail, true)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    return ReadTgaPixels(interp, handle, name, format, photo, destX, destY, width, height,
	    srcX, srcY, &tail);
}

/* ---- Writing ----------------------------------------------------------- */

/* Writes n bytes through the handle; false when the write fails. */
bool
WriteBytes(DataHandle *handle, const unsigned char *src, size_t n)
{
    return Ras_WriteBlock(handle, (const char *) src, n) == (int64_t) n;
}

/* A write that fails says so, with the system's reason. */
int
WriteFailed(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "error writing \"", name, "\": ", Tcl_ErrnoMsg(Tcl_GetErrno()),
	    (char *) NULL);
    return TCL_ERROR;
}

/* Writes the 18 header bytes of a true-colour picture, top row first.
 * False when the write fails. */
bool
WriteTgaHeader(DataHandle *handle, const TgaHeader *hdr)
{
    unsigned char head[TGA_HEADER_SIZE];
    memset(head, 0, sizeof(head));
    head[2] = (unsigned char) hdr->imageType;
    RasPutLe16(head + 12, (unsigned) hdr->width);
    RasPutLe16(head + 14, (unsigned) hdr->height);
    head[16] = (unsigned char) hdr->depth;
    head[17] = (unsigned char) hdr->descriptor;
    return WriteBytes(handle, head, TGA_HEADER_SIZE);
}

/* One uncompressed row straight from the block: blue, green, red (and
 * alpha when bpp is 4). Returns the bytes put into out. */
size_t
ConvertTgaRawRow(const Tk_PhotoImageBlock *block, int y, int bpp, int alphaOffset,
	unsigned char *out)
{
    const unsigned char *src = block->pixelPtr + (size_t) y * block->pitch;
    unsigned char *o = out;
    const int ps = block->pixelSize;
    const int ro = block->offset[0], go = block->offset[1], bo = block->offset[2];
    const int width = block->width;	/* a local, which o cannot alias */
    if (bpp == 4) {
	for (int x = 0; x < width; x++, src += ps, o += 4) {
	    o[0] = src[bo];
	    o[1] = src[go];
	    o[2] = src[ro];
	    o[3] = src[alphaOffset];
	}
    } else {
	for (int x = 0; x < width; x++, src += ps, o += 3) {
	    o[0] = src[bo];
	    o[1] = src[go];
	    o[2] = src[ro];
	}
    }
    return (size_t) (o - out);
}

/*
 * Run-length encodes one row held as channel rows (red, green, blue,
 * alpha; the first bpp take part) into out, which has room for a packet
 * byte per pixel besides the pixels. Runs of three or more equal pixels
 * become run packets; a raw packet ends where three equal bytes in one
 * channel would start a better run, at 127 pixels, or at the row end.
 * Returns the encoded length.
 */
size_t
EncodeTgaRow(unsigned char *const channelRows[4], int width, int bpp, unsigned char *out)
{
    /* A local copy, which the bytes written through o cannot alias. */
    const unsigned char *const rows[4] = {channelRows[0], channelRows[1], channelRows[2],
	channelRows[3]};
    unsigned char *o = out;
    auto putPixel = [&](int x) {
	*o++ = rows[2][x];
	*o++ = rows[1][x];
	*o++ = rows[0][x];
	if (bpp == 4) {
	    *o++ = rows[3][x];
	}
    };
    auto samePixel = [&](int a, int b) {
	for (int c = 0; c < bpp; c++) {
	    if (rows[c][a] != rows[c][b]) {
		return false;
	    }
	}
	return true;
    };
    int p = 0;
    while (p < width) {
	if (p == width - 1) {
	    *o++ = 0;
	    putPixel(p);
	    p++;
	    continue;
	}
	int equal = 1;
	while (p + equal < width && equal < 128 && samePixel(p, p + equal)) {
	    equal++;
	}
	if (equal >= 3) {
	    *o++ = (unsigned char) ((equal - 1) | 0x80);
	    putPixel(p);
	    p += equal;
	    continue;
	}
	int s = p + equal;
	while (s < width && s - p < 127) {
	    bool stop = false;
	    for (int c = 0; c < bpp && !stop && s + 2 < width; c++) {
		stop = rows[c][s] == rows[c][s + 1] && rows[c][s] == rows[c][s + 2];
	    }
	    if (stop) {
		break;
	    }
	    s++;
	}
	*o++ = (unsigned char) (s - p - 1);
	for (int x = p; x < s; x++) {
	    putPixel(x);
	}
	p = s;
    }
    return (size_t) (o - out);
}

/*
 * The write core: true colour of 24 bits, or 32 when the block has alpha
 * and -matte is on, top row first, run-length encoded unless -compression
 * none. Returns TCL_OK, or TCL_ERROR with the message.
 */
int
WriteTgaImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    RasRleOptions opts;
    if (RasParseRleOptions(interp, format, &opts) != TCL_OK) {
	return TCL_ERROR;
    }
    const int alphaOffset = RasAlphaOffset(block);
    const int bpp = (alphaOffset >= 0 && opts.matte) ? 4 : 3;
    const int width = block->width;
    const int height = block->height;

    /* The size fields are 16 bits wide. */
    if (width > TGA_MAX_SIZE || height > TGA_MAX_SIZE) {
	char msg[100];
	snprintf(msg, sizeof(msg), "Can't write a TGA image of %d x %d pixels.",
		width, height);
	Tcl_AppendResult(interp, msg, (char *) NULL);
	return TCL_ERROR;
    }

    RasBuffer<unsigned char> chan[4];
    for (int c = 0; c < 4; c++) {
	if (!chan[c].Alloc((size_t) (width > 0 ? width : 0))) {
	    AppendSizeError(interp, (size_t) width);
	    return TCL_ERROR;
	}
    }
    /* Room for one encoded row: at worst one packet byte per pixel. */
    RasBuffer<unsigned char> out;
    if (!out.Alloc((size_t) (width > 0 ? width : 0) * (bpp + 1))) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }

    TgaHeader hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.imageType = opts.compress ? TGA_TRUECOLOR_RLE : TGA_TRUECOLOR;
    hdr.width = width;
    hdr.height = height;
    hdr.depth = bpp * 8;
    hdr.descriptor = TGA_TOP_FIRST;
    if (!WriteTgaHeader(handle, &hdr)) {
	return WriteFailed(interp, name);
    }

    unsigned char *rows[4] = {chan[0].Get(), chan[1].Get(), chan[2].Get(), chan[3].Get()};
    for (int y = 0; y < height; y++) {
	size_t length;
	if (!opts.compress) {
	    length = ConvertTgaRawRow(block, y, bpp, alphaOffset, out.Get());
	} else {
	    const unsigned char *src = block->pixelPtr + (size_t) y * block->pitch;
	    for (int x = 0; x < width; x++) {
		const unsigned char *p = src + (size_t) x * block->pixelSize;
		rows[0][x] = p[block->offset[0]];
		rows[1][x] = p[block->offset[1]];
		rows[2][x] = p[block->offset[2]];
		rows[3][x] = alphaOffset >= 0 ? p[alphaOffset] : 255;
	    }
	    length = EncodeTgaRow(rows, width, bpp, out.Get());
	}
	if (!WriteBytes(handle, out.Get(), length)) {
	    return WriteFailed(interp, name);
	}
    }

    if (opts.verbose) {
	ReportTgaHeader(&hdr, name, "Saving image:");
    }
    return TCL_OK;
}

/* ---- The format -------------------------------------------------------- */

constexpr RasFormatDesc tgaDesc = {
    "tga", 0, ProbeTga, ReadTgaImage, WriteTgaImage, 0, nullptr, nullptr, "InlineData",
    BeginTgaRead
};

Tk_PhotoImageFormat tgaFormat = RasFormatRecord<tgaDesc>();

} // namespace

/* Registers the "tga" format and provides rastr::tga. */
RAS_EXPORT int
Rastrixtga_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&tgaFormat};
    return RasInitPlugin(interp, "rastr::tga", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixtga_SafeInit(Tcl_Interp *interp)
{
    return Rastrixtga_Init(interp);
}
