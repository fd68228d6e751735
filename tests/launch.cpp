#include "launch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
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

// Long enough for any run, even under a memory checker; a run that waits for input it should
// never read ends with SIGALRM instead of hanging the suite. HELLO_WATCHDOG shortens it where
// a program that waits is expected.
unsigned watchdog_seconds() {
    constexpr unsigned standard = 60;
    const char* given = std::getenv("HELLO_WATCHDOG");
    if (given == nullptr) {
        return standard;
    }
    const std::string_view text{given};
    unsigned seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    return error == std::errc{} && end == text.data() + text.size() && seconds > 0 &&
                   seconds <= standard
               ? seconds
               : standard;
}

std::vector<const char*> pointers(const std::vector<std::string>& words) {
    std::vector<const char*> all(words.size());
    std::ranges::transform(words, all.begin(),
                           [](const std::string& word) { return word.c_str(); });
    all.push_back(nullptr);
    return all;
}

} // namespace

ForeignLocale::ForeignLocale() {
    const char* shared = std::getenv("HELLO_TEST_LOCALES");
    if (shared != nullptr && *shared != '\0') {
        dir_ = shared;
        if (check().empty()) {
            return;
        }
    }
    dir_ = temp_dir() + "/hello-locale-XXXXXX";
    failure_ = make();
}

ForeignLocale::~ForeignLocale() {
    if (made_here_) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string ForeignLocale::make() {
    if (mkdtemp(dir_.data()) == nullptr) {
        return "mkdtemp: " + std::string(std::strerror(errno));
    }
    made_here_ = true;
    const std::string path = dir_ + "/" + name;
    // In the byte order of the C library that will read it, which under an emulator need not
    // be that of the localedef that writes it.
    const char* order =
        std::endian::native == std::endian::big ? "--big-endian" : "--little-endian";
    const Ended made = run_child([&]() -> int {
        // Its messages in the C locale's words, whatever the caller's.
        std::string c_locale = "LC_ALL=C";
        const std::array<char*, 2> environment = {c_locale.data(), nullptr};
        execle("/usr/bin/localedef", "localedef", order, "-i", "de_DE", "-f", "UTF-8", path.c_str(),
               nullptr, environment.data());
        return 127;
    });
    if (made.how != "exit 0") {
        return "localedef: " + made.how + ": " + made.err;
    }
    return check();
}

// Why the locale in dir_ cannot be used, or "" when it gives its own messages.
std::string ForeignLocale::check() const {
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

const ForeignLocale& foreign_locale() {
    static const ForeignLocale made;
    return made;
}

void exec_program(const Source& input, const Sink& sink, const Start& start) {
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
    std::vector<std::string> words = start.under;
    if (words.empty() && !start.direct && start.data_limit == RLIM_INFINITY) {
        words = wrapper();
    }
    const bool wrapped = !words.empty();
    words.emplace_back(wrapped ? program() : "hello");
    std::vector<std::string> environment = start.environment;
    if (start.with_input) {
        words.insert(words.end(), {"--help", "--version", "-n", "Goodbye", "--"});
        const std::string locale = ForeignLocale::name;
        environment.insert(environment.end(),
                           {"LOCPATH=" + foreign_locale().dir(), "LANG=" + locale,
                            "LC_ALL=" + locale, "POSIXLY_CORRECT=1", "HELLO=Goodbye"});
    }
    if (start.data_limit != RLIM_INFINITY) {
        environment.emplace_back("MALLOC_TOP_PAD_=0");
    }
    const std::vector<const char*> argv = pointers(words);
    const std::vector<const char*> envp = pointers(environment);
    if (!sink.attached()) {
        (void)std::fputs("test harness: descriptor 1 is not what the row sets up\n", stderr);
        _exit(124);
    }
    alarm(watchdog_seconds());
    if (start.data_limit != RLIM_INFINITY) {
        // Last, so that nothing this child allocates itself meets the limit.
        const rlimit at{start.data_limit, start.data_limit};
        setrlimit(RLIMIT_DATA, &at);
    }
    // The search for a wrapper uses this process's PATH, not the one given to the program.
    execvpe(wrapped ? words.front().c_str() : program(), const_cast<char* const*>(argv.data()),
            const_cast<char* const*>(envp.data()));
    _exit(127);
}

} // namespace hello::test
