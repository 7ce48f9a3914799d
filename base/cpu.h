/*
 * cpu.h --
 *
 *	What the processor can do, asked at run time, for the code paths
 *	that use instructions beyond the baseline of the build (the base64
 *	coder of the base library, the pixel packing of the frame).
 */
#ifndef RASTR_CPU_H
#define RASTR_CPU_H

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RAS_X86 1

/* Whether this processor has SSSE3 (asked once). */
static inline bool
RasHaveSsse3()
{
    static const bool have = [] {
	__builtin_cpu_init();
	return __builtin_cpu_supports("ssse3") != 0;
    }();
    return have;
}
#endif

#endif /* RASTR_CPU_H */
