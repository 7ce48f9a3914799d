/*
 * qoi.cpp --
 *
 *	The "qoi" photo format: the Quite OK Image format, implemented here
 *	from its published description (it is one page long). A file is a
 *	14-byte header ("qoif", width and height as big-endian 32-bit
 *	numbers, 3 or 4 channels, a colour space byte), a stream of chunks
 *	that each produce one or more RGBA pixels from the previous pixel or
 *	from a 64-entry table of recently seen ones, and an end marker of
 *	seven zero bytes and a one.
 *
 *	The reader decodes the stream a row at a time (the chunks carry no
 *	sizes, so a header that promises a huge picture costs memory only for
 *	one row), keeps the rows of the requested region and stops after its
 *	last row. A 3-channel file is shown opaque whatever its chunks say of
 *	alpha, as the format's own decoder does. The writer writes 4 channels
 *	when some pixel of the photo is not opaque, else 3, with every chunk
 *	kind (runs, table hits, small differences, full colours).
 */
#include "frame.h"

#include <climits>

namespace {

/* ---- Header ------------------------------------------------------------ */

const unsigned char qoiMagic[4] = {'q', 'o', 'i', 'f'};
const int QOI_FIRST_BYTE = 'q';
const int QOI_HEADER = 14;
const unsigned char qoiEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};

/* Chunk tags: two 8-bit ones, then four 2-bit ones in the top bits. */
enum {
    OP_RGB = 0xFE, OP_RGBA = 0xFF,
    OP_INDEX = 0x00, OP_DIFF = 0x40, OP_LUMA = 0x80, OP_RUN = 0xC0, OP_MASK = 0xC0
};

struct Pixel {
    unsigned char r, g, b, a;
};

inline unsigned
Hash(const Pixel &p)
{
    return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) & 63u;
}

inline bool
Same(const Pixel &x, const Pixel &y)
{
    return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
}

struct QoiHeader {
    uint32_t width, height;
    int channels;
};

/* The header: magic, non-zero sides, 3 or 4 channels, colour space 0 or 1. */
bool
ParseHeader(const unsigned char *h, QoiHeader *out)
{
    if (memcmp(h, qoiMagic, 4) != 0) {
	return false;
    }
    out->width = RasBe32(h + 4);
    out->height = RasBe32(h + 8);
    out->channels = h[12];
    return out->width > 0 && out->height > 0 && (h[12] == 3 || h[12] == 4) && h[13] <= 1;
}

/* The format has no options: anything after its name is an error. */
int
ParseNoOptions(Tcl_Interp *interp, Tcl_Obj *format)
{
    int objc = 0;
    Tcl_Obj **objv = NULL;
    if (Ras_ObjListElements(interp, format, &objc, &objv) != TCL_OK) {
	return TCL_ERROR;
    }
    if (objc > 1) {
	Tcl_AppendResult(interp, "the qoi format has no options: \"",
		Ras_ObjStringEx(format, NULL), "\"", (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- Probe ------------------------------------------------------------- */

/* The probe: a header that passes ParseHeader, and its sides (those beyond
 * the int range as 0, which the reader refuses). */
int
ProbeQoi(DataHandle *handle, Tcl_Obj *, int *widthPtr, int *heightPtr)
{
    unsigned char h[QOI_HEADER];
    QoiHeader hdr;
    if (!RasReadExact(handle, h, QOI_HEADER) || !ParseHeader(h, &hdr)) {
	return 0;
    }
    *widthPtr = hdr.width > (uint32_t) INT_MAX ? 0 : (int) hdr.width;
    *heightPtr = hdr.height > (uint32_t) INT_MAX ? 0 : (int) hdr.height;
    return 1;
}

/* ---- Reading ----------------------------------------------------------- */

/* The chunk decoder: the previous pixel, the table and a pending run. */
class QoiDecoder {
public:
    explicit QoiDecoder(DataHandle *handle) : src(handle), run(0)
    {
	memset(table, 0, sizeof(table));
	prev.r = prev.g = prev.b = 0;
	prev.a = 255;
    }
    /* count pixels into out (RGBA); false when the data ends first. */
    bool Pixels(unsigned char *out, size_t count)
    {
	for (size_t i = 0; i < count; i++, out += 4) {
	    if (run > 0) {
		run--;
	    } else if (!Next()) {
		return false;
	    }
	    out[0] = prev.r;
	    out[1] = prev.g;
	    out[2] = prev.b;
	    out[3] = prev.a;
	}
	return true;
    }

private:
    /* Decodes one chunk into prev (a run leaves its remaining length). */
    bool Next()
    {
	unsigned char tag, b[4];
	if (!src.One(&tag)) {
	    return false;
	}
	if (tag == OP_RGB) {
	    if (!src.Block(b, 3)) {
		return false;
	    }
	    prev.r = b[0];
	    prev.g = b[1];
	    prev.b = b[2];
	} else if (tag == OP_RGBA) {
	    if (!src.Block(b, 4)) {
		return false;
	    }
	    prev.r = b[0];
	    prev.g = b[1];
	    prev.b = b[2];
	    prev.a = b[3];
	} else {
	    switch (tag & OP_MASK) {
	    case OP_INDEX:
		/* Taken from the table: it is already there under its hash. */
		prev = table[tag & 63];
		return true;
	    case OP_DIFF:
		prev.r = (unsigned char) (prev.r + ((tag >> 4) & 3) - 2);
		prev.g = (unsigned char) (prev.g + ((tag >> 2) & 3) - 2);
		prev.b = (unsigned char) (prev.b + (tag & 3) - 2);
		break;
	    case OP_LUMA: {
		if (!src.One(b)) {
		    return false;
		}
		int dg = (tag & 63) - 32;
		prev.r = (unsigned char) (prev.r + dg + ((b[0] >> 4) & 15) - 8);
		prev.g = (unsigned char) (prev.g + dg);
		prev.b = (unsigned char) (prev.b + dg + (b[0] & 15) - 8);
		break;
	    }
	    default:	/* OP_RUN: 1 to 62 repeats of the previous pixel */
		run = (tag & 63);
		break;
	    }
	}
	table[Hash(prev)] = prev;
	return true;
    }

    /* Chunks are one to five bytes, and reads of a file's channel cost
     * more the smaller they are (4 KB blocks took half the time of a read
     * of a large file). */
    RasByteSourceOf<65536> src;
    Pixel prev;
    Pixel table[64];
    unsigned run;
};

void
AppendEnded(Tcl_Interp *interp, const char *name)
{
    Tcl_AppendResult(interp, "QOI data of \"", name, "\" ends before its last pixel",
	    (char *) NULL);
}

/*
 * The read core: the header (whose size takes the region step), then the
 * chunk stream decoded a row at a time up to the region's last row, the
 * region's part of each row put. A 3-channel file is opaque. Returns a Tcl
 * result (data that ends before the region's last pixel is an error).
 */
int
ReadQoiImage(Tcl_Interp *interp, DataHandle *handle, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    if (ParseNoOptions(interp, format) != TCL_OK) {
	return TCL_ERROR;
    }
    unsigned char h[QOI_HEADER];
    QoiHeader hdr;
    if (!RasReadExact(handle, h, QOI_HEADER) || !ParseHeader(h, &hdr)) {
	Tcl_AppendResult(interp, "invalid QOI header in \"", name, "\"", (char *) NULL);
	return TCL_ERROR;
    }
    if (hdr.width > (uint32_t) INT_MAX || hdr.height > (uint32_t) INT_MAX) {
	/* Over the limit in any case; the limit gives the message. */
	if (RasCheckPixelLimit(interp, hdr.width, hdr.height) != TCL_OK) {
	    return TCL_ERROR;
	}
	Tcl_AppendResult(interp, "QOI image \"", name, "\" is too large", (char *) NULL);
	return TCL_ERROR;
    }
    RasRegion rg;
    if (RasBeginRegion(interp, photo, (int) hdr.width, (int) hdr.height, destX, destY, width,
	    height, srcX, srcY, &rg) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }

    /* One decoded image row; the region's part of it goes to the photo. */
    RasBuffer<unsigned char> row;
    if (!row.Alloc((size_t) hdr.width * 4, false)) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    const bool alpha = hdr.channels == 4;
    Tk_PhotoImageBlock block = RasPackedRowLayout(rg.width, 4, alpha);
    RasRowPutter putter(interp, photo, block, rg.destX, rg.destY, rg.width, rg.height,
	    alpha ? TK_PHOTO_COMPOSITE_OVERLAY : TK_PHOTO_COMPOSITE_SET);

    QoiDecoder dec(handle);
    const int last = rg.srcY + rg.height;
    for (int y = 0; y < last; y++) {
	if (!dec.Pixels(row.Get(), hdr.width)) {
	    AppendEnded(interp, name);
	    return TCL_ERROR;
	}
	if (y >= rg.srcY
		&& putter.Put(rg.destY + y - rg.srcY, row.Get() + (size_t) rg.srcX * 4) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return putter.Flush();
}

/* ---- Writing ----------------------------------------------------------- */

/* Output bytes gathered in a block and handed on when it is full. */
class QoiOutput {
public:
    explicit QoiOutput(DataHandle *h) : handle(h), n(0), failed(false) {}
    bool Init() { return buf.Alloc(SIZE, false); }
    void Put(unsigned char c)
    {
	if (n == SIZE) {
	    Flush();
	}
	buf[n++] = c;
    }
    /* False when a write fell short. */
    bool Flush()
    {
	if (n > 0 && Ras_WriteBlock(handle, (const char *) buf.Get(), n) != (int64_t) n) {
	    failed = true;
	}
	n = 0;
	return !failed;
    }

private:
    enum { SIZE = 65536 };
    DataHandle *handle;
    size_t n;
    bool failed;
    RasBuffer<unsigned char> buf;
};

/* The write core: the header (4 channels when some pixel is not opaque,
 * else 3), the chunks of every pixel, the end marker. Returns a Tcl
 * result. */
int
WriteQoiImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *handle,
	Tk_PhotoImageBlock *block)
{
    if (ParseNoOptions(interp, format) != TCL_OK) {
	return TCL_ERROR;
    }
    const int *off = block->offset;
    const int alphaOffset = RasAlphaOffset(block);
    bool alpha = false;
    for (int y = 0; y < block->height && alphaOffset >= 0 && !alpha; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	for (int x = 0; x < block->width; x++, p += block->pixelSize) {
	    if (p[alphaOffset] != 255) {
		alpha = true;
		break;
	    }
	}
    }

    QoiOutput output(handle), *out = &output;
    if (!output.Init()) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }

    unsigned char h[QOI_HEADER];
    memcpy(h, qoiMagic, 4);
    const uint32_t w = (uint32_t) block->width, ht = (uint32_t) block->height;
    for (int i = 0; i < 4; i++) {
	h[4 + i] = (unsigned char) (w >> (24 - 8 * i));
	h[8 + i] = (unsigned char) (ht >> (24 - 8 * i));
    }
    h[12] = alpha ? 4 : 3;
    h[13] = 0;	/* sRGB colours, linear alpha */
    for (unsigned char c : h) {
	out->Put(c);
    }

    Pixel table[64];
    memset(table, 0, sizeof(table));
    Pixel prev = {0, 0, 0, 255};
    unsigned run = 0;
    for (int y = 0; y < block->height; y++) {
	const unsigned char *p = block->pixelPtr + (size_t) y * block->pitch;
	for (int x = 0; x < block->width; x++, p += block->pixelSize) {
	    Pixel px = {p[off[0]], p[off[1]], p[off[2]],
		    (unsigned char) (alpha ? p[alphaOffset] : 255)};
	    if (Same(px, prev)) {
		if (++run == 62) {
		    out->Put((unsigned char) (OP_RUN | (run - 1)));
		    run = 0;
		}
		continue;
	    }
	    if (run > 0) {
		out->Put((unsigned char) (OP_RUN | (run - 1)));
		run = 0;
	    }
	    unsigned slot = Hash(px);
	    if (Same(table[slot], px)) {
		out->Put((unsigned char) (OP_INDEX | slot));
	    } else {
		table[slot] = px;
		if (px.a == prev.a) {
		    /* Differences wrap around, as the decoder adds them. */
		    int dr = (signed char) (px.r - prev.r);
		    int dg = (signed char) (px.g - prev.g);
		    int db = (signed char) (px.b - prev.b);
		    int drg = dr - dg, dbg = db - dg;
		    if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
			out->Put((unsigned char) (OP_DIFF | ((dr + 2) << 4) | ((dg + 2) << 2)
				| (db + 2)));
		    } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7
			    && dbg >= -8 && dbg <= 7) {
			out->Put((unsigned char) (OP_LUMA | (dg + 32)));
			out->Put((unsigned char) (((drg + 8) << 4) | (dbg + 8)));
		    } else {
			out->Put(OP_RGB);
			out->Put(px.r);
			out->Put(px.g);
			out->Put(px.b);
		    }
		} else {
		    out->Put(OP_RGBA);
		    out->Put(px.r);
		    out->Put(px.g);
		    out->Put(px.b);
		    out->Put(px.a);
		}
	    }
	    prev = px;
	}
    }
    if (run > 0) {
	out->Put((unsigned char) (OP_RUN | (run - 1)));
    }
    for (unsigned char c : qoiEnd) {
	out->Put(c);
    }
    if (!out->Flush()) {
	Tcl_AppendResult(interp, "error writing \"", name, "\": ",
		Tcl_ErrnoMsg(Tcl_GetErrno()), (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- The format --------------------------------------------------------- */

constexpr RasFormatDesc qoiDesc = {
    "qoi", QOI_FIRST_BYTE, ProbeQoi, ReadQoiImage, WriteQoiImage
};
Tk_PhotoImageFormat qoiFormat = RasFormatRecord<qoiDesc>();

} // namespace

RAS_EXPORT int
Rastrixqoi_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&qoiFormat};
    return RasInitPlugin(interp, "rastr::qoi", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixqoi_SafeInit(Tcl_Interp *interp)
{
    return Rastrixqoi_Init(interp);
}
