/*
 * version.h --
 *
 *	Which photo entry points the running Tcl offers, from its version.
 *	Kept pure so that it can be checked for any version.
 */
#ifndef RASTR_VERSION_H
#define RASTR_VERSION_H

#include "services.h"

/* 8.4 brought the compositing rule to Tk_PhotoPutBlock; 8.5 the photo calls
 * that take an interpreter and report failure. */
static inline int RasVersionFlags(int major, int minor)
{
    int flags = 0;
    if (major > 8) {
	flags = RAS_COMPOSITING_ENTRY | RAS_INTERP_ENTRIES;
    } else if (major == 8) {
	if (minor >= 4) {
	    flags |= RAS_COMPOSITING_ENTRY;
	}
	if (minor >= 5) {
	    flags |= RAS_INTERP_ENTRIES;
	}
    }
    return flags;
}

#endif
