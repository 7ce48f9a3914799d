/*
 * floor.cpp --
 *
 *	The floor for the uncompressed formats, as a Tcl extension:
 *
 *	benchfloor::load file width height
 *	benchfloor::put photo
 *	benchfloor::readput photo
 *
 *	load reads all of the file's bytes into memory (untimed); put hands the
 *	width x height RGB pixels at the end of those bytes (where an
 *	uncompressed file keeps them) to the photo in one Tk_PhotoPutBlock.
 *	The put is what any reader of such a file has to do at least: the
 *	floor of a read from memory is one put. readput first reads the file
 *	again, with one read call, into the buffer load made (its pages are
 *	already there, so the clock sees the copy out of the page cache and
 *	not the faulting in of a new buffer), then puts as put does: the floor
 *	of a read from a file is one read of the file plus one put.
 */
#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

struct Loaded {
    std::vector<unsigned char> bytes;
    std::string path;
    size_t fileSize = 0;
    int width = 0, height = 0;
};
std::vector<Loaded> loaded;
size_t nextPut = 0;

int LoadCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 4) {
	Tcl_WrongNumArgs(interp, 1, objv, "file width height");
	return TCL_ERROR;
    }
    Loaded l;
    if (Tcl_GetIntFromObj(interp, objv[2], &l.width) != TCL_OK
	    || Tcl_GetIntFromObj(interp, objv[3], &l.height) != TCL_OK) {
	return TCL_ERROR;
    }
    int fd = open(Tcl_GetString(objv[1]), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
	Tcl_SetResult(interp, (char *) "cannot open file", TCL_STATIC);
	return TCL_ERROR;
    }
    size_t need = (size_t) l.width * (size_t) l.height * 3;
    size_t size = (size_t) st.st_size;
    l.bytes.resize(size > need ? size : need);
    size_t got = 0;
    while (got < size) {
	ssize_t n = read(fd, l.bytes.data() + got, size - got);
	if (n <= 0) {
	    break;
	}
	got += (size_t) n;
    }
    close(fd);
    l.path = Tcl_GetString(objv[1]);
    l.fileSize = size;
    loaded.push_back(std::move(l));
    return TCL_OK;
}

/* Puts the next loaded file's pixels, in the order they were loaded;
 * clientData non-null: read the file once more first. */
int PutCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
	Tcl_WrongNumArgs(interp, 1, objv, "photo");
	return TCL_ERROR;
    }
    Tk_PhotoHandle photo = Tk_FindPhoto(interp, Tcl_GetString(objv[1]));
    if (photo == NULL || nextPut >= loaded.size()) {
	Tcl_SetResult(interp, (char *) "no such photo or nothing loaded", TCL_STATIC);
	return TCL_ERROR;
    }
    Loaded &l = loaded[nextPut++];
    if (clientData != NULL) {
	int fd = open(l.path.c_str(), O_RDONLY);
	if (fd < 0) {
	    Tcl_SetResult(interp, (char *) "cannot open file", TCL_STATIC);
	    return TCL_ERROR;
	}
	/* one call reads all of it; the loop only guards a short read */
	size_t got = 0;
	while (got < l.fileSize) {
	    ssize_t n = read(fd, l.bytes.data() + got, l.fileSize - got);
	    if (n <= 0) {
		break;
	    }
	    got += (size_t) n;
	}
	close(fd);
    }
    size_t need = (size_t) l.width * (size_t) l.height * 3;
    Tk_PhotoImageBlock block;
    block.pixelPtr = (unsigned char *) l.bytes.data() + (l.bytes.size() - need);
    block.width = l.width;
    block.height = l.height;
    block.pitch = l.width * 3;
    block.pixelSize = 3;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = 0;
    return Tk_PhotoPutBlock(interp, photo, &block, 0, 0, l.width, l.height,
	    TK_PHOTO_COMPOSITE_SET);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int Benchfloor_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL || Tk_InitStubs(interp, "8.6", 0) == NULL) {
	return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "benchfloor::load", LoadCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "benchfloor::put", PutCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "benchfloor::readput", PutCmd, (ClientData) 1, NULL);
    return Tcl_PkgProvide(interp, "benchfloor", "1.0");
}
