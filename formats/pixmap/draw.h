/*
 * draw.h --
 *
 *	The platform part of the pixmap image type: building, per window,
 *	an image of the window's depth with a one-bit transparency mask, and
 *	copying a region of it into a drawable so that transparent pixels
 *	leave the drawable as it was. Everything else is portable.
 */
#ifndef RASTR_PIXMAP_DRAW_H
#define RASTR_PIXMAP_DRAW_H

#include <tk.h>

struct PixmapDrawing;

/*
 * Fills row y: pixels[x] receives the pixel value (XColor::pixel) of every
 * visible pixel, and maskRow (ceil(width / 8) bytes, zero on entry) bit
 * 7 - (x mod 8) of byte x / 8 for each of them. Pixels left at 0 in the
 * mask are transparent.
 */
typedef void PixmapRowProc(void *clientData, int y, unsigned long *pixels,
	unsigned char *maskRow);

/* Builds the drawing for tkwin (which must exist) row by row. NULL when
 * memory or the window system refuses it; nothing is left allocated then. */
PixmapDrawing *PixmapDrawingBuild(Tk_Window tkwin, int width, int height,
	PixmapRowProc *rowProc, void *clientData);

void PixmapDrawingFree(PixmapDrawing *drawing);

/* Copies (imageX, imageY, width, height) of the image to (drawableX,
 * drawableY) of the drawable, through the mask when there is one. */
void PixmapDrawingCopy(PixmapDrawing *drawing, Display *display, Drawable drawable,
	int imageX, int imageY, int width, int height, int drawableX, int drawableY);

#endif /* RASTR_PIXMAP_DRAW_H */
