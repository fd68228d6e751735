/* The floor of any program: no C library, no start-up; the line and the exit are raw system
   calls (x86_64). Built with HELLO_CPUID, it first runs the CPUID instructions that the C
   library's start-up runs (cpuid-leaves.h), so that their cost shows apart from the rest of
   start-up: under a hypervisor each one traps. */

static long system_call(long number, long first, long second, long third) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(first), "S"(second), "d"(third)
                     : "rcx", "r11", "memory");
    return result;
}

#ifdef HELLO_CPUID
#include "cpuid-leaves.h"

static void run_cpuid(void) {
    for (unsigned long i = 0; i < sizeof leaves / sizeof leaves[0]; ++i) {
        unsigned a = leaves[i][0], b, c = leaves[i][1], d;
        __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    }
}
#else
static void run_cpuid(void) {}
#endif

void _start(void) {
    enum { write_call = 1, exit_group_call = 231 };
    static const char line[] = "Hello\n";
    run_cpuid();
    const long written = system_call(write_call, 1, (long)line, sizeof line - 1);
    system_call(exit_group_call, written == (long)sizeof line - 1 ? 0 : 1, 0, 0);
    __builtin_unreachable();
}
