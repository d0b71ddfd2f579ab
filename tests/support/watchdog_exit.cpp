// Linked into every test executable.
//
// Qt Test watches each test function from a thread of its own, a detached
// QThread named "QtTest Watchdog". qExec returns once that thread has said it
// is done, but the thread has still to run its thread-exit clean-up, which
// drops the last reference to its QThreadData. On a busy machine the process
// can reach AddressSanitizer's leak check at exit first, which then reports
// those 152 bytes (allocated in QThread::QThread, called from QTest::qRun) as
// a direct leak. So at exit, before the sanitizer's own clean-up, wait until
// that thread is gone: a few milliseconds at most, two seconds at the very
// worst.

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool qtTestWatchdogRuns()
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "QtTest Watchdog") {
            found = true;
            break;
        }
    }
    closedir(tasks);
    return found;
}

// Its destructor runs among the program's exit handlers: after main has
// returned, before the shared libraries' (and the sanitizer's) clean-up.
struct WaitForQtTestWatchdogAtExit {
    WaitForQtTestWatchdogAtExit() = default;
    WaitForQtTestWatchdogAtExit(const WaitForQtTestWatchdogAtExit&) = delete;
    WaitForQtTestWatchdogAtExit& operator=(const WaitForQtTestWatchdogAtExit&) = delete;
    ~WaitForQtTestWatchdogAtExit()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (qtTestWatchdogRuns() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

const WaitForQtTestWatchdogAtExit waitForQtTestWatchdogAtExit;

} // namespace
