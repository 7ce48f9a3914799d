/*
 * capture.h --
 *
 *	The one platform operation of the window format: the screen pixels of
 *	a rectangle, 8 bits per colour.
 */
#ifndef RASTR_CAPTURE_H
#define RASTR_CAPTURE_H

#include <tk.h>

/*
 * Fills rgb (3 * w * h bytes, rows from the top) with what the screen of
 * tkwin shows in the rectangle at screen position (x, y) of w x h pixels.
 * Parts of the rectangle that lie outside the screen become black.
 * Returns 0 when the pixels cannot be had.
 */
int RasCaptureScreen(Tk_Window tkwin, int x, int y, int w, int h, unsigned char *rgb);

#endif
