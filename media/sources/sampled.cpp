#include "media/sources/sampled.h"

#include "media/sources/text.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
// The encoding a WAV file names in its fmt chunk, for the reason when
// libsndfile refuses it.

std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The format tag of the first fmt chunk of a RIFF or RF64 WAVE file within
// the first bytes `head` (the sub-format's for WAVE_FORMAT_EXTENSIBLE), or 0.
std::uint16_t wavFormatTag(const std::vector<std::uint8_t>& head)
{
    const auto at = [&](std::size_t pos, const char* id) {
        return pos + 4 <= head.size() && std::equal(id, id + 4, head.begin() + static_cast<std::ptrdiff_t>(pos));
    };
    if (!(at(0, "RIFF") || at(0, "RF64")) || !at(8, "WAVE"))
        return 0;
    for (std::size_t pos = 12; pos + 8 <= head.size();) {
        const std::uint32_t size = le16(&head[pos + 4]) | (std::uint32_t{le16(&head[pos + 6])} << 16);
        if (at(pos, "fmt ") && size >= 2 && pos + 10 <= head.size()) {
            const std::uint16_t tag = le16(&head[pos + 8]);
            // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the tag.
            if (tag == 0xFFFE && size >= 26 && pos + 34 <= head.size())
                return le16(&head[pos + 32]);
            return tag;
        }
        if (size > head.size())
            break;
        pos += 8 + size + (size & 1);
    }
    return 0;
}

std::uint16_t wavFormatTag(int fd)
{
    std::vector<std::uint8_t> head(4096);
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return wavFormatTag(head);
}

// Whether a WAV format tag names MPEG audio, the MP3 decoder's.
bool isMpegTag(std::uint16_t tag)
{
    return tag == 0x0050 || tag == 0x0055;
}

// The name of WAV encoding `tag` when libsndfile does not decode it, as its
// maker calls it, or "" for one it decodes (or 0: no WAV at all).
std::string undecodedWavEncoding(std::uint16_t tag)
{
    switch (tag) {
    case 0x0000: // not a WAV
    case 0x0001: // PCM
    case 0x0002: // MS ADPCM
    case 0x0003: // IEEE float
    case 0x0006: // A-law
    case 0x0007: // mu-law
    case 0x0011: // IMA ADPCM
    case 0x0031: // GSM 6.10
    case 0x0040: // G.721 ADPCM
    case 0x0050: // MPEG layer I or II
    case 0x0055: // MPEG layer III
        return {};
    case 0x0092:
    case 0x2000:
        return "AC-3";
    case 0x2001:
        return "DTS";
    case 0x00FF:
    case 0x1600:
    case 0x1610:
    case 0x706D:
        return "AAC";
    case 0x0160:
    case 0x0161:
    case 0x0162:
    case 0x0163:
        return "Windows Media Audio";
    case 0x0022:
        return "DSP Group TrueSpeech";
    case 0xF1AC:
        return "FLAC";
    default:
        break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "WAV format 0x%04X", static_cast<unsigned>(tag));
    return text;
}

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

    // Opens and checks the stream; on failure, the refusal.
    OpenResult open();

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

OpenResult SampledSource::open()
{
    SF_INFO info;
    if (!reopen(info)) {
        const int error = sf_error(nullptr);
        if (error == SF_ERR_UNRECOGNISED_FORMAT)
            return OpenResult::failed(OpenError::NotSound);
        // libsndfile calls an encoding it does not know a malformed header.
        const std::uint16_t tag = wavFormatTag(fd_);
        if (isMpegTag(tag))
            return OpenResult::failed(OpenError::NotSound);
        if (std::string encoding = undecodedWavEncoding(tag); !encoding.empty())
            return OpenResult::failed(OpenError::Unsupported, encoding);
        if (error == SF_ERR_UNSUPPORTED_ENCODING)
            return OpenResult::failed(OpenError::Unsupported);
        return OpenResult::failed(OpenError::Damaged);
    }
    // MPEG audio is the MP3 decoder's, also inside a WAV: libsndfile's own
    // MPEG path stops at a change of format, a bad frame or a header's frame
    // count, and its seek to frame 0 does not give the same samples again.
    const int encoding = info.format & SF_FORMAT_SUBMASK;
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG || encoding == SF_FORMAT_MPEG_LAYER_I ||
        encoding == SF_FORMAT_MPEG_LAYER_II || encoding == SF_FORMAT_MPEG_LAYER_III)
        return OpenResult::failed(OpenError::NotSound);
    if (OpenResult refused = refusalFor({info.samplerate, info.channels}); refused.error != OpenError::None)
        return refused;
    format_ = {info.samplerate, info.channels};
    if (info.frames > 0 && info.frames < SF_COUNT_MAX)
        length_ = info.frames;
    tags_ = {text(SF_STR_TITLE), text(SF_STR_ARTIST)};

    constexpr std::int64_t kProbeFrames = 4096;
    std::vector<float> probe(static_cast<std::size_t>(kProbeFrames * format_.channels));
    if (read(probe.data(), kProbeFrames) == 0 || !rewind())
        return OpenResult::failed(OpenError::Damaged);
    return {};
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
    OpenResult result = source->open();
    if (result.error == OpenError::None)
        result.source = std::move(source);
    return result;
}

} // namespace corvane::media
