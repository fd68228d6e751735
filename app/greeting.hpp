// Writing the greeting line and deciding the exit status.
#pragma once

#include <array>
#include <stdexcept>

namespace hello {

// Raised when stdout accepts fewer bytes of the greeting than it was handed. Its message is
// " (" + the system's text + ")", held inside the object: raising and reporting it need no
// memory, which may be what is short.
class WriteFailure : public std::runtime_error {
  public:
    explicit WriteFailure(int error);
    [[nodiscard]] int error() const noexcept { return error_; }
    [[nodiscard]] const char* what() const noexcept override { return message_.data(); }

  private:
    int error_;
    std::array<char, 1024 + 3> message_{};
};

// The text strerror_r gave, whichever of its two forms the C library declares.
// The GNU form returns the text, which need not be in the buffer.
inline const char* strerror_r_text(const char* result, const char* /*buffer*/) {
    return result;
}
// The POSIX form fills the buffer and returns 0, or an error number.
inline const char* strerror_r_text(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

// Hands "Hello\n" to stdout under its lock; never flushes. Throws WriteFailure.
int write_greeting();

// Flushes stdout, then closes its descriptor, and returns the status to exit with: 1 if the
// line was lost.
int flush_stdout(int status);

// The whole run: the greeting under a guard that reports any failure, then the flush.
int run() noexcept;

} // namespace hello
