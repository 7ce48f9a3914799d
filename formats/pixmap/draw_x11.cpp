/*
 * draw_x11.cpp --
 *
 *	The pixmap image type's drawing on X11: a server pixmap of the
 *	window's depth holding the colours, a one-bit pixmap as clip mask,
 *	and XCopyArea through that mask. Rows reach the server as one-row
 *	images, so a large picture needs no large buffer on this side.
 *	Requests that the server refuses (a pixmap it has no memory for) are
 *	caught by a Tk error handler, so they fail the build instead of
 *	reaching Xlib's default handler, which ends the process.
 */
#include "draw.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstring>

struct PixmapDrawing {
    Display *display;
    Pixmap image;	/* the colours; transparent pixels undefined */
    Pixmap mask;	/* 1 = opaque; None when every pixel is opaque */
    GC gc;		/* copy GC, clipped by the mask */
};

namespace {

int
NoteError(ClientData clientData, XErrorEvent *)
{
    *(bool *) clientData = true;
    return 0;
}

inline bool
MaskBit(const unsigned char *maskRow, int x)
{
    return (maskRow[x >> 3] >> (7 - (x & 7))) & 1;
}

/* A one-row image whose data buffer is ours (Tcl's allocator). */
XImage *
RowImage(Display *display, Visual *visual, int depth, int format, int width,
	int pad, int bytesPerLine)
{
    XImage *image = XCreateImage(display, visual, (unsigned) depth, format, 0,
	    NULL, (unsigned) width, 1, pad, bytesPerLine);
    if (image == NULL) {
	return NULL;
    }
    image->data = (char *) Tcl_AttemptAlloc((unsigned) image->bytes_per_line);
    if (image->data == NULL) {
	XDestroyImage(image);
	return NULL;
    }
    memset(image->data, 0, (size_t) image->bytes_per_line);
    return image;
}

/* Frees a row image and its data (our allocation, not Xlib's). */
void
FreeRowImage(XImage *image)
{
    if (image != NULL) {
	Tcl_Free(image->data);
	image->data = NULL;
	XDestroyImage(image);
    }
}

} // namespace

/* A pixmap of the window's depth and a mask bitmap (dropped when every
 * pixel is visible), filled a row at a time through one row image of
 * each, and a graphics context that clips to the mask. */
PixmapDrawing *
PixmapDrawingBuild(Tk_Window tkwin, int width, int height, PixmapRowProc *rowProc,
	void *clientData)
{
    Display *display = Tk_Display(tkwin);
    Visual *visual = Tk_Visual(tkwin);
    int depth = Tk_Depth(tkwin);
    int maskBytes = (width + 7) / 8;

    PixmapDrawing *d = (PixmapDrawing *) Tcl_AttemptAlloc(sizeof(PixmapDrawing));
    unsigned long *pixels = (unsigned long *)
	    Tcl_AttemptAlloc((unsigned) (sizeof(unsigned long) * (size_t) width));
    XImage *colourRow = RowImage(display, visual, depth, ZPixmap, width, 32, 0);
    XImage *maskRow = RowImage(display, visual, 1, XYBitmap, width, 8, maskBytes);
    if (d == NULL || pixels == NULL || colourRow == NULL || maskRow == NULL) {
	if (d != NULL) {
	    Tcl_Free((char *) d);
	}
	if (pixels != NULL) {
	    Tcl_Free((char *) pixels);
	}
	FreeRowImage(colourRow);
	FreeRowImage(maskRow);
	return NULL;
    }
    /* The mask buffer's layout: most significant bit first. */
    maskRow->bitmap_bit_order = MSBFirst;
    maskRow->byte_order = MSBFirst;

    bool failed = false;
    Tk_ErrorHandler handler = Tk_CreateErrorHandler(display, -1, -1, -1,
	    NoteError, (ClientData) &failed);

    d->display = display;
    d->image = Tk_GetPixmap(display, Tk_WindowId(tkwin), width, height, depth);
    d->mask = Tk_GetPixmap(display, Tk_WindowId(tkwin), width, height, 1);
    GC colourGC = XCreateGC(display, d->image, 0, NULL);
    XGCValues values;
    values.foreground = 0;
    values.background = 0;
    GC maskGC = XCreateGC(display, d->mask, GCForeground | GCBackground, &values);
    XFillRectangle(display, d->mask, maskGC, 0, 0, (unsigned) width, (unsigned) height);
    XSetForeground(display, maskGC, 1);

    bool transparent = false;
    for (int y = 0; y < height; y++) {
	unsigned char *bits = (unsigned char *) maskRow->data;
	memset(bits, 0, (size_t) maskBytes);
	rowProc(clientData, y, pixels, bits);
	int first = -1, last = -1;
	for (int x = 0; x < width; x++) {
	    if (MaskBit(bits, x)) {
		if (first < 0) {
		    first = x;
		}
		last = x;
	    } else {
		transparent = true;
	    }
	}
	if (first < 0) {
	    continue;
	}
	/* Only the span that holds visible pixels goes to the server. */
	for (int x = first; x <= last; x++) {
	    XPutPixel(colourRow, x, 0, MaskBit(bits, x) ? pixels[x] : 0);
	}
	XPutImage(display, d->image, colourGC, colourRow, first, 0, first, y,
		(unsigned) (last - first + 1), 1);
	XPutImage(display, d->mask, maskGC, maskRow, 0, 0, 0, y, (unsigned) width, 1);
    }
    XFreeGC(display, colourGC);
    XFreeGC(display, maskGC);
    if (!transparent) {
	Tk_FreePixmap(display, d->mask);
	d->mask = None;
    }
    values.graphics_exposures = False;
    values.clip_mask = d->mask;
    d->gc = XCreateGC(display, d->image, GCGraphicsExposures | GCClipMask, &values);

    XSync(display, False);
    if (failed) {
	XFreeGC(display, d->gc);
	Tk_FreePixmap(display, d->image);
	if (d->mask != None) {
	    Tk_FreePixmap(display, d->mask);
	}
	XSync(display, False);
	Tcl_Free((char *) d);
	d = NULL;
    }
    Tk_DeleteErrorHandler(handler);
    Tcl_Free((char *) pixels);
    FreeRowImage(colourRow);
    FreeRowImage(maskRow);
    return d;
}

/* Frees the drawing's pixmaps and graphics context; NULL is nothing. */
void
PixmapDrawingFree(PixmapDrawing *d)
{
    if (d == NULL) {
	return;
    }
    XFreeGC(d->display, d->gc);
    Tk_FreePixmap(d->display, d->image);
    if (d->mask != None) {
	Tk_FreePixmap(d->display, d->mask);
    }
    Tcl_Free((char *) d);
}

/* Sets the mask's origin to where the image lands, then copies. */
void
PixmapDrawingCopy(PixmapDrawing *d, Display *display, Drawable drawable,
	int imageX, int imageY, int width, int height, int drawableX, int drawableY)
{
    if (d->mask != None) {
	/* The mask lies over the image, wherever the image is copied to. */
	XSetClipOrigin(display, d->gc, drawableX - imageX, drawableY - imageY);
    }
    XCopyArea(display, d->image, drawable, d->gc, imageX, imageY,
	    (unsigned) width, (unsigned) height, drawableX, drawableY);
}
