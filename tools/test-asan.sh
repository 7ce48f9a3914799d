#!/bin/bash
# The test suite under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer: builds the whole tree instrumented into
# build-asan/ and runs ctest there. Any sanitizer report fails the test
# file it happened in. Runs the tests' own files only (no fuzzing), so it
# stays within CI's time on a small machine.
#
#   tools/test-asan.sh [ctest arguments, e.g. -R hostile]
#
# Tk loads the plug-ins into tclsh, so the interpreter itself must carry
# the sanitizer runtime: a small tclsh is built with it into
# build-asan/asan-bin/, which is put first on PATH for the tests (the
# programs the tests run, such as ImageMagick, stay uninstrumented).
set -e
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-asan
bash tools/setup.sh

san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
# Signed overflow stays recoverable so that fuzz/ubsan.supp can name a
# known, reported one; halt_on_error still stops at every other.
san="$san -fsanitize-recover=signed-integer-overflow"
# The tests run under the instrumented tclsh built below (RAS_TCLSH_8.6 is
# the tclsh the tests use).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Asan \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DRAS_TCL_VERSION=8.6 \
    "-DRAS_TCLSH_8.6=$build/asan-bin/tclsh" \
    "-DCMAKE_C_FLAGS=-O1 -g $san" "-DCMAKE_CXX_FLAGS=-O1 -g $san" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$san" "-DCMAKE_SHARED_LINKER_FLAGS=$san" \
    "-DCMAKE_EXE_LINKER_FLAGS=$san" >/dev/null
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || {
    tail -30 "$build/build.log" >&2
    exit 1
}

mkdir -p "$build/asan-bin"
cat >"$build/asan-bin/tclsh.c" <<'EOF'
/*
 * tclsh with the sanitizer runtimes linked in, for instrumented plug-ins.
 *
 * rasMemoryInfo returns Tcl_GetMemoryInfo's per-bucket counts: small
 * blocks of Tcl's allocator come from its own pools, which LeakSanitizer
 * cannot see into, so tests/hostile.test counts them.
 *
 * Tk is not instrumented either, so a block handed to Tk_PhotoPutBlock
 * that describes more bytes than its buffer holds would be read unseen:
 * once Tk is loaded, the call is routed through a check that first
 * touches, here, every byte Tk will read (rows and pixels within the
 * region, at the colour offsets and at an alpha offset inside the pixel).
 */
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>
#include <tcl.h>
#include <tk.h>
#include <tkDecls.h>

static int (*tkPutBlock)(Tcl_Interp *, Tk_PhotoHandle, Tk_PhotoImageBlock *, int, int,
	int, int, int);
static volatile unsigned char blockSink;

static int
CheckedPutBlock(Tcl_Interp *interp, Tk_PhotoHandle photo, Tk_PhotoImageBlock *b, int x,
	int y, int width, int height, int compRule)
{
    if (width > 0 && height > 0) {
	int rows = height < b->height ? height : b->height;
	int cols = width < b->width ? width : b->width;
	int n = (b->offset[3] >= 0 && b->offset[3] < b->pixelSize) ? 4 : 3;
	unsigned char acc = 0;
	for (int j = 0; j < rows; j++) {
	    const unsigned char *row = b->pixelPtr + (ptrdiff_t) j * b->pitch;
	    for (int i = 0; i < cols; i++) {
		for (int c = 0; c < n; c++) {
		    acc ^= row[(ptrdiff_t) i * b->pixelSize + b->offset[c]];
		}
	    }
	}
	blockSink = acc;
    }
    return tkPutBlock(interp, photo, b, x, y, width, height, compRule);
}

static int
WatchPutBlock(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    void *stubsData = NULL;
    (void) cd; (void) objc; (void) objv;
    if (tkPutBlock != NULL) {
	return TCL_OK;
    }
    if (Tcl_PkgRequireEx(interp, "Tk", NULL, 0, &stubsData) == NULL || stubsData == NULL) {
	return TCL_ERROR;
    }
    TkStubs *stubs = (TkStubs *) stubsData;
    long pageSize = sysconf(_SC_PAGESIZE);
    uintptr_t page = (uintptr_t) &stubs->tk_PhotoPutBlock & ~(uintptr_t) (pageSize - 1);
    if (mprotect((void *) page, 2 * pageSize, PROT_READ | PROT_WRITE) != 0) {
	Tcl_SetResult(interp, (char *) "cannot watch Tk_PhotoPutBlock", TCL_STATIC);
	return TCL_ERROR;
    }
    tkPutBlock = stubs->tk_PhotoPutBlock;
    stubs->tk_PhotoPutBlock = CheckedPutBlock;
    return TCL_OK;
}

static int
MemoryInfo(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Tcl_DString ds;
    (void) cd; (void) objc; (void) objv;
    Tcl_DStringInit(&ds);
    Tcl_GetMemoryInfo(&ds);
    Tcl_DStringResult(interp, &ds);
    return TCL_OK;
}

static int
AppInit(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "rasMemoryInfo", MemoryInfo, NULL, NULL);
    Tcl_CreateObjCommand(interp, "rasWatchPutBlock", WatchPutBlock, NULL, NULL);
    if (Tcl_Init(interp) != TCL_OK) {
	return TCL_ERROR;
    }
    /* Watch from the moment a script has loaded Tk. */
    return Tcl_Eval(interp,
	"trace add execution package leave {apply {{cmd code result op} {\n"
	"    if {$code == 0 && [lindex $cmd 1] eq \"require\" && \"Tk\" in $cmd} {\n"
	"        rasWatchPutBlock\n"
	"    }\n"
	"}}}");
}

int main(int argc, char **argv) { Tcl_Main(argc, argv, AppInit); return 0; }
EOF
gcc -O1 -g $san -I/usr/include/tcl8.6 "$build/asan-bin/tclsh.c" -ltcl8.6 \
    -o "$build/asan-bin/tclsh"
export PATH=$build/asan-bin:$PATH

# Leaks in Tk's, Xlib's and fontconfig's own start-up are not ours
# (fuzz/lsan.supp); every other leak fails the file.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:halt_on_error=1:symbolize=1
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/ubsan.supp

cd "$build"
ctest -j "$(nproc)" --output-on-failure "$@"
