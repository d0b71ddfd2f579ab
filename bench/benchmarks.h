#pragma once
// The benchmarks: each run() call measures one repetition of one group,
// ours and the reference interleaved, and adds the samples to the report.
//
// Needs $DISPLAY and a PulseAudio server with the null sink $CORVANE_SINK
// (scripts/test-env.sh provides both).

#include "files.h"
#include "report.h"
#include "sink.h"
#include "xdesk.h"

#include <string>

namespace bench {

struct Settings {
    int reps = 3;
    double cpuWindow = 10;  // seconds of playback measured for CPU
    double idleWindow = 10; // seconds measured in each idle state
    std::string buildDir;
    std::string soundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
};

class Bench {
  public:
    Bench(Settings settings, BenchFiles files, Report& report)
        : s_(std::move(settings)), f_(std::move(files)), report_(report)
    {
    }
    bool start();

    void startup();
    void timeToSound();
    void cpu();
    void idle();
    void scale();
    void highRate();
    void throughput();
    void edges();
    // Our PipeWire output against a private PipeWire (bench/pipewire.cpp).
    void pipewire();

  private:
    struct Player {
        pid_t pid = -1;
        Window window = 0;
    };
    bool launch(Player& p);
    Clock::time_point button(const Player& p, int left);
    Clock::time_point play(const Player& p) { return button(p, 8); }
    Clock::time_point pause(const Player& p) { return button(p, 168); }
    Clock::time_point stopButton(const Player& p) { return button(p, 248); }
    // Load: the dialog, the path typed, then the Return that closes it.
    Clock::time_point load(const Player& p, const std::string& path);
    // File > Exit, answered Yes (Return on the question).
    Clock::time_point exitByMenu(const Player& p);

    // Milliseconds from `frame` (the recorder's count at the event) to the
    // first frame above `level`, less `offset` frames of the file's own
    // lead-in; NaN when nothing came within `timeout` s.
    double soundAfter(std::int64_t frame, float level, long offset, double timeout = 5);
    double peerTimeToSound(const std::vector<std::string>& argv, long offset);
    void pipewireCpu(SinkRecorder& rec);
    // The first file of a run through our PipeWire output, against pw-play.
    void pipewireFirstSound(SinkRecorder& rec);

    Settings s_;
    BenchFiles f_;
    Report& report_;
    Desktop desk_;
    SinkRecorder rec_;
    long toneStart_ = 0, toneLoud_ = 0, mp3Start_ = 0;
};

} // namespace bench
