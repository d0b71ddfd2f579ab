#include "media/sources/sampled.h"

#include "media/sources/text.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::media {
namespace {

// ---------------------------------------------------------------------------
// Virtual IO: the file behind an fd. pread keeps the fd's own offset out of
// it, so two handles on one fd never disturb each other.

struct FileView {
    int fd = -1;
    sf_count_t pos = 0;
};

sf_count_t fileSize(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : 0;
}

sf_count_t viewLength(void* user)
{
    const auto* v = static_cast<FileView*>(user);
    return fileSize(v->fd);
}

sf_count_t viewSeek(sf_count_t offset, int whence, void* user)
{
    auto* v = static_cast<FileView*>(user);
    sf_count_t target = offset;
    if (whence == SEEK_CUR)
        target += v->pos;
    else if (whence == SEEK_END)
        target += viewLength(user);
    if (target < 0)
        return -1;
    v->pos = target;
    return target;
}

sf_count_t viewRead(void* dst, sf_count_t count, void* user)
{
    auto* v = static_cast<FileView*>(user);
    auto* out = static_cast<char*>(dst);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(v->fd, out + done, static_cast<size_t>(count - done), v->pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
        v->pos += n;
    }
    return done;
}

sf_count_t viewWrite(const void*, sf_count_t, void*)
{
    return 0;
}

sf_count_t viewTell(void* user)
{
    return static_cast<FileView*>(user)->pos;
}

SF_VIRTUAL_IO kViewIo = {viewLength, viewSeek, viewRead, viewWrite, viewTell};

// ---------------------------------------------------------------------------

class SampledSource final : public Source {
  public:
    explicit SampledSource(int fd) : fd_(fd) {}
    ~SampledSource() override
    {
        if (sf_)
            sf_close(sf_);
        ::close(fd_);
    }
    SampledSource(const SampledSource&) = delete;
    SampledSource& operator=(const SampledSource&) = delete;

    // Opens and checks the stream.
    OpenError open();

    AudioFormat format() const override { return format_; }
    std::int64_t read(float* out, std::int64_t frames) override;
    bool rewind() override;
    bool seek(std::int64_t frame) override;
    const char* kind() const override { return "sndfile"; }
    Tags tags() const override { return tags_; }
    std::int64_t length() const override { return length_; }

  private:
    bool reopen(SF_INFO& info);
    std::int64_t salvage(float* out, std::int64_t frames);
    std::string text(int which) const;

    int fd_;
    std::unique_ptr<FileView> view_; // the IO state behind sf_
    SNDFILE* sf_ = nullptr;
    AudioFormat format_;
    std::int64_t position_ = 0; // frames handed out since frame 0
    bool ended_ = false;
    bool damaged_ = false; // a decode error happened since the last (re)open
    Tags tags_;
    std::int64_t length_ = -1;
};

bool SampledSource::reopen(SF_INFO& info)
{
    auto view = std::make_unique<FileView>(FileView{fd_, 0});
    info = SF_INFO{};
    SNDFILE* sf = sf_open_virtual(&kViewIo, SFM_READ, &info, view.get());
    if (!sf)
        return false;
    if (sf_)
        sf_close(sf_);
    sf_ = sf;
    view_ = std::move(view);
    damaged_ = false;
    return true;
}

std::string SampledSource::text(int which) const
{
    const char* s = sf_get_string(sf_, which);
    return s ? tagText(s) : std::string();
}

OpenError SampledSource::open()
{
    SF_INFO info;
    if (!reopen(info)) {
        switch (sf_error(nullptr)) {
        case SF_ERR_UNRECOGNISED_FORMAT:
            return OpenError::NotSound;
        case SF_ERR_UNSUPPORTED_ENCODING:
            return OpenError::Unsupported;
        default:
            return OpenError::Damaged;
        }
    }
    // MPEG audio is the MP3 decoder's: libsndfile's own MPEG path stops at
    // a change of format, a bad frame or a header's frame count.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
        return OpenError::NotSound;
    if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < kMinRate || info.samplerate > kMaxRate)
        return OpenError::Unsupported;
    format_ = {info.samplerate, info.channels};
    if (info.frames > 0 && info.frames < SF_COUNT_MAX)
        length_ = info.frames;
    tags_ = {text(SF_STR_TITLE), text(SF_STR_ARTIST)};

    constexpr std::int64_t kProbeFrames = 4096;
    std::vector<float> probe(static_cast<std::size_t>(kProbeFrames * format_.channels));
    if (read(probe.data(), kProbeFrames) == 0)
        return OpenError::Damaged;
    if (!rewind())
        return OpenError::Damaged;
    return OpenError::None;
}

std::int64_t SampledSource::read(float* out, std::int64_t frames)
{
    if (ended_ || frames <= 0)
        return 0;
    std::int64_t done = 0;
    while (done < frames) {
        const sf_count_t n = sf_readf_float(sf_, out + done * format_.channels, frames - done);
        if (n > 0) {
            done += n;
            position_ += n;
            continue;
        }
        if (sf_error(sf_) != SF_ERR_NO_ERROR) {
            damaged_ = true;
            done += salvage(out + done * format_.channels, frames - done);
        }
        // Past a decode error the rest is not to be trusted: the stream ends.
        ended_ = true;
        break;
    }
    return done;
}

// A failing read may drop everything it decoded before the fault. Go back to
// where the last good read ended and take the frames one at a time up to it.
std::int64_t SampledSource::salvage(float* out, std::int64_t frames)
{
    if (sf_seek(sf_, position_, SEEK_SET) != position_)
        return 0;
    std::int64_t got = 0;
    while (got < frames && sf_readf_float(sf_, out + got * format_.channels, 1) == 1)
        ++got;
    position_ += got;
    return got;
}

bool SampledSource::rewind()
{
    // After a decode error the decoder's state is not to be trusted: start afresh.
    if (!damaged_ && sf_seek(sf_, 0, SEEK_SET) == 0) {
        position_ = 0;
        ended_ = false;
        return true;
    }
    SF_INFO info;
    if (!reopen(info))
        return false;
    if (info.channels != format_.channels || info.samplerate != format_.rate) {
        ended_ = true;
        return false;
    }
    position_ = 0;
    ended_ = false;
    return true;
}

bool SampledSource::seek(std::int64_t frame)
{
    frame = std::max<std::int64_t>(0, frame);
    if (length_ >= 0)
        frame = std::min(frame, length_);
    if (frame == 0)
        return rewind();
    // Past a decode error the decoder's state is not to be trusted, and
    // only a rewind starts it afresh. A failed seek goes back to where the
    // last read ended.
    if (damaged_)
        return false;
    if (sf_seek(sf_, frame, SEEK_SET) != frame) {
        sf_seek(sf_, position_, SEEK_SET);
        return false;
    }
    position_ = frame;
    ended_ = false;
    return true;
}

} // namespace

OpenResult openSampled(int fd)
{
    auto source = std::make_unique<SampledSource>(fd);
    const OpenError error = source->open();
    if (error != OpenError::None)
        return OpenResult::failed(error);
    return {std::move(source), {}, OpenError::None};
}

} // namespace corvane::media
