/*
 * base.cpp --
 *
 *	Start-up of rastr::base, its services table, the Tk-version-neutral
 *	photo calls and the null-safe object accessors.
 */
#define RAS_BASE_BUILD
#include "services.h"
#include "version.h"

#include <atomic>
#include <climits>
#include <cstdio>

static int versionFlags = 0;

/*
 * The process-wide limit on width x height of an image read from a file or
 * data (0: none). A header of a few bytes can promise a photo of gigabytes;
 * programs that show images from untrusted sources are kept below this
 * unless they raise it with rastr::limit.
 */
static std::atomic<int64_t> pixelLimit((int64_t) 1 << 28);

/*
 * Ras_CheckPixelLimit --
 *
 *	TCL_OK when an image of width x height pixels is within the limit,
 *	else TCL_ERROR with a message naming both (when interp is given).
 */
extern "C" int
Ras_CheckPixelLimit(Tcl_Interp *interp, int64_t width, int64_t height)
{
    int64_t limit = pixelLimit.load(std::memory_order_relaxed);
    if (limit <= 0 || width <= 0 || height <= 0 || width <= limit / height) {
	return TCL_OK;
    }
    if (interp != NULL) {
	char buffer[160];
	snprintf(buffer, sizeof(buffer),
		"image of %lld x %lld pixels is larger than the limit of %lld pixels "
		"(rastr::limit)", (long long) width, (long long) height, (long long) limit);
	Tcl_ResetResult(interp);
	Tcl_AppendResult(interp, buffer, (char *) NULL);
    }
    return TCL_ERROR;
}

/*
 * LimitObjCmd --
 *
 *	rastr::limit ?pixels?: returns the pixel limit, after setting it when
 *	a value is given (0 for no limit).
 */
static int
LimitObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc > 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "?pixels?");
	return TCL_ERROR;
    }
    if (objc == 2) {
	Tcl_WideInt value;
	if (Tcl_GetWideIntFromObj(interp, objv[1], &value) != TCL_OK) {
	    return TCL_ERROR;
	}
	if (value < 0) {
	    Tcl_ResetResult(interp);
	    Tcl_AppendResult(interp, "bad pixel limit \"", Tcl_GetString(objv[1]),
		    "\": should be 0 (no limit) or a positive number of pixels", (char *) NULL);
	    return TCL_ERROR;
	}
	pixelLimit.store((int64_t) value, std::memory_order_relaxed);
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj((Tcl_WideInt) pixelLimit.load()));
    return TCL_OK;
}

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
#if TK_MAJOR_VERSION >= 9
    /* Tk 9 has only the calls that take an interpreter. */
    (void) versionFlags;
    return Tk_PhotoPutBlock(interp, photo, block, x, y, width, height, compRule);
#else
    if (versionFlags & RAS_INTERP_ENTRIES) {
	return Tk_PhotoPutBlock(interp, photo, block, x, y, width, height, compRule);
    }
    if (versionFlags & RAS_COMPOSITING_ENTRY) {
	Tk_PhotoPutBlock_Panic(photo, block, x, y, width, height, compRule);
	return TCL_OK;
    }
    Tk_PhotoPutBlock_NoComposite(photo, block, x, y, width, height);
    return TCL_OK;
#endif
}

extern "C" int
Ras_ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height)
{
    if (PlaceOutOfRange(interp, width, height) || PhotoTooLarge(interp, photo, width, height)) {
	return TCL_ERROR;
    }
#if TK_MAJOR_VERSION >= 9
    return Tk_PhotoExpand(interp, photo, width, height);
#else
    if (versionFlags & RAS_INTERP_ENTRIES) {
	return Tk_PhotoExpand(interp, photo, width, height);
    }
    Tk_PhotoExpand_Panic(photo, width, height);
    return TCL_OK;
#endif
}

extern "C" int
Ras_SetPhotoSize(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height)
{
    if (PhotoTooLarge(interp, NULL, width, height)) {
	return TCL_ERROR;
    }
#if TK_MAJOR_VERSION >= 9
    return Tk_PhotoSetSize(interp, photo, width, height);
#else
    if (versionFlags & RAS_INTERP_ENTRIES) {
	return Tk_PhotoSetSize(interp, photo, width, height);
    }
    Tk_PhotoSetSize_Panic(photo, width, height);
    return TCL_OK;
#endif
}

/*
 * The int-length accessors of the table keep their int interface under
 * Tcl 9, whose lengths are Tcl_Size: a length beyond INT_MAX (only
 * possible there) is given as INT_MAX, so a reader sees data that ends
 * early rather than a wrapped count.
 */
static int
ClampLength(Tcl_Size n)
{
    return n > (Tcl_Size) INT_MAX ? INT_MAX : (int) n;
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
    Tcl_Size n = 0;
    char *string = Tcl_GetStringFromObj(obj, &n);
    if (lengthPtr != NULL) {
	*lengthPtr = ClampLength(n);
    }
    return string;
}

/* Tcl 9 gives no bytes (NULL) for a string holding characters above
 * U+00FF, where Tcl 8.6 kept their low bytes: such data is empty here. */
static unsigned char *
ObjBytes(Tcl_Obj *obj, Tcl_Size *lengthPtr)
{
    *lengthPtr = 0;
    if (obj == NULL) {
	return NULL;
    }
    unsigned char *bytes = Tcl_GetByteArrayFromObj(obj, lengthPtr);
    if (bytes == NULL) {
	*lengthPtr = 0;
    }
    return bytes;
}

extern "C" unsigned char *
Ras_ObjBytes(Tcl_Obj *obj, int *lengthPtr)
{
    Tcl_Size n;
    unsigned char *bytes = ObjBytes(obj, &n);
    if (lengthPtr != NULL) {
	*lengthPtr = ClampLength(n);
    }
    return bytes;
}

extern "C" int
Ras_ObjListElements(Tcl_Interp *interp, Tcl_Obj *obj, int *objcPtr, Tcl_Obj ***objvPtr)
{
    if (obj == NULL) {
	*objcPtr = 0;
	return TCL_OK;
    }
    Tcl_Size n = 0;
    if (Tcl_ListObjGetElements(interp, obj, &n, objvPtr) != TCL_OK) {
	return TCL_ERROR;
    }
    if (n > (Tcl_Size) INT_MAX) {
	if (interp != NULL) {
	    Tcl_SetObjResult(interp, Tcl_NewStringObj("list has too many elements", -1));
	}
	return TCL_ERROR;
    }
    *objcPtr = (int) n;
    return TCL_OK;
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
    Tcl_Size n;
    unsigned char *bytes = ObjBytes(obj, &n);
    if (lengthPtr != NULL) {
	*lengthPtr = (size_t) n;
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
    Ras_CheckPixelLimit,	/* 13 */
    {},				/* 14 to 29 */
    Ras_ObjString,		/* 30 */
    Ras_ObjBytes,		/* 31 */
    Ras_ObjListElements,	/* 32 */
    Ras_ObjStringEx,		/* 33 */
    Ras_ObjBytesEx,		/* 34 */
};

extern "C" __attribute__((visibility("default"))) int
Rastrix_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, RAS_STUBS_VERSION, 0) == NULL) {
	return TCL_ERROR;
    }
    if (Tk_InitStubs(interp, RAS_STUBS_VERSION, 0) == NULL) {
	return TCL_ERROR;
    }
    int major, minor, patchLevel, type;
    Tcl_GetVersion(&major, &minor, &patchLevel, &type);
    versionFlags = RasVersionFlags(major, minor);
    Tcl_CreateObjCommand(interp, "rastr::limit", LimitObjCmd, NULL, NULL);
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
