// Many runs at once, all appending to one target, as parallel jobs of a build would.
#include "child.hpp"
#include "launch.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace hello::test {
namespace {

constexpr int runs = 300;

std::string repeated(const std::string& line, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += line;
    }
    return all;
}

// Starts every run, holds them at a gate until all exist, then lets them go together.
// Each opens the target for appending itself, as `hello >>target` would. Returns how
// many runs ended which way.
std::map<std::string, int> run_all_at_once(const Sink& sink, int err) {
    const Source input(Stdin::Null);
    std::array<int, 2> gate{-1, -1};
    EXPECT_EQ(pipe(gate.data()), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            break;
        }
        if (pid == 0) {
            close(gate[1]);
            char byte = 0;
            // Ends, with nothing read, once the parent closes the gate; anything else shows up
            // as an unexpected ending.
            if (read(gate[0], &byte, 1) != 0) {
                _exit(125);
            }
            close(gate[0]);
            dup2(err, STDERR_FILENO);
            // Never under a wrapper, whose own start-up would spread the runs out.
            exec_program(input, sink, {.direct = true});
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    std::map<std::string, int> endings;
    for (const pid_t pid : children) {
        ++endings[reap(pid)];
    }
    return endings;
}

struct LoadCase {
    const char* name;
    bool device_full; // the target is /dev/full rather than a fresh regular file
    std::map<std::string, int> endings;
    std::string file;
    std::string err;
};

// A new empty regular file; the caller removes it.
std::string new_file() {
    std::string name = temp_dir() + "/hello-load-XXXXXX";
    const Fd file(mkstemp(name.data()));
    EXPECT_GE(file.get(), 0);
    return name;
}

void check(const LoadCase& c) {
    const std::string target = c.device_full ? "/dev/full" : new_file();
    Sink sink(Stdout::Appended, target);
    // One shared description opened for appending: each message lands whole.
    const Fd err = anonymous_file();
    ASSERT_EQ(fcntl(err.get(), F_SETFL, O_APPEND), 0);

    EXPECT_EQ(run_all_at_once(sink, err.get()), c.endings);
    if (!c.device_full) {
        EXPECT_EQ(sink.received(), c.file);
        unlink(target.c_str());
    }
    EXPECT_EQ(contents(err.get()), c.err);
}

TEST(Load, ParallelRunsAppendingToOneTargetKeepEveryLineIntact) {
    const std::vector<LoadCase> cases = {
        {"regular file", false, {{"exit 0", runs}}, repeated("Hello\n", runs), ""},
        {"device full", true, {{"exit 1", runs}}, "", repeated(flush_line(ENOSPC), runs)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

} // namespace
} // namespace hello::test
