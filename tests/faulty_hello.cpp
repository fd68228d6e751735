// The program as a plausible rewrite would have it, with at most one fault, named by HELLO_FAULT
// at build time. "none" behaves as the real program does wherever the end-to-end tests look;
// each other fault is a mistake real programs make, and the suite must fail on each
// (tests/CMakeLists.txt runs it so).
#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

#ifndef HELLO_FAULT
#define HELLO_FAULT "none"
#endif
constexpr std::string_view fault = HELLO_FAULT;

constexpr std::array<std::string_view, 10> faults = {
    "none",
    "never_closes",       // leaves descriptor 1 open after the flush
    "ignores_close",      // closes descriptor 1 but takes no notice of the result
    "ignores_error_flag", // trusts the flush alone, not the stream's error indicator
    "stale_error",        // names errno as it stood before the flush, not the flush's error
    "writes_twice",       // puts the line twice
    "reopens_stdout",     // puts /dev/null on a closed descriptor 1 first, as daemons do
    "reads_stdin",        // drains standard input first
    "follows_locale",     // takes the caller's locale, and so words its messages in it
    "short_write_ok",     // writes with write(2) and takes a short write as success
};
static_assert(std::ranges::find(faults, fault) != faults.end(), "HELLO_FAULT names no known fault");

constexpr std::string_view text = "Hello";

int report_flush_failure(int error) {
    (void)std::fprintf(stderr, "Failed to flush stdout: %s\n", std::strerror(error));
    return 1;
}

// stdio retries a short write itself, so a program that takes one as success writes the line
// with write(2); it closes and checks as the real program does.
int write_directly() {
    constexpr std::string_view line = "Hello\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0 || close(STDOUT_FILENO) != 0) {
        return report_flush_failure(errno);
    }
    return 0;
}

int write_through_stdio() {
    int status = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        const int lost = errno;
        (void)std::fprintf(stderr, "hello: could not write the greeting (%s)\n",
                           std::strerror(lost));
        errno = lost;
        status = 1;
    } else {
        (void)std::fputc('\n', stdout);
        if (fault == "writes_twice") {
            (void)std::fputs("Hello\n", stdout);
        }
    }
    // The error the message names: errno once the flush or the close failed, or, with the stale
    // error, errno as it stood before them.
    int named = 0;
    if (fault == "stale_error") {
        named = errno;
    }
    bool failed = std::fflush(stdout) != 0;
    if (fault != "ignores_error_flag") {
        failed = failed || std::ferror(stdout) != 0;
    }
    if (!failed && fault != "never_closes") {
        const bool close_failed = close(STDOUT_FILENO) != 0;
        failed = close_failed && fault != "ignores_close";
    }
    if (failed) {
        if (fault != "stale_error") {
            named = errno;
        }
        status = report_flush_failure(named);
    }
    return status;
}

} // namespace

int main() {
    if (fault == "reopens_stdout" && fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        (void)open("/dev/null", O_WRONLY);
    }
    if (fault == "reads_stdin") {
        while (std::getchar() != EOF) {
        }
    }
    if (fault == "follows_locale") {
        (void)std::setlocale(LC_ALL, "");
    }
    return fault == "short_write_ok" ? write_directly() : write_through_stdio();
}
