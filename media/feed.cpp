#include "media/feed.h"

#include <algorithm>

namespace corvane::media {

void Feed::prepare(int channels, int fadeFrames, std::size_t bufferFrames)
{
    channels_ = std::max(1, channels);
    fadeFrames_ = std::max(1, fadeFrames);
    // Capacity is a power of two; keep it a whole number of frames by
    // writing and reading whole frames only (the engine does).
    ring_.resize(bufferFrames * static_cast<std::size_t>(channels_));
    muteNow();
    flush();
}

void Feed::start(bool fadeIn)
{
    fadeInNext_.store(fadeIn, std::memory_order_relaxed);
    startCount_.fetch_add(1, std::memory_order_release);
    mode_.store(kSounding, std::memory_order_release);
}

void Feed::fadeOut()
{
    int expected = kSounding;
    mode_.compare_exchange_strong(expected, kFadingOut, std::memory_order_acq_rel);
}

void Feed::muteNow()
{
    mode_.store(kMuted, std::memory_order_release);
}

void Feed::flush()
{
    ring_.reset();
    drained_.store(false, std::memory_order_release);
    played_.store(0, std::memory_order_relaxed);
}

void Feed::render(float* out, int frames)
{
    const int ch = channels_;
    const int mode = mode_.load(std::memory_order_acquire);
    const int start = startCount_.load(std::memory_order_acquire);
    if (start != seenStart_) {
        seenStart_ = start;
        inPos_ = fadeInNext_.load(std::memory_order_relaxed) ? 0 : fadeFrames_;
    }
    if (mode == kFadingOut && lastMode_ != kFadingOut)
        outPos_ = 0;
    lastMode_ = mode;

    int got = 0;
    if (mode != kMuted) {
        // A fade-out takes exactly its ramp from the ring, so the position
        // where it ends is where a resume goes on.
        const int want = mode == kFadingOut ? std::min(frames, fadeFrames_ - outPos_) : frames;
        auto reader = ring_.reader();
        got = static_cast<int>(reader.read(out, static_cast<std::size_t>(want) * ch) / ch);
        const float step = 1.0f / static_cast<float>(fadeFrames_);
        for (int i = 0; i < got; ++i) {
            float gain = 1.0f;
            if (inPos_ < fadeFrames_)
                gain = static_cast<float>(++inPos_) * step;
            if (mode == kFadingOut)
                gain *= 1.0f - static_cast<float>(++outPos_) * step;
            if (gain != 1.0f)
                for (int c = 0; c < ch; ++c)
                    out[i * ch + c] *= gain;
        }
        played_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        if (mode == kFadingOut && (outPos_ >= fadeFrames_ || got < want)) {
            int expected = kFadingOut;
            mode_.compare_exchange_strong(expected, kMuted, std::memory_order_acq_rel);
        } else if (mode == kSounding && reader.drained()) {
            drained_.store(true, std::memory_order_release);
        }
    }
    std::fill(out + static_cast<std::size_t>(got) * ch, out + static_cast<std::size_t>(frames) * ch, 0.0f);
    renders_.fetch_add(1, std::memory_order_release);
}

}  // namespace corvane::media
