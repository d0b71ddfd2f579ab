// corvane-bench: runs every benchmark of the player against its reference,
// BENCH_REPS times (default 3), ours and the reference interleaved, then
// prints the table of medians and writes it as JSON to <build>/bench.json.
//
// Environment: BENCH_REPS, BENCH_CPU_SECONDS (default 10), BENCH_IDLE_SECONDS
// (default 10), BENCH_ONLY (a comma list of: startup, sound, cpu, idle,
// scale, throughput, edges, rates, pipewire). Run it through scripts/test-env.sh
// (make bench does).
// The build tree's programs it runs load the MIDI module from the build
// tree's module folder (CORVANE_MODULE_DIR, unless already set).

#include "benchmarks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double envNumber(const char* name, double fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

bool wanted(const std::string& name)
{
    const char* only = std::getenv("BENCH_ONLY");
    if (!only || !*only)
        return true;
    std::string list = ",", key = ",";
    list.append(only).append(",");
    key.append(name).append(",");
    return list.find(key) != std::string::npos;
}

} // namespace

int main()
{
    using namespace bench;
    ::setenv("CORVANE_MODULE_DIR", CORVANE_BUILD_MODULE_DIR, 0); // media/modules/module.h
    Settings settings;
    settings.reps = std::max(1, int(envNumber("BENCH_REPS", 3)));
    settings.cpuWindow = envNumber("BENCH_CPU_SECONDS", 10);
    settings.idleWindow = envNumber("BENCH_IDLE_SECONDS", 10);
    settings.buildDir = CORVANE_BINARY_DIR;

    BenchFiles files;
    if (!makeBenchFiles(settings.buildDir + "/bench-files", files))
        return 1;
    Report report;
    Bench bench(settings, files, report);
    if (!bench.start())
        return 1;

    struct Group {
        const char* name;
        void (Bench::*run)();
    };
    const Group groups[] = {
        {"startup", &Bench::startup}, {"sound", &Bench::timeToSound}, {"cpu", &Bench::cpu},
        {"idle", &Bench::idle},       {"scale", &Bench::scale},       {"throughput", &Bench::throughput},
        {"edges", &Bench::edges},     {"rates", &Bench::highRate},    {"pipewire", &Bench::pipewire},
    };
    const auto began = Clock::now();
    for (int rep = 1; rep <= settings.reps; ++rep) {
        for (const Group& g : groups) {
            if (!wanted(g.name))
                continue;
            std::fprintf(stderr, "bench: repetition %d/%d: %s (%.0f s so far)\n", rep, settings.reps, g.name,
                         secondsSince(began));
            (bench.*g.run)();
        }
    }
    report.print();
    const std::string json = settings.buildDir + "/bench.json";
    if (!report.writeJson(json, settings.reps))
        std::fprintf(stderr, "bench: cannot write %s\n", json.c_str());
    std::printf("\n%d repetitions in %.0f s; medians shown; JSON in %s\n", settings.reps, secondsSince(began),
                json.c_str());
    return 0;
}
