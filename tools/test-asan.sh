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
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Asan \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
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
 * Its command rasMemoryInfo returns Tcl_GetMemoryInfo's per-bucket counts:
 * small blocks of Tcl's allocator come from its own pools, which
 * LeakSanitizer cannot see into, so tests/hostile.test counts them.
 */
#include <tcl.h>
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
    return Tcl_Init(interp);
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
