#pragma once

// Every thread of a process, read from /proc: its name, its CPU time (from
// schedstat, nanoseconds of run time) and its context switches.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace norvalis::bench {

// One thread's counters: its name, CPU time and context switches so far.
struct ThreadCounters {
    std::string name;
    double cpuSeconds = 0;
    std::uint64_t voluntarySwitches = 0;  // it went to sleep: each is one later wake-up
    std::uint64_t involuntarySwitches = 0;
};

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every thread of the process, by thread id (the CPU time from schedstat, in
// nanoseconds of run time).
inline std::map<pid_t, ThreadCounters> threadCounters(pid_t pid) {
    std::map<pid_t, ThreadCounters> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        ThreadCounters counters;
        counters.name = fileText(entry.path() / "comm");
        if (!counters.name.empty() && counters.name.back() == '\n') counters.name.pop_back();
        std::istringstream schedstat(fileText(entry.path() / "schedstat"));
        std::uint64_t runNanoseconds = 0;
        schedstat >> runNanoseconds;
        counters.cpuSeconds = static_cast<double>(runNanoseconds) / 1e9;
        std::istringstream status(fileText(entry.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                counters.voluntarySwitches = std::stoull(line.substr(line.find(':') + 1));
            } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                counters.involuntarySwitches = std::stoull(line.substr(line.find(':') + 1));
            }
        }
        threads[tid] = counters;
    }
    return threads;
}

inline double totalCpuSeconds(const std::map<pid_t, ThreadCounters>& threads) {
    double total = 0;
    for (const auto& [tid, counters] : threads) total += counters.cpuSeconds;
    return total;
}

}  // namespace norvalis::bench
