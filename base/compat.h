/*
 * compat.h --
 *
 *	The few places where the Tcl/Tk 8.6 and 9.0 headers differ in what
 *	rastr uses, so that one source builds against either. A build is for
 *	one major version only: Tcl 9 refuses a library built for 8.6 and the
 *	other way round.
 */
#ifndef RASTR_COMPAT_H
#define RASTR_COMPAT_H

#include <limits.h>
#include <stddef.h>
#include <tcl.h>
#include <tk.h>

/* Tcl 9 counts string, byte and list lengths in Tcl_Size (ptrdiff_t);
 * Tcl 8.6 in int and has no name for it. */
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#endif

/* The version passed to Tcl_InitStubs and Tk_InitStubs. "8.3" means 8.3
 * up to (not including) 9, which Tcl 9 refuses; a build for 9 asks for
 * the range from 8.6 on. */
#if TCL_MAJOR_VERSION >= 9
#define RAS_STUBS_VERSION "8.6-"
#else
#define RAS_STUBS_VERSION "8.3"
#endif

/* Tk 9 dropped Tk_Offset; offsetof is what it stood for. */
#ifndef Tk_Offset
#define Tk_Offset(type, field) ((int) offsetof(type, field))
#endif

#endif /* RASTR_COMPAT_H */
