// Start-up cost of hello, of its dynamic build (hello-dynamic: the C library shared, the C++
// runtime linked in) and of it linked as a static PIE (hello-static-pie) beside /bin/true,
// /bin/echo Hello and the floors built here: a static C program that only calls write(2)
// (static-c), the same program linked with this project's start-up layout (static-c-layout),
// and one with no C library at all (no-libc). Each runs with stdout on /dev/null and an empty
// environment, whose size would change the figures. The programs are the arguments LABEL=PATH
// (bench/CMakeLists.txt names them), after the benchmark's own flags.
//
// How a program's file sits in the page cache changes its start-up: a file written by a linker
// or by cmake --install is cached in 4 KiB blocks, one copied with cp in larger ones, which make
// each fault cheaper. So each program file is first dropped from the cache and run once, which
// reads it back the way exec reads a program that is not cached: all alike.
//
// Startup: wall time and page faults; each iteration spawns all of them in turn, so that drift
// in the machine hits them alike. PeakMemory: the child's own peak resident set, read at its
// exit. (A reaped child's ru_maxrss is no use here: exec carries over the high-water mark of
// the address space it replaced, which for a spawned child is this benchmark's own.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <span>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace startup {
namespace {

struct Program {
    std::string label;
    std::string path;
    const char* argument = nullptr;
};

std::array<const char*, 3> argv_of(const Program& program) {
    return {program.path.c_str(), program.argument, nullptr};
}

// The programs compared, in the order of the tables.
std::vector<Program> compared;

// Each figure is also given as ratios to the programs with these labels ("LABEL x BASE").
constexpr std::array<std::string_view, 2> ratio_bases{"true", "static-c"};

// The index in compared of the program labelled label.
std::size_t index_of(std::string_view label) {
    const auto found = std::ranges::find(compared, label, &Program::label);
    if (found == compared.end()) {
        throw std::invalid_argument("no program labelled " + std::string(label));
    }
    return static_cast<std::size_t>(found - compared.begin());
}

// The programs the arguments LABEL=PATH name, in their order. The one labelled hello is
// HELLO_PROGRAM where that is set; echo is given the word Hello.
std::vector<Program> compared_programs(std::span<char* const> arguments) {
    const char* installed = std::getenv("HELLO_PROGRAM");
    std::vector<Program> programs;
    for (const std::string_view argument : arguments) {
        const std::size_t equals = argument.find('=');
        if (equals == 0 || equals == std::string_view::npos || equals + 1 == argument.size()) {
            throw std::invalid_argument("'" + std::string(argument) + "' is not LABEL=PATH");
        }
        Program program{std::string(argument.substr(0, equals)),
                        std::string(argument.substr(equals + 1))};
        if (std::ranges::find(programs, program.label, &Program::label) != programs.end()) {
            throw std::invalid_argument("two programs labelled " + program.label);
        }
        if (program.label == "hello" && installed != nullptr) {
            program.path = installed;
        }
        if (program.label == "echo") {
            program.argument = "Hello";
        }
        programs.push_back(std::move(program));
    }
    return programs;
}

// Writes out and drops from the page cache what it holds of a program's file.
void drop_from_cache(const Program& program) {
    const int fd = open(program.path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool dropped =
        fd >= 0 && fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!dropped) {
        throw std::runtime_error("cannot drop " + program.path + " from the page cache");
    }
}

struct Totals {
    double seconds = 0;
    double faults = 0;
};

std::array<char*, 1> empty_environment{nullptr};

// Spawns one program with stdout on /dev/null and waits for it; adds its cost to totals.
void spawn_and_reap(const Program& program, Totals& totals) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto argv = argv_of(program);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr,
                                   const_cast<char* const*>(argv.data()), empty_environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start " + program.path);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    totals.seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(program.label + " failed");
    }
    totals.faults += static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// Gives each program's figure as it is and as ratios to the programs in ratio_bases.
void set_counters(benchmark::State& state, const std::string& figure,
                  const std::vector<double>& values) {
    const std::vector<Program>& programs = compared;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        state.counters[programs[i].label + " " + figure] = values[i];
    }
    for (const std::string_view base : ratio_bases) {
        const double base_value = values[index_of(base)];
        for (std::size_t i = 0; i < programs.size(); ++i) {
            state.counters[programs[i].label + " x " + std::string(base)] = values[i] / base_value;
        }
    }
}

void Startup(benchmark::State& state) {
    const std::vector<Program>& programs = compared;
    std::vector<Totals> totals(programs.size());
    std::size_t turn = 0;
    for (auto _ : state) {
        // Rotate the order too, so that none always runs first after the benchmark's own work.
        for (std::size_t i = 0; i < programs.size(); ++i) {
            const std::size_t which = (turn + i) % programs.size();
            spawn_and_reap(programs[which], totals[which]);
        }
        ++turn;
    }
    const auto runs = static_cast<double>(state.iterations());
    std::vector<double> us(programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i) {
        us[i] = totals[i].seconds / runs * 1e6;
        state.counters[programs[i].label + " faults"] = totals[i].faults / runs;
    }
    set_counters(state, "us", us);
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

// Runs one program traced, stops it as it exits, and reads its peak resident set then.
long peak_kib(const Program& program) {
    const auto argv = argv_of(program);
    const pid_t pid = fork();
    if (pid == 0) {
        // Its output must not reach the benchmark's own.
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
            _exit(127);
        }
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(argv[0], const_cast<char* const*>(argv.data()), empty_environment.data());
        _exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("cannot fork");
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
        throw std::runtime_error(program.label + " failed");
    }
    return kib;
}

void PeakMemory(benchmark::State& state) {
    const std::vector<Program>& programs = compared;
    std::vector<double> kib(programs.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < programs.size(); ++i) {
            kib[i] += static_cast<double>(peak_kib(programs[i]));
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    std::ranges::transform(kib, kib.begin(), [runs](double total) { return total / runs; });
    set_counters(state, "peak KiB", kib);
}

// Prints each benchmark's figures as a table, a row per program, from counters named
// "PROGRAM FIGURE"; of repeated runs, only the median.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median") {
                print(run);
            }
        }
    }

  private:
    static void print(const Run& run) {
        // The columns, each where the run has that figure.
        static const std::vector<std::string> figures = [] {
            std::vector<std::string> names{"us", "peak KiB"};
            std::ranges::transform(ratio_bases, std::back_inserter(names),
                                   [](std::string_view base) { return "x " + std::string(base); });
            names.emplace_back("faults");
            return names;
        }();
        std::printf("\n%s\n%-16s", run.benchmark_name().c_str(), "program");
        for (const std::string& figure : figures) {
            if (run.counters.contains(compared[0].label + " " + figure)) {
                std::printf("%12s", figure.c_str());
            }
        }
        std::printf("\n");
        for (const Program& program : compared) {
            std::printf("%-16s", program.label.c_str());
            for (const std::string& figure : figures) {
                const auto counter = run.counters.find(program.label + " " + figure);
                if (counter != run.counters.end()) {
                    std::printf("%12.2f", counter->second.value);
                }
            }
            std::printf("\n");
        }
        (void)std::fflush(stdout);
    }
};

} // namespace
} // namespace startup

BENCHMARK(startup::Startup)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(9);

BENCHMARK(startup::PeakMemory)->Iterations(50);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    try {
        startup::compared =
            startup::compared_programs(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
        for (const std::string_view base : startup::ratio_bases) {
            (void)startup::index_of(base); // throws before anything runs if one is missing
        }
        startup::Totals ignored;
        for (const startup::Program& program : startup::compared) {
            startup::drop_from_cache(program);
            startup::spawn_and_reap(program, ignored);
        }
        startup::TableReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } catch (const std::exception& failure) {
        (void)std::fprintf(stderr, "hello_bench: %s\n", failure.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
