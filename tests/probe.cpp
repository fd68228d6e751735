// Runs one piece of the program in a fresh process, so that stdout's buffering is chosen
// for the descriptor the test gave it, as in the real program.
//   hello_probe routine [unbuffered]           write_greeting, then its outcome on stderr;
//                                              no flush
//   hello_probe flush STATUS                   "Hello\n" through stdio, then flush_stdout(STATUS)
//   hello_probe run [unbuffered [starved]]     the whole entry, if asked with no memory left
#include "greeting.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/resource.h>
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

void* volatile kept = nullptr; // the last block use_up_memory took

[[noreturn]] void give_up(const char* why) {
    (void)std::fprintf(stderr, "hello_probe: %s\n", why);
    _exit(125);
}

// Leaves nothing to allocate: no new mappings may be made, and the heap's free space is taken.
void use_up_memory() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_DATA, &none) != 0) {
        give_up("cannot limit memory");
    }
    constexpr std::size_t most = std::size_t{1} << 30;
    std::size_t taken = 0;
    for (std::size_t size = std::size_t{1} << 20; size > 0; size /= 2) {
        // Each block is kept until the probe ends, chained to the one before, and the chain's
        // head is volatile, so that the compiler cannot leave the allocation out: malloc
        // itself is what must run dry.
        for (;;) {
            // NOLINTNEXTLINE(cppcoreguidelines-no-malloc)
            void* block = std::malloc(std::max(size, sizeof(void*)));
            if (block == nullptr) {
                break;
            }
            const void* const previous = kept;
            std::memcpy(block, static_cast<const void*>(&previous), sizeof previous);
            kept = block;
            taken += size;
            if (taken > most) {
                give_up("the memory limit is not in effect");
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view scenario = argc > 1 ? argv[1] : "";
    if (argc > 2 && std::strcmp(argv[2], "unbuffered") == 0) {
        (void)std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    if (argc > 3 && std::strcmp(argv[3], "starved") == 0) {
        use_up_memory();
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
