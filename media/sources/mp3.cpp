#include "media/sources/mp3.h"

#include "media/sources/fd_reader.h"
#include "media/sources/reformat.h"
#include "media/sources/text.h"

#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::media {
namespace {

// Frames libmpg123 decodes, unheard, before the one a seek lands in: enough
// to fill layer III's bit reservoir (up to 511 bytes back, five frames of
// 32 kbit/s) and the filter banks' overlap, so the frames after a seek are
// the ones a read from the start gives.
constexpr long kSeekPreframes = 8;
// Errors in a row after which the rest of the stream is given up on.
constexpr int kMaxErrorsInARow = 64;
// Content that did not look like MPEG audio from its first bytes counts as
// MPEG audio only when this many frames (or all it has) decode without an
// error: libmpg123 finds "frames" in raw PCM and other binary data, but
// they soon fail to decode.
constexpr int kCleanFramesBehindJunk = 8;

// libmpg123's reader callbacks, on an FdReader.
mpg123_ssize_t readFd(void* self, void* buffer, size_t bytes)
{
    return static_cast<FdReader*>(self)->read(buffer, bytes);
}

off_t seekFd(void* self, off_t offset, int whence)
{
    auto* r = static_cast<FdReader*>(self);
    return r->seek(offset, whence) ? static_cast<off_t>(r->pos) : -1;
}

struct HandleDeleter {
    void operator()(mpg123_handle* h) const { mpg123_delete(h); }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

// libmpg123 1.31 allocates its layer III working memory (the hybrid filter's
// input and output) once per handle and never clears it, and a damaged
// frame can leave parts of it unwritten and then read them: the samples that
// come out depend on whatever the heap held, and differ after a rewind.
// Decoding a few silent frames through a new handle first leaves that memory
// holding zeros, so the same bytes always decode to the same samples.
bool clearScratch(mpg123_handle* h)
{
    constexpr std::size_t kFrameBytes = 417; // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
    constexpr std::size_t kFrames = 4;       // libmpg123 checks the headers that follow the first
    std::vector<unsigned char> silence(kFrameBytes * kFrames, 0);
    for (std::size_t i = 0; i < kFrames; ++i) {
        // Stereo, no CRC; all-zero side information: every line of both
        // channels is decoded, as zero.
        const unsigned char header[] = {0xFF, 0xFB, 0x90, 0x00};
        std::memcpy(silence.data() + i * kFrameBytes, header, sizeof header);
    }
    if (mpg123_open_feed(h) != MPG123_OK)
        return false;
    bool decoded = false;
    if (mpg123_feed(h, silence.data(), silence.size()) == MPG123_OK) {
        for (int i = 0; i < 2 * static_cast<int>(kFrames); ++i) {
            off_t frame = 0;
            unsigned char* audio = nullptr;
            std::size_t bytes = 0;
            const int rc = mpg123_decode_frame(h, &frame, &audio, &bytes);
            if (rc == MPG123_OK && bytes > 0)
                decoded = true;
            else if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT)
                break;
        }
    }
    mpg123_close(h);
    return decoded;
}

// A handle that decodes to 32-bit float at any rate, mono or stereo,
// without printing and without resampling of its own; gapless (the encoder's
// delay and padding trimmed) when asked.
Handle newHandle(FdReader& reader, bool gapless)
{
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    Handle h(mpg123_new(nullptr, nullptr));
    if (!h)
        return nullptr;
    mpg123_param(h.get(), MPG123_FLAGS, (gapless ? MPG123_GAPLESS : 0) | MPG123_QUIET, 0);
    mpg123_param(h.get(), MPG123_PREFRAMES, kSeekPreframes, 0);
    // The silent frames decode to 16-bit samples, so that the stream's own
    // first frame, in float, is a new format to libmpg123 whatever its rate.
    mpg123_format_none(h.get());
    mpg123_format(h.get(), 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (!clearScratch(h.get()))
        return nullptr;
    mpg123_format_none(h.get());
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i)
        mpg123_format(h.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_replace_reader_handle(h.get(), readFd, seekFd, nullptr) != MPG123_OK)
        return nullptr;
    reader.pos = 0;
    if (mpg123_open_handle(h.get(), &reader) != MPG123_OK)
        return nullptr;
    return h;
}

std::string id3Text(const mpg123_string* s)
{
    return s && s->p && s->fill > 0 ? tagText(std::string_view(s->p, s->fill)) : std::string();
}

class Mp3Source final : public Source {
  public:
    explicit Mp3Source(int fd) { reader_.fd = fd; }
    ~Mp3Source() override
    {
        handle_.reset();
        ::close(reader_.fd);
    }
    Mp3Source(const Mp3Source&) = delete;
    Mp3Source& operator=(const Mp3Source&) = delete;

    OpenError open(bool expectMpeg);

    AudioFormat format() const override { return format_; }
    std::int64_t read(float* out, std::int64_t frames) override;
    bool rewind() override;
    bool seek(std::int64_t frame) override;
    const char* kind() const override { return "mp3"; }
    Tags tags() const override { return tags_; }
    std::int64_t length() const override { return length_; }

  private:
    enum class Step { Audio, Nothing, End };
    Step decode();
    bool restart();
    bool oneFormat();
    bool decodeTo(std::int64_t frame, bool fromStart = false);
    void readTags();
    bool decodesCleanly();

    FdReader reader_;
    Handle handle_;
    AudioFormat format_;  // the stream's first format, kept for its whole life
    AudioFormat segment_; // the format libmpg123 decodes to now
    std::unique_ptr<Reformatter> reformat_;
    bool formatKnown_ = false; // the first format has been seen since the (re)start
    bool ended_ = false;
    int errors_ = 0;             // decode errors in a row
    int allErrors_ = 0;          // decode errors since the (re)start
    bool gapless_ = true;        // off for a stream that trimming would leave silent
    std::int64_t handedOut_ = 0; // frames read() has given since frame 0
    int oneFormat_ = -1;         // whether every frame has the first format: -1 not looked at yet

    // Decoded frames not handed out yet: in libmpg123's own buffer (valid
    // until the next decode call) or, after a format change, in converted_.
    const float* pending_ = nullptr;
    std::int64_t pendingFrames_ = 0;
    std::vector<float> converted_;

    Tags tags_;
    std::int64_t length_ = -1;
};

// Decodes the next frame into pending_. Audio: pending_ holds frames.
// Nothing: a frame without output (gapless trimming, a format message, a
// skipped bad frame). End: the stream is over.
Mp3Source::Step Mp3Source::decode()
{
    off_t frame = 0;
    unsigned char* audio = nullptr;
    std::size_t bytes = 0;
    const off_t before = reader_.pos;
    const int rc = mpg123_decode_frame(handle_.get(), &frame, &audio, &bytes);
    if (rc == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels = 0, encoding = 0;
        mpg123_getformat(handle_.get(), &rate, &channels, &encoding);
        const AudioFormat now{static_cast<int>(rate), channels};
        if (now.rate < kMinRate || now.rate > kMaxRate || now.channels < 1 || now.channels > kMaxChannels)
            return Step::End;
        if (!formatKnown_) {
            formatKnown_ = true;
            if (!reformat_)
                reformat_ = std::make_unique<Reformatter>(now);
            format_ = reformat_->target();
        }
        segment_ = now;
        converted_.clear();
        if (!reformat_->begin(now, converted_))
            return Step::End;
        pending_ = converted_.data();
        pendingFrames_ = static_cast<std::int64_t>(converted_.size()) / format_.channels;
        return pendingFrames_ > 0 ? Step::Audio : Step::Nothing;
    }
    if (rc == MPG123_DONE) {
        if (!reformat_)
            return Step::End;
        converted_.clear();
        reformat_->finish(converted_);
        pending_ = converted_.data();
        pendingFrames_ = static_cast<std::int64_t>(converted_.size()) / format_.channels;
        return pendingFrames_ > 0 ? Step::Audio : Step::End;
    }
    if (rc != MPG123_OK) {
        // libmpg123 resyncs on the next call; give up only when it makes no
        // headway or the reader itself failed.
        const int code = mpg123_errcode(handle_.get());
        ++allErrors_;
        if (code == MPG123_ERR_READER || reader_.pos == before || ++errors_ > kMaxErrorsInARow)
            return Step::End;
        return Step::Nothing;
    }
    errors_ = 0;
    if (!formatKnown_ || bytes == 0)
        return Step::Nothing;
    const auto* samples = reinterpret_cast<const float*>(audio);
    const auto frames = static_cast<std::int64_t>(bytes / sizeof(float)) / segment_.channels;
    if (reformat_->passThrough()) {
        pending_ = samples;
        pendingFrames_ = frames;
    } else {
        converted_.clear();
        if (!reformat_->push(samples, frames, converted_))
            return Step::End;
        pending_ = converted_.data();
        pendingFrames_ = static_cast<std::int64_t>(converted_.size()) / format_.channels;
    }
    return pendingFrames_ > 0 ? Step::Audio : Step::Nothing;
}

std::int64_t Mp3Source::read(float* out, std::int64_t frames)
{
    std::int64_t done = 0;
    while (done < frames && !ended_) {
        if (pendingFrames_ == 0) {
            const Step step = decode();
            if (step == Step::End)
                ended_ = true;
            continue;
        }
        const std::int64_t n = std::min(pendingFrames_, frames - done);
        const auto samples = static_cast<std::size_t>(n * format_.channels);
        std::memcpy(out + done * format_.channels, pending_, samples * sizeof(float));
        pending_ += samples;
        pendingFrames_ -= n;
        done += n;
    }
    handedOut_ += done;
    return done;
}

// A fresh handle from the first byte: libmpg123's seek to 0 is not
// guaranteed bit-exact behind tags and junk, and after damage its state is
// not to be trusted either.
bool Mp3Source::restart()
{
    handle_.reset();
    pending_ = nullptr;
    pendingFrames_ = 0;
    converted_.clear();
    formatKnown_ = false;
    ended_ = false;
    errors_ = 0;
    allErrors_ = 0;
    handedOut_ = 0;
    if (reformat_)
        reformat_ = std::make_unique<Reformatter>(format_);
    handle_ = newHandle(reader_, gapless_);
    return handle_ != nullptr;
}

bool Mp3Source::rewind()
{
    if (!restart()) {
        ended_ = true;
        return false;
    }
    return true;
}

// libmpg123 counts a seek's frames in the stream's own samples, which are
// the source's frames only while the format stays the first one.
// Whether it does is read from every frame's header (no decoding), once.
bool Mp3Source::oneFormat()
{
    if (oneFormat_ >= 0)
        return oneFormat_ == 1;
    FdReader reader{reader_.fd, 0};
    Handle scan = newHandle(reader, gapless_);
    int formats = 0;
    int stuck = 0;
    bool whole = false; // every frame was looked at
    while (scan && formats < 2 && stuck <= kMaxErrorsInARow) {
        const off_t before = reader.pos;
        const int rc = mpg123_framebyframe_next(scan.get());
        if (rc == MPG123_DONE) {
            whole = true;
            break;
        }
        if (rc == MPG123_NEW_FORMAT)
            ++formats;
        else if (rc != MPG123_OK && mpg123_errcode(scan.get()) == MPG123_ERR_READER)
            break;
        stuck = reader.pos == before ? stuck + 1 : 0;
    }
    oneFormat_ = whole && formats < 2 ? 1 : 0;
    return oneFormat_ == 1;
}

// The exact way, whatever the stream does: from the start (when the frame
// lies behind, or `fromStart`), decoding and dropping the frames before
// `frame`.
bool Mp3Source::decodeTo(std::int64_t frame, bool fromStart)
{
    if ((fromStart || frame < handedOut_) && !restart()) {
        ended_ = true;
        return false;
    }
    std::vector<float> scratch(static_cast<std::size_t>(4096 * format_.channels));
    while (handedOut_ < frame && !ended_)
        read(scratch.data(), std::min<std::int64_t>(4096, frame - handedOut_));
    return true;
}

bool Mp3Source::seek(std::int64_t frame)
{
    frame = std::max<std::int64_t>(0, frame);
    if (length_ >= 0)
        frame = std::min(frame, length_);
    if (frame == 0)
        return rewind();
    if (!oneFormat())
        return decodeTo(frame);
    if (mpg123_seek(handle_.get(), static_cast<off_t>(frame), SEEK_SET) != static_cast<off_t>(frame)) {
        // Past the stream's real end (a length that was only an estimate),
        // or a stream libmpg123 cannot find its way in: where its decoder
        // is now is not known.
        return decodeTo(frame, true);
    }
    pending_ = nullptr;
    pendingFrames_ = 0;
    converted_.clear();
    ended_ = false;
    errors_ = 0;
    handedOut_ = frame;
    return true;
}

void Mp3Source::readTags()
{
    mpg123_id3v1* v1 = nullptr;
    mpg123_id3v2* v2 = nullptr;
    if ((mpg123_meta_check(handle_.get()) & MPG123_ID3) == 0 || mpg123_id3(handle_.get(), &v1, &v2) != MPG123_OK)
        return;
    if (v2) {
        tags_.title = id3Text(v2->title);
        tags_.artist = id3Text(v2->artist);
    }
    if (v1) {
        if (tags_.title.empty())
            tags_.title = tagText(std::string_view(v1->title, sizeof v1->title));
        if (tags_.artist.empty())
            tags_.artist = tagText(std::string_view(v1->artist, sizeof v1->artist));
    }
}

// Whether the first kCleanFramesBehindJunk frames decode without an error.
// Leaves the source at its start again.
bool Mp3Source::decodesCleanly()
{
    int frames = 0;
    Step step = Step::Nothing;
    while (frames < kCleanFramesBehindJunk && allErrors_ == 0 && (step = decode()) != Step::End)
        frames += step == Step::Audio;
    const bool clean = allErrors_ == 0 && (frames > 0 || step == Step::End);
    return restart() && clean;
}

OpenError Mp3Source::open(bool expectMpeg)
{
    if (!restart())
        return expectMpeg ? OpenError::Damaged : OpenError::NotSound;
    if (!expectMpeg && !decodesCleanly())
        return OpenError::NotSound;
    // Up to the first sound: the format, the tags in front of it and the
    // length libmpg123 expects are all known then.
    while (pendingFrames_ == 0) {
        if (decode() != Step::End)
            continue;
        // A stream of a few frames can be shorter than the encoder's delay
        // and padding its LAME header announces: then the frames play whole.
        if (formatKnown_ && gapless_) {
            gapless_ = false;
            if (restart())
                continue;
        }
        return formatKnown_ || expectMpeg ? OpenError::Damaged : OpenError::NotSound;
    }
    // The probe's frame is kept out of libmpg123's buffer while the tags
    // and the length are asked for.
    if (pending_ != converted_.data()) {
        converted_.assign(pending_, pending_ + pendingFrames_ * format_.channels);
        pending_ = converted_.data();
    }
    readTags();
    const off_t samples = mpg123_length(handle_.get());
    if (samples > 0 && segment_ == format_)
        length_ = samples;
    return OpenError::None;
}

} // namespace

bool looksLikeMpeg(std::span<const std::uint8_t> head)
{
    if (head.size() >= 3 && head[0] == 'I' && head[1] == 'D' && head[2] == '3')
        return true;
    if (head.size() < 4 || head[0] != 0xFF || (head[1] & 0xE0) != 0xE0)
        return false;
    const int version = (head[1] >> 3) & 3;
    const int layer = (head[1] >> 1) & 3;
    const int bitrate = head[2] >> 4;
    const int rate = (head[2] >> 2) & 3;
    return version != 1 && layer != 0 && bitrate != 15 && rate != 3;
}

OpenResult openMp3(int fd, bool expectMpeg)
{
    auto source = std::make_unique<Mp3Source>(fd);
    const OpenError error = source->open(expectMpeg);
    if (error != OpenError::None)
        return OpenResult::failed(error);
    return {std::move(source), {}, OpenError::None};
}

} // namespace corvane::media
