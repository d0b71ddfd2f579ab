#pragma once
// PeakLimiter: a look-ahead peak limiter for interleaved float audio. No
// output sample ever exceeds the ceiling, however loud the input; input
// that never exceeds it comes out unchanged, bit for bit, delayed by
// delay() frames.
//
// The gain each frame needs (ceiling / peak, channels linked) is held as
// the minimum over the look-ahead window, released exponentially, and
// smoothed with a moving average as long as the window, so the gain has
// reached its target by the time the loud frame leaves the delay line:
// attack over the look-ahead (a few milliseconds), no overshoot, no clicks.
//
// One thread; process() never allocates.

#include <cstdint>
#include <vector>

namespace corvane::media {

class PeakLimiter {
  public:
    // -0.3 dBFS.
    static constexpr float kCeiling = 0.96605087f;

    PeakLimiter(int rate, int channels, double lookaheadSeconds = 0.005, double releaseSeconds = 0.08,
                float ceiling = kCeiling);

    // Frames by which the output lags the input.
    std::int64_t delay() const { return window_ - 1; }

    // Limits `frames` frames of `data` in place: each output frame is the
    // input of delay() frames earlier (silence before the first), scaled.
    void process(float* data, std::int64_t frames);

    // Back to the state after construction.
    void reset();

  private:
    void limitFrame(float* frame);

    int channels_;
    std::int64_t window_; // look-ahead in frames
    double release_;      // per-frame release coefficient
    float ceiling_;

    std::vector<float> delayed_; // window_ - 1 frames, a ring
    std::int64_t delayAt_ = 0;

    // Sliding minimum of the needed gain over the last window_ frames: a
    // monotonic queue of (frame number, gain) in a ring.
    std::vector<std::int64_t> minFrame_;
    std::vector<double> minGain_;
    std::int64_t minHead_ = 0, minSize_ = 0;

    // Moving average of the released gain over the last window_ frames.
    std::vector<double> held_;
    std::int64_t heldAt_ = 0;
    double heldSum_ = 0;
    std::int64_t belowOne_ = 0; // entries of held_ under 1
    double released_ = 1;
    std::int64_t frame_ = 0;
};

} // namespace corvane::media
