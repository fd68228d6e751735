// The main routine, the final flush step and the guard between them, each run in a child
// whose stdout is a real stream in the given condition.
#include "child.hpp"
#include "greeting.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace hello::test {
namespace {

constexpr const char* as_chosen = "";
constexpr const char* unbuffered = "unbuffered";

// Runs the probe with the given stdout; see probe.cpp for the scenarios.
Ended probe(const Sink& sink, std::vector<const char*> args) {
    args.insert(args.begin(), "hello_probe");
    args.push_back(nullptr);
    return run_child([&]() -> int {
        sink.attach();
        execv(HELLO_PROBE, const_cast<char* const*>(args.data()));
        return 127;
    });
}

std::string raised(int error) {
    return std::string("raised ") + strerrorname_np(error) + " (" + std::strerror(error) + ")";
}

struct RoutineCase {
    const char* name;
    Stdout out;
    const char* buffering;
    std::string outcome;  // of write_greeting, and whether the lock was free afterwards
    std::string received; // what reached the descriptor before any flush
};

TEST(MainRoutine, HandsOverTheLineOrRaisesWithTheLockReleased) {
    const std::vector<RoutineCase> cases = {
        // A terminal gets the line at the line feed; anything else at the final flush.
        {"terminal", Stdout::Terminal, as_chosen, "returned 0, lock free", "Hello\n"},
        {"regular file", Stdout::File, as_chosen, "returned 0, lock free", ""},
        {"device full", Stdout::Full, unbuffered, raised(ENOSPC) + ", lock free", ""},
        // The line feed alone would fit, so receiving it would show it was put after the failure.
        {"no room for the text", Stdout::NoRoomForLine, unbuffered, raised(EAGAIN) + ", lock free",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink(c.out);
        const Ended ended = probe(sink, {"routine", c.buffering});
        EXPECT_EQ(ended.how, "exit 0");
        EXPECT_EQ(ended.err, c.outcome);
        EXPECT_EQ(sink.received(), c.received);
    }
}

struct FlushCase {
    const char* name;
    Stdout out;
    const char* status_before;
    std::string how;
    std::string err;
};

TEST(FinalFlush, TurnsALostLineIntoStatusOneAndNeverBackToZero) {
    const std::vector<FlushCase> cases = {
        {"delivered", Stdout::File, "0", "exit 0", ""},
        {"delivered after a failure", Stdout::File, "1", "exit 1", ""},
        {"flush fails", Stdout::Full, "0", "exit 1", flush_line(ENOSPC)},
        {"flush fails after a failure", Stdout::Full, "1", "exit 1", flush_line(ENOSPC)},
        // The terminal drops the line when it fails to write it, leaving nothing to flush.
        {"line dropped by a hung-up terminal", Stdout::HungUpTerminal, "0", "exit 1",
         flush_line(EIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sink sink(c.out);
        const Ended ended = probe(sink, {"flush", c.status_before});
        EXPECT_EQ(ended.how, c.how);
        EXPECT_EQ(ended.err, c.err);
    }
}

struct RunCase {
    const char* name;
    Stdout out;
    const char* buffering;
    std::string how;
    std::string received;
    std::string err;
};

TEST(Run, ReportsTheWriteFailureAndStillFlushes) {
    const std::vector<RunCase> cases = {
        {"delivered", Stdout::File, unbuffered, "exit 0", "Hello\n", ""},
        {"device full", Stdout::Full, unbuffered, "exit 1", "",
         report_line(ENOSPC) + flush_line(ENOSPC)},
        {"no room for the text", Stdout::NoRoomForLine, unbuffered, "exit 1", "",
         report_line(EAGAIN) + flush_line(EAGAIN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink(c.out);
        const Ended ended = probe(sink, {"run", c.buffering});
        EXPECT_EQ(ended.how, c.how);
        EXPECT_EQ(sink.received(), c.received);
        EXPECT_EQ(ended.err, c.err);
    }
}

// With no memory left, raising the failure and reporting it meet errors of their own; the
// messages must still name only the write error.
TEST(Run, NamesTheWriteErrorWhenNoMemoryIsLeft) {
    if (const char* reason = memory_limits_untestable()) {
        GTEST_SKIP() << reason;
    }
    Sink sink(Stdout::Full);
    const Ended ended = probe(sink, {"run", unbuffered, "starved"});
    EXPECT_EQ(ended.how, "exit 1");
    EXPECT_EQ(sink.received(), "");
    EXPECT_EQ(ended.err, report_line(ENOSPC) + flush_line(ENOSPC));
}

TEST(ErrorText, TakesWhicheverFormStrerrorRHas) {
    const std::string buffer = "filled by strerror_r";
    const char* elsewhere = "static text";
    EXPECT_STREQ(strerror_r_text(elsewhere, buffer.c_str()), elsewhere);
    EXPECT_STREQ(strerror_r_text(0, buffer.c_str()), buffer.c_str());
    EXPECT_STREQ(strerror_r_text(EINVAL, buffer.c_str()), "Unknown error");
}

} // namespace
} // namespace hello::test
