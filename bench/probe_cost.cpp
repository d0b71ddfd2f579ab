// corvane-probe-cost FILE...
//
// What looking at a file from outside before it replaces the playing one
// costs, against the device's own open of the same file measured in the same
// run: for each file, the median of 9 rounds of
//   open     media::openSource (what the device's Open does with no probe),
//   probe    probeFile (openSource, the first frames decoded, rewound),
//   reopen   probe, then openSource again (what the device would pay if it
//            did not take the probe's opened source).
// Prints the milliseconds and probe/open, reopen/open: the device takes the
// probe's source (Device::offer), so a file from outside costs `probe` where
// it cost `open`, and a MIDI file's SoundFont is loaded once, not twice.

#include "app/probe.h"
#include "media/modules/module.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace corvane;

namespace {

constexpr int kRounds = 9;

double medianMs(const std::function<bool()>& once)
{
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!once())
            return -1;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(ms.begin(), ms.begin() + kRounds / 2, ms.end());
    return ms[kRounds / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvane-probe-cost FILE...\n");
        return 2;
    }
    ::setenv(media::kModuleDirVariable, CORVANE_BUILD_MODULE_DIR, 0);
    std::printf("%-40s %9s %9s %9s %11s %12s\n", "file", "open ms", "probe ms", "reopen ms", "probe/open",
                "reopen/open");
    for (int i = 1; i < argc; ++i) {
        const QString path = QFile::decodeName(argv[i]);
        const std::string bytes = argv[i];
        const double open = medianMs([&] { return media::openSource(bytes).source != nullptr; });
        const double probe = medianMs([&] { return probeFile(path).source != nullptr; });
        const double reopen =
            medianMs([&] { return probeFile(path).source != nullptr && media::openSource(bytes).source != nullptr; });
        if (open < 0 || probe < 0 || reopen < 0) {
            std::printf("%-40s does not play\n", qPrintable(path.section('/', -1)));
            continue;
        }
        std::printf("%-40s %9.2f %9.2f %9.2f %11.2f %12.2f\n", qPrintable(path.section('/', -1)), open, probe, reopen,
                    probe / open, reopen / open);
    }
    return 0;
}
