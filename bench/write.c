/* The floor of a static C program: the C library's start-up, one write(2), its exit. */
#include <unistd.h>

int main(void) {
    return write(STDOUT_FILENO, "Hello\n", 6) == 6 ? 0 : 1;
}
