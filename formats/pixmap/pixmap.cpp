/*
 * pixmap.cpp --
 *
 *	The "pixmap" image type: an image made from X pixmap (XPM) text,
 *	given with -data or read from a -file, that draws itself with
 *	transparency. The master keeps the text as a list of lines (header,
 *	colour lines, pixel rows); each window that shows the image gets an
 *	instance with its own colours and its own drawing, built by the
 *	platform layer in draw_x11.cpp.
 */
#include "draw.h"
#include "frame.h"
#include "xpmparse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <strings.h>

namespace {

/* The largest width and height a window-system drawable can have. */
const int PIXMAP_MAX_SIDE = 32767;

struct PixmapInstance;

struct PixmapMaster {
    Tk_ImageMaster tkMaster;	/* NULL once deletion has begun */
    Tcl_Interp *interp;
    Tcl_Command imageCmd;	/* NULL once the command is gone */
    char *fileString;		/* option values, owned by Tk's option code */
    char *dataString;
    int width, height, ncolors, cpp;
    const char **data;		/* header line, colour lines, pixel rows */
    int dataAllocated;
    PixmapInstance *instances;
};

struct PixmapColor {
    char *key;			/* up to cpp characters */
    XColor *color;		/* NULL: transparent */
};

struct PixmapInstance {
    int refCount;
    PixmapMaster *master;
    Tk_Window tkwin;
    PixmapInstance *next;
    PixmapColor *colors;	/* ncolors of them, as built */
    int ncolors;
    PixmapDrawing *drawing;	/* NULL when not built */
};

const Tk_ConfigSpec configSpecs[] = {
    {TK_CONFIG_STRING, "-data", NULL, NULL, NULL,
	Tk_Offset(PixmapMaster, dataString), TK_CONFIG_NULL_OK, NULL},
    {TK_CONFIG_STRING, "-file", NULL, NULL, NULL,
	Tk_Offset(PixmapMaster, fileString), TK_CONFIG_NULL_OK, NULL},
    {TK_CONFIG_END, NULL, NULL, NULL, NULL, 0, 0, NULL}
};

const char FORMAT_ERROR[] = "File format error";

/* A copy of s from Tcl's allocator, or NULL for NULL. */
char *
CopyString(const char *s)
{
    if (s == NULL) {
	return NULL;
    }
    size_t n = strlen(s) + 1;
    char *copy = (char *) Tcl_Alloc((unsigned) n);
    memcpy(copy, s, n);
    return copy;
}

/* ---- Text to lines ----------------------------------------------------- */

/* Steps the quote state of a C string literal over the character at *qp:
 * true when it belongs to a string (its quotes included); an escaped
 * character inside one is passed over with its backslash. */
inline bool
InString(char **qp, bool *quoted)
{
    char *q = *qp;
    if (*quoted) {
	if (*q == '\\' && q[1] != '\0') {
	    *qp = q + 1;
	} else if (*q == '"') {
	    *quoted = false;
	}
	return true;
    }
    if (*q == '"') {
	*quoted = true;
	return true;
    }
    return false;
}

/*
 * Rewrites the text in place (comments blanked, separators outside
 * strings turned into spaces, cut at the closing brace) and splits what
 * follows the opening brace into its quoted strings.
 */
const char **
PixmapGetDataFromString(Tcl_Interp *interp, char *text, int *countPtr)
{
    char *p = text;
    while (isspace((unsigned char) *p)) {
	p++;
    }
    if (strncmp(p, "/* XPM", 6) != 0) {
	Tcl_AppendResult(interp, FORMAT_ERROR, (char *) NULL);
	return NULL;
    }

    /* Comments outside strings become blanks, their markers included. */
    bool quoted = false;
    for (char *q = p; *q != '\0'; q++) {
	if (InString(&q, &quoted)) {
	    continue;
	}
	if (q[0] == '/' && q[1] == '*') {
	    char *end = strstr(q + 2, "*/");
	    char *stop = end != NULL ? end + 2 : q + strlen(q);
	    memset(q, ' ', (size_t) (stop - q));
	    q = stop - 1;
	}
    }

    char *list = strchr(p, '{');
    if (list == NULL) {
	list = p + strlen(p);
    } else {
	list++;
	quoted = false;
	for (char *q = list; *q != '\0'; q++) {
	    if (InString(&q, &quoted)) {
		continue;
	    }
	    if (*q == '}') {
		*q = '\0';
		break;
	    } else if (isspace((unsigned char) *q) || *q == ',') {
		*q = ' ';
	    }
	}
    }

    const char **lines = NULL;
    Tcl_Size count = 0;
    if (Tcl_SplitList(interp, list, &count, &lines) != TCL_OK) {
	Tcl_AppendResult(interp, FORMAT_ERROR, (char *) NULL);
	return NULL;
    }
    /* more lines than an int counts cannot be a valid header's count */
    *countPtr = count > (Tcl_Size) INT_MAX ? INT_MAX : (int) count;
    if (*countPtr == 0) {
	Tcl_Free((char *) lines);
	Tcl_AppendResult(interp, FORMAT_ERROR, (char *) NULL);
	return NULL;
    }
    return lines;
}

/* The whole file as lines. */
const char **
PixmapGetDataFromFile(Tcl_Interp *interp, const char *fileName, int *countPtr)
{
    Tcl_Channel chan = Ras_OpenImageFile(interp, fileName, 0);
    if (chan == NULL) {
	return NULL;
    }
    Tcl_WideInt size = Tcl_Seek(chan, 0, SEEK_END);
    if (size <= 0) {
	int error = Tcl_GetErrno();
	Tcl_Close(NULL, chan);
	if (size < 0) {
	    Tcl_SetErrno(error);
	    Tcl_AppendResult(interp, fileName, ": ", Tcl_PosixError(interp), (char *) NULL);
	} else {
	    Tcl_AppendResult(interp, FORMAT_ERROR, (char *) NULL);
	}
	return NULL;
    }
    RasBuffer<char> buffer;
    if (size >= INT_MAX || !buffer.Alloc((size_t) size + 1)) {
	/* A directory seeks to a huge size too, but cannot be read. */
	char probe;
	bool unreadable = Tcl_Seek(chan, 0, SEEK_SET) != 0
		|| Tcl_Read(chan, &probe, 1) < 0;
	int error = Tcl_GetErrno();
	Tcl_Close(NULL, chan);
	if (unreadable) {
	    Tcl_SetErrno(error);
	    Tcl_AppendResult(interp, fileName, ": ", Tcl_PosixError(interp), (char *) NULL);
	} else {
	    RasNoMemory(interp, fileName);
	}
	return NULL;
    }
    int count = -1;
    if (Tcl_Seek(chan, 0, SEEK_SET) == 0) {
	count = Tcl_Read(chan, buffer.Get(), (int) size);
    }
    int error = Tcl_GetErrno();
    if (Tcl_Close(interp, chan) != TCL_OK) {
	return NULL;
    }
    if (count < 0) {
	Tcl_SetErrno(error);
	Tcl_AppendResult(interp, fileName, ": ", Tcl_PosixError(interp), (char *) NULL);
	return NULL;
    }
    buffer[(size_t) count] = '\0';
    return PixmapGetDataFromString(interp, buffer.Get(), countPtr);
}

/* ---- Instances --------------------------------------------------------- */

/* Gives back the colours of an instance and its table of them. */
void
FreeInstanceColors(PixmapInstance *instance)
{
    if (instance->colors == NULL) {
	return;
    }
    for (int i = 0; i < instance->ncolors; i++) {
	if (instance->colors[i].color != NULL) {
	    Tk_FreeColor(instance->colors[i].color);
	}
	Tcl_Free(instance->colors[i].key);
    }
    Tcl_Free((char *) instance->colors);
    instance->colors = NULL;
    instance->ncolors = 0;
}

/* The colour for one colour line: the value chosen for the display,
 * "none" for transparent, black for anything Tk does not know. */
XColor *
ResolveColor(Tcl_Interp *interp, Tk_Window tkwin, const XpmVisual &visual,
	const char *rest)
{
    const char *value;
    size_t length;
    if (!XpmChooseValue(rest, visual, &value, &length)) {
	return Tk_GetColor(interp, tkwin, Tk_GetUid("black"));
    }
    /* "red " before the end of the string is still red. */
    while (length > 0 && isspace((unsigned char) value[length - 1])) {
	length--;
    }
    if (length == 4 && strncasecmp(value, "none", 4) == 0) {
	return NULL;
    }
    Tcl_DString name;
    Tcl_DStringInit(&name);
    Tcl_DStringAppend(&name, value, (int) length);
    XColor *color = Tk_GetColor(interp, tkwin, Tk_GetUid(Tcl_DStringValue(&name)));
    Tcl_DStringFree(&name);
    if (color == NULL) {
	color = Tk_GetColor(interp, tkwin, Tk_GetUid("black"));
    }
    return color;
}

/* Finds the first colour line whose key is the cpp characters at a pixel. */
struct KeyTable {
    int single[256];		/* cpp 1: character to colour index, or -1 */
    Tcl_HashTable multi;	/* cpp > 1: key string to colour index */
    int cpp;
    char *scratch;		/* cpp + 1 bytes for a pixel's key */

    explicit KeyTable(const PixmapInstance *instance, int cpp)
	: cpp(cpp), scratch(NULL)
    {
	for (int &s : single) {
	    s = -1;
	}
	Tcl_InitHashTable(&multi, TCL_STRING_KEYS);
	for (int i = instance->ncolors - 1; i >= 0; i--) {
	    const char *key = instance->colors[i].key;
	    if (strlen(key) < (size_t) cpp) {
		continue;	/* a short line's key matches no pixel */
	    }
	    if (cpp == 1) {
		single[(unsigned char) key[0]] = i;
	    } else {
		int isNew;
		Tcl_HashEntry *entry = Tcl_CreateHashEntry(&multi, key, &isNew);
		Tcl_SetHashValue(entry, (ClientData) (intptr_t) i);
	    }
	}
    }
    ~KeyTable()
    {
	Tcl_DeleteHashTable(&multi);
	if (scratch != NULL) {
	    Tcl_Free(scratch);
	}
    }
    KeyTable(const KeyTable &) = delete;
    KeyTable &operator=(const KeyTable &) = delete;

    int Find(const char *at)
    {
	if (cpp == 1) {
	    return single[(unsigned char) at[0]];
	}
	if (scratch == NULL) {
	    scratch = (char *) Tcl_Alloc((unsigned) cpp + 1);
	}
	memcpy(scratch, at, (size_t) cpp);
	scratch[cpp] = '\0';
	Tcl_HashEntry *entry = Tcl_FindHashEntry(&multi, scratch);
	return entry != NULL ? (int) (intptr_t) Tcl_GetHashValue(entry) : -1;
    }
};

struct RowSource {
    const PixmapInstance *instance;
    KeyTable *keys;
};

/* The row procedure of the drawing: the window pixels of pixel row y and
 * its mask bits (a pixel without a colour line, or past the end of its
 * row, is transparent). */
void
FillRow(void *clientData, int y, unsigned long *pixels, unsigned char *maskRow)
{
    RowSource *source = (RowSource *) clientData;
    const PixmapMaster *master = source->instance->master;
    const char *line = master->data[master->ncolors + 1 + y];
    size_t length = strlen(line);
    size_t cpp = (size_t) master->cpp;
    for (int x = 0; x < master->width; x++) {
	size_t at = (size_t) x * cpp;
	if (at + cpp > length) {
	    break;		/* keys never run past the end of the row */
	}
	int index = source->keys->Find(line + at);
	if (index < 0) {
	    continue;		/* no colour line: transparent */
	}
	XColor *color = source->instance->colors[index].color;
	if (color != NULL) {
	    pixels[x] = color->pixel;
	    maskRow[x >> 3] |= (unsigned char) (0x80 >> (x & 7));
	}
    }
}

/* Builds an instance anew for the master's current text: its colours
 * resolved for its window's visual, then its drawing. An instance whose
 * master has no text draws nothing. */
void
ConfigurePixmapInstance(PixmapInstance *instance)
{
    PixmapMaster *master = instance->master;
    Tk_Window tkwin = instance->tkwin;

    PixmapDrawingFree(instance->drawing);
    instance->drawing = NULL;
    FreeInstanceColors(instance);
    if (master->data == NULL) {
	return;
    }
    if (Tk_WindowId(tkwin) == None) {
	Tk_MakeWindowExist(tkwin);
    }
    XpmVisual visual;
    int visualClass = Tk_Visual(tkwin)->c_class;
    visual.grey = visualClass == StaticGray || visualClass == GrayScale;
    visual.depth = Tk_Depth(tkwin);

    instance->colors = (PixmapColor *) Tcl_AttemptAlloc(
	    (unsigned) (sizeof(PixmapColor) * (size_t) (master->ncolors ? master->ncolors : 1)));
    if (instance->colors == NULL) {
	return;
    }
    /* Unknown colour names fall back to black; their messages are not
     * the caller's result. */
    Tcl_InterpState state = Tcl_SaveInterpState(master->interp, TCL_OK);
    for (int i = 0; i < master->ncolors; i++) {
	const char *line = master->data[i + 1];
	size_t keyLength = strlen(line);
	if (keyLength > (size_t) master->cpp) {
	    keyLength = (size_t) master->cpp;
	}
	PixmapColor *c = &instance->colors[i];
	c->key = (char *) Tcl_Alloc((unsigned) keyLength + 1);
	memcpy(c->key, line, keyLength);
	c->key[keyLength] = '\0';
	c->color = ResolveColor(master->interp, tkwin, visual, line + keyLength);
	instance->ncolors = i + 1;
    }
    Tcl_RestoreInterpState(master->interp, state);

    KeyTable keys(instance, master->cpp);
    RowSource source = {instance, &keys};
    instance->drawing = PixmapDrawingBuild(tkwin, master->width, master->height,
	    FillRow, &source);
}

/* ---- Master ------------------------------------------------------------ */

/* The header line's four numbers and the line count; false when the
 * lines cannot be an image. */
bool
CheckHeader(Tcl_Interp *interp, const char **lines, int count, int numbers[4])
{
    Tcl_Size argc = 0;
    const char **argv = NULL;
    if (Tcl_SplitList(interp, lines[0], &argc, &argv) != TCL_OK) {
	return false;
    }
    bool ok = argc >= 4;
    for (int i = 0; ok && i < 4; i++) {
	ok = Tcl_GetInt(interp, argv[i], &numbers[i]) == TCL_OK;
    }
    Tcl_Free((char *) argv);
    if (!ok) {
	return false;
    }
    int width = numbers[0], height = numbers[1], ncolors = numbers[2], cpp = numbers[3];
    if (width < 1 || height < 1 || width > PIXMAP_MAX_SIDE || height > PIXMAP_MAX_SIDE
	    || ncolors < 0 || cpp < 1) {
	return false;
    }
    return (long long) ncolors + height + 1 == count;
}

/* Tk_ConfigureWidget with string arguments: Tk 9 takes them only as
 * objects. */
int
ConfigureFromStrings(Tcl_Interp *interp, Tk_Window tkwin, int argc, const char **argv,
	char *record, int flags)
{
#if TK_MAJOR_VERSION >= 9
    RasBuffer<Tcl_Obj *> objv;
    if (!objv.Alloc(argc > 0 ? (size_t) argc : 1)) {
	Tcl_AppendResult(interp, "not enough memory for the options", (char *) NULL);
	return TCL_ERROR;
    }
    for (int i = 0; i < argc; i++) {
	objv[i] = Tcl_NewStringObj(argv[i], -1);
	Tcl_IncrRefCount(objv[i]);
    }
    int result = Tk_ConfigureWidget(interp, tkwin, configSpecs, argc, objv.Get(), record, flags);
    for (int i = 0; i < argc; i++) {
	Tcl_DecrRefCount(objv[i]);
    }
    return result;
#else
    return Tk_ConfigureWidget(interp, tkwin, configSpecs, argc, argv, record, flags);
#endif
}

/* Puts back saved option strings after a failed reconfiguration. */
void
RestoreOption(char **slot, char *saved)
{
    if (*slot != NULL) {
	Tcl_Free(*slot);
    }
    *slot = saved;
}

/*
 * Applies configuration options to the master: the text from -data or
 * -file (never a file in a safe interpreter) is split into lines and its
 * header checked, every instance is rebuilt and Tk told of the new size.
 * Returns a Tcl result; on an error the old -data and -file stay.
 */
int
ConfigurePixmapMaster(PixmapMaster *master, int argc, const char **argv, int flags)
{
    Tcl_Interp *interp = master->interp;
    Tk_Window mainWindow = Tk_MainWindow(interp);
    if (mainWindow == NULL) {
	return TCL_ERROR;
    }
    /* Copies, not pointers: Tk frees an option's old string when it
     * stores a new one. */
    char *oldData = CopyString(master->dataString);
    char *oldFile = CopyString(master->fileString);

    const char **lines = NULL;
    int count = 0;
    int numbers[4];
    if (ConfigureFromStrings(interp, mainWindow, argc, argv, (char *) master, flags)
	    != TCL_OK) {
	goto failed;
    }
    if (master->fileString != NULL) {
	if (Tcl_IsSafe(interp)) {
	    Tcl_AppendResult(interp, "can't get image from a file in a",
		    " safe interpreter", (char *) NULL);
	    goto failed;
	}
	lines = PixmapGetDataFromFile(interp, master->fileString, &count);
    } else if (master->dataString != NULL) {
	lines = PixmapGetDataFromString(interp, master->dataString, &count);
    } else {
	Tcl_AppendResult(interp, "must specify one of -data or -file", (char *) NULL);
	goto failed;
    }
    if (lines == NULL) {
	goto failed;
    }
    if (!CheckHeader(interp, lines, count, numbers)) {
	Tcl_Free((char *) lines);
	Tcl_ResetResult(interp);
	Tcl_AppendResult(interp, FORMAT_ERROR, (char *) NULL);
	goto failed;
    }

    if (master->dataAllocated) {
	Tcl_Free((char *) master->data);
    }
    master->width = numbers[0];
    master->height = numbers[1];
    master->ncolors = numbers[2];
    master->cpp = numbers[3];
    master->data = lines;
    master->dataAllocated = 1;
    if (oldData != NULL) {
	Tcl_Free(oldData);
    }
    if (oldFile != NULL) {
	Tcl_Free(oldFile);
    }
    for (PixmapInstance *instance = master->instances; instance != NULL;
	    instance = instance->next) {
	ConfigurePixmapInstance(instance);
    }
    Tk_ImageChanged(master->tkMaster, 0, 0, master->width, master->height,
	    master->width, master->height);
    return TCL_OK;

failed:
    RestoreOption(&master->dataString, oldData);
    RestoreOption(&master->fileString, oldFile);
    return TCL_ERROR;
}

void PixmapDelete(ClientData clientData);

/* The image's command: "cget option", "configure ?option value ...?" and
 * "refcount" (the uses of its instances). */
int
PixmapImageCmd(ClientData clientData, Tcl_Interp *interp, int argc, const char *argv[])
{
    PixmapMaster *master = (PixmapMaster *) clientData;
    if (argc < 2) {
	Tcl_AppendResult(interp, "wrong # args: should be \"", argv[0],
		" option ?arg arg ...?\"", (char *) NULL);
	return TCL_ERROR;
    }
    const char *option = argv[1];
    size_t length = strlen(option);
    if (option[0] == 'c' && length > 1 && strncmp(option, "cget", length) == 0) {
	if (argc != 3) {
	    Tcl_AppendResult(interp, "wrong # args: should be \"", argv[0],
		    " cget option\"", (char *) NULL);
	    return TCL_ERROR;
	}
	Tk_Window mainWindow = Tk_MainWindow(interp);
	if (mainWindow == NULL) {
	    return TCL_ERROR;
	}
	return Tk_ConfigureValue(interp, mainWindow, configSpecs, (char *) master,
		argv[2], 0);
    }
    if (option[0] == 'c' && length > 1 && strncmp(option, "configure", length) == 0) {
	Tk_Window mainWindow = Tk_MainWindow(interp);
	if (mainWindow == NULL) {
	    return TCL_ERROR;
	}
	if (argc == 2) {
	    return Tk_ConfigureInfo(interp, mainWindow, configSpecs, (char *) master,
		    NULL, 0);
	}
	if (argc == 3) {
	    return Tk_ConfigureInfo(interp, mainWindow, configSpecs, (char *) master,
		    argv[2], 0);
	}
	return ConfigurePixmapMaster(master, argc - 2, argv + 2, TK_CONFIG_ARGV_ONLY);
    }
    if (option[0] == 'r' && strncmp(option, "refcount", length) == 0) {
	Tcl_AppendResult(interp, "wrong # args: should be \"", argv[0], "\"",
		(char *) NULL);
	return TCL_ERROR;
    }
    Tcl_AppendResult(interp, "bad option \"", option,
	    "\": must be cget, configure or refcount", (char *) NULL);
    return TCL_ERROR;
}

/* The image's command has gone: the image goes with it. */
void
PixmapCmdDeleted(ClientData clientData)
{
    PixmapMaster *master = (PixmapMaster *) clientData;
    master->imageCmd = NULL;
    if (master->tkMaster != NULL) {
	/* Deletes the master too: nothing may touch it after this. */
	Tk_DeleteImage(master->interp, Tk_NameOfImage(master->tkMaster));
    }
}

/* Tk's create procedure: a master with the given options and its
 * command. Returns a Tcl result (a bad option leaves no image). */
int
PixmapCreate(Tcl_Interp *interp, const char *name, Tcl_Size objc, Tcl_Obj *const objv[],
	const Tk_ImageType *, Tk_ImageMaster tkMaster, ClientData *clientDataPtr)
{
    const char *local[10];
    RasBuffer<const char *> allocated;
    const char **argv = local;
    if (objc > 10) {
	if (!allocated.Alloc((size_t) objc)) {
	    RasNoMemory(interp, name);
	    return TCL_ERROR;
	}
	argv = allocated.Get();
    }
    for (Tcl_Size i = 0; i < objc; i++) {
	argv[i] = Ras_ObjStringEx(objv[i], NULL);
    }

    PixmapMaster *master = (PixmapMaster *) Tcl_Alloc(sizeof(PixmapMaster));
    memset(master, 0, sizeof(PixmapMaster));
    master->tkMaster = tkMaster;
    master->interp = interp;
    master->imageCmd = Tcl_CreateCommand(interp, name, PixmapImageCmd,
	    (ClientData) master, PixmapCmdDeleted);
    if (ConfigurePixmapMaster(master, (int) objc, argv, 0) != TCL_OK) {
	PixmapDelete((ClientData) master);
	return TCL_ERROR;
    }
    *clientDataPtr = (ClientData) master;
    return TCL_OK;
}

/* Tk's get procedure: the instance for a window, shared by the users in
 * that window and built on first use. */
ClientData
PixmapGet(Tk_Window tkwin, ClientData clientData)
{
    PixmapMaster *master = (PixmapMaster *) clientData;
    for (PixmapInstance *instance = master->instances; instance != NULL;
	    instance = instance->next) {
	if (instance->tkwin == tkwin) {
	    instance->refCount++;
	    return (ClientData) instance;
	}
    }
    PixmapInstance *instance = (PixmapInstance *) Tcl_Alloc(sizeof(PixmapInstance));
    memset(instance, 0, sizeof(PixmapInstance));
    instance->refCount = 1;
    instance->master = master;
    instance->tkwin = tkwin;
    instance->next = master->instances;
    master->instances = instance;
    ConfigurePixmapInstance(instance);
    if (instance->next == NULL) {
	if (master->data != NULL) {
	    Tk_ImageChanged(master->tkMaster, 0, 0, master->width, master->height,
		    master->width, master->height);
	} else {
	    Tk_ImageChanged(master->tkMaster, 0, 0, 0, 0, 0, 0);
	}
    }
    return (ClientData) instance;
}

/* Tk's display procedure: copies part of the instance's drawing. */
void
PixmapDisplay(ClientData clientData, Display *display, Drawable drawable,
	int imageX, int imageY, int width, int height, int drawableX, int drawableY)
{
    PixmapInstance *instance = (PixmapInstance *) clientData;
    if (instance->drawing == NULL || width <= 0 || height <= 0) {
	return;
    }
    PixmapDrawingCopy(instance->drawing, display, drawable, imageX, imageY,
	    width, height, drawableX, drawableY);
}

/* Tk's free procedure: drops one use of an instance, freed with the last. */
void
PixmapFree(ClientData clientData, Display *)
{
    PixmapInstance *instance = (PixmapInstance *) clientData;
    if (--instance->refCount > 0) {
	return;
    }
    PixmapDrawingFree(instance->drawing);
    FreeInstanceColors(instance);
    PixmapInstance **link = &instance->master->instances;
    while (*link != NULL && *link != instance) {
	link = &(*link)->next;
    }
    if (*link != NULL) {
	*link = instance->next;
    }
    Tcl_Free((char *) instance);
}

/* Tk's delete procedure: frees the master once its instances are gone,
 * and its command unless that went first. */
void
PixmapDelete(ClientData clientData)
{
    PixmapMaster *master = (PixmapMaster *) clientData;
    if (master->instances != NULL) {
	Tcl_Panic("tried to delete pixmap image when instances still exist");
    }
    master->tkMaster = NULL;
    if (master->imageCmd != NULL) {
	Tcl_DeleteCommand(master->interp, Tcl_GetCommandName(master->interp, master->imageCmd));
    }
    if (master->dataAllocated) {
	Tcl_Free((char *) master->data);
    }
    Tk_FreeOptions(configSpecs, (char *) master, NULL, 0);
    Tcl_Free((char *) master);
}

const Tk_ImageType pixmapType = {
    "pixmap", PixmapCreate, PixmapGet, PixmapDisplay, PixmapFree, PixmapDelete,
    NULL, NULL, NULL
};

/* Registers the "pixmap" image type: the set-up step of the plug-in's
 * start-up. */
int
CreatePixmapType(Tcl_Interp *)
{
    Tk_CreateImageType(&pixmapType);
    return TCL_OK;
}

} // namespace

/* Binds the base library, registers the image type and provides
 * rastr::pixmap. */
RAS_EXPORT int
Rastrixpixmap_Init(Tcl_Interp *interp)
{
    return RasInitPlugin(interp, "rastr::pixmap", NULL, 0, CreatePixmapType);
}

RAS_EXPORT int
Rastrixpixmap_SafeInit(Tcl_Interp *interp)
{
    return Rastrixpixmap_Init(interp);
}
