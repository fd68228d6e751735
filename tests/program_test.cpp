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

struct Start {
    bool ignore_sigpipe = false;
    bool at_size_limit = false; // stdout positioned at the file size limit, its signal ignored
    bool with_input = false;    // arguments, environment and standard input it must ignore
};

[[noreturn]] void exec_program(const Sink& sink, const Start& start) {
    sink.attach();
    (void)std::signal(SIGPIPE, start.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (start.at_size_limit) {
        // The limit is far enough out for stderr's messages, which go to a file too.
        constexpr off_t limit = 4096;
        const rlimit at{limit, limit};
        setrlimit(RLIMIT_FSIZE, &at);
        lseek(STDOUT_FILENO, limit, SEEK_SET);
        (void)std::signal(SIGXFSZ, SIG_IGN);
    }
    const std::vector<std::string> wrapped = wrapper();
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
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const int in = open(input, O_RDONLY);
    dup2(in, STDIN_FILENO);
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
        {"file size limit", Stdout::File, {.at_size_limit = true}, "exit 1", "", flush_line(EFBIG)},
        {"reader gone", Stdout::GonePipe, {}, "killed by SIGPIPE", "", ""},
        {"reader gone, SIGPIPE ignored",
         Stdout::GonePipe,
         {.ignore_sigpipe = true},
         "exit 1",
         "",
         flush_line(EPIPE)},
        {"terminal hung up", Stdout::HungUpTerminal, {}, "exit 1", "", flush_line(EIO)},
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
