// Running code in a child process with its own stdout, and seeing what reached it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace hello::test {

// The program under test: the one just built, or an installed one named by HELLO_PROGRAM.
const char* program();

// Owns a file descriptor; -1 means none.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    void reset();

  private:
    int fd_ = -1;
};

// Where the tests put their files: TMPDIR, or /tmp.
std::string temp_dir();
// An unnamed file in temp_dir() that vanishes with its descriptor.
Fd anonymous_file();
// Everything the descriptor holds from its start (a file) or until its writers are gone.
std::string contents(int fd);

// What a child's standard output is, as the tests arrange it.
enum class Stdout : std::uint8_t {
    File,           // a regular file
    FileWithData,   // a regular file already holding a page of data, positioned at its end
    Pipe,           // a pipe read by the test
    Terminal,       // a pseudo-terminal with output processing off
    HungUpTerminal, // a pseudo-terminal whose controlling side is already closed
    Full,           // /dev/full: every write fails for lack of space
    Closed,         // descriptor 1 not open
    ReadOnly,       // descriptor 1 open for reading only
    GonePipe,       // a pipe whose reader has exited
    NoRoomForLine,  // a non-blocking pipe with room for four more bytes
    Named,          // a named file that the child opens itself, as `hello >file` does
    Appended,       // a named file that the child opens itself for appending: `hello >>file`
    Held,           // a named file opened by the caller, who keeps it open while the child runs
};

// A child's stdout of the given kind, set up in the parent and read back after the child ended.
class Sink {
  public:
    explicit Sink(Stdout kind);
    // A named file at path: Stdout::Named or Stdout::Held, created or emptied; Stdout::Appended,
    // as it is.
    Sink(Stdout kind, std::string path);
    // In the child: makes descriptor 1 this sink.
    void attach() const;
    // In the child, last before exec: whether descriptor 1 is what the sink promises (a
    // closed one must not have been reused by anything opened since).
    [[nodiscard]] bool attached() const;
    // In the parent, once the child is gone: the bytes the child delivered.
    std::string received();

  private:
    Stdout kind_;
    std::string path_;
    Fd write_end_;
    Fd read_end_;
    std::size_t filler_ = 0; // bytes put in before the child ran, not counted as received
};

// What a child's standard input is. The program must leave it unread.
enum class Stdin : std::uint8_t {
    Null, // /dev/null
    File, // a regular file holding a line, at its start
    Pipe, // a pipe that stays open with nothing written to it
};

// A child's standard input, set up in the parent, which keeps its own descriptors to it.
class Source {
  public:
    explicit Source(Stdin kind);
    // The descriptor the child takes as its standard input.
    [[nodiscard]] int get() const { return read_end_.get(); }
    // In the parent, once the child is gone: whether it left its input unread. A file's offset
    // is shared with the child, so any read moves it.
    [[nodiscard]] bool unread() const;

  private:
    Stdin kind_;
    Fd read_end_;
    Fd write_end_; // a pipe's, held open so that a reader waits rather than seeing the end
};

// How a child ended, as a person would say it: "exit 0", "killed by SIGPIPE".
std::string describe(int wait_status);

// Waits for a child and says how it ended, as describe does.
std::string reap(pid_t pid);

struct Ended {
    std::string how;
    std::string err; // everything the child wrote to stderr
};

// Runs body in a forked child with stderr captured; the child exits with body's result.
Ended run_child(const std::function<int()>& body);

struct Traced {
    Ended ended;
    bool traceable = true;     // false: this system does not let a test trace its child
    bool wrote_stdout = false; // the program called write(2) on descriptor 1
};

// As run_child, for a body that execs a program, watching that program's system calls.
Traced run_traced(const std::function<int()>& body);

// The line the program writes when the final flush fails with this error.
std::string flush_line(int error);
// The line the program writes when the greeting's own write fails with this error.
std::string report_line(int error);

// Why runs under a memory limit cannot be tested in this build, or nullptr if they can.
const char* memory_limits_untestable();

} // namespace hello::test
