// corvane-write-latency FILE...
//
// How long the device's writes take on the calling (GUI) thread: for each
// file, 20 rounds of the path and the words a user's clicks write (Close,
// Open, Play, Pause, Pause, Prev, Play, Stop, Play), through the real sound
// output. Prints the number of writes and the longest, then the process's
// CPU over 10 s while the first file plays and over 10 s while it is paused.

#include "media/commands.h"
#include "media/device.h"
#include "media/engine.h"
#include "media/modules/module.h"

#include <QFile>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace corvane;
using namespace corvane::media;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvane-write-latency FILE...\n");
        return 2;
    }
    // A build-tree program: the MIDI module comes from the build tree's folder.
    ::setenv(kModuleDirVariable, CORVANE_BUILD_MODULE_DIR, 0);
    Device device;
    double worstUs = 0;
    long writes = 0;
    auto put = [&](DispId id, const char* text) {
        const Variant value(QFile::decodeName(text));
        const auto t = std::chrono::steady_clock::now();
        device.put(id, value);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
        worstUs = std::max(worstUs, us);
        ++writes;
    };
    const char* words[] = {kCloseWord, kOpenWord, kPlayWord, kPauseWord, kPauseWord,
                           kPrevWord,  kPlayWord, kStopWord, kPlayWord};
    for (int round = 0; round < 20; ++round)
        for (int i = 1; i < argc; ++i) {
            put(kPathId, argv[i]);
            for (const char* w : words)
                put(kCommandId, w);
        }
    device.waitIdle();
    std::printf("writes: %ld, longest: %.1f us\n", writes, worstUs);

    put(kPathId, argv[1]);
    for (const char* w : {kCloseWord, kOpenWord, kPlayWord})
        put(kCommandId, w);
    device.waitIdle();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("CPU while playing: %.2f%% of one core (%s)\n", (cpuSeconds() - before) * 10,
                stateName(device.engine().state()));
    put(kCommandId, kPauseWord);
    device.waitIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("CPU while paused: %.3f%% of one core\n", (cpuSeconds() - before) * 10);
    return 0;
}
