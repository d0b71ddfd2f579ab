/*
 * Converts a source's frames to another rate on demand. read() fills the caller's buffer in three
 * phases: it feeds the decoded block in in_ to the resampler, decodes the next block when that one
 * is used up, and after the source's end draws out the tail through flush(). rewind() and seek()
 * move the source first and then clear() the state these phases share.
 */
#include "media/ratestage.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace corvane::media {

namespace {
// Frames of the file decoded at a time.
constexpr std::size_t kBlockFrames = 4096;
} // namespace

int RateStage::playRate(int fileRate, int nativeRate)
{
    // A known native rate wins whatever the file has. Without one, a 96000 file stays at 96000 and
    // a 705600 file goes out at 48000.
    if (nativeRate > 0)
        return nativeRate;
    return fileRate <= kMaxOutputRate ? fileRate : kFallbackRate;
}

std::unique_ptr<RateStage> RateStage::make(std::unique_ptr<Source>& source, int rate)
{
    const AudioFormat from = source->format();
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr* resampler =
        soxr_create(from.rate, rate, static_cast<unsigned>(from.channels), &error, &io, &quality, &runtime);
    if (error || !resampler) {
        if (resampler)
            soxr_delete(resampler);
        return nullptr;
    }
    // The source is moved only here, after the last failure exit, so the caller still holds it
    // when null is returned.
    return std::unique_ptr<RateStage>(new RateStage(std::move(source), rate, resampler));
}

RateStage::RateStage(std::unique_ptr<Source> source, int rate, soxr* resampler)
    : source_(std::move(source)), rate_(rate), soxr_(resampler)
{
    // soxr counts frames, the vector counts floats: a stereo block is 4096 * 2 = 8192 floats.
    in_.resize(kBlockFrames * static_cast<std::size_t>(source_->format().channels));
}

RateStage::~RateStage()
{
    soxr_delete(soxr_);
}

std::int64_t RateStage::read(float* out, std::int64_t frames)
{
    const auto channels = static_cast<std::size_t>(source_->format().channels);
    std::int64_t done = 0;
    // Fewer frames than asked for are returned only once ended_ is set; reads after that give 0
    // until clear().
    while (done < frames && !ended_) {
        float* to = out + static_cast<std::size_t>(done) * channels;
        const auto room = static_cast<std::size_t>(frames - done);
        if (inAt_ < inFrames_) {
            std::size_t used = 0, made = 0;
            // An error ends the stream, but frames made earlier in this call are still returned.
            if (soxr_process(soxr_, in_.data() + inAt_ * channels, inFrames_ - inAt_, &used, to, room, &made)) {
                ended_ = true;
                break;
            }
            inAt_ += used;
            done += static_cast<std::int64_t>(made);
            // Input taken with nothing made is normal while the filter fills. Neither taken nor
            // made would loop here for ever.
            if (used == 0 && made == 0) {
                ended_ = true; // a resampler that takes nothing and gives nothing
                break;
            }
        } else if (!sourceEnded_) {
            const std::int64_t got = source_->read(in_.data(), static_cast<std::int64_t>(kBlockFrames));
            inAt_ = 0;
            inFrames_ = static_cast<std::size_t>(std::max<std::int64_t>(got, 0));
            // A short block marks the end. A file of exactly 8192 frames gives two full blocks,
            // and a third read of 0 ends it.
            sourceEnded_ = got < static_cast<std::int64_t>(kBlockFrames);
        } else {
            const std::int64_t made = flush(to, frames - done);
            // A tail longer than the room left goes on in the next read(), so only an empty flush
            // ends the stream.
            ended_ = made == 0;
            done += made;
        }
    }
    return done;
}

std::int64_t RateStage::flush(float* out, std::int64_t frames)
{
    // No input: the resampler hands out what it still holds, the file's
    // last frames.
    std::size_t made = 0;
    // Null input tells soxr that the input is over; it takes new input only after soxr_clear().
    if (soxr_process(soxr_, nullptr, 0, nullptr, out, static_cast<std::size_t>(frames), &made))
        return 0;
    return static_cast<std::int64_t>(made);
}

void RateStage::clear()
{
    soxr_clear(soxr_);
    inAt_ = inFrames_ = 0;
    sourceEnded_ = ended_ = false;
}

bool RateStage::rewind()
{
    // When the source cannot rewind, the block and the resampler stay as they were.
    if (!source_->rewind())
        return false;
    clear();
    return true;
}

bool RateStage::seek(std::int64_t frame)
{
    if (!source_->seek(fileFrame(std::max<std::int64_t>(frame, 0))))
        return false;
    clear();
    return true;
}

std::int64_t RateStage::length() const
{
    const std::int64_t frames = source_->length();
    if (frames < 0)
        return -1;
    // 44100 frames of a 44100 file become 48000 at a rate of 48000.
    return std::llround(static_cast<double>(frames) * rate_ / source_->format().rate);
}

std::int64_t RateStage::fileFrame(std::int64_t frame) const
{
    // Rounded to the nearest: at 48000, output frame 100 of a 44100 file is 91.875, so 92.
    return std::llround(static_cast<double>(frame) * source_->format().rate / rate_);
}

} // namespace corvane::media
