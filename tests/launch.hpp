// Starting the program under test, the one way every test does: standard input and output the
// test set up, exactly the environment the test names, and a watchdog.
#pragma once

#include "child.hpp"

#include <string>
#include <sys/resource.h>
#include <vector>

namespace hello::test {

// A locale whose messages are not the C locale's, made for this run: a program that honoured
// LANG or LC_ALL would show it in its messages. Where HELLO_TEST_LOCALES names a folder that
// already holds it (CTest makes it once for all the test processes of a run), that one is used.
class ForeignLocale {
  public:
    static constexpr const char* name = "de_DE.UTF-8";

    ForeignLocale();
    ~ForeignLocale();
    ForeignLocale(const ForeignLocale&) = delete;
    ForeignLocale& operator=(const ForeignLocale&) = delete;
    ForeignLocale(ForeignLocale&&) = delete;
    ForeignLocale& operator=(ForeignLocale&&) = delete;

    // The folder to give as LOCPATH.
    [[nodiscard]] const std::string& dir() const { return dir_; }
    // Why it could not be made; empty once it works.
    [[nodiscard]] const std::string& failure() const { return failure_; }

  private:
    std::string make();
    [[nodiscard]] std::string check() const;

    std::string dir_;
    bool made_here_ = false; // and so removed with it
    std::string failure_;
};

// Made once, in the test process, before any child needs it.
const ForeignLocale& foreign_locale();

constexpr int no_limit = -1;

// How a run starts, beyond its standard input and output.
struct Start {
    bool ignore_sigpipe = false;
    int room = no_limit;               // bytes stdout may still write before the file size limit
    bool ignore_sigxfsz = false;       // so that writing past that limit fails rather than kills
    bool with_input = false;           // arguments and an environment it must ignore
    Stdin in = Stdin::Null;            // which it must leave unread
    rlim_t data_limit = RLIM_INFINITY; // with malloc told to keep no reserve; no wrapper
    bool direct = false;               // never under HELLO_WRAPPER, which would change the run
    // The {} of these two keeps GCC's -Wmissing-field-initializers quiet where a row leaves
    // them out.
    // A command to start the program under instead of HELLO_WRAPPER, such as a tracer with its
    // options; the program's path follows its words.
    std::vector<std::string> under{}; // NOLINT(readability-redundant-member-init)
    // Variables for the run, before those that with_input and data_limit add.
    std::vector<std::string> environment{}; // NOLINT(readability-redundant-member-init)
};

// In a child: makes input and sink its standard input and output, and execs the program as
// start says, under a watchdog alarm: HELLO_WATCHDOG seconds, or 60. Exits 127 if the exec
// fails, 124 if descriptor 1 is not what the sink promises.
[[noreturn]] void exec_program(const Source& input, const Sink& sink, const Start& start);

} // namespace hello::test
