#include "media/sources/sampled.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::media {
namespace {

// ---------------------------------------------------------------------------
// Virtual IO: the file behind an fd, seen from byte `base` on. pread keeps the
// fd's own offset out of it, so two handles on one fd never disturb each other.

struct FileView {
    int fd = -1;
    sf_count_t base = 0;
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
    const sf_count_t size = fileSize(v->fd) - v->base;
    return size > 0 ? size : 0;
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
        const ssize_t n = ::pread(v->fd, out + done, static_cast<size_t>(count - done), v->base + v->pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
        v->pos += n;
    }
    return done;
}

sf_count_t viewWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t viewTell(void* user) { return static_cast<FileView*>(user)->pos; }

SF_VIRTUAL_IO kViewIo = {viewLength, viewSeek, viewRead, viewWrite, viewTell};

std::vector<std::uint8_t> readBytes(int fd, sf_count_t offset, std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    FileView view{fd, offset, 0};
    bytes.resize(static_cast<std::size_t>(viewRead(bytes.data(), static_cast<sf_count_t>(count), &view)));
    return bytes;
}

// ---------------------------------------------------------------------------
// MPEG audio frame sync. libsndfile finds an MPEG stream only at the start of
// the file or right behind one ID3v2 tag; anything else in front (junk, a
// second tag) needs the first real frame found here.

struct MpegFrame {
    int version = 0;  // 3 = MPEG-1, 2 = MPEG-2, 0 = MPEG-2.5
    int layer = 0;    // 1..3
    int rate = 0;
    int length = 0;   // bytes, header included
};

std::optional<MpegFrame> parseMpegHeader(const std::uint8_t* h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const int version = (h[1] >> 3) & 3;
    const int layerBits = (h[1] >> 1) & 3;
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    // Free-format streams (bitrate index 0) have no computable length; libsndfile
    // opens those itself when they start the file.
    if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3
        || (h[3] & 3) == 2)
        return std::nullopt;

    static constexpr int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr int kRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

    MpegFrame f;
    f.version = version;
    f.layer = 4 - layerBits;
    f.rate = kRates[version][rateIndex];
    const int bitrate = kBitrates[version == 3 ? 0 : 1][f.layer - 1][bitrateIndex] * 1000;
    if (f.layer == 1)
        f.length = (12 * bitrate / f.rate + padding) * 4;
    else if (f.layer == 3 && version != 3)
        f.length = 72 * bitrate / f.rate + padding;
    else
        f.length = 144 * bitrate / f.rate + padding;
    return f;
}

// Skips any number of ID3v2 tags in a row; returns the offset behind them.
sf_count_t skipId3v2Tags(int fd)
{
    sf_count_t offset = 0;
    for (;;) {
        const auto h = readBytes(fd, offset, 10);
        if (h.size() < 10 || h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xFF || h[4] == 0xFF
            || ((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0)
            return offset;
        const sf_count_t size = (sf_count_t{h[6]} << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
        const bool footer = h[3] >= 4 && (h[5] & 0x10) != 0;
        offset += 10 + size + (footer ? 10 : 0);
    }
}

// The first offset where two consecutive frames of one stream follow each other.
std::optional<sf_count_t> findMpegAudio(int fd)
{
    constexpr std::size_t kWindow = 512 * 1024;
    constexpr std::size_t kLongestFrame = 2881 + 4;
    const sf_count_t start = skipId3v2Tags(fd);
    const auto bytes = readBytes(fd, start, kWindow + kLongestFrame);
    for (std::size_t i = 0; i + 4 <= bytes.size() && i < kWindow; ++i) {
        const auto first = parseMpegHeader(&bytes[i]);
        if (!first)
            continue;
        const std::size_t next = i + static_cast<std::size_t>(first->length);
        if (next + 4 > bytes.size())
            continue;
        const auto second = parseMpegHeader(&bytes[next]);
        if (second && second->version == first->version && second->layer == first->layer
            && second->rate == first->rate)
            return start + static_cast<sf_count_t>(i);
    }
    return std::nullopt;
}

bool startsWithMpegAudio(int fd)
{
    const auto h = readBytes(fd, skipId3v2Tags(fd), 4);
    return h.size() == 4 && parseMpegHeader(h.data()).has_value();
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

    // Opens and checks the stream; returns the reason on failure, else "".
    std::string open();

    AudioFormat format() const override { return format_; }
    std::int64_t read(float* out, std::int64_t frames) override;
    bool rewind() override;
    const char* kind() const override { return "sndfile"; }

private:
    bool openAt(sf_count_t base, SF_INFO& info);
    std::int64_t salvage(float* out, std::int64_t frames);

    int fd_;
    std::unique_ptr<FileView> view_;  // the IO state behind sf_
    SNDFILE* sf_ = nullptr;
    sf_count_t base_ = 0;
    AudioFormat format_;
    std::int64_t position_ = 0;  // frames handed out since frame 0
    bool mpeg_ = false;
    bool ended_ = false;
    bool damaged_ = false;  // a decode error happened since the last (re)open
};

bool SampledSource::openAt(sf_count_t base, SF_INFO& info)
{
    auto view = std::make_unique<FileView>(FileView{fd_, base, 0});
    info = SF_INFO{};
    SNDFILE* sf = sf_open_virtual(&kViewIo, SFM_READ, &info, view.get());
    if (!sf)
        return false;
    if (sf_)
        sf_close(sf_);
    sf_ = sf;
    view_ = std::move(view);
    base_ = base;
    damaged_ = false;
    return true;
}

std::string SampledSource::open()
{
    SF_INFO info;
    if (!openAt(0, info)) {
        const int error = sf_error(nullptr);
        const std::string text = sf_strerror(nullptr);
        if (error == SF_ERR_UNRECOGNISED_FORMAT) {
            // libsndfile 1.2 ignores SF_INFO.format when reading anything but RAW,
            // so the view itself starts at the frame, where libsndfile's own
            // check recognises the stream.
            const auto start = findMpegAudio(fd_);
            if (!start)
                return "not a sound file libsndfile recognises";
            if (!openAt(*start, info))
                return "no decodable audio";
        } else if (startsWithMpegAudio(fd_)) {
            // libsndfile saw the MPEG stream but libmpg123 could not start decoding it.
            return "no decodable audio";
        } else {
            return "libsndfile cannot read it: " + text;
        }
    }
    if (info.channels < 1 || info.channels > kMaxChannels)
        return "unsupported channel count " + std::to_string(info.channels);
    if (info.samplerate < kMinRate || info.samplerate > kMaxRate)
        return "sample rate " + std::to_string(info.samplerate) + " Hz out of range";
    format_ = {info.samplerate, info.channels};
    mpeg_ = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;

    constexpr std::int64_t kProbeFrames = 4096;
    std::vector<float> probe(static_cast<std::size_t>(kProbeFrames * format_.channels));
    if (read(probe.data(), kProbeFrames) == 0)
        return "no decodable audio";
    if (!rewind())
        return "cannot return to the start of the stream";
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
        // Past a decode error the decoder may resync and carry on in another
        // format, so the stream ends here either way.
        ended_ = true;
        break;
    }
    return done;
}

// A failing MPEG read drops everything it decoded before the fault. Go back to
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
    // An MPEG stream starts afresh: libmpg123's seek to 0 is not bit-exact
    // behind some ID3v2 tags (measured on lena.mp3). After a decode error the
    // decoder's state is not to be trusted either.
    if (!mpeg_ && !damaged_ && sf_seek(sf_, 0, SEEK_SET) == 0) {
        position_ = 0;
        ended_ = false;
        return true;
    }
    SF_INFO info;
    if (!openAt(base_, info))
        return false;
    if (info.channels != format_.channels || info.samplerate != format_.rate) {
        ended_ = true;
        return false;
    }
    position_ = 0;
    ended_ = false;
    return true;
}

}  // namespace

OpenResult openSampled(int fd, const std::string& path)
{
    (void)path;  // reasons are short phrases; the caller names the file
    auto source = std::make_unique<SampledSource>(fd);
    std::string reason = source->open();
    if (!reason.empty())
        return {nullptr, std::move(reason)};
    return {std::move(source), {}};
}

}  // namespace corvane::media
