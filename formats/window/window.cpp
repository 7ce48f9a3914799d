/*
 * window.cpp --
 *
 *	The "window" photo format: the data is the path name of a Tk window,
 *	and reading it copies what the window shows on the screen into the
 *	photo. Files never match; writing does nothing.
 */
#include "capture.h"
#include "frame.h"

#include <cctype>

#include <X11/Xproto.h>

namespace {

int
IgnoreBadMatch(ClientData, XErrorEvent *)
{
    return 0;	/* consumed: the capture reports its own failure */
}

// A string is claimed on its form alone: a path that names no window still matches, with size 0 x
// 0, so that CaptureWindow gets to report the missing window by name.
int
WindowNameMatch(Tcl_Obj *data, Tcl_Obj *, int *widthPtr, int *heightPtr, Tcl_Interp *interp)
{
    const char *name = Ras_ObjStringEx(data, NULL);
    if (interp == NULL || name == NULL || name[0] != '.') {
	return 0;
    }
    // "." and ".top" pass, while ".5" and ".Top" are left to other formats. The cast keeps a byte
    // above 127 from reaching islower as a negative value.
    if (name[1] != '\0' && !islower((unsigned char) name[1])) {
	return 0;
    }
    Tk_Window mainWindow = Tk_MainWindow(interp);
    if (mainWindow == NULL) {
	return 0;
    }
    Tk_Window tkwin = Tk_NameToWindow(interp, name, mainWindow);
    if (tkwin != NULL) {
	*widthPtr = Tk_Width(tkwin);
	*heightPtr = Tk_Height(tkwin);
    } else {
	*widthPtr = 0;
	*heightPtr = 0;
    }
    return 1;
}

// The pixels go into a private buffer first, and the photo is expanded only after the grab
// succeeds, so a failed grab does not enlarge it.
int
CaptureWindow(Tcl_Interp *interp, Tcl_Obj *data, Tcl_Obj *, Tk_PhotoHandle photo,
	int destX, int destY, int width, int height, int srcX, int srcY)
{
    const char *name = Ras_ObjStringEx(data, NULL);
    Tk_Window mainWindow = Tk_MainWindow(interp);
    Tk_Window tkwin = mainWindow ? Tk_NameToWindow(interp, name, mainWindow) : NULL;
    if (tkwin == NULL) {
	Tcl_AppendResult(interp, "Window \"", name, "\" doesn't exist", (char *) NULL);
	return TCL_ERROR;
    }
    // Tk creates the X window lazily; until then the id is None and there is nothing on the screen
    // to copy.
    if (Tk_WindowId(tkwin) == None) {
	Tcl_AppendResult(interp, "Window \"", name, "\" is not mapped", (char *) NULL);
	return TCL_ERROR;
    }
    int rootX, rootY;
    Tk_GetRootCoords(tkwin, &rootX, &rootY);

    /* The window is the picture: the region of it asked for, grabbed
     * before the photo grows. */
    RasRegion rg;
    if (RasBeginRegion(interp, photo, Tk_Width(tkwin), Tk_Height(tkwin), destX, destY, width,
	    height, srcX, srcY, &rg, false) != TCL_OK) {
	return TCL_ERROR;
    }
    if (rg.width == 0) {
	return TCL_OK;
    }
    const int w = rg.width, h = rg.height;

    RasBuffer<unsigned char> pixels;
    size_t bytes;
    if (!RasMul3((size_t) w, (size_t) h, 3, &bytes) || !pixels.Alloc(bytes)) {
	Tcl_AppendResult(interp, "Window \"", name, "\" cannot be grabbed", (char *) NULL);
	return TCL_ERROR;
    }

    /* Make sure the window has been drawn before its pixels are read. */
    XSync(Tk_Display(tkwin), False);
    // XGetImage waits for the server's reply, so a BadMatch arrives while this handler is
    // installed and it can be deleted right after the call. Unhandled, the error would go to the
    // default X handler, which ends the process. The -1 accepts any minor opcode.
    Tk_ErrorHandler handler = Tk_CreateErrorHandler(Tk_Display(tkwin), BadMatch,
	    X_GetImage, -1, IgnoreBadMatch, (ClientData) tkwin);
    // With the window's corner at (300, 200) on the root and a source offset of (10, 20), the grab
    // starts at (310, 220).
    int ok = RasCaptureScreen(tkwin, rootX + srcX, rootY + srcY, w, h, pixels.Get());
    Tk_DeleteErrorHandler(handler);
    if (!ok) {
	Tcl_AppendResult(interp, "Window \"", name, "\" cannot be grabbed", (char *) NULL);
	return TCL_ERROR;
    }

    if (Ras_ExpandPhoto(interp, photo, destX + w, destY + h) != TCL_OK) {
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock block;
    block.pixelPtr = pixels.Get();
    block.width = w;
    block.height = h;
    block.pitch = 3 * w;
    block.pixelSize = 3;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    // Tk takes an alpha offset equal to the red one as "no alpha", so the pixels are put as
    // opaque.
    block.offset[3] = 0;
    return Ras_PutPhotoBlock(interp, photo, &block, destX, destY, w, h,
	    TK_PHOTO_COMPOSITE_SET);
}

int
FileMatch(Tcl_Channel, const char *, Tcl_Obj *, int *, int *, Tcl_Interp *)
{
    return 0;
}

int
FileRead(Tcl_Interp *, Tcl_Channel, const char *, Tcl_Obj *, Tk_PhotoHandle,
	int, int, int, int, int, int)
{
    return TCL_OK;
}

// Success is reported although no file is created.
int
FileWrite(Tcl_Interp *, const char *, Tcl_Obj *, Tk_PhotoImageBlock *)
{
    return TCL_OK;
}

int
StringWrite(Tcl_Interp *, Tcl_Obj *, Tk_PhotoImageBlock *)
{
    return TCL_OK;
}

// Tk fixes the slot order: file match, string match, file read, string read, file write, string
// write. Only the two string slots for matching and reading do real work.
Tk_PhotoImageFormat windowFormat = {
    (char *) "window", FileMatch, WindowNameMatch, FileRead, CaptureWindow,
    FileWrite, StringWrite, NULL
};

} // namespace

RAS_EXPORT int
Rastrixwindow_Init(Tcl_Interp *interp)
{
    static const Tk_PhotoImageFormat *const formats[] = {&windowFormat};
    return RasInitPlugin(interp, "rastr::window", formats, 1, NULL);
}

RAS_EXPORT int
Rastrixwindow_SafeInit(Tcl_Interp *interp)
{
    return Rastrixwindow_Init(interp);
}
