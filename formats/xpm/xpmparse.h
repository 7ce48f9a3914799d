/*
 * xpmparse.h --
 *
 *	Reading X pixmap (XPM) text: lines through a DataHandle, the header,
 *	and the colour-line rules (visual keys, values with spaces, the
 *	choice of a value for the display, transparent "None"). Nothing here
 *	touches Tk or X: the callers resolve colour names themselves. Used by
 *	the "xpm" photo format and meant to be compiled into any other
 *	plug-in that reads XPM text.
 */
#ifndef RASTR_XPMPARSE_H
#define RASTR_XPMPARSE_H

#include "frame.h"

/* Visual keys of a colour line, and 6 for "no further key". */
enum {
    XPM_KEY_MONO = 1,	/* "m" */
    XPM_KEY_GREY4 = 2,	/* "g4" */
    XPM_KEY_GREY = 3,	/* "g" */
    XPM_KEY_COLOR = 4,	/* "c" */
    XPM_KEY_SYMBOL = 5,	/* "s" */
    XPM_KEY_END = 6
};

/* A header line is read in pieces of at most this many bytes. */
#define XPM_LINE_MAX 4095

/* One piece of a line: up to and including its line feed, or
 * XPM_LINE_MAX bytes. */
struct XpmLine {
    char text[XPM_LINE_MAX + 1];
    int length;
    bool ended;		/* the line feed (or the end of input) was reached */
};

/* The next piece of a line. After XPM_LINE_MAX bytes without a line feed
 * one more byte is read and dropped. False when not a byte was left. */
bool XpmReadLine(DataHandle *handle, XpmLine *line);

/* The header: a first line that begins, after white space, with the
 * comment that names the format (slash, star, space, "XPM"), then the first '{' and after it the first '"',
 * followed by width, height, number of colours and characters per pixel.
 * True when all were found and width and height lie in 1 .. INT_MAX. */
bool XpmReadHeader(DataHandle *handle, int *widthPtr, int *heightPtr,
	unsigned long *ncolorsPtr, unsigned long *cppPtr);
/* The same with the sizes as written, when width and height lie in
 * 1 .. INT64_MAX: a size beyond the int range is beyond any pixel limit,
 * which the photo reader reports. */
bool XpmReadHeaderSizes(DataHandle *handle, int64_t *widthPtr, int64_t *heightPtr,
	unsigned long *ncolorsPtr, unsigned long *cppPtr);

/* The text of a quoted line, grown as bytes arrive, up to a limit. */
class XpmText {
public:
    XpmText() : buffer(nullptr), length(0), capacity(0) {}
    ~XpmText() { if (buffer) Tcl_Free(buffer); }
    XpmText(const XpmText &) = delete;
    XpmText &operator=(const XpmText &) = delete;
    const char *Text() const { return buffer ? buffer : ""; }
    size_t Length() const { return length; }
private:
    friend int XpmReadQuoted(DataHandle *handle, XpmText *text, size_t keep);
    char *buffer;
    size_t length;
    size_t capacity;
};

/* Reads lines until one holds a double quote and keeps what follows that
 * quote, at most keep bytes of it, NUL-terminated; the rest of the line,
 * however long, is read and dropped. Returns 1 with a line, 0 at the end
 * of the input, -1 when memory for the text cannot be had. */
int XpmReadQuoted(DataHandle *handle, XpmText *text, size_t keep);

/* Skips white space, then recognises a visual key that is followed by
 * white space. Returns the position just after the key and stores its
 * code, or returns NULL and stores XPM_KEY_END. */
const char *XpmNextKey(const char *text, int *codePtr);

/* The display a colour value is chosen for. */
struct XpmVisual {
    bool grey;		/* StaticGray or GrayScale visual */
    int depth;
};

/* Walks the key/value pairs of a colour line (the text after its key
 * characters, ending at its NUL) and chooses the value for the display:
 * "c" on a colour display, "m" on a grey display of depth 1, "g4" of
 * depth 4, "g" deeper, at once; else the first "m", "g4", "g" or "c"
 * value; "s" never. A value runs to white space followed by another key
 * and may hold spaces. False when no value was chosen. */
bool XpmChooseValue(const char *text, const XpmVisual &visual,
	const char **valuePtr, size_t *lengthPtr);

/* The length of a chosen value cut at its first tab, '"' or NUL, without
 * the white space that then ends it. */
size_t XpmCutValue(const char *value, size_t length);

/* A value whose first four characters are "none" in any case is the
 * transparent colour. */
bool XpmIsNone(const char *value, size_t length);

#endif /* RASTR_XPMPARSE_H */
