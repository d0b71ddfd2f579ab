#pragma once
// SinkRecorder: what arrives at the null sink ($CORVANE_SINK), recorded from
// its monitor by a parec process (48 kHz stereo float, left channel kept)
// while a pacat stream of silence keeps the sink running; an idle null sink
// delivers nothing and starts late. Both ask for 10 ms of latency: with a
// slow client alone on it the sink renders in large blocks, and the monitor
// then lags the clock by up to a block.
// A reader thread appends the frames;
// frame indices are absolute from start().
//
// Used from one controlling thread; start it a few seconds before the sound.

#include "sys.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class SinkRecorder {
  public:
    static constexpr int kRate = 48000;
    static std::string sink();
    // The latencies the keeper and the recorder ask for, in ms (10: the
    // monitor close to the truth; on PipeWire that also shortens the
    // graph's cycle, so its rows ask for longer ones).
    static inline int keepAliveMs = 10;
    static inline int recordMs = 10;

    ~SinkRecorder();
    bool start();
    void stop();

    // Frames arrived so far.
    std::int64_t frames() const { return frames_.load(std::memory_order_acquire); }
    // Waits until frame `index` has arrived (or `timeout` s passed).
    bool waitUntil(std::int64_t index, double timeout = 10);
    // First frame at or after `from` (and before `to`) whose |level| exceeds
    // `level`, waiting for frames to arrive; -1 when none did by `to`.
    std::int64_t firstAbove(std::int64_t from, float level, std::int64_t to);
    // The frames [from, to) (left channel).
    std::vector<float> slice(std::int64_t from, std::int64_t to);
    // Drops what lies before `index` (indices stay absolute).
    void forget(std::int64_t index);
    // The frame that reached the sink at `t`: each block parec hands over
    // ends with the frame the sink rendered just before it arrived, so the
    // monitor's own buffering drops out. Waits until a block after `t` came.
    std::int64_t frameAt(Clock::time_point t, double timeout = 5);

  private:
    void readLoop();

    pid_t keepAlive_ = -1;
    pid_t parec_ = -1;
    int pipe_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<float> left_; // guarded by mutex_
    std::int64_t base_ = 0;   // guarded by mutex_: absolute index of left_[0]
    struct Arrival {
        std::int64_t frames; // frames received once this block was in
        Clock::time_point at;
    };
    std::vector<Arrival> arrivals_; // guarded by mutex_
    std::atomic<std::int64_t> frames_{0};
};

} // namespace bench
