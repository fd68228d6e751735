// The built program, started under each kind of standard output a caller may give it.
#include "child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hello::test {
namespace {

// Words to start the program with, such as a memory checker: HELLO_WRAPPER, split at spaces.
std::vector<std::string> wrapper() {
    const char* words_given = std::getenv("HELLO_WRAPPER");
    std::istringstream line(words_given != nullptr ? words_given : "");
    std::vector<std::string> words;
    for (std::string word; line >> word;) {
        words.push_back(word);
    }
    return words;
}

constexpr int no_limit = -1;

struct Start {
    bool ignore_sigpipe = false;
    int room = no_limit;               // bytes stdout may still write before the file size limit
    bool ignore_sigxfsz = false;       // so that writing past that limit fails rather than kills
    bool with_input = false;           // arguments, environment and standard input it must ignore
    rlim_t data_limit = RLIM_INFINITY; // with malloc told to keep no reserve; no wrapper
};

[[noreturn]] void exec_program(const Sink& sink, const Start& start) {
    sink.attach();
    (void)std::signal(SIGPIPE, start.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    (void)std::signal(SIGXFSZ, start.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    if (start.room != no_limit) {
        // Counted from stdout's position, which is far enough out for stderr's messages:
        // they go to a file too.
        const auto limit = static_cast<rlim_t>(lseek(STDOUT_FILENO, 0, SEEK_CUR) + start.room);
        const rlimit at{limit, limit};
        setrlimit(RLIMIT_FSIZE, &at);
    }
    // A wrapper such as a memory checker could not start under a data-size limit.
    const std::vector<std::string> wrapped =
        start.data_limit == RLIM_INFINITY ? wrapper() : std::vector<std::string>{};
    std::vector<const char*> argv(wrapped.size());
    std::transform(wrapped.begin(), wrapped.end(), argv.begin(),
                   [](const std::string& word) { return word.c_str(); });
    argv.push_back(wrapped.empty() ? "hello" : program());
    std::vector<const char*> envp;
    const char* input = "/dev/null";
    if (start.with_input) {
        argv.insert(argv.end(), {"--help", "--version", "-n", "Goodbye", "--"});
        envp = {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "POSIXLY_CORRECT=1", "HELLO=Goodbye"};
        input = "/etc/passwd";
    }
    if (start.data_limit != RLIM_INFINITY) {
        envp = {"MALLOC_TOP_PAD_=0"};
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const int in = open(input, O_RDONLY);
    dup2(in, STDIN_FILENO);
    if (start.data_limit != RLIM_INFINITY) {
        // Last, so that nothing this child allocates itself meets the limit.
        const rlimit at{start.data_limit, start.data_limit};
        setrlimit(RLIMIT_DATA, &at);
    }
    // The search for a wrapper uses this process's PATH, not the one given to the program.
    execvpe(wrapped.empty() ? program() : wrapped.front().c_str(),
            const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    _exit(127);
}

struct Condition {
    const char* name;
    Stdout out;
    Start start;
    std::string how;
    std::string received;
    std::string err;
};

TEST(Program, DeliversTheLineOrFailsLoudly) {
    const std::vector<Condition> conditions = {
        {"regular file", Stdout::File, {}, "exit 0", "Hello\n", ""},
        {"pipe", Stdout::Pipe, {}, "exit 0", "Hello\n", ""},
        {"terminal", Stdout::Terminal, {}, "exit 0", "Hello\n", ""},
        {"arguments, environment and input ignored",
         Stdout::File,
         {.with_input = true},
         "exit 0",
         "Hello\n",
         ""},
        {"device full", Stdout::Full, {}, "exit 1", "", flush_line(ENOSPC)},
        {"device full, arguments given",
         Stdout::Full,
         {.with_input = true},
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
        Sink sink(condition.out);
        const Ended ended = run_child([&]() -> int { exec_program(sink, condition.start); });
        EXPECT_EQ(ended.how, condition.how);
        EXPECT_EQ(sink.received(), condition.received);
        EXPECT_EQ(ended.err, condition.err);
    }
}

// Whether a run under a data-size limit died starting, before any of the program's own code:
// killed without a word, or ended by the C library or the dynamic loader giving up.
bool died_starting(const Ended& ended) {
    const bool own_message = ended.err.find("could not write the greeting") != std::string::npos ||
                             ended.err.find("Failed to flush stdout") != std::string::npos;
    const bool killed = ended.how.rfind("killed by", 0) == 0;
    return (killed && ended.err.empty()) || (ended.how == "exit 127" && !own_message);
}

// Runs the program on /dev/full under data-size limits from nothing upwards, checking every
// run that got past start-up, until a limit leaves room for stdout's buffer after one that did
// not. Returns how many runs wrote the greeting unbuffered.
int sweep_data_limits() {
    const std::string buffered = flush_line(ENOSPC);
    const std::string unbuffered = report_line(ENOSPC) + flush_line(ENOSPC);
    constexpr rlim_t step = 4096;
    constexpr rlim_t most = rlim_t{16} << 20;
    int unbuffered_runs = 0;
    for (rlim_t limit = 0; limit <= most; limit += step) {
        SCOPED_TRACE("data-size limit " + std::to_string(limit));
        Sink sink(Stdout::Full);
        const Ended ended = run_child([&]() -> int { exec_program(sink, {.data_limit = limit}); });
        if (died_starting(ended)) {
            continue;
        }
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
// buffer, so the greeting is written unbuffered and its own write fails.
TEST(Program, NamesOnlyTheWriteErrorWhenMemoryIsShort) {
    if (const char* reason = memory_limits_untestable()) {
        GTEST_SKIP() << reason;
    }
    const int unbuffered_runs = sweep_data_limits();
    if (unbuffered_runs == 0 && !HELLO_STATIC_BUILD) {
        GTEST_SKIP() << "no limit left a dynamically linked program's stdout unbuffered; "
                        "Run.NamesTheWriteErrorWhenNoMemoryIsLeft covers that path";
    }
    EXPECT_GT(unbuffered_runs, 0) << "no limit left stdout unbuffered: the sweep missed the path";
}

constexpr const char* strace = "/usr/bin/strace";

// The write(2) calls a run makes, as strace shows them, spacing folded.
std::vector<std::string> traced_writes(Stdout out) {
    const Fd log = anonymous_file();
    const std::string log_path = "/proc/self/fd/" + std::to_string(log.get());
    Sink sink(out);
    const Ended ended = run_child([&]() -> int {
        sink.attach();
        fcntl(log.get(), F_SETFD, 0); // strace writes its log through the inherited descriptor
        setenv("LSAN_OPTIONS", "detect_leaks=0", 1); // a leak checker cannot run traced
        execl(strace, "strace", "-qq", "-e", "trace=write", "-s", "100", "-o", log_path.c_str(),
              program(), nullptr);
        return 127;
    });
    if (ended.how == "exit 127") {
        return {"strace could not be started"};
    }
    std::vector<std::string> writes;
    std::string line;
    for (const char c : contents(log.get())) {
        if (c != '\n') {
            if (!(c == ' ' && !line.empty() && line.back() == ' ')) {
                line += c;
            }
        } else if (line.rfind("+++", 0) != 0) {
            writes.push_back(std::exchange(line, {}));
        } else {
            line.clear();
        }
    }
    return writes;
}

// One write(2) of the whole line, so that runs appending to one file never interleave.
TEST(Program, HandsTheLineToTheSystemInOneWrite) {
    if (access(strace, X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const std::string message = flush_line(ENOSPC);
    const std::string size = std::to_string(message.size());
    const std::string shown = message.substr(0, message.size() - 1) + "\\n"; // as strace prints it
    EXPECT_EQ(traced_writes(Stdout::File),
              std::vector<std::string>{R"(write(1, "Hello\n", 6) = 6)"});
    EXPECT_EQ(
        traced_writes(Stdout::Full),
        (std::vector<std::string>{std::string(R"(write(1, "Hello\n", 6) = -1 ENOSPC ()") +
                                      std::strerror(ENOSPC) + ")",
                                  R"(write(2, ")" + shown + R"(", )" + size + ") = " + size}));
}

} // namespace
} // namespace hello::test
