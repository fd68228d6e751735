#include "greeting.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <unistd.h>

namespace hello {
namespace {

constexpr std::string_view greeting = "Hello";

// Holds a stream's lock for as long as it lives, so every way out releases it.
class StreamLock {
  public:
    explicit StreamLock(std::FILE* stream) : stream_(stream) { flockfile(stream_); }
    ~StreamLock() { funlockfile(stream_); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;
    StreamLock(StreamLock&&) = delete;
    StreamLock& operator=(StreamLock&&) = delete;

  private:
    std::FILE* stream_;
};

// Names what escaped the greeting, with the system's text where there is one. Returns the
// error number that lost the line, or errno as it stands when the failure carries none.
int report(const std::exception_ptr& failure) noexcept {
    constexpr const char* prefix = "hello: could not write the greeting";
    try {
        std::rethrow_exception(failure);
    } catch (const WriteFailure& escaped) {
        (void)std::fprintf(stderr, "%s%s\n", prefix, escaped.what());
        return escaped.error();
    } catch (const std::exception& escaped) {
        (void)std::fprintf(stderr, "%s (%s)\n", prefix, escaped.what());
    } catch (...) {
        (void)std::fprintf(stderr, "%s (unknown failure)\n", prefix);
    }
    return errno;
}

} // namespace

// An empty message of the base's own takes no memory either.
WriteFailure::WriteFailure(int error) : std::runtime_error(""), error_(error) {
    std::array<char, 1024> buffer{};
    const char* text =
        strerror_r_text(strerror_r(error, buffer.data(), buffer.size()), buffer.data());
    (void)std::snprintf(message_.data(), message_.size(), " (%s)", text);
}

int write_greeting() {
    const StreamLock lock(stdout);
    if (std::fwrite(greeting.data(), 1, greeting.size(), stdout) != greeting.size()) {
        const int error = errno; // before anything else can touch it
        throw WriteFailure(error);
    }
    // A failure here leaves the stream's error indicator set; the flush step sees it.
    (void)fputc_unlocked('\n', stdout);
    return 0;
}

int flush_stdout(int status) {
    // A line-buffered stream that failed to write drops its bytes and only marks the error,
    // so the flush alone would find nothing left and succeed. Network and user-space
    // filesystems may report that the line could not be stored only when its descriptor is
    // closed; the stream stays open, so that exit finds it empty and writes nothing.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || close(fileno(stdout)) != 0) {
        (void)std::fprintf(stderr, "Failed to flush stdout: %s\n", std::strerror(errno));
        if (status == 0) {
            status = 1;
        }
    }
    return status;
}

int run() noexcept {
    int status = 0;
    try {
        status = write_greeting();
    } catch (...) {
        const int lost = report(std::current_exception());
        status = 1;
        // Raising and reporting may have met errors of their own (a failed allocation, say);
        // the flush step must name the one that lost the line.
        errno = lost;
    }
    return flush_stdout(status);
}

} // namespace hello
