/*
 * Converts interleaved float audio of changing formats into one target format, appending to the
 * caller's vector. begin() flushes the previous segment and makes a libsoxr resampler only when
 * the rates differ; push() then remixes channels first and resamples second. A null soxr_ means
 * that no rate conversion is needed, and every path reads it that way. finish() must run after the
 * last push, or the frames the resampler still holds are lost.
 */
#include "media/sources/reformat.h"

#include <soxr.h>

#include <algorithm>

namespace corvane::media {

Reformatter::~Reformatter()
{
    if (soxr_)
        soxr_delete(soxr_);
}

bool Reformatter::begin(AudioFormat from, std::vector<float>& out)
{
    // Must come before a new resampler is made: the old tail has to precede the new segment's
    // frames, and finish() leaves soxr_ null for the equal-rate return below.
    finish(out);
    segment_ = from;
    if (from.rate == target_.rate)
        return true;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_ =
        soxr_create(from.rate, target_.rate, static_cast<unsigned>(target_.channels), &error, &io, &quality, &runtime);
    if (error && soxr_) {
        soxr_delete(soxr_);
        soxr_ = nullptr;
    }
    return soxr_ != nullptr;
}

bool Reformatter::push(const float* in, std::int64_t frames, std::vector<float>& out)
{
    // A negative count would turn into a huge size in the casts further on.
    if (frames <= 0)
        return true;
    if (segment_.channels == target_.channels) {
        if (!soxr_) {
            out.insert(out.end(), in, in + frames * target_.channels);
            return true;
        }
        return resample(in, frames, out);
    }
    // Remixing comes before resampling because the resampler was created with the target's channel
    // count.
    remixed_.clear();
    remix(in, frames, remixed_);
    if (!soxr_) {
        out.insert(out.end(), remixed_.begin(), remixed_.end());
        return true;
    }
    return resample(remixed_.data(), frames, out);
}

void Reformatter::finish(std::vector<float>& out)
{
    if (!soxr_)
        return;
    // A null input tells libsoxr the segment has ended: it hands out its tail.
    for (;;) {
        const std::size_t room = 4096;
        const std::size_t at = out.size();
        out.resize(at + room * static_cast<std::size_t>(target_.channels));
        std::size_t done = 0;
        const soxr_error_t error = soxr_process(soxr_, nullptr, 0, nullptr, out.data() + at, room, &done);
        out.resize(at + done * static_cast<std::size_t>(target_.channels));
        if (error || done == 0)
            break;
    }
    soxr_delete(soxr_);
    soxr_ = nullptr;
}

void Reformatter::remix(const float* in, std::int64_t frames, std::vector<float>& out) const
{
    const int from = segment_.channels;
    const int to = target_.channels;
    out.resize(static_cast<std::size_t>(frames * to));
    float* o = out.data();
    for (std::int64_t i = 0; i < frames; ++i, in += from, o += to) {
        if (to == 1) {
            float sum = 0;
            for (int c = 0; c < from; ++c)
                sum += in[c];
            // The mean, not the sum, keeps the level in range: 0.5 and -0.25 give 0.125.
            o[0] = sum / static_cast<float>(from);
        } else {
            // Mono to every channel; otherwise channel for channel, the extra
            // ones dropped or filled from the first ones.
            for (int c = 0; c < to; ++c)
                o[c] = in[c % from];
        }
    }
}

bool Reformatter::resample(const float* in, std::int64_t frames, std::vector<float>& out)
{
    const auto channels = static_cast<std::size_t>(target_.channels);
    std::size_t offered = static_cast<std::size_t>(frames);
    while (offered > 0) {
        // Expected output plus slack: 1000 frames from 44100 to 48000 Hz give 1088 + 64 = 1152.
        // Input left unconsumed goes round again.
        const std::size_t room =
            static_cast<std::size_t>(static_cast<double>(offered) * target_.rate / segment_.rate) + 64;
        const std::size_t at = out.size();
        out.resize(at + room * channels);
        std::size_t used = 0, done = 0;
        const soxr_error_t error = soxr_process(soxr_, in, offered, &used, out.data() + at, room, &done);
        // Trimmed before the error check, so that no unfilled frames stay in the output.
        out.resize(at + done * channels);
        if (error)
            return false;
        in += used * channels;
        offered -= used;
        // Without progress on either side the loop would never end.
        if (used == 0 && done == 0)
            break;
    }
    return true;
}

} // namespace corvane::media
