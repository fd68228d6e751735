// Start-up cost of hello beside /bin/true and /bin/echo Hello, each with stdout on /dev/null.
// Startup: wall time and page faults; each iteration spawns all three in turn, so that drift
// in the machine hits them alike. PeakMemory: the child's own peak resident set, read at its
// exit. (A reaped child's ru_maxrss is no use here: exec carries over the high-water mark of
// the address space it replaced, which for a spawned child is this benchmark's own.)
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace startup {

struct Command {
    const char* label;
    std::array<const char*, 3> argv;
};

const char* hello_program() {
    const char* installed = std::getenv("HELLO_PROGRAM");
    return installed != nullptr ? installed : HELLO_BUILT_PROGRAM;
}

using Commands = std::array<Command, 3>;

Commands compared_commands() {
    return {{
        {"true", {"/bin/true", nullptr, nullptr}},
        {"hello", {hello_program(), nullptr, nullptr}},
        {"echo", {"/bin/echo", "Hello", nullptr}},
    }};
}

struct Totals {
    double seconds = 0;
    double faults = 0;
};

// Spawns one command with stdout on /dev/null and waits for it; adds its cost to totals.
void spawn_and_reap(const Command& command, Totals& totals) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, command.argv[0], &actions, nullptr,
                                   const_cast<char* const*>(command.argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error(std::string("cannot start ") + command.argv[0]);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    totals.seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(std::string(command.label) + " failed");
    }
    totals.faults += static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

void Startup(benchmark::State& state) {
    const Commands commands = compared_commands();
    std::array<Totals, 3> totals{};
    std::size_t turn = 0;
    for (auto _ : state) {
        // Rotate the order too, so that none always runs first after the benchmark's own work.
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const std::size_t which = (turn + i) % commands.size();
            spawn_and_reap(commands[which], totals[which]);
        }
        ++turn;
    }
    const auto runs = static_cast<double>(state.iterations());
    const double true_seconds = totals[0].seconds;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string label = commands[i].label;
        state.counters[label + "_us"] = totals[i].seconds / runs * 1e6;
        state.counters[label + "_x_true"] = totals[i].seconds / true_seconds;
        state.counters[label + "_faults"] = totals[i].faults / runs;
    }
}

long vm_hwm_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string field; status >> field;) {
        if (field == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    throw std::runtime_error("no VmHWM for " + std::to_string(pid));
}

// Runs one command traced, stops it as it exits, and reads its peak resident set then.
long peak_kib(const Command& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(command.argv[0], const_cast<char* const*>(command.argv.data()), environ);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0); // stopped by its exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    waitpid(pid, &status, 0); // stopped on its way out, address space still there
    const long kib = vm_hwm_kib(pid);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(std::string(command.label) + " failed");
    }
    return kib;
}

void PeakMemory(benchmark::State& state) {
    const Commands commands = compared_commands();
    std::array<double, 3> kib{};
    for (auto _ : state) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            kib[i] += static_cast<double>(peak_kib(commands[i]));
        }
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string label = commands[i].label;
        state.counters[label + "_peak_kib"] = kib[i] / static_cast<double>(state.iterations());
        state.counters[label + "_x_true"] = kib[i] / kib[0];
    }
}

} // namespace startup

BENCHMARK(startup::Startup)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9);

BENCHMARK(startup::PeakMemory)->Iterations(50);

BENCHMARK_MAIN();
