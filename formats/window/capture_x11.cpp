/*
 * capture_x11.cpp --
 *
 *	Screen capture on X11: a GetImage of the root window over the part of
 *	the rectangle that lies on the screen, converted from the visual's
 *	pixel layout to 8-bit red, green and blue.
 */
#include "capture.h"
#include "frame.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

/* Shift and width of a channel mask such as 0xff0000. */
void MaskShape(unsigned long mask, int *shift, int *bits)
{
    *shift = 0;
    *bits = 0;
    if (mask == 0) {
	return;
    }
    while (!(mask & 1)) {
	mask >>= 1;
	(*shift)++;
    }
    while (mask & 1) {
	mask >>= 1;
	(*bits)++;
    }
}

/* A channel value of `bits` bits scaled to 8 bits. */
inline unsigned char Scale(unsigned long v, int bits)
{
    if (bits >= 8) {
	return (unsigned char) (v >> (bits - 8));
    }
    if (bits == 0) {
	return 0;
    }
    unsigned long max = (1ul << bits) - 1;
    return (unsigned char) ((v * 255 + max / 2) / max);
}

} // namespace

int
RasCaptureScreen(Tk_Window tkwin, int x, int y, int w, int h, unsigned char *rgb)
{
    Display *display = Tk_Display(tkwin);
    int screenNum = Tk_ScreenNumber(tkwin);
    Window root = RootWindow(display, screenNum);
    int sw = DisplayWidth(display, screenNum);
    int sh = DisplayHeight(display, screenNum);

    memset(rgb, 0, (size_t) 3 * w * h);

    /* The part of the rectangle that lies on the screen. */
    int x0 = x < 0 ? 0 : x;
    int y0 = y < 0 ? 0 : y;
    int x1 = x + w > sw ? sw : x + w;
    int y1 = y + h > sh ? sh : y + h;
    if (x1 <= x0 || y1 <= y0) {
	return 1;
    }

    XImage *image = XGetImage(display, root, x0, y0, (unsigned) (x1 - x0),
	    (unsigned) (y1 - y0), AllPlanes, ZPixmap);
    if (image == NULL) {
	return 0;
    }

    Visual *visual = DefaultVisual(display, screenNum);
    bool trueColor = visual->c_class == TrueColor || visual->c_class == DirectColor;
    int rs, rb, gs, gb, bs, bb;
    MaskShape(visual->red_mask, &rs, &rb);
    MaskShape(visual->green_mask, &gs, &gb);
    MaskShape(visual->blue_mask, &bs, &bb);

    /* Other visuals go through the colormap, one query per row. */
    RasBuffer<XColor> colors;
    if (!trueColor && !colors.Alloc((size_t) (x1 - x0))) {
	XDestroyImage(image);
	return 0;
    }
    Colormap cmap = DefaultColormap(display, screenNum);

    for (int row = y0; row < y1; row++) {
	unsigned char *dst = rgb + 3 * ((size_t) (row - y) * w + (size_t) (x0 - x));
	if (trueColor) {
	    for (int col = x0; col < x1; col++) {
		unsigned long p = XGetPixel(image, col - x0, row - y0);
		*dst++ = Scale((p & visual->red_mask) >> rs, rb);
		*dst++ = Scale((p & visual->green_mask) >> gs, gb);
		*dst++ = Scale((p & visual->blue_mask) >> bs, bb);
	    }
	} else {
	    for (int col = x0; col < x1; col++) {
		colors[col - x0].pixel = XGetPixel(image, col - x0, row - y0);
	    }
	    XQueryColors(display, cmap, colors.Get(), x1 - x0);
	    for (int col = x0; col < x1; col++) {
		*dst++ = (unsigned char) (colors[col - x0].red >> 8);
		*dst++ = (unsigned char) (colors[col - x0].green >> 8);
		*dst++ = (unsigned char) (colors[col - x0].blue >> 8);
	    }
	}
    }
    XDestroyImage(image);
    return 1;
}
