/*
 * rastrtest.cpp --
 *
 *	Test commands that drive rastr::base through its services table, so
 *	that the data handle services can be checked byte by byte.
 */
#include "frame.h"
#include "version.h"

#include <cstdlib>
#include <string>

namespace {

// Returns a fresh object that nobody owns yet; ReadCmd and ReadBlockCmd append it to their result
// list at once, and the list then holds the reference.
Tcl_Obj *
HandleState(const DataHandle &h)
{
    return Tcl_NewIntObj(h.state);
}

/* rastrtest::read data firstByte ?max? -> {begin state byte... 260} */
int
ReadCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 3 || objc > 4) {
	Tcl_WrongNumArgs(interp, 1, objv, "data firstByte ?max?");
	return TCL_ERROR;
    }
    // Without a max argument the bound is 1073741824, so in practice the loop runs until RAS_END.
    int first, max = 1 << 30;
    if (Tcl_GetIntFromObj(interp, objv[2], &first) != TCL_OK
	    || (objc == 4 && Tcl_GetIntFromObj(interp, objv[3], &max) != TCL_OK)) {
	return TCL_ERROR;
    }
    DataHandle h;
    // The outcome is recorded rather than acted on, so a script can also see what reads return
    // after a begin that did not succeed.
    int ok = Ras_BeginRead(objv[1], first, &h);
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    Tcl_ListObjAppendElement(NULL, list, Tcl_NewIntObj(ok));
    // Taken before the first byte is read, so it shows the state that Ras_BeginRead left, whereas
    // ReadBlockCmd reports the state after its read.
    Tcl_ListObjAppendElement(NULL, list, HandleState(h));
    for (int i = 0; i < max; i++) {
	int c = Ras_ReadByte(&h);
	// Appending before the test puts the closing RAS_END value into the list as well. With max 2
	// the list has at most four elements: ok, state and two byte values.
	Tcl_ListObjAppendElement(NULL, list, Tcl_NewIntObj(c));
	if (c == RAS_END) {
	    break;
	}
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* rastrtest::readblock data firstByte count ?int|size? -> {n bytes state left} */
int
ReadBlockCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 4 || objc > 5) {
	Tcl_WrongNumArgs(interp, 1, objv, "data firstByte count ?int|size?");
	return TCL_ERROR;
    }
    int first, count;
    if (Tcl_GetIntFromObj(interp, objv[2], &first) != TCL_OK
	    || Tcl_GetIntFromObj(interp, objv[3], &count) != TCL_OK) {
	return TCL_ERROR;
    }
    // Only the exact word "int" picks Ras_ReadBytes; any other word, or none, picks Ras_ReadBlock.
    bool useInt = objc == 5 && strcmp(Tcl_GetString(objv[4]), "int") == 0;
    DataHandle h;
    Ras_BeginRead(objv[1], first, &h);
    std::string buf((size_t) (count > 0 ? count : 0), '\0');
    int64_t n = useInt ? Ras_ReadBytes(&h, &buf[0], count)
		       : Ras_ReadBlock(&h, &buf[0], (size_t) count);
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    Tcl_ListObjAppendElement(NULL, list, Tcl_NewWideIntObj(n));
    // Only the bytes reported as read are returned: count 10 with n 4 gives 4 bytes, and n of zero
    // or less gives an empty array. Tcl copies them, so buf may go out of scope afterwards.
    Tcl_ListObjAppendElement(NULL, list,
	    Tcl_NewByteArrayObj((unsigned char *) buf.data(), n > 0 ? (int) n : 0));
    Tcl_ListObjAppendElement(NULL, list, HandleState(h));
    Tcl_ListObjAppendElement(NULL, list, Tcl_NewIntObj(h.count));
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* rastrtest::write {{block bytes} {bytes bytes} {byte n} {finish} ...}
 * -> the text string; a final 260 is written unless the list says nofinish.
 * The result is {text length}. */
int
WriteCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "ops");
	return TCL_ERROR;
    }
    Tcl_Size nops;
    Tcl_Obj **ops;
    if (Tcl_ListObjGetElements(interp, objv[1], &nops, &ops) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_DString text;
    Tcl_DStringInit(&text);
    DataHandle h;
    // The handle is given the address of text, so text has to stay alive until the last write
    // through h and is freed only after its content has been copied.
    Ras_BeginWrite(&text, &h);
    bool finish = true;
    Tcl_Obj *results = Tcl_NewListObj(0, NULL);
    for (int i = 0; i < nops; i++) {
	Tcl_Size n;
	Tcl_Obj **op;
	// An operation needs at least its kind word, so an empty one ends the command, and the error
	// exits inside this loop release text first.
	if (Tcl_ListObjGetElements(interp, ops[i], &n, &op) != TCL_OK || n < 1) {
	    Tcl_DStringFree(&text);
	    return TCL_ERROR;
	}
	const char *kind = Tcl_GetString(op[0]);
	// A kind that matches no branch below writes nothing and still adds this 0 to results. Apart
	// from nofinish, results therefore has one entry for each operation, in order.
	int64_t r = 0;
	// Applies to the whole list wherever it stands, since finish is looked at only after the loop,
	// and it adds no entry to results.
	if (strcmp(kind, "nofinish") == 0) {
	    finish = false;
	    continue;
	} else if (strcmp(kind, "block") == 0 || strcmp(kind, "bytes") == 0) {
	    Tcl_Size len;
	    unsigned char *b = Tcl_GetByteArrayFromObj(op[1], &len);
	    // The second letter tells the two kinds apart: 'l' in "block", 'y' in "bytes". They differ
	    // in the service called and in the type of the length passed.
	    r = kind[1] == 'l' ? Ras_WriteBlock(&h, (const char *) b, (size_t) len)
			       : Ras_WriteBytes(&h, (const char *) b, (int) len);
	} else if (strcmp(kind, "byte") == 0) {
	    int v;
	    if (Tcl_GetIntFromObj(interp, op[1], &v) != TCL_OK) {
		Tcl_DStringFree(&text);
		return TCL_ERROR;
	    }
	    r = Ras_WriteByte(v, &h);
	}
	Tcl_ListObjAppendElement(NULL, results, Tcl_NewWideIntObj(r));
    }
    // Has to come before text is copied below, so that whatever this call appends is part of the
    // result. Its return value is not recorded in results.
    if (finish) {
	Ras_WriteByte(RAS_END, &h);
    }
    // The command returns three elements: the text, the list of return values by operation, and
    // the handle state after the last write.
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    Tcl_ListObjAppendElement(NULL, list,
	    Tcl_NewStringObj(Tcl_DStringValue(&text), Tcl_DStringLength(&text)));
    Tcl_ListObjAppendElement(NULL, list, results);
    Tcl_ListObjAppendElement(NULL, list, Tcl_NewIntObj(h.state));
    Tcl_DStringFree(&text);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* rastrtest::bufread channel {size ...} -> {{n bytes} ...}, read-ahead on */
int
BufReadCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 3) {
	Tcl_WrongNumArgs(interp, 1, objv, "channel sizes");
	return TCL_ERROR;
    }
    Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(objv[1]), NULL);
    if (chan == NULL) {
	return TCL_ERROR;
    }
    Tcl_Size nsizes;
    Tcl_Obj **sizes;
    if (Tcl_ListObjGetElements(interp, objv[2], &nsizes, &sizes) != TCL_OK) {
	return TCL_ERROR;
    }
    DataHandle h;
    RasChannelHandle(&h, chan);
    // The switch takes no handle, so it is not tied to h; each way out of the function from here
    // on has to turn it off again, or later reads by other code would run with it on.
    Ras_SetReadBuffering(1);
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    for (int i = 0; i < nsizes; i++) {
	int size;
	if (Tcl_GetIntFromObj(interp, sizes[i], &size) != TCL_OK) {
	    Ras_SetReadBuffering(0);
	    return TCL_ERROR;
	}
	std::string buf((size_t) (size > 0 ? size : 0), '\0');
	// All sizes are read through the same handle, one after another, so a later request depends on
	// what the earlier ones consumed.
	int64_t n = Ras_ReadBlock(&h, &buf[0], (size_t) size);
	Tcl_Obj *pair = Tcl_NewListObj(0, NULL);
	Tcl_ListObjAppendElement(NULL, pair, Tcl_NewWideIntObj(n));
	Tcl_ListObjAppendElement(NULL, pair,
		Tcl_NewByteArrayObj((unsigned char *) buf.data(), n > 0 ? (int) n : 0));
	Tcl_ListObjAppendElement(NULL, list, pair);
    }
    Ras_SetReadBuffering(0);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* rastrtest::table -> {magic hooksNull slotCount {null slot indices}} */
int
TableCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    const RasServices *t = rasServicesPtr;
    // Views the table from openImageFile onward as an array of function pointers. This holds only
    // while every member from there to the end is a pointer of that kind.
    void (*const *slots)(void) = (void (*const *)(void)) &t->openImageFile;
    // The slot count comes from the size of that tail: with 8-byte pointers, 80 bytes give 10
    // slots. Slot 0 is openImageFile, and the indices reported as null count from there.
    int nslots = (int) ((sizeof(RasServices) - offsetof(RasServices, openImageFile))
	    / sizeof(void (*)(void)));
    Tcl_Obj *nulls = Tcl_NewListObj(0, NULL);
    for (int i = 0; i < nslots; i++) {
	if (slots[i] == NULL) {
	    Tcl_ListObjAppendElement(NULL, nulls, Tcl_NewIntObj(i));
	}
    }
    char magic[32];
    snprintf(magic, sizeof(magic), "0x%08X", t->magic);
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    Tcl_ListObjAppendElement(NULL, list, Tcl_NewStringObj(magic, -1));
    Tcl_ListObjAppendElement(NULL, list, Tcl_NewIntObj(t->hooks == NULL));
    Tcl_ListObjAppendElement(NULL, list, Tcl_NewIntObj(nslots));
    Tcl_ListObjAppendElement(NULL, list, nulls);
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* rastrtest::flags major minor -> {compositing interpreter} */
int
FlagsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int major, minor;
    if (objc != 3 || Tcl_GetIntFromObj(interp, objv[1], &major) != TCL_OK
	    || Tcl_GetIntFromObj(interp, objv[2], &minor) != TCL_OK) {
	return TCL_ERROR;
    }
    int f = RasVersionFlags(major, minor);
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    // Comparing with zero turns the masked bit into 0 or 1, so scripts do not depend on the flag's
    // numeric value.
    Tcl_ListObjAppendElement(NULL, list, Tcl_NewIntObj((f & RAS_COMPOSITING_ENTRY) != 0));
    Tcl_ListObjAppendElement(NULL, list, Tcl_NewIntObj((f & RAS_INTERP_ENTRIES) != 0));
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* rastrtest::nullobj -> {stringIsNull len stringExIsNull lenEx listCode objc} */
int
NullObjCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    // The lengths and the count start at 99 as a marker: a 99 in the result means the call left
    // its output argument alone.
    int len = 99;
    size_t lenEx = 99;
    int objc = 99;
    Tcl_Obj **objv = NULL;
    char *s = Ras_ObjString(NULL, &len);
    char *sx = Ras_ObjStringEx(NULL, &lenEx);
    int code = Ras_ObjListElements(interp, NULL, &objc, &objv);
    char buf[128];
    snprintf(buf, sizeof(buf), "%d %d %d %d %d %d", s == NULL, len, sx == NULL,
	    (int) lenEx, code, objc);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(buf, -1));
    return TCL_OK;
}

/* rastrtest::photo expand|setsize|put name w h ?rule? -> Tk's code and message */
int
PhotoCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int w, h, rule = TK_PHOTO_COMPOSITE_SET;
    // The numbers are checked before the operation is looked at, so a malformed one ends in the
    // usage message whatever the operation is.
    if (objc < 5 || Tcl_GetIntFromObj(interp, objv[3], &w) != TCL_OK
	    || Tcl_GetIntFromObj(interp, objv[4], &h) != TCL_OK
	    || (objc > 5 && Tcl_GetIntFromObj(interp, objv[5], &rule) != TCL_OK)) {
	Tcl_WrongNumArgs(interp, 1, objv, "op photo w h ?rule?");
	return TCL_ERROR;
    }
    Tk_PhotoHandle photo = Tk_FindPhoto(interp, Tcl_GetString(objv[2]));
    if (photo == NULL) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("no photo", -1));
	return TCL_ERROR;
    }
    const char *op = Tcl_GetString(objv[1]);
    if (strcmp(op, "expand") == 0) {
	return Ras_ExpandPhoto(interp, photo, w, h);
    }
    if (strcmp(op, "setsize") == 0) {
	return Ras_SetPhotoSize(interp, photo, w, h);
    }
    /* put: a w x h block of half-transparent red */
    std::string pixels((size_t) w * h * 4, '\0');
    // Each pixel takes four bytes, and green and blue keep the zero fill: a 2 x 1 block is 255 0 0
    // 128 255 0 0 128. The partial alpha makes a blending rule give a different picture from one
    // that replaces pixels.
    for (size_t i = 0; i < pixels.size(); i += 4) {
	pixels[i] = (char) 255;
	pixels[i + 3] = (char) 128;
    }
    Tk_PhotoImageBlock block;
    block.pixelPtr = (unsigned char *) &pixels[0];
    block.width = w;
    block.height = h;
    // The pitch is the distance between rows in bytes, so a width of 3 gives 12; the rows have no
    // padding.
    block.pitch = 4 * w;
    block.pixelSize = 4;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = 3;
    return Ras_PutPhotoBlock(interp, photo, &block, 0, 0, w, h, rule);
}

/* rastrtest::rgba photo -> flat list r g b a of every pixel, row by row */
int
RgbaCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "photo");
	return TCL_ERROR;
    }
    Tk_PhotoHandle photo = Tk_FindPhoto(interp, Tcl_GetString(objv[1]));
    if (photo == NULL) {
	Tcl_SetObjResult(interp, Tcl_NewStringObj("no photo", -1));
	return TCL_ERROR;
    }
    Tk_PhotoImageBlock b;
    // Tk fills b with a pointer into the photo's own storage, so nothing is freed here.
    Tk_PhotoGetImage(photo, &b);
    Tcl_Obj *list = Tcl_NewListObj(0, NULL);
    for (int y = 0; y < b.height; y++) {
	for (int x = 0; x < b.width; x++) {
	    // With pitch 12 and pixelSize 4, the pixel at x 2, y 1 starts at byte 12 + 8 = 20.
	    const unsigned char *p = b.pixelPtr + y * b.pitch + x * b.pixelSize;
	    for (int c = 0; c < 4; c++) {
		// Going through offset gives the order red, green, blue, alpha however the block stores
		// its channels.
		Tcl_ListObjAppendElement(NULL, list, Tcl_NewIntObj(p[b.offset[c]]));
	    }
	}
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* rastrtest::open name perms -> channel registered in the interpreter */
int
OpenCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int perms;
    if (objc != 3 || Tcl_GetIntFromObj(interp, objv[2], &perms) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_Channel chan = Ras_OpenImageFile(interp, Tcl_GetString(objv[1]), perms);
    if (chan == NULL) {
	return TCL_ERROR;
    }
    // Registration lets scripts use the channel by the name returned below and gives the
    // interpreter a reference, which a script's close command drops.
    Tcl_RegisterChannel(interp, chan);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_GetChannelName(chan), -1));
    return TCL_OK;
}

/* rastrtest::limit w h -> the frame's pixel-limit check of a w x h image */
int
LimitCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    // Wide integers let sizes beyond 32 bits, such as 5000000000, reach the check instead of
    // failing in conversion.
    Tcl_WideInt w, h;
    if (objc != 3 || Tcl_GetWideIntFromObj(interp, objv[1], &w) != TCL_OK
	    || Tcl_GetWideIntFromObj(interp, objv[2], &h) != TCL_OK) {
	return TCL_ERROR;
    }
    // Clears any earlier result, so a message found afterwards comes from the check itself.
    Tcl_ResetResult(interp);
    return RasCheckPixelLimit(interp, (int64_t) w, (int64_t) h);
}

/* rastrtest::nativename name -> the bytes a C library is given for name */
int
NativeNameCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "name");
	return TCL_ERROR;
    }
    Tcl_DString native;
    if (RasNativeFileName(interp, Tcl_GetString(objv[1]), &native) != TCL_OK) {
	return TCL_ERROR;
    }
    // A byte array keeps the native bytes as they are, where a string object would have them taken
    // as UTF-8. The copy is made before native is freed.
    Tcl_SetObjResult(interp, Tcl_NewByteArrayObj((unsigned char *) Tcl_DStringValue(&native),
	    Tcl_DStringLength(&native)));
    Tcl_DStringFree(&native);
    return TCL_OK;
}

} // namespace

RAS_EXPORT int
Rastrtest_Init(Tcl_Interp *interp)
{
    // The stub tables have to be set up before any other Tcl or Tk call, with Tcl first because
    // Tk's setup relies on it.
    if (Tcl_InitStubs(interp, RAS_STUBS_VERSION, 0) == NULL || Tk_InitStubs(interp, RAS_STUBS_VERSION, 0) == NULL) {
	return TCL_ERROR;
    }
    // The commands are created only after this binding succeeds, since they use the Ras_ services
    // and TableCmd dereferences rasServicesPtr without a check.
    if (RasBindBase(interp, RAS_VERSION, 0) != TCL_OK) {
	return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "rastrtest::read", ReadCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::readblock", ReadBlockCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::write", WriteCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::bufread", BufReadCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::table", TableCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::flags", FlagsCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::nullobj", NullObjCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::photo", PhotoCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::open", OpenCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::rgba", RgbaCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::limit", LimitCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rastrtest::nativename", NativeNameCmd, NULL, NULL);
    // Comes last, so the package counts as present only once all its commands exist.
    return Tcl_PkgProvideEx(interp, "rastrtest", "1.0", NULL);
}
