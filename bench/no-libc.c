/* The floor of any program: no C library, no start-up; the line and the exit are raw system
   calls (x86_64). */

static long system_call(long number, long first, long second, long third) {
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(first), "S"(second), "d"(third)
                     : "rcx", "r11", "memory");
    return result;
}

void _start(void) {
    enum { write_call = 1, exit_group_call = 231 };
    static const char line[] = "Hello\n";
    const long written = system_call(write_call, 1, (long)line, sizeof line - 1);
    system_call(exit_group_call, written == (long)sizeof line - 1 ? 0 : 1, 0, 0);
    __builtin_unreachable();
}
