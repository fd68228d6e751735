/* The no-libc floor, plus the CPUID instructions that the static C library's start-up executes
   on the machine the list was recorded on (leaf, subleaf; in order), so that their cost shows
   apart from the rest of start-up: under a hypervisor each one traps (x86_64). */

static long system_call(long number, long first, long second, long third) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(first), "S"(second), "d"(third)
                     : "rcx", "r11", "memory");
    return result;
}

static const unsigned leaves[][2] = {
    {0x0, 0x4c},
    {0x1, 0xffffed60},
    {0x7, 0x0},
    {0x7, 0x1},
    {0xd, 0x1},
    {0x14, 0x0},
    {0x19, 0x0},
    {0x80000000, 0x0},
    {0x80000001, 0x444d4163},
    {0x80000007, 0x4003f3},
    {0x80000008, 0x0},
    {0xd, 0x0},
    {0xd, 0x2},
    {0xd, 0x3},
    {0xd, 0x5},
    {0xd, 0x6},
    {0xd, 0x7},
    {0x80000000, 0x178b80fd},
    {0x80000005, 0x444d4163},
    {0x80000000, 0x20080140},
    {0x80000006, 0x444d4163},
    {0x80000000, 0x4006140},
    {0x80000006, 0x444d4163},
    {0x80000000, 0x4006140},
    {0x80000005, 0x444d4163},
    {0x80000000, 0x20080140},
    {0x80000005, 0x444d4163},
    {0x80000000, 0x20080140},
    {0x80000005, 0x444d4163},
    {0x80000000, 0x2008},
    {0x80000005, 0x444d4163},
    {0x80000000, 0x20080140},
    {0x80000006, 0x444d4163},
    {0x80000000, 0x4006140},
    {0x80000006, 0x444d4163},
    {0x80000000, 0x4006140},
    {0x80000006, 0x444d4163},
    {0x80000000, 0x23039f},
    {0x80000006, 0x444d4163},
    {0x80000000, 0x4006140},
    {0x80000008, 0x444d4163},
    {0x1, 0x7},
    {0x8000001d, 0x3},
};

void _start(void) {
    enum { write_call = 1, exit_group_call = 231 };
    static const char line[] = "Hello\n";
    for (unsigned long i = 0; i < sizeof leaves / sizeof leaves[0]; ++i) {
        unsigned a = leaves[i][0], b, c = leaves[i][1], d;
        __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    }
    const long written = system_call(write_call, 1, (long)line, sizeof line - 1);
    system_call(exit_group_call, written == (long)sizeof line - 1 ? 0 : 1, 0, 0);
    __builtin_unreachable();
}
