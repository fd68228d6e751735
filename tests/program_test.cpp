// The built program, started under each kind of standard output a caller may give it.
#include "child.hpp"
#include "mount.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

// A locale whose messages are not the C locale's, made for this run: a program that honoured
// LANG or LC_ALL would show it in its messages.
class ForeignLocale {
  public:
    static constexpr const char* name = "de_DE.UTF-8";

    ForeignLocale() : dir_(temp_dir() + "/hello-locale-XXXXXX") { failure_ = make(); }
    ~ForeignLocale() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ForeignLocale(const ForeignLocale&) = delete;
    ForeignLocale& operator=(const ForeignLocale&) = delete;
    ForeignLocale(ForeignLocale&&) = delete;
    ForeignLocale& operator=(ForeignLocale&&) = delete;

    // The folder to give as LOCPATH.
    [[nodiscard]] const std::string& dir() const { return dir_; }
    // Why it could not be made; empty once it works.
    [[nodiscard]] const std::string& failure() const { return failure_; }

  private:
    std::string make() {
        if (mkdtemp(dir_.data()) == nullptr) {
            return "mkdtemp: " + std::string(std::strerror(errno));
        }
        const std::string path = dir_ + "/" + name;
        // In the byte order of the C library that will read it, which under an emulator need
        // not be that of the localedef that writes it.
        const char* order =
            std::endian::native == std::endian::big ? "--big-endian" : "--little-endian";
        const Ended made = run_child([&]() -> int {
            // Its messages in the C locale's words, whatever the caller's.
            std::string c_locale = "LC_ALL=C";
            const std::array<char*, 2> environment = {c_locale.data(), nullptr};
            execle("/usr/bin/localedef", "localedef", order, "-i", "de_DE", "-f", "UTF-8",
                   path.c_str(), nullptr, environment.data());
            return 127;
        });
        if (made.how != "exit 0") {
            return "localedef: " + made.how + ": " + made.err;
        }
        const Ended used = run_child([&]() -> int {
            // A caller's LANGUAGE outranks the locale's own messages.
            unsetenv("LANGUAGE");
            setenv("LOCPATH", dir_.c_str(), 1);
            locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
            if (locale == nullptr) {
                return 1;
            }
            return std::string(strerror_l(ENOSPC, locale)) == std::strerror(ENOSPC) ? 2 : 0;
        });
        if (used.how == "exit 2") {
            return std::string(name) + " has the C locale's messages: libc-l10n is missing";
        }
        return used.how == "exit 0" ? "" : std::string(name) + " cannot be used: " + used.how;
    }

    std::string dir_;
    std::string failure_;
};

// Made once, in the test process, before any child needs it.
const ForeignLocale& foreign_locale() {
    static const ForeignLocale made;
    return made;
}

constexpr int no_limit = -1;

struct Start {
    bool ignore_sigpipe = false;
    int room = no_limit;               // bytes stdout may still write before the file size limit
    bool ignore_sigxfsz = false;       // so that writing past that limit fails rather than kills
    bool with_input = false;           // arguments and an environment it must ignore
    Stdin in = Stdin::Null;            // which it must leave unread
    rlim_t data_limit = RLIM_INFINITY; // with malloc told to keep no reserve; no wrapper
};

// Long enough for any run, even under a memory checker; a run that waits for input it should
// never read ends with SIGALRM instead of hanging the suite.
constexpr unsigned watchdog_seconds = 60;

[[noreturn]] void exec_program(const Source& input, const Sink& sink, const Start& start) {
    // Input first: with descriptor 1 closed, anything opened after the sink would take it.
    dup2(input.get(), STDIN_FILENO);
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
    std::vector<std::string> environment;
    if (start.with_input) {
        argv.insert(argv.end(), {"--help", "--version", "-n", "Goodbye", "--"});
        const std::string locale = ForeignLocale::name;
        environment = {"LOCPATH=" + foreign_locale().dir(), "LANG=" + locale, "LC_ALL=" + locale,
                       "POSIXLY_CORRECT=1", "HELLO=Goodbye"};
    }
    if (start.data_limit != RLIM_INFINITY) {
        environment = {"MALLOC_TOP_PAD_=0"};
    }
    argv.push_back(nullptr);
    std::vector<const char*> envp(environment.size());
    std::transform(environment.begin(), environment.end(), envp.begin(),
                   [](const std::string& variable) { return variable.c_str(); });
    envp.push_back(nullptr);
    if (!sink.attached()) {
        (void)std::fputs("test harness: descriptor 1 is not what the row sets up\n", stderr);
        _exit(124);
    }
    alarm(watchdog_seconds);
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

// Runs the program on /dev/full under data-size limits from nothing upwards, checking every
// run that got past start-up, until a limit leaves room for stdout's buffer after one that did
// not. A run got past start-up if it wrote to stdout: the program's own code always does, and
// the C library's start-up never. Returns how many runs wrote the greeting unbuffered.
int sweep_data_limits() {
    const std::string buffered = flush_line(ENOSPC);
    const std::string unbuffered = report_line(ENOSPC) + flush_line(ENOSPC);
    constexpr rlim_t step = 4096;
    constexpr rlim_t most = rlim_t{16} << 20;
    int unbuffered_runs = 0;
    for (rlim_t limit = 0; limit <= most; limit += step) {
        SCOPED_TRACE("data-size limit " + std::to_string(limit));
        const Source input(Stdin::Null);
        Sink sink(Stdout::Full);
        const Traced run =
            run_traced([&]() -> int { exec_program(input, sink, {.data_limit = limit}); });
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
// buffer, so the greeting is written unbuffered and its own write fails.
TEST(Program, NamesOnlyTheWriteErrorWhenMemoryIsShort) {
    if (const char* reason = memory_limits_untestable()) {
        GTEST_SKIP() << reason;
    }
    const int unbuffered_runs = sweep_data_limits();
    if (unbuffered_runs == untraceable) {
        GTEST_SKIP() << "this system does not let a test trace the program it starts";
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
    return call.rfind("write(", 0) == 0 || call.rfind("close(1)", 0) == 0;
}

// The write(2) calls a run makes and its close(2) of stdout, as strace shows them, spacing
// folded.
std::vector<std::string> traced_calls(Stdout out) {
    const Fd log = anonymous_file();
    const std::string log_path = "/proc/self/fd/" + std::to_string(log.get());
    Sink sink(out);
    const Ended ended = run_child([&]() -> int {
        sink.attach();
        fcntl(log.get(), F_SETFD, 0); // strace writes its log through the inherited descriptor
        setenv("LSAN_OPTIONS", "detect_leaks=0", 1); // a leak checker cannot run traced
        // strace words the errors it shows in its own locale.
        setenv("LC_ALL", "C", 1);
        unsetenv("LANGUAGE");
        execl(strace, "strace", "-qq", "-e", "trace=write,close", "-s", "100", "-o",
              log_path.c_str(), program(), nullptr);
        return 127;
    });
    if (ended.how == "exit 127") {
        return {"strace could not be started"};
    }
    std::vector<std::string> calls;
    std::string line;
    for (const char c : contents(log.get())) {
        if (c != '\n') {
            if (!(c == ' ' && !line.empty() && line.back() == ' ')) {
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
