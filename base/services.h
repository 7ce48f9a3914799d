/*
 * services.h --
 *
 *	The services table of rastr::base and the DataHandle record through
 *	which every plug-in moves bytes. The layout of both is the binary
 *	interface between the base library and separately built plug-ins:
 *	never reorder fields or slots.
 */
#ifndef RASTR_SERVICES_H
#define RASTR_SERVICES_H

#include <stddef.h>
#include <stdint.h>
#include <tcl.h>
#include <tk.h>

#include "compat.h"

#define RAS_VERSION "1.4.8"

/* Classes of base64 characters, and handle states. */
#define RAS_FILL	257	/* '=' */
#define RAS_BLANK	258	/* tab, LF, FF, CR, space */
#define RAS_INVALID	259	/* anything else */
#define RAS_END		260	/* end of data; also the end marker */
#define RAS_CHANNEL	261	/* handle reads/writes the channel in cursor */
#define RAS_RAW		262	/* handle reads raw bytes of a data object */

#define RAS_MAGIC	0xFCA3BACFu

typedef struct DataHandle {
    Tcl_DString *text;	/* base64 output string (text writing) */
    char *cursor;	/* next byte, or the Tcl_Channel in channel state */
    int carry;		/* bits carried between base64 characters */
    int state;		/* base64 position 0-3, RAS_END, RAS_CHANNEL, RAS_RAW */
    int count;		/* bytes left (reading), bytes on this line (writing) */
} DataHandle;

typedef struct RasServices {
    unsigned int magic;
    void *hooks;
    /* 0 */ Tcl_Channel (*openImageFile)(Tcl_Interp *interp, const char *fileName, int permissions);
    /* 1 */ int (*beginRead)(Tcl_Obj *data, int firstByte, DataHandle *handle);
    /* 2 */ void (*beginWrite)(Tcl_DString *buffer, DataHandle *handle);
    /* 3 */ int (*readByte)(DataHandle *handle);
    /* 4 */ int (*readBytes)(DataHandle *handle, char *dst, int count);
    /* 5 */ int (*writeByte)(int byte, DataHandle *handle);
    /* 6 */ int (*writeBytes)(DataHandle *handle, const char *src, int count);
    /* 7 */ void (*setReadBuffering)(int on);
    /* 8 */ int64_t (*readBlock)(DataHandle *handle, char *dst, size_t count);
    /* 9 */ int64_t (*writeBlock)(DataHandle *handle, const char *src, size_t count);
    /* 10 */ int (*putPhotoBlock)(Tcl_Interp *interp, Tk_PhotoHandle photo,
		Tk_PhotoImageBlock *block, int x, int y, int width, int height, int compRule);
    /* 11 */ int (*expandPhoto)(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height);
    /* 12 */ int (*setPhotoSize)(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height);
    /* 13 */ int (*checkPixelLimit)(Tcl_Interp *interp, int64_t width, int64_t height);
    /* 14-29 */ void (*reserved[16])(void);
    /* 30 */ char *(*objString)(Tcl_Obj *obj, int *lengthPtr);
    /* 31 */ unsigned char *(*objBytes)(Tcl_Obj *obj, int *lengthPtr);
    /* 32 */ int (*objListElements)(Tcl_Interp *interp, Tcl_Obj *obj, int *objcPtr, Tcl_Obj ***objvPtr);
    /* 33 */ char *(*objStringEx)(Tcl_Obj *obj, size_t *lengthPtr);
    /* 34 */ unsigned char *(*objBytesEx)(Tcl_Obj *obj, size_t *lengthPtr);
} RasServices;

#ifdef RAS_BASE_BUILD
/* Inside the base library the services are plain functions. */
#ifdef __cplusplus
extern "C" {
#endif
Tcl_Channel Ras_OpenImageFile(Tcl_Interp *interp, const char *fileName, int permissions);
int Ras_BeginRead(Tcl_Obj *data, int firstByte, DataHandle *handle);
void Ras_BeginWrite(Tcl_DString *buffer, DataHandle *handle);
int Ras_ReadByte(DataHandle *handle);
int Ras_ReadBytes(DataHandle *handle, char *dst, int count);
int Ras_WriteByte(int byte, DataHandle *handle);
int Ras_WriteBytes(DataHandle *handle, const char *src, int count);
void Ras_SetReadBuffering(int on);
int64_t Ras_ReadBlock(DataHandle *handle, char *dst, size_t count);
int64_t Ras_WriteBlock(DataHandle *handle, const char *src, size_t count);
int Ras_PutPhotoBlock(Tcl_Interp *interp, Tk_PhotoHandle photo, Tk_PhotoImageBlock *block,
	int x, int y, int width, int height, int compRule);
int Ras_ExpandPhoto(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height);
int Ras_SetPhotoSize(Tcl_Interp *interp, Tk_PhotoHandle photo, int width, int height);
int Ras_CheckPixelLimit(Tcl_Interp *interp, int64_t width, int64_t height);
char *Ras_ObjString(Tcl_Obj *obj, int *lengthPtr);
unsigned char *Ras_ObjBytes(Tcl_Obj *obj, int *lengthPtr);
int Ras_ObjListElements(Tcl_Interp *interp, Tcl_Obj *obj, int *objcPtr, Tcl_Obj ***objvPtr);
char *Ras_ObjStringEx(Tcl_Obj *obj, size_t *lengthPtr);
unsigned char *Ras_ObjBytesEx(Tcl_Obj *obj, size_t *lengthPtr);
#ifdef __cplusplus
}
#endif
#else
/* In a plug-in every service is reached through the table bound at start-up. */
extern const RasServices *rasServicesPtr;
#define Ras_OpenImageFile	(rasServicesPtr->openImageFile)
#define Ras_BeginRead		(rasServicesPtr->beginRead)
#define Ras_BeginWrite		(rasServicesPtr->beginWrite)
#define Ras_ReadByte		(rasServicesPtr->readByte)
#define Ras_ReadBytes		(rasServicesPtr->readBytes)
#define Ras_WriteByte		(rasServicesPtr->writeByte)
#define Ras_WriteBytes		(rasServicesPtr->writeBytes)
#define Ras_SetReadBuffering	(rasServicesPtr->setReadBuffering)
#define Ras_ReadBlock		(rasServicesPtr->readBlock)
#define Ras_WriteBlock		(rasServicesPtr->writeBlock)
#define Ras_PutPhotoBlock	(rasServicesPtr->putPhotoBlock)
#define Ras_ExpandPhoto		(rasServicesPtr->expandPhoto)
#define Ras_SetPhotoSize	(rasServicesPtr->setPhotoSize)
#define Ras_CheckPixelLimit	(rasServicesPtr->checkPixelLimit)
#define Ras_ObjString		(rasServicesPtr->objString)
#define Ras_ObjBytes		(rasServicesPtr->objBytes)
#define Ras_ObjListElements	(rasServicesPtr->objListElements)
#define Ras_ObjStringEx		(rasServicesPtr->objStringEx)
#define Ras_ObjBytesEx		(rasServicesPtr->objBytesEx)
#endif

/* Version flags of the base library (bits of one word). */
#define RAS_COMPOSITING_ENTRY	0x4000	/* Tcl 8.4 or later */
#define RAS_INTERP_ENTRIES	0x8000	/* Tcl 8.5 or later */

#endif /* RASTR_SERVICES_H */
