/*
 * target.cpp --
 *
 *	One libFuzzer target per reader, compiled with FUZZ_FORMAT set to the
 *	format's name. It drives the real plug-in inside a real interpreter:
 *	Tcl and Tk are initialised once (Tk needs DISPLAY), rastr::<format> is
 *	loaded from the package folder on TCLLIBPATH, and every input is then
 *	read the ways a script can read it:
 *
 *	  - as inline data, binary and base64, through "image create photo
 *	    -data" with a few -format values (each runs the match procedure,
 *	    then the reader);
 *	  - as a channel, through "image create photo -file" and a photo's
 *	    "read" with -from and -to, over a private scratch file;
 *	  - for the pixmap image type, through "image create pixmap -data".
 *
 *	Every image is deleted again, so that a leak shows up as one.
 *	Tcl errors are the expected outcome for most inputs; only a sanitizer
 *	report, a crash, a hang or a runaway allocation counts as a finding.
 */

#include <tcl.h>
#include <tk.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <tkDecls.h>
#include <unistd.h>
#include <vector>

#include "variants.h"

#ifndef FUZZ_FORMAT
#error "FUZZ_FORMAT must name the format"
#endif

namespace {

Tcl_Interp *interp;
std::string scratchPath;
int scratchFd = -1;

std::vector<Variant> variants;

Tcl_Obj *Word(const char *s)
{
    Tcl_Obj *o = Tcl_NewStringObj(s, -1);
    Tcl_IncrRefCount(o);
    return o;
}

/* Runs objv, deletes the image it created (its name is the result). */
void Run(int objc, Tcl_Obj *const objv[], bool deleteResult)
{
    int code = Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_GLOBAL);
    if (code == TCL_OK && deleteResult) {
	Tcl_Obj *name = Tcl_GetObjResult(interp);
	Tcl_IncrRefCount(name);
	Tcl_Obj *del[3] = {Word("image"), Word("delete"), name};
	Tcl_EvalObjv(interp, 3, del, TCL_EVAL_GLOBAL);
	Tcl_DecrRefCount(del[0]);
	Tcl_DecrRefCount(del[1]);
	Tcl_DecrRefCount(name);
    }
    Tcl_ResetResult(interp);
}

/*
 * Tk is not instrumented, so a block handed to it that describes more
 * bytes than its buffer holds would be read unseen. Every call through
 * Tk's stubs table to Tk_PhotoPutBlock first touches, in instrumented
 * code, each byte Tk is going to read: the block's rows and pixels within
 * the region (Tk repeats a smaller block to fill it) at the red, green and
 * blue offsets, and at the alpha offset when it lies inside the pixel.
 */
typedef int PutBlockProc(Tcl_Interp *, Tk_PhotoHandle, Tk_PhotoImageBlock *, int, int,
	int, int, int);
PutBlockProc *tkPutBlock;
volatile unsigned char blockSink;

int CheckedPutBlock(Tcl_Interp *ip, Tk_PhotoHandle photo, Tk_PhotoImageBlock *b, int x,
	int y, int width, int height, int compRule)
{
    if (width > 0 && height > 0) {
	int rows = height < b->height ? height : b->height;
	int cols = width < b->width ? width : b->width;
	int offsets[4] = {b->offset[0], b->offset[1], b->offset[2], b->offset[3]};
	int n = (offsets[3] >= 0 && offsets[3] < b->pixelSize) ? 4 : 3;
	unsigned char acc = 0;
	for (int j = 0; j < rows; j++) {
	    const unsigned char *row = b->pixelPtr + (ptrdiff_t) j * b->pitch;
	    for (int i = 0; i < cols; i++) {
		for (int c = 0; c < n; c++) {
		    acc ^= row[(ptrdiff_t) i * b->pixelSize + offsets[c]];
		}
	    }
	}
	blockSink = acc;
    }
    return tkPutBlock(ip, photo, b, x, y, width, height, compRule);
}

bool WatchPutBlock()
{
    void *clientData = nullptr;
    if (Tcl_PkgRequireEx(interp, "Tk", NULL, 0, &clientData) == NULL || clientData == nullptr) {
	return false;
    }
    TkStubs *stubs = (TkStubs *) clientData;
    long pageSize = sysconf(_SC_PAGESIZE);
    uintptr_t field = (uintptr_t) &stubs->tk_PhotoPutBlock;
    uintptr_t page = field & ~(uintptr_t) (pageSize - 1);
    if (mprotect((void *) page, 2 * pageSize, PROT_READ | PROT_WRITE) != 0) {
	return false;
    }
    tkPutBlock = stubs->tk_PhotoPutBlock;
    stubs->tk_PhotoPutBlock = CheckedPutBlock;
    return true;
}

void Fail(const char *what)
{
    fprintf(stderr, "fuzz-%s: %s: %s\n", FUZZ_FORMAT, what,
	    interp ? Tcl_GetStringResult(interp) : "no interpreter");
    exit(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void) argc;
    Tcl_FindExecutable((*argv)[0]);
    interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK) {
	Fail("Tcl_Init");
    }
    if (getenv("DISPLAY") == nullptr) {
	Fail("DISPLAY is not set (Tk needs an X server, e.g. Xvfb)");
    }
    if (Tk_Init(interp) != TCL_OK) {
	Fail("Tk_Init");
    }
    if (!WatchPutBlock()) {
	Fail("watching Tk_PhotoPutBlock");
    }
    /* Verbose reports go to Tcl's stdout; keep them, and the plain
     * printf diagnostics, out of the fuzzer's output. */
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
	fflush(stdout);
	dup2(devnull, 1);
	close(devnull);
    }
    std::string pkg = std::string("wm withdraw .; package require rastr::") + FUZZ_FORMAT;
    if (Tcl_Eval(interp, pkg.c_str()) != TCL_OK) {
	Fail("loading the plug-in (is TCLLIBPATH the build's lib folder?)");
    }

#ifdef FUZZ_PIXMAP
    if (Tcl_Eval(interp,
	    "toplevel .show; pack [label .show.l -text fonts]; update\n"
	    "proc fuzzShow {name} {\n"
	    "    .show.l configure -image $name; update idletasks\n"
	    "    .show.l configure -image {}; image delete $name\n"
	    "}") != TCL_OK) {
	Fail("setting up the window");
    }
#endif
    char tmpl[] = "/tmp/rastr-fuzz-XXXXXX";
    scratchFd = mkstemp(tmpl);
    if (scratchFd < 0) {
	Fail("no scratch file");
    }
    scratchPath = tmpl;
    atexit([] { unlink(scratchPath.c_str()); });

    variants = Variants();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) {
	return 0;
    }
    static Tcl_Obj *image = Word("image");
    static Tcl_Obj *create = Word("create");
    static Tcl_Obj *photo = Word("photo");
    static Tcl_Obj *optData = Word("-data");
    static Tcl_Obj *optFormat = Word("-format");
    static Tcl_Obj *optFile = Word("-file");
    static Tcl_Obj *read = Word("read");
    static Tcl_Obj *optFrom = Word("-from");
    static Tcl_Obj *optTo = Word("-to");
    static Tcl_Obj *file = Word(scratchPath.c_str());

#ifdef FUZZ_PIXMAP
    /* The pixmap image type parses XPM text itself; shown in a label of a
     * mapped window, it also builds its X pixmaps and draws. */
    {
	static Tcl_Obj *pixmap = Word("pixmap");
	static Tcl_Obj *show = Word("fuzzShow");
	Tcl_Obj *text = Tcl_NewByteArrayObj(data, (int) size);
	Tcl_IncrRefCount(text);
	Tcl_Obj *cmd[5] = {image, create, pixmap, optData, text};
	if (Tcl_EvalObjv(interp, 5, cmd, TCL_EVAL_GLOBAL) == TCL_OK) {
	    Tcl_Obj *name = Tcl_GetObjResult(interp);
	    Tcl_IncrRefCount(name);
	    Tcl_Obj *sh[2] = {show, name};
	    Tcl_EvalObjv(interp, 2, sh, TCL_EVAL_GLOBAL);
	    Tcl_DecrRefCount(name);
	}
	Tcl_ResetResult(interp);
	Tcl_DecrRefCount(text);
	return 0;
    }
#endif

    Tcl_Obj *binary = Tcl_NewByteArrayObj(data, (int) size);
    Tcl_IncrRefCount(binary);
    Tcl_Obj *base64 = nullptr;

    for (const Variant &v : variants) {
	Tcl_Obj *fmt = Word(v.format.c_str());
	Tcl_Obj *value = binary;
	if (v.base64) {
	    if (base64 == nullptr) {
		base64 = Base64(data, size);
	    }
	    value = base64;
	}
	Tcl_Obj *cmd[7] = {image, create, photo, optData, value, optFormat, fmt};
	Run(7, cmd, true);
	Tcl_DecrRefCount(fmt);
    }
    /* TGA has no signature: data whose format is not named goes through a
     * strict match of its own (the header's combinations, the data's size,
     * a walk over the run-length packets), as inline data and as a file. */
    const bool unnamed = strcmp(FUZZ_FORMAT, "tga") == 0;
    if (unnamed) {
	Tcl_Obj *cmd[5] = {image, create, photo, optData, binary};
	Run(5, cmd, true);
    }

    /* The channel readers, over the scratch file. */
    if (ftruncate(scratchFd, 0) == 0 && pwrite(scratchFd, data, size, 0) == (ssize_t) size) {
	Tcl_Obj *fmt = Word(variants[0].format.c_str());
	Tcl_Obj *cmd[7] = {image, create, photo, optFile, file, optFormat, fmt};
	Run(7, cmd, true);
	if (unnamed) {
	    Run(5, cmd, true);
	}

	/* A region: rows and columns before it are read and dropped, and
	 * the photo grows to the destination. */
	Tcl_Obj *last = Word(variants.back().format.c_str());
	Tcl_Obj *mk[3] = {image, create, photo};
	if (Tcl_EvalObjv(interp, 3, mk, TCL_EVAL_GLOBAL) == TCL_OK) {
	    Tcl_Obj *name = Tcl_GetObjResult(interp);
	    Tcl_IncrRefCount(name);
	    Tcl_Obj *x1 = Tcl_NewIntObj(1), *y1 = Tcl_NewIntObj(2);
	    Tcl_Obj *x2 = Tcl_NewIntObj(6), *y2 = Tcl_NewIntObj(5);
	    Tcl_Obj *tx = Tcl_NewIntObj(3), *ty = Tcl_NewIntObj(1);
	    Tcl_Obj *rd[12] = {name, read, file, optFormat, last, optFrom, x1, y1, x2, y2, optTo, tx};
	    for (Tcl_Obj *o : {x1, y1, x2, y2, tx, ty}) Tcl_IncrRefCount(o);
	    Tcl_Obj *full[13];
	    memcpy(full, rd, sizeof(rd));
	    full[12] = ty;
	    Tcl_EvalObjv(interp, 13, full, TCL_EVAL_GLOBAL);
	    for (Tcl_Obj *o : {x1, y1, x2, y2, tx, ty}) Tcl_DecrRefCount(o);
	    Tcl_Obj *del[3] = {image, Word("delete"), name};
	    Tcl_EvalObjv(interp, 3, del, TCL_EVAL_GLOBAL);
	    Tcl_DecrRefCount(del[1]);
	    Tcl_DecrRefCount(name);
	}
	Tcl_ResetResult(interp);
	Tcl_DecrRefCount(last);
	Tcl_DecrRefCount(fmt);
    }

    Tcl_DecrRefCount(binary);
    if (base64) {
	Tcl_DecrRefCount(base64);
    }
    return 0;
}
