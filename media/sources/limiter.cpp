/*
 * Works out a gain from each incoming frame and applies it to the frame leaving the delay line.
 * limitFrame() takes one frame through peak, needed gain, window minimum, release and moving
 * average, then swaps it with the delayed one. The state carries over between calls, so a stream
 * may be cut into process() calls of different sizes, and reset() belongs before an unrelated one.
 */
#include "media/sources/limiter.h"

#include <algorithm>
#include <cmath>

namespace corvane::media {

// At 48000 Hz the defaults give a window of 240 frames, and a release that closes about 63% of the
// gap to a steady target in 3840 frames.
PeakLimiter::PeakLimiter(int rate, int channels, double lookaheadSeconds, double releaseSeconds, float ceiling)
    : channels_(channels), window_(std::max<std::int64_t>(1, std::llround(lookaheadSeconds * rate))),
      release_(1.0 - std::exp(-1.0 / (releaseSeconds * rate))), ceiling_(ceiling)
{
    delayed_.resize(static_cast<std::size_t>(std::max<std::int64_t>(window_ - 1, 1) * channels_));
    minFrame_.resize(static_cast<std::size_t>(window_));
    minGain_.resize(static_cast<std::size_t>(window_));
    held_.resize(static_cast<std::size_t>(window_));
    reset();
}

void PeakLimiter::reset()
{
    std::fill(delayed_.begin(), delayed_.end(), 0.0f);
    std::fill(held_.begin(), held_.end(), 1.0);
    delayAt_ = 0;
    minHead_ = minSize_ = 0;
    heldAt_ = 0;
    heldSum_ = static_cast<double>(window_);
    belowOne_ = 0;
    released_ = 1;
    frame_ = 0;
}

void PeakLimiter::process(float* data, std::int64_t frames)
{
    for (std::int64_t i = 0; i < frames; ++i)
        limitFrame(data + i * channels_);
}

void PeakLimiter::limitFrame(float* frame)
{
    float peak = 0;
    for (int c = 0; c < channels_; ++c)
        peak = std::max(peak, std::fabs(frame[c]));
    // One gain for all channels keeps their balance; a peak of twice the ceiling needs 0.5.
    const double needed = peak > ceiling_ ? double(ceiling_) / peak : 1.0;

    // The minimum over frames frame_ - window_ + 1 .. frame_.
    const auto cap = window_;
    while (minSize_ > 0 && minGain_[static_cast<std::size_t>((minHead_ + minSize_ - 1) % cap)] >= needed)
        --minSize_;
    const auto tail = static_cast<std::size_t>((minHead_ + minSize_) % cap);
    minFrame_[tail] = frame_;
    minGain_[tail] = needed;
    ++minSize_;
    if (minFrame_[static_cast<std::size_t>(minHead_)] <= frame_ - window_) {
        minHead_ = (minHead_ + 1) % cap;
        --minSize_;
    }
    const double target = minGain_[static_cast<std::size_t>(minHead_)];

    // Down at once, up with the release; never above the target.
    released_ = target < released_ ? target : released_ + (target - released_) * release_;
    // The release only creeps towards 1. Without the snap to an exact 1, belowOne_ might never
    // return to 0.
    if (target == 1 && released_ > 1 - 1e-9)
        released_ = 1;

    double& slot = held_[static_cast<std::size_t>(heldAt_)];
    belowOne_ += (released_ < 1) - (slot < 1);
    heldSum_ += released_ - slot;
    slot = released_;
    heldAt_ = (heldAt_ + 1) % window_;
    if (belowOne_ == 0)
        heldSum_ = static_cast<double>(window_); // exact again: no drift once the gain is back at 1
    // With no gain under 1 in the window, the samples skip the multiplication and keep their exact
    // bits.
    const bool limiting = belowOne_ > 0;
    const double gain = limiting ? heldSum_ / static_cast<double>(window_) : 1.0;
    ++frame_;

    // Swap the frame with the one delay() frames older and scale that one.
    const std::int64_t lag = window_ - 1;
    for (int c = 0; c < channels_; ++c) {
        float out = frame[c];
        if (lag > 0) {
            float& stored = delayed_[static_cast<std::size_t>(delayAt_ * channels_ + c)];
            std::swap(out, stored);
        }
        if (limiting) // the clamp only guards against rounding
            out = std::clamp(static_cast<float>(out * gain), -ceiling_, ceiling_);
        frame[c] = out;
    }
    // With window_ 4 the lag is 3: frame 10 leaves with frame 13, when the average spans the gains
    // of frames 10 to 13.
    if (lag > 0)
        delayAt_ = (delayAt_ + 1) % lag;
}

} // namespace corvane::media
