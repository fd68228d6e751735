#include "child.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <string_view>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace hello::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int checked(int result, const char* what) {
    if (result < 0) {
        fail(what);
    }
    return result;
}

// Waits for the child to end or stop, and gives its wait status.
int next_change(pid_t pid) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    return wait_status;
}

std::pair<Fd, Fd> make_pipe(int flags) {
    std::array<int, 2> ends{-1, -1};
    checked(pipe2(ends.data(), O_CLOEXEC | flags), "pipe2");
    return {Fd(ends[0]), Fd(ends[1])};
}

// Returns {controlling side, terminal side}.
std::pair<Fd, Fd> make_terminal() {
    int master = -1;
    int slave = -1;
    checked(openpty(&master, &slave, nullptr, nullptr, nullptr), "openpty");
    Fd controlling(master);
    Fd terminal(slave);
    termios modes{};
    checked(tcgetattr(terminal.get(), &modes), "tcgetattr");
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST); // the bytes as written, no CR added
    checked(tcsetattr(terminal.get(), TCSANOW, &modes), "tcsetattr");
    return {std::move(controlling), std::move(terminal)};
}

// Writes size bytes that the child's output will follow, and returns how many.
std::size_t put_filler(const Fd& fd, std::size_t size) {
    const std::string filler(size, 'x');
    if (write(fd.get(), filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
        fail("writing filler");
    }
    return filler.size();
}

// Shrinks a pipe to one page and fills it so that a 1-byte write fits and a 5-byte write
// does not. Returns how many bytes it put in.
std::size_t fill_all_but_four_bytes(const Fd& pipe_write_end) {
    const int size = checked(fcntl(pipe_write_end.get(), F_SETPIPE_SZ, 4096), "F_SETPIPE_SZ");
    return put_filler(pipe_write_end, static_cast<std::size_t>(size) - 4);
}

} // namespace

const char* program() {
    const char* installed = std::getenv("HELLO_PROGRAM");
    return installed != nullptr ? installed : HELLO_BUILT_PROGRAM;
}

Fd::~Fd() {
    reset();
}
Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}
void Fd::reset() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

std::string temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Fd anonymous_file() {
    const std::string dir = temp_dir();
    const int unnamed = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
        return Fd(checked(unnamed, "O_TMPFILE"));
    }
    // The filesystem cannot make unnamed files: make a named one and remove its name.
    std::string name = dir + "/hello-test-XXXXXX";
    Fd named(checked(mkostemp(name.data(), O_CLOEXEC), "mkostemp"));
    checked(unlink(name.c_str()), "unlink");
    return named;
}

std::string contents(int fd) {
    std::string all;
    std::array<char, 4096> chunk{};
    for (off_t at = 0;;) {
        // pread reads a file from its start; pipes and terminals need plain read.
        ssize_t got = pread(fd, chunk.data(), chunk.size(), at);
        if (got < 0 && errno == ESPIPE) {
            got = read(fd, chunk.data(), chunk.size());
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A terminal whose other side is closed reports EIO once drained; a drained
        // non-blocking pipe reports EAGAIN.
        if (got <= 0) {
            return all;
        }
        all.append(chunk.data(), static_cast<std::size_t>(got));
        at += got;
    }
}

Sink::Sink(Stdout kind) : kind_(kind) {
    switch (kind) {
    case Stdout::File:
        write_end_ = anonymous_file();
        break;
    case Stdout::FileWithData:
        write_end_ = anonymous_file();
        filler_ = put_filler(write_end_, 4096);
        break;
    case Stdout::Pipe:
        std::tie(read_end_, write_end_) = make_pipe(0);
        break;
    case Stdout::GonePipe:
        std::tie(read_end_, write_end_) = make_pipe(0);
        read_end_.reset();
        break;
    case Stdout::NoRoomForLine:
        std::tie(read_end_, write_end_) = make_pipe(O_NONBLOCK);
        filler_ = fill_all_but_four_bytes(write_end_);
        break;
    case Stdout::Terminal:
        std::tie(read_end_, write_end_) = make_terminal();
        break;
    case Stdout::HungUpTerminal:
        std::tie(read_end_, write_end_) = make_terminal();
        read_end_.reset();
        break;
    case Stdout::Full:
        write_end_ = Fd(checked(open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full"));
        break;
    case Stdout::ReadOnly:
        write_end_ = Fd(checked(open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null"));
        break;
    case Stdout::Closed:
    case Stdout::Named:
    case Stdout::Appended:
    case Stdout::Held:
        break;
    }
}

constexpr int new_file_flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;

Sink::Sink(Stdout kind, std::string path) : kind_(kind), path_(std::move(path)) {
    if (kind == Stdout::Held) {
        write_end_ = Fd(checked(open(path_.c_str(), new_file_flags, 0644), path_.c_str()));
    }
}

void Sink::attach() const {
    if (kind_ == Stdout::Named || kind_ == Stdout::Appended) {
        const int flags = kind_ == Stdout::Named ? new_file_flags : O_WRONLY | O_CREAT | O_APPEND;
        const int opened = open(path_.c_str(), flags & ~O_CLOEXEC, 0644);
        if (opened != STDOUT_FILENO) {
            dup2(opened, STDOUT_FILENO);
            close(opened);
        }
    } else if (write_end_.get() < 0) {
        close(STDOUT_FILENO);
    } else {
        dup2(write_end_.get(), STDOUT_FILENO);
    }
}

bool Sink::attached() const {
    const bool open = fcntl(STDOUT_FILENO, F_GETFD) != -1;
    return open == (kind_ != Stdout::Closed);
}

std::string Sink::received() {
    std::string all;
    if (kind_ == Stdout::Named || kind_ == Stdout::Held || kind_ == Stdout::Appended) {
        const Fd stored(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        all = stored.get() < 0 ? "(not stored: " + std::string(std::strerror(errno)) + ")"
                               : contents(stored.get());
    } else if (kind_ == Stdout::File || kind_ == Stdout::FileWithData) {
        all = contents(write_end_.get());
    } else if (read_end_.get() >= 0) {
        // Only the read end may stay open, so that reading sees the end of the data.
        write_end_.reset();
        all = contents(read_end_.get());
    }
    return all.erase(0, std::min(all.size(), filler_));
}

Source::Source(Stdin kind) : kind_(kind) {
    switch (kind) {
    case Stdin::Null:
        read_end_ = Fd(checked(open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null"));
        break;
    case Stdin::File:
        read_end_ = anonymous_file();
        put_filler(read_end_, 4096);
        checked(static_cast<int>(lseek(read_end_.get(), 0, SEEK_SET)), "lseek");
        break;
    case Stdin::Pipe:
        std::tie(read_end_, write_end_) = make_pipe(0);
        break;
    }
}

bool Source::unread() const {
    return kind_ != Stdin::File || lseek(read_end_.get(), 0, SEEK_CUR) == 0;
}

std::string describe(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return "exit " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        const char* name = sigabbrev_np(WTERMSIG(wait_status));
        return std::string("killed by SIG") + (name != nullptr ? name : "?");
    }
    return "unknown end " + std::to_string(wait_status);
}

std::string reap(pid_t pid) {
    return describe(next_change(pid));
}

namespace {

// Runs body in a forked child with stderr captured, and waits for it with wait_for.
Ended spawn(const std::function<int()>& body, const std::function<std::string(pid_t)>& wait_for) {
    const Fd err = anonymous_file();
    (void)std::fflush(nullptr); // nothing buffered here may be written twice
    const pid_t pid = checked(fork(), "fork");
    if (pid == 0) {
        dup2(err.get(), STDERR_FILENO);
        int status = 127;
        try {
            status = body();
        } catch (...) {
            status = 126;
        }
        _exit(status); // no exit-time flush: what reached stdout is what the code under test did
    }
    std::string how = wait_for(pid);
    return {std::move(how), contents(err.get())};
}

// Follows a child stopped at its exec to its end, noting each write(2) to descriptor 1, and
// says how it ended.
std::string follow(pid_t pid, bool& wrote_stdout) {
    (void)ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int signal_to_pass = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass) != 0) {
            fail("PTRACE_SYSCALL");
        }
        signal_to_pass = 0;
        const int wait_status = next_change(pid);
        if (!WIFSTOPPED(wait_status)) {
            return describe(wait_status);
        }
        if (WSTOPSIG(wait_status) != (SIGTRAP | 0x80)) {
            signal_to_pass = WSTOPSIG(wait_status);
            continue;
        }
        __ptrace_syscall_info call{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) > 0 &&
            call.op == PTRACE_SYSCALL_INFO_ENTRY && call.entry.nr == SYS_write &&
            call.entry.args[0] == STDOUT_FILENO) {
            wrote_stdout = true;
        }
    }
}

} // namespace

Ended run_child(const std::function<int()>& body) {
    return spawn(body, reap);
}

Traced run_traced(const std::function<int()>& body) {
    constexpr int untraceable = 124;
    Traced traced;
    const auto traced_body = [&]() -> int {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            (void)std::fprintf(stderr, "PTRACE_TRACEME: %s", std::strerror(errno));
            return untraceable;
        }
        return body();
    };
    const auto wait_for = [&](pid_t pid) {
        const int wait_status = next_change(pid);
        // Stopped at its exec, or ended before it.
        return WIFSTOPPED(wait_status) ? follow(pid, traced.wrote_stdout) : describe(wait_status);
    };
    traced.ended = spawn(traced_body, wait_for);
    traced.traceable = traced.ended.how != "exit " + std::to_string(untraceable);
    return traced;
}

namespace {

// A message of tests/messages, its %s the system's text of the error, as a line.
std::string message_line(std::string_view format, int error) {
    const auto at = format.find("%s");
    return std::string(format.substr(0, at)) + std::strerror(error) +
           std::string(format.substr(at + 2)) + "\n";
}

} // namespace

std::string flush_line(int error) {
    return message_line(HELLO_MESSAGE_FLUSH, error);
}

std::string report_line(int error) {
    return message_line(HELLO_MESSAGE_GREETING, error);
}

// Whether the sanitizers are built in, however they were asked for: the project's option, or
// flags of the builder's own (which build the program alike).
// __has_feature only in a condition of its own: cppcheck 2.17 takes it in an expression for a
// syntax error.
#ifdef __SANITIZE_ADDRESS__
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = HELLO_SANITIZED;
#endif
#else
constexpr bool sanitized = HELLO_SANITIZED;
#endif

const char* memory_limits_untestable() {
    if (HELLO_EMULATED) {
        return "the emulator does not apply a data-size limit to the program it runs";
    }
    if (sanitized) {
        return "the sanitizers' runtime cannot start under a small data-size limit";
    }
    return nullptr;
}

} // namespace hello::test
