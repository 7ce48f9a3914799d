/*
 * floor.cpp --
 *
 *	The floor for the uncompressed formats, as a Tcl extension:
 *
 *	benchfloor::put photo file width height
 *
 *	reads all of the file's bytes with one read into memory, then hands
 *	width x height RGB pixels taken from the end of those bytes (where an
 *	uncompressed file keeps them) to the photo in one Tk_PhotoPutBlock.
 *	It is what any reader of such a file has to do at least.
 */
#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int PutCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 5) {
	Tcl_WrongNumArgs(interp, 1, objv, "photo file width height");
	return TCL_ERROR;
    }
    int width, height;
    if (Tcl_GetIntFromObj(interp, objv[3], &width) != TCL_OK
	    || Tcl_GetIntFromObj(interp, objv[4], &height) != TCL_OK) {
	return TCL_ERROR;
    }
    Tk_PhotoHandle photo = Tk_FindPhoto(interp, Tcl_GetString(objv[1]));
    if (photo == NULL) {
	Tcl_SetResult(interp, (char *) "no such photo", TCL_STATIC);
	return TCL_ERROR;
    }
    int fd = open(Tcl_GetString(objv[2]), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
	Tcl_SetResult(interp, (char *) "cannot open file", TCL_STATIC);
	return TCL_ERROR;
    }
    size_t need = (size_t) width * (size_t) height * 3;
    size_t size = (size_t) st.st_size;
    std::vector<unsigned char> bytes(size > need ? size : need);
    size_t got = 0;
    while (got < size) {
	ssize_t n = read(fd, bytes.data() + got, size - got);
	if (n <= 0) {
	    break;
	}
	got += (size_t) n;
    }
    close(fd);
    Tk_PhotoImageBlock block;
    block.pixelPtr = bytes.data() + (bytes.size() - need);
    block.width = width;
    block.height = height;
    block.pitch = width * 3;
    block.pixelSize = 3;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = 0;
    return Tk_PhotoPutBlock(interp, photo, &block, 0, 0, width, height,
	    TK_PHOTO_COMPOSITE_SET);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int Benchfloor_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL || Tk_InitStubs(interp, "8.6", 0) == NULL) {
	return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "benchfloor::put", PutCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "benchfloor", "1.0");
}
