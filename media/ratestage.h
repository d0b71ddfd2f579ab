#pragma once
// RateStage: the open file's source, converted to the rate the output runs
// at (libsoxr, high quality, one thread). The engine puts it between the
// file's source and the feed when the two rates differ, so that the sound
// server or the device converts nothing: the frame it says is heard is a
// frame of our own stream, and the end of the file is the stream's end,
// with the resampler's tail flushed into it (a server's resampler is not
// flushed when a stream drains, and the last milliseconds of a file were
// lost in it, ending in a step).
//
// The stage is itself a Source, in the output's rate: read() gives the
// converted frames (the tail too, at the end), rewind() and seek() reset
// the resampler, so a rewind gives the same frames again, bit for bit.
// Output frame n is the file's frame n * fileRate / rate (fileFrame()).
//
// Owned by the engine and used on its thread only, as the source it wraps.

#include "media/sources/source.h"

#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

namespace corvane::media {

class RateStage final : public Source {
  public:
    // `source` converted to `rate` (the stage takes it over); null when no
    // resampler could be made, and `source` is left as it was.
    static std::unique_ptr<RateStage> make(std::unique_ptr<Source>& source, int rate);
    ~RateStage() override;
    RateStage(const RateStage&) = delete;
    RateStage& operator=(const RateStage&) = delete;

    // The rate the stream goes out at: the output's own when it says so
    // (nativeRate), else the file's while an output takes it (up to
    // kMaxOutputRate), else kFallbackRate.
    static int playRate(int fileRate, int nativeRate);
    static constexpr int kMaxOutputRate = 384000;
    static constexpr int kFallbackRate = 48000;

    AudioFormat format() const override { return {rate_, source_->format().channels}; }
    std::int64_t read(float* out, std::int64_t frames) override;
    bool rewind() override;
    // `frame` in the output's rate.
    bool seek(std::int64_t frame) override;
    const char* kind() const override { return source_->kind(); }
    Tags tags() const override { return source_->tags(); }
    std::int64_t length() const override;

    // The file's frame that sounds at output frame `frame`.
    std::int64_t fileFrame(std::int64_t frame) const;

  private:
    RateStage(std::unique_ptr<Source> source, int rate, soxr* resampler);
    void clear();
    std::int64_t flush(float* out, std::int64_t frames);

    std::unique_ptr<Source> source_;
    const int rate_;
    soxr* soxr_;
    std::vector<float> in_;    // decoded and not yet taken by the resampler
    std::size_t inAt_ = 0;     // frames of in_ already taken
    std::size_t inFrames_ = 0; // frames in in_
    bool sourceEnded_ = false; // the source read its last frame; the tail comes next
    bool ended_ = false;       // the tail has been handed out too
};

} // namespace corvane::media
