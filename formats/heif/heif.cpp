/*
 * heif.cpp --
 *
 *	The "heif" photo format through libheif: HEIF files with HEVC images
 *	(HEIC, as phones write them), 8 to 16 bits, with alpha. Without
 *	options the primary image is read; "-index N" picks the N-th of the
 *	top-level images (0 the first, in file order). libheif applies the
 *	image's transforms (clean aperture, irot rotation, imir mirroring) as
 *	viewers and heif-convert do, so the size is that of the transformed
 *	picture. Samples deeper than 8 bits are rounded to 8. ICC profiles
 *	are not applied (heif-convert only copies them into its output).
 *	AVIF files, which are HEIF files too, are left to the avif format.
 *
 *	Writes one HEVC image, with its alpha as an auxiliary image when some
 *	pixel of the photo is not opaque, "-quality" 0 to 100 (or
 *	"-lossless 1"), when the installed libheif has an HEVC encoder; that
 *	is checked at start-up, and without one the writer fails with a clear
 *	message.
 *
 *	libheif is C++ inside: an exception it lets out (such as a failed
 *	allocation) is caught here, never passed on to Tk. Its errors come
 *	with a message, which becomes the Tcl error. The whole input is taken
 *	into memory; the size of the image is checked against rastr::limit
 *	after libheif has parsed the boxes and before it decodes anything.
 */
#include "frame.h"

#include <libheif/heif.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

bool haveEncoder = false;

/* ---- File type ------------------------------------------------------------ */

/* The four bytes at b are the brand name. */
bool
IsBrand(const unsigned char *b, const char *name)
{
    return memcmp(b, name, 4) == 0;
}

/* The HEVC-based brands of HEIF, and the general ones. */
bool
HevcBrand(const unsigned char *b)
{
    static const char *const names[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
	    "hevm", "hevs"};
    for (const char *n : names) {
	if (IsBrand(b, n)) {
	    return true;
	}
    }
    return false;
}

/*
 * A file type box of HEIF that is not an AVIF file: an HEVC brand as the
 * major brand, or the general image brand (mif1, msf1) without avif/avis
 * among the compatible brands. head holds n bytes of the start.
 */
bool
IsHeifHead(const unsigned char *head, size_t n)
{
    if (n < 16 || !IsBrand(head + 4, "ftyp")) {
	return false;
    }
    uint32_t boxSize = RasBe32(head);
    if (boxSize < 16) {
	return false;
    }
    const unsigned char *major = head + 8;
    if (HevcBrand(major)) {
	return true;
    }
    if (!IsBrand(major, "mif1") && !IsBrand(major, "msf1")) {
	return false;
    }
    bool hevc = false, av1 = false;
    size_t end = boxSize < n ? boxSize : n;
    for (size_t i = 16; i + 4 <= end; i += 4) {
	hevc = hevc || HevcBrand(head + i);
	av1 = av1 || IsBrand(head + i, "avif") || IsBrand(head + i, "avis");
    }
    return hevc || !av1;
}

/* ---- Grid images ------------------------------------------------------------ */

/*
 * libheif (1.15) decodes a grid image into a picture of the size its grid
 * descriptor gives, which need not be the size it reports for the image
 * (that of the ispe property): a small file can make it allocate
 * gigabytes. The descriptors are read here, from the item locations of
 * the meta box, and checked against the pixel limit before anything is
 * decoded. Every read is checked against the data's end.
 */
struct Reader {
    const unsigned char *p;
    size_t size;
    bool U(size_t at, int n, uint64_t *v) const
    {
	if (n < 0 || n > 8 || at > size || (size_t) n > size - at) {
	    return false;
	}
	uint64_t x = 0;
	for (int i = 0; i < n; i++) {
	    x = (x << 8) | p[at + i];
	}
	*v = x;
	return true;
    }
};

/* The box at *pos inside [.., end): its type, body start and end. */
bool
NextBox(const Reader &r, size_t *pos, size_t end, char type[5], size_t *body, size_t *boxEnd)
{
    uint64_t size, t;
    if (*pos + 8 > end || !r.U(*pos, 4, &size) || !r.U(*pos + 4, 4, &t)) {
	return false;
    }
    size_t head = 8;
    if (size == 1) {
	if (!r.U(*pos + 8, 8, &size)) {
	    return false;
	}
	head = 16;
    } else if (size == 0) {
	size = end - *pos;
    }
    if (size < head || size > end - *pos) {
	return false;
    }
    for (int i = 0; i < 4; i++) {
	type[i] = (char) r.p[*pos + 4 + i];
    }
    type[4] = '\0';
    *body = *pos + head;
    *boxEnd = *pos + (size_t) size;
    *pos = *boxEnd;
    return true;
}

/* Where the item boxes of the meta box lie: [start, end) of the bodies of
 * iinf, iloc and idat (end 0 when there is none). */
struct ItemBoxes {
    size_t iinf, iinfEnd, iloc, ilocEnd, idat, idatEnd;
};

/* The item boxes of the file's first meta box; false when there is no
 * meta box or it lacks the item infos or locations. */
bool
FindItemBoxes(const Reader &r, ItemBoxes *ib)
{
    char type[5];
    size_t pos = 0, body, end, meta = 0, metaEnd = 0;
    while (NextBox(r, &pos, r.size, type, &body, &end)) {
	if (strcmp(type, "meta") == 0) {
	    meta = body + 4;	/* full box */
	    metaEnd = end;
	    break;
	}
    }
    if (metaEnd == 0) {
	return false;
    }
    *ib = ItemBoxes{0, 0, 0, 0, 0, 0};
    pos = meta;
    while (NextBox(r, &pos, metaEnd, type, &body, &end)) {
	if (strcmp(type, "iinf") == 0) {
	    ib->iinf = body;
	    ib->iinfEnd = end;
	} else if (strcmp(type, "iloc") == 0) {
	    ib->iloc = body;
	    ib->ilocEnd = end;
	} else if (strcmp(type, "idat") == 0) {
	    ib->idat = body;
	    ib->idatEnd = end;
	}
    }
    return ib->iinfEnd != 0 && ib->ilocEnd != 0;
}

/* The ids of up to 64 grid items, from the item infos (versions 2 and 3
 * of infe); returns how many. */
int
GridItems(const Reader &r, const ItemBoxes &ib, uint64_t grids[64])
{
    uint64_t v;
    if (!r.U(ib.iinf, 1, &v)) {
	return 0;
    }
    char type[5];
    size_t pos = ib.iinf + 4 + (v == 0 ? 2 : 4), body, end;
    int numGrids = 0;
    while (NextBox(r, &pos, ib.iinfEnd, type, &body, &end) && numGrids < 64) {
	uint64_t ver, id, t;
	if (strcmp(type, "infe") != 0 || !r.U(body, 1, &ver) || ver < 2) {
	    continue;
	}
	int idBytes = ver == 2 ? 2 : 4;
	if (r.U(body + 4, idBytes, &id) && r.U(body + 4 + idBytes + 2, 4, &t)
		&& t == 0x67726964u /* grid */) {
	    grids[numGrids++] = id;
	}
    }
    return numGrids;
}

/* The field sizes of an item location box (iloc), from its header. */
struct LocationLayout {
    uint64_t version;
    int offBytes, lenBytes, baseBytes, idxBytes, idBytes;
};

/* One item of the locations at *q: its id, construction method, and
 * the start and length of its first extent (count 0 when it has none).
 * False when the entry runs past the data. */
bool
NextLocation(const Reader &r, const LocationLayout &L, size_t *q, uint64_t *id,
	uint64_t *method, uint64_t *start, uint64_t *length, uint64_t *count)
{
    uint64_t base = 0, extents;
    *method = 0;
    *start = *length = 0;
    if (!r.U(*q, L.idBytes, id)) {
	return false;
    }
    *q += L.idBytes;
    if (L.version >= 1) {
	if (!r.U(*q, 2, method)) {
	    return false;
	}
	*method &= 15;
	*q += 2;
    }
    *q += 2;		/* data reference index */
    if (!r.U(*q, L.baseBytes, &base) || !r.U(*q + L.baseBytes, 2, &extents)) {
	return false;
    }
    *q += L.baseBytes + 2;
    for (uint64_t e = 0; e < extents; e++) {
	uint64_t o, l;
	if (!r.U(*q + L.idxBytes, L.offBytes, &o)
		|| !r.U(*q + L.idxBytes + L.offBytes, L.lenBytes, &l)) {
	    return false;
	}
	if (e == 0) {
	    *start = base + o;
	    *length = l;
	}
	*q += L.idxBytes + L.offBytes + L.lenBytes;
    }
    *count = extents;
    return true;
}

/* The output size of the grid descriptor at, of length len: version,
 * flags, rows - 1, columns - 1, then width and height in 16 or (flags bit
 * 0) 32 bits. False when it is not all there. */
bool
GridSize(const Reader &r, uint64_t at, uint64_t len, uint64_t *w, uint64_t *h)
{
    uint64_t flags;
    if (at >= r.size || len < 8 || !r.U((size_t) at + 1, 1, &flags)) {
	return false;
    }
    int side = (flags & 1) ? 4 : 2;
    return r.U((size_t) at + 4, side, w) && r.U((size_t) at + 4 + side, side, h);
}

/*
 * CheckGrids --
 *
 *	TCL_ERROR (with the limit's message) when a grid item's picture is
 *	over the pixel limit; TCL_OK otherwise, also when the boxes cannot be
 *	followed (libheif then says what is wrong).
 */
int
CheckGrids(Tcl_Interp *interp, const unsigned char *data, size_t size)
{
    Reader r = {data, size};
    ItemBoxes ib;
    uint64_t grids[64];
    int numGrids;
    if (!FindItemBoxes(r, &ib) || (numGrids = GridItems(r, ib, grids)) == 0) {
	return TCL_OK;
    }
    uint64_t v, sizes, n;
    if (!r.U(ib.iloc, 1, &v) || v > 2 || !r.U(ib.iloc + 4, 2, &sizes)) {
	return TCL_OK;
    }
    LocationLayout L;
    L.version = v;
    L.offBytes = (int) (sizes >> 12) & 15;
    L.lenBytes = (int) (sizes >> 8) & 15;
    L.baseBytes = (int) (sizes >> 4) & 15;
    L.idxBytes = v >= 1 ? (int) sizes & 15 : 0;
    L.idBytes = v < 2 ? 2 : 4;
    size_t q = ib.iloc + 6;
    if (!r.U(q, L.idBytes, &n)) {
	return TCL_OK;
    }
    q += L.idBytes;
    for (uint64_t i = 0; i < n && q < ib.ilocEnd; i++) {
	uint64_t id, method, start, length, extents;
	if (!NextLocation(r, L, &q, &id, &method, &start, &length, &extents)) {
	    return TCL_OK;
	}
	bool isGrid = false;
	for (int g = 0; g < numGrids; g++) {
	    isGrid = isGrid || grids[g] == id;
	}
	if (!isGrid || extents == 0) {
	    continue;
	}
	/* in the file (method 0) or in the meta box's idat (method 1) */
	uint64_t at, w, h;
	if (method == 0) {
	    at = start;
	} else if (method == 1 && ib.idatEnd != 0) {
	    at = ib.idat + start;
	} else {
	    continue;
	}
	if (GridSize(r, at, length, &w, &h)
		&& RasCheckPixelLimit(interp, (int64_t) w, (int64_t) h) != TCL_OK) {
	    return TCL_ERROR;
	}
    }
    return TCL_OK;
}

/* ---- libheif's objects ------------------------------------------------------ */

struct Context {
    heif_context *p = NULL;
    ~Context() { if (p) heif_context_free(p); }
};
struct Handle {
    heif_image_handle *p = NULL;
    ~Handle() { if (p) heif_image_handle_release(p); }
};
struct Image {
    heif_image *p = NULL;
    ~Image() { if (p) heif_image_release(p); }
};
struct DecodingOptions {
    heif_decoding_options *p = NULL;
    ~DecodingOptions() { if (p) heif_decoding_options_free(p); }
};
struct EncoderOwner {
    heif_encoder *p = NULL;
    ~EncoderOwner() { if (p) heif_encoder_release(p); }
};

/* libheif's message, without the line end some of them carry. */
void
AppendHeifError(Tcl_Interp *interp, const heif_error &err)
{
    const char *m = err.message != NULL && err.message[0] ? err.message : "libheif error";
    size_t n = strlen(m);
    while (n > 0 && (m[n - 1] == '\n' || m[n - 1] == '\r' || m[n - 1] == ' ')) {
	n--;
    }
    Tcl_AppendToObj(Tcl_GetObjResult(interp), m, (int) n);
}

/*
 * Parses the data and finds the image: the primary one (index -1) or the
 * index-th top-level one. TCL_ERROR with a message when interp is given.
 */
int
OpenImage(Tcl_Interp *interp, const char *name, const unsigned char *data, size_t size,
	int index, Context *ctx, Handle *handle)
{
    ctx->p = heif_context_alloc();
    if (ctx->p == NULL) {
	if (interp) {
	    RasNoMemory(interp, name);
	}
	return TCL_ERROR;
    }
    heif_error err = heif_context_read_from_memory_without_copy(ctx->p, data, size, NULL);
    if (err.code != heif_error_Ok) {
	if (interp) {
	    AppendHeifError(interp, err);
	}
	return TCL_ERROR;
    }
    if (index < 0) {
	err = heif_context_get_primary_image_handle(ctx->p, &handle->p);
    } else {
	int n = heif_context_get_number_of_top_level_images(ctx->p);
	if (index >= n) {
	    if (interp) {
		RasNoSuchImage(interp, index, name, n);
	    }
	    return TCL_ERROR;
	}
	RasBuffer<heif_item_id> ids;
	if (!ids.Alloc((size_t) n)) {
	    if (interp) {
		RasNoMemory(interp, name);
	    }
	    return TCL_ERROR;
	}
	heif_context_get_list_of_top_level_image_IDs(ctx->p, ids.Get(), n);
	err = heif_context_get_image_handle(ctx->p, ids[(size_t) index], &handle->p);
    }
    if (err.code != heif_error_Ok) {
	if (interp) {
	    AppendHeifError(interp, err);
	}
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* ---- Probe ------------------------------------------------------------- */

/*
 * A HEIF file type box (not AVIF's), then libheif's parse of the whole
 * input for the size of the image the options pick (the transformed
 * size). The interpreter, whose result the frame restores after a match,
 * takes the messages of bad options, which the reader gives again.
 */
int
ProbeHeifCore(Tcl_Interp *interp, DataHandle *dh, Tcl_Obj *format, int *widthPtr,
	int *heightPtr)
{
    unsigned char head[256];
    int64_t n = Ras_ReadBlock(dh, (char *) head, sizeof(head));
    if (n < 16 || !IsHeifHead(head, (size_t) n)) {
	return 0;
    }
    RasBytes whole;
    const unsigned char *data;
    size_t size;
    if (!RasReadWholeInput(dh, &whole, &data, &size, head, (size_t) n)) {
	return 0;
    }
    int index = -1;
    if (interp == NULL || RasParseImageIndex(interp, format, -1, &index) != TCL_OK) {
	index = -1;
    }
    Context ctx;
    Handle handle;
    if (OpenImage(NULL, "", data, size, index, &ctx, &handle) != TCL_OK) {
	/* Ours all the same: the reader gives libheif's message. */
	*widthPtr = *heightPtr = 0;
	return 1;
    }
    int w = heif_image_handle_get_width(handle.p), h = heif_image_handle_get_height(handle.p);
    *widthPtr = w > 0 ? w : 0;
    *heightPtr = h > 0 ? h : 0;
    return 1;
}

/* The probe, with what libheif throws taken as "not this format". */
int
ProbeHeif(Tcl_Interp *interp, DataHandle *dh, Tcl_Obj *format, int *widthPtr, int *heightPtr)
{
    try {
	return ProbeHeifCore(interp, dh, format, widthPtr, heightPtr);
    } catch (...) {
	return 0;
    }
}

/* ---- Reading ------------------------------------------------------------ */

/*
 * Guarded --
 *
 *	Runs a read or write core with what libheif throws (it is C++
 *	inside) turned into a Tcl error, so that no exception reaches Tk.
 */
template <typename Core>
int
Guarded(Tcl_Interp *interp, const char *name, Core core)
{
    try {
	return core();
    } catch (const std::bad_alloc &) {
	Tcl_ResetResult(interp);
	RasNoMemory(interp, name);
    } catch (...) {
	Tcl_ResetResult(interp);
	Tcl_AppendResult(interp, "libheif failed on \"", name, "\"", (char *) NULL);
    }
    return TCL_ERROR;
}

/*
 * CheckSizes --
 *
 *	The size of the transformed picture (*w, *h), and of the coded one
 *	(which libheif decodes whole before it crops) and of any grid
 *	against the pixel limit, before anything is decoded. TCL_ERROR with
 *	a message.
 */
int
CheckSizes(Tcl_Interp *interp, const char *name, const RasWholeInput &in,
	heif_image_handle *handle, int *w, int *h)
{
    *w = heif_image_handle_get_width(handle);
    *h = heif_image_handle_get_height(handle);
    if (*w <= 0 || *h <= 0) {
	Tcl_AppendResult(interp, "HEIF image \"", name, "\" has no pixels", (char *) NULL);
	return TCL_ERROR;
    }
    if (RasCheckPixelLimit(interp, heif_image_handle_get_ispe_width(handle),
	    heif_image_handle_get_ispe_height(handle)) != TCL_OK
	    || CheckGrids(interp, in.data, in.size) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* The picture decoded to interleaved RGB or RGBA, of 8 bits or (deep)
 * 16-bit little-endian samples. TCL_ERROR with libheif's message. */
int
DecodeInterleaved(Tcl_Interp *interp, const char *name, heif_image_handle *handle, bool alpha,
	bool deep, Image *image)
{
    heif_chroma chroma = deep
	    ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
	    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    DecodingOptions opts;
    opts.p = heif_decoding_options_alloc();
    if (opts.p == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    heif_error err = heif_decode_image(handle, &image->p, heif_colorspace_RGB, chroma, opts.p);
    if (err.code != heif_error_Ok) {
	AppendHeifError(interp, err);
	return TCL_ERROR;
    }
    return TCL_OK;
}

/*
 * ReadHeifCore --
 *
 *	The read core: the whole input parsed by libheif, the image of the
 *	index found, its sizes checked and the region begun before anything
 *	is decoded, then the decoded picture's region put into the photo.
 *	TCL_ERROR with a message.
 */
int
ReadHeifCore(Tcl_Interp *interp, DataHandle *dh, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    int index;
    if (RasParseImageIndex(interp, format, -1, &index) != TCL_OK) {
	return TCL_ERROR;
    }
    RasWholeInput in;
    if (!in.Read(interp, dh, name)) {
	return TCL_ERROR;
    }
    Context ctx;
    Handle handle;
    int w, h;
    if (OpenImage(interp, name, in.data, in.size, index, &ctx, &handle) != TCL_OK
	    || CheckSizes(interp, name, in, handle.p, &w, &h) != TCL_OK) {
	return TCL_ERROR;
    }
    RasRegion rg;
    if (RasBeginRegion(interp, photo, w, h, destX, destY, width, height, srcX, srcY, &rg,
	    false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }

    const bool alpha = heif_image_handle_has_alpha_channel(handle.p) != 0;
    const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.p);
    const bool deep = bits > 8;
    Image image;
    if (DecodeInterleaved(interp, name, handle.p, alpha, deep, &image) != TCL_OK) {
	return TCL_ERROR;
    }
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image.p, heif_channel_interleaved,
	    &stride);
    const int iw = heif_image_get_width(image.p, heif_channel_interleaved);
    const int ih = heif_image_get_height(image.p, heif_channel_interleaved);
    const int channels = alpha ? 4 : 3;
    if (plane == NULL || iw <= 0 || ih <= 0 || stride < iw * channels * (deep ? 2 : 1)) {
	Tcl_AppendResult(interp, "libheif gave no pixels for \"", name, "\"", (char *) NULL);
	return TCL_ERROR;
    }
    /* The decoded picture counts, should it differ from the handle's. */
    if (RasFinishRegion(interp, photo, iw, ih, &rg) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    if (!deep) {
	return RasPutPixels(interp, photo, rg, plane, (size_t) stride, channels);
    }
    int range = heif_image_get_bits_per_pixel_range(image.p, heif_channel_interleaved);
    if (range <= 8 || range > 16) {
	range = 16;
    }
    return RasPutPixels16(interp, photo, rg, plane, (size_t) stride, channels,
	    (1u << range) - 1, name);
}

/* The read core, guarded against libheif's exceptions. */
int
ReadHeifImage(Tcl_Interp *interp, DataHandle *dh, const char *name, Tcl_Obj *format,
	Tk_PhotoHandle photo, int destX, int destY, int width, int height, int srcX, int srcY)
{
    return Guarded(interp, name, [&] {
	return ReadHeifCore(interp, dh, name, format, photo, destX, destY, width, height,
		srcX, srcY);
    });
}

/* ---- Writing ------------------------------------------------------------ */

/* -quality 0 to 100 (75) and -lossless (0). */
int
ParseWriteOptions(Tcl_Interp *interp, Tcl_Obj *format, int *qualityPtr, int *losslessPtr)
{
    static const char *const names[] = {"-quality", "-lossless", NULL};
    const char *values[2] = {"75", "0"};
    if (RasParseOptions(interp, format, names, values) != TCL_OK
	    || RasIntOption(interp, "-quality", values[0], 0, 100, "0 to 100", qualityPtr)
		!= TCL_OK
	    || ParseBoolWord(interp, values[1], "lossless", losslessPtr) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

/* libheif's output gathered in memory (it writes the file in one go). */
heif_error
CollectBytes(heif_context *, const void *data, size_t size, void *userdata)
{
    RasBytes *out = (RasBytes *) userdata;
    if (!out->Append(data, size)) {
	heif_error err = {heif_error_Memory_allocation_error, heif_suberror_Unspecified,
		"not enough memory for the HEIF output"};
	return err;
    }
    heif_error ok = {heif_error_Ok, heif_suberror_Unspecified, "Success"};
    return ok;
}

/*
 * WriteHeifCore --
 *
 *	The write core: the photo packed into libheif's interleaved RGB or
 *	RGBA image, encoded as HEVC at the quality (or losslessly, with full
 *	chroma), the file gathered in memory and written through the handle.
 *	TCL_ERROR with a message.
 */
int
WriteHeifCore(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *dh,
	Tk_PhotoImageBlock *block)
{
    int quality, lossless;
    if (ParseWriteOptions(interp, format, &quality, &lossless) != TCL_OK) {
	return TCL_ERROR;
    }
    if (RasCheckEncodable(interp, block, "HEIF",
	    haveEncoder ? NULL : "this libheif has no HEVC encoder") != TCL_OK) {
	return TCL_ERROR;
    }
    const int w = block->width, h = block->height;
    const bool alpha = RasBlockTranslucent(block);
    Image image;
    heif_error err = heif_image_create(w, h, heif_colorspace_RGB,
	    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image.p);
    if (err.code == heif_error_Ok) {
	err = heif_image_add_plane(image.p, heif_channel_interleaved, w, h, 8);
    }
    if (err.code != heif_error_Ok) {
	AppendHeifError(interp, err);
	return TCL_ERROR;
    }
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image.p, heif_channel_interleaved, &stride);
    if (plane == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    RasPackRgb(block, alpha, plane, (size_t) stride);

    Context ctx;
    ctx.p = heif_context_alloc();
    if (ctx.p == NULL) {
	RasNoMemory(interp, name);
	return TCL_ERROR;
    }
    EncoderOwner enc;
    err = heif_context_get_encoder_for_format(ctx.p, heif_compression_HEVC, &enc.p);
    if (err.code == heif_error_Ok) {
	err = lossless ? heif_encoder_set_lossless(enc.p, 1)
		: heif_encoder_set_lossy_quality(enc.p, quality);
    }
    /* Lossless means full chroma too (else the colours are halved). */
    if (err.code == heif_error_Ok && lossless) {
	err = heif_encoder_set_parameter_string(enc.p, "chroma", "444");
    }
    Handle out;
    if (err.code == heif_error_Ok) {
	err = heif_context_encode_image(ctx.p, image.p, enc.p, NULL, &out.p);
    }
    RasBytes bytes;
    if (err.code == heif_error_Ok) {
	heif_writer writer;
	writer.writer_api_version = 1;
	writer.write = CollectBytes;
	err = heif_context_write(ctx.p, &writer, &bytes);
    }
    if (err.code != heif_error_Ok) {
	AppendHeifError(interp, err);
	return TCL_ERROR;
    }
    return RasWriteEncoded(interp, dh, name, bytes.p, bytes.used);
}

/* The write core, guarded against libheif's exceptions. */
int
WriteHeifImage(Tcl_Interp *interp, const char *name, Tcl_Obj *format, DataHandle *dh,
	Tk_PhotoImageBlock *block)
{
    return Guarded(interp, name, [&] { return WriteHeifCore(interp, name, format, dh, block); });
}

/* ---- The format --------------------------------------------------------- */

/* The first byte of an ISO media file: the high byte of the first box's
 * size, 0 for any sensible size. */
const int HEIF_FIRST_BYTE = 0;

constexpr RasFormatDesc heifDesc = {
    "heif", HEIF_FIRST_BYTE, nullptr, ReadHeifImage, WriteHeifImage, 0, ProbeHeif
};
Tk_PhotoImageFormat heifFormat = RasFormatRecord<heifDesc>();

/* libheif's plug-ins (its decoders and encoders) are loaded by heif_init;
 * then whether it can encode HEVC is known. */
int
SetupHeif(Tcl_Interp *interp)
{
    try {
	heif_error err = heif_init(NULL);
	if (err.code != heif_error_Ok) {
	    Tcl_AppendResult(interp, "rastr::heif: ", err.message, (char *) NULL);
	    return TCL_ERROR;
	}
	haveEncoder = heif_have_encoder_for_format(heif_compression_HEVC) != 0;
	if (!heif_have_decoder_for_format(heif_compression_HEVC)) {
	    Tcl_AppendResult(interp, "rastr::heif: this libheif has no HEVC decoder",
		    (char *) NULL);
	    return TCL_ERROR;
	}
    } catch (...) {
	Tcl_AppendResult(interp, "rastr::heif: libheif failed to start", (char *) NULL);
	return TCL_ERROR;
    }
    return TCL_OK;
}

} // namespace

RAS_EXPORT int
Rastrixheif_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&heifFormat};
    return RasInitPlugin(interp, "rastr::heif", formats, 1, SetupHeif);
}

RAS_EXPORT int
Rastrixheif_SafeInit(Tcl_Interp *interp)
{
    return Rastrixheif_Init(interp);
}
