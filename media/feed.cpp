/*
 * Hands decoded samples from the ring to an output, converting between the ring's sample counts
 * and the source's frame numbers. reset() ties ring position 0 to a source frame, and position(),
 * seek(), release() and kept() all count from that base. render() does the reading, the ramp-in
 * and the refill request; renderFadeOut() reads through it and lays its own ramp on top.
 */
#include "media/feed.h"

#include <algorithm>

namespace corvane::media {

void Feed::prepare(int channels, int fadeFrames, std::size_t capacityFrames, std::size_t lowFrames, Refill* refill)
{
    channels_ = std::max(1, channels);
    fadeFrames_ = std::max(1, fadeFrames);
    // The capacity is a power of two of samples; whole frames are always
    // written and read, so positions stay on frame boundaries.
    ring_.resize(capacityFrames * static_cast<std::size_t>(channels_));
    lowSamples_ = lowFrames * static_cast<std::size_t>(channels_);
    refill_ = refill;
    reset();
}

void Feed::reset(std::int64_t from)
{
    ring_.reset();
    base_ = std::max<std::int64_t>(0, from);
    asked_.store(false, std::memory_order_release);
    // A finished ramp means full level, so rampIn(true) has to come after reset() to take effect.
    rampPos_ = fadeFrames_;
}

void Feed::rampIn(bool on)
{
    rampPos_ = on ? 0 : fadeFrames_;
}

void Feed::askRefill()
{
    // The exchange lets only the first request through until refilled() clears the flag, however
    // often render() finds the ring low.
    if (refill_ && !asked_.exchange(true, std::memory_order_acq_rel))
        refill_->refill();
}

int Feed::render(float* out, int frames)
{
    const int ch = channels_;
    auto reader = ring_.reader();
    int done = 0;
    while (done < frames) {
        const int got = static_cast<int>(
            reader.read(out + static_cast<std::size_t>(done) * ch, static_cast<std::size_t>(frames - done) * ch) / ch);
        if (rampPos_ < fadeFrames_) {
            const float step = 1.0f / static_cast<float>(fadeFrames_);
            for (int i = done; i < done + got && rampPos_ < fadeFrames_; ++i) {
                // Counting before use makes the first frame audible and the last one full: with a
                // fade of 4, the gains are 0.25, 0.5, 0.75, 1. The count carries over when a ramp
                // spans several calls.
                const float gain = static_cast<float>(++rampPos_) * step;
                for (int c = 0; c < ch; ++c)
                    out[static_cast<std::size_t>(i) * ch + c] *= gain;
            }
        }
        done += got;
        // All asked for, the end, or nothing more decoded yet.
        if (done == frames || reader.endMarked() || got == 0)
            break;
    }
    if (!reader.endMarked() && reader.readable() < lowSamples_)
        askRefill();
    return done;
}

int Feed::renderFadeOut(float* out, int frames)
{
    const int ch = channels_;
    const int want = std::min(frames, fadeFrames_);
    int got = 0;
    while (got < want) {
        const int n = render(out + static_cast<std::size_t>(got) * ch, want - got);
        if (n == 0)
            break;
        got += n;
    }
    const float step = 1.0f / static_cast<float>(fadeFrames_);
    for (int i = 0; i < got; ++i) {
        // With a fade of 4, the gains are 0.75, 0.5, 0.25, 0.
        const float gain = 1.0f - static_cast<float>(i + 1) * step;
        for (int c = 0; c < ch; ++c)
            out[static_cast<std::size_t>(i) * ch + c] *= gain;
    }
    rampPos_ = fadeFrames_;
    return got;
}

std::int64_t Feed::position() const
{
    return base_ + static_cast<std::int64_t>(ring_.reader().position() / static_cast<std::uint64_t>(channels_));
}

bool Feed::seek(std::int64_t frame)
{
    frame -= base_;
    // Checked while still signed, since a negative frame would become a huge position in the cast
    // below.
    if (frame < 0)
        return false;
    return ring_.reader().seek(static_cast<std::uint64_t>(frame) * static_cast<std::uint64_t>(channels_));
}

void Feed::release(std::int64_t frame)
{
    frame -= base_;
    // An output may pass a frame before the base, having subtracted a lag; there is nothing to
    // release then.
    if (frame > 0)
        ring_.reader().release(static_cast<std::uint64_t>(frame) * static_cast<std::uint64_t>(channels_));
}

std::int64_t Feed::kept() const
{
    return base_ + static_cast<std::int64_t>(ring_.reader().kept() / static_cast<std::uint64_t>(channels_));
}

std::int64_t Feed::unread() const
{
    return static_cast<std::int64_t>(ring_.reader().readable() / static_cast<std::size_t>(channels_));
}

bool Feed::atEnd() const
{
    return ring_.reader().drained();
}

bool Feed::endMarked() const
{
    return ring_.reader().endMarked();
}

} // namespace corvane::media
