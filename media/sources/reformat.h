#pragma once
// Reformatter: keeps a stream at the format it started with when its decoder
// changes format mid-stream (an MP3 whose sample rate or channel count
// changes between frames, a link of a chained Ogg stream in another format
// than the first). Each stretch of one format is a segment; its
// frames are remixed to the first format's channel count and resampled to
// its rate (libsoxr, high quality, one thread). A segment already in the
// first format passes through unchanged, bit for bit.
//
// Owned and used by one decoder on one thread.

#include "media/sources/source.h"

#include <cstdint>
#include <vector>

struct soxr;

namespace corvane::media {

class Reformatter {
  public:
    explicit Reformatter(AudioFormat target) : target_(target), segment_(target) {}
    ~Reformatter();
    Reformatter(const Reformatter&) = delete;
    Reformatter& operator=(const Reformatter&) = delete;

    AudioFormat target() const { return target_; }
    // True while the current segment is in the target format.
    bool passThrough() const { return segment_ == target_; }

    // Starts a segment in `from` (1..kMaxChannels channels, kMinRate..
    // kMaxRate). The previous segment's resampler tail is appended to `out`
    // first. False when no resampler could be made; the stream should end.
    bool begin(AudioFormat from, std::vector<float>& out);

    // Appends `frames` frames of the current segment (interleaved, in its
    // format), converted to the target format, to `out`.
    bool push(const float* in, std::int64_t frames, std::vector<float>& out);

    // Ends the current segment: appends what the resampler still holds.
    void finish(std::vector<float>& out);

  private:
    void remix(const float* in, std::int64_t frames, std::vector<float>& out) const;
    bool resample(const float* in, std::int64_t frames, std::vector<float>& out);

    AudioFormat target_;
    AudioFormat segment_;
    soxr* soxr_ = nullptr;       // while the segment's rate differs from the target's
    std::vector<float> remixed_; // scratch: the segment in the target's channel count
};

} // namespace corvane::media
