// The built program, started under each kind of standard output a caller may give it.
#include "child.hpp"
#include "launch.hpp"
#include "mount.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hello::test {
namespace {

struct Condition {
    const char* name;
    Stdout out;
    Start start;
    std::string how;
    std::string received;
    std::string err;
};

void check(const Condition& condition) {
    const std::string& no_locale = foreign_locale().failure();
    if (condition.start.with_input && !no_locale.empty()) {
        ADD_FAILURE() << "no foreign locale to run with: " << no_locale;
        return;
    }
    const Source input(condition.start.in);
    Sink sink(condition.out);
    const Ended ended = run_child([&]() -> int { exec_program(input, sink, condition.start); });
    EXPECT_EQ(ended.how, condition.how);
    EXPECT_EQ(sink.received(), condition.received);
    EXPECT_EQ(ended.err, condition.err);
    EXPECT_TRUE(input.unread()) << "standard input was read";
}

TEST(Program, DeliversTheLineOrFailsLoudly) {
    const std::vector<Condition> conditions = {
        {"regular file", Stdout::File, {}, "exit 0", "Hello\n", ""},
        {"pipe", Stdout::Pipe, {}, "exit 0", "Hello\n", ""},
        {"terminal", Stdout::Terminal, {}, "exit 0", "Hello\n", ""},
        {"arguments, environment and input ignored",
         Stdout::File,
         {.with_input = true, .in = Stdin::File},
         "exit 0",
         "Hello\n",
         ""},
        {"input an open pipe that nobody writes to",
         Stdout::File,
         {.in = Stdin::Pipe},
         "exit 0",
         "Hello\n",
         ""},
        {"device full", Stdout::Full, {}, "exit 1", "", flush_line(ENOSPC)},
        {"device full, arguments given",
         Stdout::Full,
         {.with_input = true, .in = Stdin::File},
         "exit 1",
         "",
         flush_line(ENOSPC)},
        {"descriptor 1 closed", Stdout::Closed, {}, "exit 1", "", flush_line(EBADF)},
        {"descriptor 1 read-only", Stdout::ReadOnly, {}, "exit 1", "", flush_line(EBADF)},
        // A file that can take only part of the line: what it took stays, and the run fails.
        {"file size limit reached",
         Stdout::FileWithData,
         {.room = 0, .ignore_sigxfsz = true},
         "exit 1",
         "",
         flush_line(EFBIG)},
        {"file size limit, room for 1 byte",
         Stdout::FileWithData,
         {.room = 1, .ignore_sigxfsz = true},
         "exit 1",
         "H",
         flush_line(EFBIG)},
        {"file size limit, room for 3 bytes",
         Stdout::FileWithData,
         {.room = 3, .ignore_sigxfsz = true},
         "exit 1",
         "Hel",
         flush_line(EFBIG)},
        {"file size limit, room for all but the line feed",
         Stdout::FileWithData,
         {.room = 5, .ignore_sigxfsz = true},
         "exit 1",
         "Hello",
         flush_line(EFBIG)},
        {"file size limit, room for exactly the line",
         Stdout::FileWithData,
         {.room = 6, .ignore_sigxfsz = true},
         "exit 0",
         "Hello\n",
         ""},
        {"file size limit, SIGXFSZ at its default",
         Stdout::FileWithData,
         {.room = 3},
         "killed by SIGXFSZ",
         "Hel",
         ""},
        {"reader gone", Stdout::GonePipe, {}, "killed by SIGPIPE", "", ""},
        {"reader gone, SIGPIPE ignored",
         Stdout::GonePipe,
         {.ignore_sigpipe = true},
         "exit 1",
         "",
         flush_line(EPIPE)},
        {"terminal hung up", Stdout::HungUpTerminal, {}, "exit 1", "", flush_line(EIO)},
        // A pipe takes a write this small whole or not at all.
        {"non-blocking pipe without room for the line",
         Stdout::NoRoomForLine,
         {},
         "exit 1",
         "",
         flush_line(EAGAIN)},
    };
    for (const auto& condition : conditions) {
        SCOPED_TRACE(condition.name);
        check(condition);
    }
}

struct MountedCase {
    const char* name;
    std::string file; // its name on the test filesystem, which sets how it behaves
    Stdout out;       // opened by the program's caller, in the child or kept by the test too
    std::string how;
    std::string stored;
    std::string err;
};

// Network and user-space filesystems may store the line only when its descriptor is closed,
// and say only then that they could not.
TEST(Program, CountsAnErrorTheFilesystemGivesAtClose) {
    const Mount mount;
    if (!mount.unavailable().empty()) {
        GTEST_SKIP() << mount.unavailable();
    }
    const std::vector<MountedCase> cases = {
        {"plain file", "plain", Stdout::Named, "exit 0", "Hello\n", ""},
        {"close fails, no space", "flush=ENOSPC", Stdout::Named, "exit 1", "Hello\n",
         flush_line(ENOSPC)},
        {"close fails, I/O error", "flush=EIO", Stdout::Named, "exit 1", "Hello\n",
         flush_line(EIO)},
        {"close fails, over quota", "flush=EDQUOT", Stdout::Named, "exit 1", "Hello\n",
         flush_line(EDQUOT)},
        // As `{ hello; } >file` leaves it: every close is sent on, not only the last.
        {"close fails, the caller holds the file too", "flush=ENOSPC,held", Stdout::Held, "exit 1",
         "Hello\n", flush_line(ENOSPC)},
        // One line, naming the error that lost the line.
        {"the write fails, then the close", "fail=1,flush=ENOSPC", Stdout::Named, "exit 1", "",
         flush_line(EIO)},
        {"3 bytes a write", "chunk=3", Stdout::Named, "exit 0", "Hello\n", ""},
        // Blocks this small leave the stream a buffer too small to hold the text, so it is
        // written at once and the line feed at the flush.
        {"64-byte blocks", "blksize=64", Stdout::Named, "exit 0", "Hello\n", ""},
        {"64-byte blocks, the first write fails", "blksize=64,fail=1", Stdout::Named, "exit 1", "",
         report_line(EIO) + flush_line(EIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Source input(Stdin::Null);
        Sink sink(c.out, mount.path(c.file));
        const Ended ended = run_child([&]() -> int { exec_program(input, sink, {}); });
        EXPECT_EQ(ended.how, c.how);
        EXPECT_EQ(sink.received(), c.stored);
        EXPECT_EQ(ended.err, c.err);
    }
}

constexpr int untraceable = -1;

// Runs the program on /dev/full under data-size limits from nothing up to 2 MiB (the program
// needs far less), with environment added, checking every run that got past start-up, until a
// limit leaves room for stdout's buffer after one that did not. A run got past start-up if it
// wrote to stdout: the program's own code always does, and the C library's start-up never.
// Returns how many runs wrote the greeting unbuffered.
int sweep_data_limits(const std::vector<std::string>& environment) {
    const std::string buffered = flush_line(ENOSPC);
    const std::string unbuffered = report_line(ENOSPC) + flush_line(ENOSPC);
    constexpr rlim_t step = 4096;
    constexpr rlim_t most = rlim_t{2} << 20;
    int unbuffered_runs = 0;
    for (rlim_t limit = 0; limit <= most; limit += step) {
        SCOPED_TRACE("data-size limit " + std::to_string(limit));
        const Source input(Stdin::Null);
        Sink sink(Stdout::Full);
        const Traced run = run_traced([&]() -> int {
            exec_program(input, sink, {.data_limit = limit, .environment = environment});
        });
        if (!run.traceable) {
            return untraceable;
        }
        if (!run.wrote_stdout) {
            continue;
        }
        const Ended& ended = run.ended;
        EXPECT_EQ(ended.how, "exit 1");
        EXPECT_TRUE(ended.err == buffered || ended.err == unbuffered) << ended.err;
        if (ended.err == unbuffered) {
            ++unbuffered_runs;
        } else if (unbuffered_runs > 0) {
            break;
        }
    }
    return unbuffered_runs;
}

// With malloc keeping no reserve, some limit leaves the C library just short of stdout's
// buffer, so the greeting is written unbuffered and its own write fails. Whether a page's
// limit falls there depends on where start-up's allocations end, which the C library's own
// search path moves: it is allocated from LD_LIBRARY_PATH, even in a static program. So the
// sweep is made again with paths of other lengths until one finds such a limit (Debian
// unstable's static i386 program needs a path set).
TEST(Program, NamesOnlyTheWriteErrorWhenMemoryIsShort) {
    if (const char* reason = memory_limits_untestable()) {
        GTEST_SKIP() << reason;
    }
    constexpr std::array<std::size_t, 5> path_lengths{0, 1, 1024, 2048, 3072};
    int unbuffered_runs = 0;
    for (const std::size_t length : path_lengths) {
        SCOPED_TRACE("a search path of " + std::to_string(length) + " bytes");
        std::vector<std::string> environment;
        if (length > 0) {
            environment.push_back("LD_LIBRARY_PATH=/" + std::string(length - 1, 'a'));
        }
        unbuffered_runs = sweep_data_limits(environment);
        if (unbuffered_runs == untraceable) {
            GTEST_SKIP() << "this system does not let a test trace the program it starts";
        }
        if (unbuffered_runs > 0) {
            break;
        }
    }
    if (unbuffered_runs == 0 && !HELLO_STATIC_BUILD) {
        GTEST_SKIP() << "no limit left a dynamically linked program's stdout unbuffered; "
                        "Run.NamesTheWriteErrorWhenNoMemoryIsLeft covers that path";
    }
    EXPECT_GT(unbuffered_runs, 0) << "no limit left stdout unbuffered: the sweep missed the path";
}

constexpr const char* strace = "/usr/bin/strace";

// Whether strace's line shows a call the test follows: every write(2), and the close(2) of
// stdout (the C library's start-up closes others in a dynamic build).
bool followed(const std::string& call) {
    return call.starts_with("write(") || call.starts_with("close(1)");
}

// The write(2) calls a run makes and its close(2) of stdout, as strace shows them, spacing
// folded.
std::vector<std::string> traced_calls(Stdout out) {
    const Fd log = anonymous_file();
    const std::string log_path = "/proc/self/fd/" + std::to_string(log.get());
    const Source input(Stdin::Null);
    Sink sink(out);
    const Start start = {
        .under = {strace, "-qq", "-e", "trace=write,close", "-s", "100", "-o", log_path},
        // strace words the errors it shows in its own locale; a leak checker cannot run traced.
        .environment = {"LC_ALL=C", "LSAN_OPTIONS=detect_leaks=0"},
    };
    const Ended ended = run_child([&]() -> int {
        fcntl(log.get(), F_SETFD, 0); // strace writes its log through the inherited descriptor
        exec_program(input, sink, start);
    });
    if (ended.how == "exit 127") {
        return {"strace could not be started"};
    }
    std::vector<std::string> calls;
    std::string line;
    for (const char c : contents(log.get())) {
        if (c != '\n') {
            if (c != ' ' || line.empty() || line.back() != ' ') {
                line += c;
            }
        } else if (followed(line)) {
            calls.push_back(std::exchange(line, {}));
        } else {
            line.clear();
        }
    }
    return calls;
}

// One write(2) of the whole line, so that runs appending to one file never interleave, and
// stdout closed once it was written, so that an error the destination gives only then counts.
TEST(Program, HandsTheLineToTheSystemInOneWrite) {
    if (access(strace, X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const std::string message = flush_line(ENOSPC);
    const std::string size = std::to_string(message.size());
    const std::string shown = message.substr(0, message.size() - 1) + "\\n"; // as strace prints it
    EXPECT_EQ(traced_calls(Stdout::File),
              (std::vector<std::string>{R"(write(1, "Hello\n", 6) = 6)", "close(1) = 0"}));
    EXPECT_EQ(
        traced_calls(Stdout::Full),
        (std::vector<std::string>{std::string(R"(write(1, "Hello\n", 6) = -1 ENOSPC ()") +
                                      std::strerror(ENOSPC) + ")",
                                  R"(write(2, ")" + shown + R"(", )" + size + ") = " + size}));
}

} // namespace
} // namespace hello::test
