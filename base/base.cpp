/*
 * base.cpp --
 *
 *	Start-up of rastr::base, its services table, the Tk-version-neutral
 *	photo calls and the null-safe object accessors.
 */
#define RAS_BASE_BUILD
#include "services.h"
#include "version.h"

static int versionFlags = 0;

/*
 * Tk 8.6 sizes a photo's pixel buffer with int arithmetic: a photo of 2 GiB
 * or more is allocated but then overruns while it is filled. Such sizes are
 * refused here with Tk's own message, before Tk is asked.
 */
static int
PhotoTooLarge(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height)
{
    int w = width, h = height;
    if (photo != NULL) {
	int cw, ch;
	Tk_PhotoGetSize(photo, &cw, &ch);
	if (cw > w) w = cw;
	if (ch > h) h = ch;
    }
    if (w > 0 && h > 0 && w > 0x7fffffff / 4 / h) {
	if (interp != NULL) {
	    Tcl_ResetResult(interp);
	    Tcl_AppendResult(interp, "not enough free memory for image buffer", (char *) NULL);
	}
	return 1;
    }
    return 0;
}

/* A place in the photo whose far edge lies beyond the int range (a sum such
 * as destX + width that overflowed): Tk would write outside the photo. */
static int
PlaceOutOfRange(Tcl_Interp *interp, int64_t right, int64_t bottom)
{
    if (right < 0 || bottom < 0 || right > 0x7fffffff || bottom > 0x7fffffff) {
	if (interp != NULL) {
	    Tcl_ResetResult(interp);
	    Tcl_AppendResult(interp, "not enough free memory for image buffer", (char *) NULL);
	}
	return 1;
    }
    return 0;
}

extern "C" int
Ras_PutPhotoBlock(Tcl_Interp *interp, Tk_PhotoHandle photo, Tk_PhotoImageBlock *block,
	int x, int y, int width, int height, int compRule)
{
    if (PlaceOutOfRange(interp, (int64_t) x + width, (int64_t) y + height)) {
	return TCL_ERROR;
    }
    if (versionFlags & RAS_INTERP_ENTRIES) {
	return Tk_PhotoPutBlock(interp, photo, block, x, y, width, height, compRule);
    }
    if (versionFlags & RAS_COMPOSITING_ENTRY) {
	Tk_PhotoPutBlock_Panic(photo, block, x, y, width, height, compRule);
	return TCL_OK;
    }
    Tk_PhotoPutBlock_NoComposite(photo, block, x, y, width, height);
    return TCL_OK;
}

extern "C" int
Ras_ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height)
{
    if (PlaceOutOfRange(interp, width, height) || PhotoTooLarge(interp, photo, width, height)) {
	return TCL_ERROR;
    }
    if (versionFlags & RAS_INTERP_ENTRIES) {
	return Tk_PhotoExpand(interp, photo, width, height);
    }
    Tk_PhotoExpand_Panic(photo, width, height);
    return TCL_OK;
}

extern "C" int
Ras_SetPhotoSize(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height)
{
    if (PhotoTooLarge(interp, NULL, width, height)) {
	return TCL_ERROR;
    }
    if (versionFlags & RAS_INTERP_ENTRIES) {
	return Tk_PhotoSetSize(interp, photo, width, height);
    }
    Tk_PhotoSetSize_Panic(photo, width, height);
    return TCL_OK;
}

extern "C" char *
Ras_ObjString(Tcl_Obj *obj, int *lengthPtr)
{
    if (obj == NULL) {
	if (lengthPtr != NULL) {
	    *lengthPtr = 0;
	}
	return NULL;
    }
    return Tcl_GetStringFromObj(obj, lengthPtr);
}

extern "C" unsigned char *
Ras_ObjBytes(Tcl_Obj *obj, int *lengthPtr)
{
    return Tcl_GetByteArrayFromObj(obj, lengthPtr);
}

extern "C" int
Ras_ObjListElements(Tcl_Interp *interp, Tcl_Obj *obj, int *objcPtr, Tcl_Obj ***objvPtr)
{
    if (obj == NULL) {
	*objcPtr = 0;
	return TCL_OK;
    }
    return Tcl_ListObjGetElements(interp, obj, objcPtr, objvPtr);
}

extern "C" char *
Ras_ObjStringEx(Tcl_Obj *obj, size_t *lengthPtr)
{
    if (obj == NULL) {
	if (lengthPtr != NULL) {
	    *lengthPtr = 0;
	}
	return NULL;
    }
    char *string = Tcl_GetString(obj);
    if (lengthPtr != NULL) {
	*lengthPtr = (size_t) (int64_t) obj->length;
    }
    return string;
}

extern "C" unsigned char *
Ras_ObjBytesEx(Tcl_Obj *obj, size_t *lengthPtr)
{
    int n = 0;
    unsigned char *bytes = Tcl_GetByteArrayFromObj(obj, &n);
    if (lengthPtr != NULL) {
	*lengthPtr = (size_t) (int64_t) n;
    }
    return bytes;
}

static const RasServices rasServices = {
    RAS_MAGIC,
    NULL,
    Ras_OpenImageFile,		/* 0 */
    Ras_BeginRead,		/* 1 */
    Ras_BeginWrite,		/* 2 */
    Ras_ReadByte,		/* 3 */
    Ras_ReadBytes,		/* 4 */
    Ras_WriteByte,		/* 5 */
    Ras_WriteBytes,		/* 6 */
    Ras_SetReadBuffering,	/* 7 */
    Ras_ReadBlock,		/* 8 */
    Ras_WriteBlock,		/* 9 */
    Ras_PutPhotoBlock,		/* 10 */
    Ras_ExpandPhoto,		/* 11 */
    Ras_SetPhotoSize,		/* 12 */
    {},				/* 13 to 29 */
    Ras_ObjString,		/* 30 */
    Ras_ObjBytes,		/* 31 */
    Ras_ObjListElements,	/* 32 */
    Ras_ObjStringEx,		/* 33 */
    Ras_ObjBytesEx,		/* 34 */
};

extern "C" __attribute__((visibility("default"))) int
Rastrix_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.3", 0) == NULL) {
	return TCL_ERROR;
    }
    if (Tk_InitStubs(interp, "8.3", 0) == NULL) {
	return TCL_ERROR;
    }
    int major, minor, patchLevel, type;
    Tcl_GetVersion(&major, &minor, &patchLevel, &type);
    versionFlags = RasVersionFlags(major, minor);
    if (Tcl_PkgProvideEx(interp, "rastr::base", RAS_VERSION,
	    (ClientData) &rasServices) != TCL_OK) {
	return TCL_ERROR;
    }
    return TCL_OK;
}

extern "C" __attribute__((visibility("default"))) int
Rastrix_SafeInit(Tcl_Interp *interp)
{
    return Rastrix_Init(interp);
}
