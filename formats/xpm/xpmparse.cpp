/*
 * xpmparse.cpp --
 *
 *	Reading XPM text: lines, header and colour-line rules. What each
 *	function does and returns is said where xpmparse.h declares it.
 */
#include "xpmparse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

namespace {

// Pulls XPM text byte by byte from a DataHandle and picks a colour value out of each colour line.
// The header functions and XpmReadQuoted share only the handle's position, so the header has to be
// read first; it leaves the handle at the start of the next line. XpmChooseValue then walks the
// key/value pairs by means of XpmNextKey and returns a pointer into the caller's text. That value
// is not NUL-terminated, so its length goes with it into XpmCutValue and XpmIsNone.
inline bool
ReadOne(DataHandle *handle, unsigned char *c)
{
    return Ras_ReadBlock(handle, (char *) c, 1) == 1;
}

inline bool
IsBlank(char c)
{
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 may be.
    return isspace((unsigned char) c) != 0;
}

/* The rest of a line that was cut at XPM_LINE_MAX bytes. */
void
DrainLine(DataHandle *handle, XpmLine *line)
{
    // Each pass overwrites line->text, so pointers into it must be finished with before this runs.
    while (!line->ended && XpmReadLine(handle, line)) {
    }
}

} // namespace

bool
XpmReadLine(DataHandle *handle, XpmLine *line)
{
    unsigned char c;
    line->length = 0;
    line->ended = false;
    while (line->length < XPM_LINE_MAX) {
	if (!ReadOne(handle, &c)) {
	    line->ended = true;
	    break;
	}
	line->text[line->length++] = (char) c;
	if (c == '\n') {
	    line->ended = true;
	    break;
	}
    }
    // A line feed right after 4095 bytes still ends this line, so the next call does not return it
    // as an empty line.
    if (!line->ended) {
	/* The byte after a full piece is dropped. */
	if (!ReadOne(handle, &c) || c == '\n') {
	    line->ended = true;
	}
    }
    line->text[line->length] = '\0';
    return line->length > 0;
}

bool
XpmReadHeader(DataHandle *handle, int *widthPtr, int *heightPtr,
	unsigned long *ncolorsPtr, unsigned long *cppPtr)
{
    int64_t w, h;
    // On a size above INT_MAX the colour count and characters per pixel have already been stored,
    // the width and height have not.
    if (!XpmReadHeaderSizes(handle, &w, &h, ncolorsPtr, cppPtr) || w > INT_MAX
	    || h > INT_MAX) {
	return false;
    }
    *widthPtr = (int) w;
    *heightPtr = (int) h;
    return true;
}

bool
XpmReadHeaderSizes(DataHandle *handle, int64_t *widthPtr, int64_t *heightPtr,
	unsigned long *ncolorsPtr, unsigned long *cppPtr)
{
    XpmLine line;
    if (!XpmReadLine(handle, &line)) {
	return false;
    }
    const char *p = line.text;
    while (IsBlank(*p)) {
	p++;
    }
    if (strncmp(p, "/* XPM", 6) != 0) {
	return false;
    }
    // p stays on the brace, so the quote is looked for only behind it, on the same line or a later
    // one.
    while ((p = strchr(p, '{')) == NULL) {
	if (!XpmReadLine(handle, &line)) {
	    return false;
	}
	p = line.text;
    }
    while ((p = strchr(p, '"')) == NULL) {
	if (!XpmReadLine(handle, &line)) {
	    return false;
	}
	p = line.text;
    }
    p++;
    unsigned long values[4];
    bool digits[4];
    for (int i = 0; i < 4; i++) {
	char *end;
	errno = 0;
	// Base 0 also takes hexadecimal and octal: "0x10" is 16. Without a number end equals p, so the
	// remaining fields fail too: "16 7" gives 16 x 7 and zero for both counts.
	values[i] = strtoul(p, &end, 0);
	digits[i] = end != p && errno != ERANGE;
	p = end;
    }
    /* The rest of a long header line must not pass for a colour line. */
    DrainLine(handle, &line);
    if (!digits[0] || !digits[1] || values[0] < 1 || values[1] < 1
	    || values[0] > (unsigned long) INT64_MAX || values[1] > (unsigned long) INT64_MAX) {
	return false;
    }
    *widthPtr = (int64_t) values[0];
    *heightPtr = (int64_t) values[1];
    *ncolorsPtr = digits[2] ? values[2] : 0;
    *cppPtr = digits[3] ? values[3] : 0;
    return true;
}

int
XpmReadQuoted(DataHandle *handle, XpmText *text, size_t keep)
{
    unsigned char c;
    bool quoted = false;
    text->length = 0;
    for (;;) {
	if (!ReadOne(handle, &c)) {
	    if (quoted) {
		break;
	    }
	    return 0;
	}
	if (c == '\n') {
	    if (quoted) {
		break;
	    }
	    continue;
	}
	if (!quoted) {
	    quoted = c == '"';
	    continue;
	}
	// Reading goes on to the line feed, so that the next call starts on a new line.
	if (text->length >= keep) {
	    continue;
	}
	// One byte stays free for the NUL. With keep 300 the buffer grows to 256, then to 301.
	if (text->length + 1 >= text->capacity) {
	    size_t grown = text->capacity ? 2 * text->capacity : 256;
	    if (grown > keep + 1) {
		grown = keep + 1;
	    }
	    // Tcl_AttemptRealloc takes an unsigned int; a larger size would be truncated to a block
	    // that is too small.
	    if (grown > (size_t) UINT_MAX) {
		return -1;
	    }
	    char *bigger = (char *) Tcl_AttemptRealloc(text->buffer, (unsigned) grown);
	    if (bigger == NULL) {
		return -1;
	    }
	    text->buffer = bigger;
	    text->capacity = grown;
	}
	text->buffer[text->length++] = (char) c;
    }
    // No byte was stored and no earlier call left a buffer, yet the NUL needs a place.
    if (text->capacity == 0) {
	text->buffer = (char *) Tcl_AttemptAlloc(1);
	if (text->buffer == NULL) {
	    return -1;
	}
	text->capacity = 1;
    }
    text->buffer[text->length] = '\0';
    return 1;
}

const char *
XpmNextKey(const char *text, int *codePtr)
{
    static const struct {
	const char *word;
	int length;
	int code;
    } keys[] = {
	{"m", 1, XPM_KEY_MONO}, {"g4", 2, XPM_KEY_GREY4}, {"g", 1, XPM_KEY_GREY},
	{"c", 1, XPM_KEY_COLOR}, {"s", 1, XPM_KEY_SYMBOL}
    };
    while (IsBlank(*text)) {
	text++;
    }
    // The blank required after the key keeps "g4" from matching "g" and "color" from matching "c",
    // whatever the table's order.
    for (const auto &key : keys) {
	if (strncmp(text, key.word, key.length) == 0 && text[key.length] != '\0'
		&& IsBlank(text[key.length])) {
	    *codePtr = key.code;
	    return text + key.length;
	}
    }
    *codePtr = XPM_KEY_END;
    return NULL;
}

bool
XpmChooseValue(const char *text, const XpmVisual &visual, const char **valuePtr,
	size_t *lengthPtr)
{
    const char *fallback = NULL;
    size_t fallbackLength = 0;
    int code;
    const char *p = XpmNextKey(text, &code);
    while (p != NULL) {
	while (IsBlank(*p)) {
	    p++;
	}
	const char *value = p;
	/* The value ends at white space that is followed by another key. */
	const char *end = p;
	const char *next = NULL;
	int nextCode = XPM_KEY_END;
	// In "light blue m white" the blank before "blue" is stepped over and the one before "m" ends
	// the value, giving length 10. Blanks at the end of the text stay in the length until
	// XpmCutValue trims them.
	while (*end != '\0') {
	    if (IsBlank(*end)) {
		const char *word = end;
		while (IsBlank(*word)) {
		    word++;
		}
		next = XpmNextKey(word, &nextCode);
		if (next != NULL) {
		    break;
		}
		end = word;
	    } else {
		end++;
	    }
	}
	size_t length = (size_t) (end - value);
	// A grey display of depth 2 or 3 has no exact key and takes the fallback. For "m black c red"
	// a colour display notes black, then returns red.
	bool exact = (code == XPM_KEY_COLOR && !visual.grey)
		|| (visual.grey && ((code == XPM_KEY_MONO && visual.depth == 1)
			|| (code == XPM_KEY_GREY4 && visual.depth == 4)
			|| (code == XPM_KEY_GREY && visual.depth > 4)));
	if (exact) {
	    *valuePtr = value;
	    *lengthPtr = length;
	    return true;
	}
	if (fallback == NULL && code != XPM_KEY_SYMBOL) {
	    fallback = value;
	    fallbackLength = length;
	}
	code = nextCode;
	p = next;
    }
    if (fallback == NULL) {
	return false;
    }
    *valuePtr = fallback;
    *lengthPtr = fallbackLength;
    return true;
}

size_t
XpmCutValue(const char *value, size_t length)
{
    // Cutting comes before trimming, or the blank in front of a closing quote would survive.
    for (size_t i = 0; i < length; i++) {
	if (value[i] == '\t' || value[i] == '"' || value[i] == '\0') {
	    length = i;
	    break;
	}
    }
    /* "red " before the closing quote is still red. */
    while (length > 0 && IsBlank(value[length - 1])) {
	length--;
    }
    return length;
}

bool
XpmIsNone(const char *value, size_t length)
{
    // The length test keeps the comparison from reading on into text behind a shorter value.
    return length >= 4 && strncasecmp(value, "none", 4) == 0;
}
