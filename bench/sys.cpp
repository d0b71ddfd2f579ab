/*
 * Starts, ends and measures processes, with figures from wait4 and from the text files under
 * /proc. A pid from spawn() stays the caller's to reap, through stop() or a running() call that
 * finds it ended, while runToEnd() does both halves itself. The /proc readers take a snapshot at
 * the moment of the call and give -1 or an empty container when there is nothing to read. Context
 * switches over a period come from two such snapshots and their difference.
 */
#include "sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleepFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The argument and environment arrays only borrow the strings' memory, so those strings must live
// until posix_spawnp returns. Both arrays must end in a null pointer.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath, O_RDONLY, 0);
    if (options.stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The tools' error messages are dropped, so they do not mix with the bench's own output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    for (const std::string& e : options.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, and pid is then unspecified, hence the reset to
    // -1.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid, int signal)
{
    // To kill(), 0 and -1 mean a whole group or every process within reach, so a failed spawn's -1
    // must not get there.
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    int status = 0;
    // Blocks until the child is gone, so the signal has to be one that ends it.
    waitpid(pid, &status, 0);
}

// waitpid gives 0 only while the child lives. The call that finds it ended also reaps it, after
// which the pid is no longer the caller's.
bool running(pid_t pid)
{
    int status = 0;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

RunCost runToEnd(const std::vector<std::string>& argv)
{
    RunCost cost;
    const auto start = Clock::now();
    const pid_t pid = spawn(argv);
    if (pid < 0)
        return cost;
    struct rusage usage {};
    int status = 0;
    // wait4 reports the usage of this child, where getrusage would add up all the children reaped
    // so far.
    wait4(pid, &status, 0, &usage);
    cost.wallSeconds = secondsSince(start);
    // Death by a signal gives -1, the same status as a failed start.
    cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    cost.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return cost;
}

double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; fields count from after its ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips ") ", so the first word read is field 3, the state; utime and stime are fields 14 and
    // 15.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15)
            stime = std::stoull(f);
    }
    // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The name must start the line and be followed by a colon, so "voluntary_ctxt_switches" does not
// match the "nonvoluntary" line. stoull skips the blanks before the number and stops at a unit
// such as kB. A missing file or field gives 0.
static std::uint64_t statusField(const std::string& path, const char* name)
{
    std::ifstream in(path);
    std::string line;
    const std::size_t n = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
            return std::stoull(line.substr(n + 1));
    return 0;
}

std::map<int, std::uint64_t> switchesByThread(pid_t pid)
{
    std::map<int, std::uint64_t> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string status = dir + "/" + e->d_name + "/status";
        // A thread that ends between the listing and this read counts as 0.
        out[std::atoi(e->d_name)] =
            statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
    }
    closedir(d);
    return out;
}

std::uint64_t switchesBetween(const std::map<int, std::uint64_t>& before, const std::map<int, std::uint64_t>& after)
{
    std::uint64_t total = 0;
    for (const auto& [tid, count] : after) {
        const auto was = before.find(tid);
        // The min keeps the unsigned difference from wrapping when a count is lower than before:
        // 500 then 20 adds 0. With 100 before, 130 after and a new thread at 7, the total is 37.
        total += was == before.end() ? count : count - std::min(count, was->second);
    }
    return total;
}

long memoryKb(pid_t pid, const char* field)
{
    const std::uint64_t kb = statusField("/proc/" + std::to_string(pid) + "/status", field);
    // A field that reads 0 cannot be told from a missing one, so both give -1.
    return kb ? long(kb) : -1;
}

std::vector<std::string> mappedLibraries(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    // A library is usually mapped in several pieces, one line each; the set keeps one entry per
    // path and sorts them.
    std::set<std::string> found;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto so = name.find(".so");
        // Accepts libx.so and libx.so.1 but not x.sorted, where a letter follows ".so".
        if (so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.'))
            found.insert(path);
    }
    return {found.begin(), found.end()};
}

} // namespace bench
