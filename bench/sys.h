#pragma once
// Processes and their costs as the kernel counts them: spawning tools,
// CPU time (utime + stime of all threads), context switches per thread,
// peak and current resident memory.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t);
void sleepFor(double seconds);

struct SpawnOptions {
    const char* stdinPath = "/dev/null";
    const char* stdoutPath = "/dev/null";
    int stdoutFd = -1;                 // used instead of stdoutPath when >= 0
    std::vector<std::string> env = {}; // NAME=value entries added to the environment
};

// Starts argv[0] (searched on PATH); returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// SIGKILL (or `signal`) and reap.
void stop(pid_t pid, int signal = 9);
bool running(pid_t pid);

struct RunCost {
    int status = -1;
    double cpuSeconds = 0; // user + system of the child, from wait4
    double wallSeconds = 0;
};
// Runs to the end and reports what it cost.
RunCost runToEnd(const std::vector<std::string>& argv);

// Whole-process CPU seconds so far (utime + stime from /proc/<pid>/stat).
double cpuSeconds(pid_t pid);
// Voluntary plus involuntary context switches of each live thread.
std::map<int, std::uint64_t> switchesByThread(pid_t pid);
// Switches in `after` that happened since `before` (threads born between
// them count fully; threads that ended are lost, which the caller avoids
// by measuring across quiet windows).
std::uint64_t switchesBetween(const std::map<int, std::uint64_t>& before, const std::map<int, std::uint64_t>& after);
// VmHWM / VmRSS in kB, or -1.
long memoryKb(pid_t pid, const char* field);
// The shared objects (*.so, *.so.N) mapped into the process, by path.
std::vector<std::string> mappedLibraries(pid_t pid);

} // namespace bench
