// Runs one piece of the program in a fresh process, so that stdout's buffering is chosen
// for the descriptor the test gave it, as in the real program.
//   hello_probe routine [unbuffered]  write_greeting, then its outcome on stderr; no flush
//   hello_probe flush STATUS          "Hello\n" through stdio, then flush_stdout(STATUS)
//   hello_probe run [unbuffered]      the whole entry
#include "greeting.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

bool lock_is_free() {
    // The lock is recursive, so only another thread can tell whether it is still held.
    bool free = false;
    std::thread([&] {
        free = ftrylockfile(stdout) == 0;
        if (free) {
            funlockfile(stdout);
        }
    }).join();
    return free;
}

[[noreturn]] void probe_routine() {
    std::string outcome;
    try {
        outcome = "returned " + std::to_string(hello::write_greeting());
    } catch (const hello::WriteFailure& failure) {
        outcome = std::string("raised ") + strerrorname_np(failure.error()) + failure.what();
    }
    outcome += lock_is_free() ? ", lock free" : ", lock held";
    (void)std::fputs(outcome.c_str(), stderr);
    _exit(0); // skip the exit-time flush: show only what the routine itself sent
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view scenario = argc > 1 ? argv[1] : "";
    if (argc > 2 && std::strcmp(argv[2], "unbuffered") == 0) {
        (void)std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    if (scenario == "routine") {
        probe_routine();
    }
    if (scenario == "flush" && argc > 2) {
        (void)std::fputs("Hello\n", stdout);
        return hello::flush_stdout(std::stoi(argv[2]));
    }
    if (scenario == "run") {
        return hello::run();
    }
    (void)std::fputs("hello_probe: unknown scenario\n", stderr);
    return 125;
}
