#include "media/sources/ogg.h"

#include "media/sources/fd_reader.h"
#include "media/sources/reformat.h"
#include "media/sources/text.h"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <opusfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace corvane::media {
namespace {

constexpr int kOpusRate = 48000;
// Frames asked of libvorbisfile at a time; libopusfile's largest packet is
// 120 ms at 48 kHz.
constexpr int kVorbisBlock = 4096;
constexpr int kOpusBlock = 5760;

// Where channel w of WAV's order (WAVEFORMATEXTENSIBLE's default masks, as
// the outputs map them) is in Vorbis's order (Vorbis I, section 4.3.9; also
// Opus's channel mapping family 1). Identity for 1, 2 and 4 channels.
const int* wavOrder(int channels)
{
    static constexpr int k3[] = {0, 2, 1};
    static constexpr int k5[] = {0, 2, 1, 3, 4};
    static constexpr int k6[] = {0, 2, 1, 5, 3, 4};
    static constexpr int k7[] = {0, 2, 1, 6, 5, 3, 4};
    static constexpr int k8[] = {0, 2, 1, 7, 5, 6, 3, 4};
    switch (channels) {
    case 3:
        return k3;
    case 5:
        return k5;
    case 6:
        return k6;
    case 7:
        return k7;
    case 8:
        return k8;
    default:
        return nullptr;
    }
}

// The value of the first `key`=value comment, as UTF-8.
template <typename Comments> std::string comment(const Comments* c, std::string_view key)
{
    if (!c)
        return {};
    for (int i = 0; i < c->comments; ++i) {
        if (!c->user_comments[i] || c->comment_lengths[i] <= static_cast<int>(key.size()))
            continue;
        const std::string_view entry(c->user_comments[i], static_cast<std::size_t>(c->comment_lengths[i]));
        if (entry[key.size()] != '=')
            continue;
        const bool same = std::equal(key.begin(), key.end(), entry.begin(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        });
        if (same)
            return tagText(entry.substr(key.size() + 1));
    }
    return {};
}

// ---------------------------------------------------------------------------
// The two libraries behind one face.

enum class Status { Audio, Hole, End, Error };

class Codec {
  public:
    virtual ~Codec() = default;
    // Opens the stream from the reader's byte 0.
    virtual OpenError open(FdReader& reader) = 0;
    virtual int links() const = 0;
    virtual AudioFormat format(int link) const = 0;
    // The link's length in its own frames, from its granule positions; < 0
    // when unknown.
    virtual std::int64_t frames(int link) const = 0;
    virtual Tags tags(int link) const = 0;
    // The next block, interleaved in WAV's channel order and in its link's
    // format, into `out`: `frames` frames (0 is possible) of link `link`.
    virtual Status decode(std::vector<float>& out, std::int64_t& frames, int& link) = 0;
    // To `frame` of the whole stream, counted as frames() counts them.
    virtual bool seek(std::int64_t frame) = 0;
    // Where the next frame decode() gives lies, counted so too.
    virtual std::int64_t tell() const = 0;
    // Frames to decode and drop ahead of a seek's target for the frames
    // from the target on to be those of reading on.
    virtual std::int64_t preroll() const = 0;
};

class VorbisCodec final : public Codec {
  public:
    VorbisCodec() = default;
    ~VorbisCodec() override
    {
        if (open_)
            ov_clear(&vf_);
    }
    VorbisCodec(const VorbisCodec&) = delete;
    VorbisCodec& operator=(const VorbisCodec&) = delete;

    OpenError open(FdReader& reader) override
    {
        static constexpr ov_callbacks kCallbacks = {
            [](void* buffer, std::size_t size, std::size_t count, void* self) -> std::size_t {
                if (size == 0)
                    return 0;
                const long n = static_cast<FdReader*>(self)->read(buffer, size * count);
                return n > 0 ? static_cast<std::size_t>(n) / size : 0;
            },
            [](void* self, ogg_int64_t offset, int whence) {
                return static_cast<FdReader*>(self)->seek(offset, whence) ? 0 : -1;
            },
            nullptr, // the source closes the fd
            [](void* self) { return static_cast<long>(static_cast<FdReader*>(self)->pos); },
        };
        reader.pos = 0;
        const int rc = ov_open_callbacks(&reader, &vf_, nullptr, 0, kCallbacks);
        if (rc != 0) // libvorbisfile has cleared the handle itself
            return rc == OV_EVERSION ? OpenError::Unsupported : OpenError::Damaged;
        open_ = true;
        // libvorbisfile 1.3.7 leaves a chain whose first link is short (up
        // to 2 s, measured) at its second link: the first is never played.
        // From byte 0 it reads every link.
        return ov_raw_seek(&vf_, 0) == 0 ? OpenError::None : OpenError::Damaged;
    }

    int links() const override { return static_cast<int>(ov_streams(const_cast<OggVorbis_File*>(&vf_))); }

    AudioFormat format(int link) const override
    {
        const vorbis_info* vi = ov_info(const_cast<OggVorbis_File*>(&vf_), link);
        return vi ? AudioFormat{static_cast<int>(vi->rate), vi->channels} : AudioFormat{0, 0};
    }

    std::int64_t frames(int link) const override { return ov_pcm_total(const_cast<OggVorbis_File*>(&vf_), link); }

    Tags tags(int link) const override
    {
        const vorbis_comment* vc = ov_comment(const_cast<OggVorbis_File*>(&vf_), link);
        return {comment(vc, "TITLE"), comment(vc, "ARTIST")};
    }

    Status decode(std::vector<float>& out, std::int64_t& frames, int& link) override
    {
        float** pcm = nullptr;
        int bitstream = 0;
        const long n = ov_read_float(&vf_, &pcm, kVorbisBlock, &bitstream);
        if (n == 0)
            return Status::End;
        if (n == OV_HOLE)
            return Status::Hole;
        if (n < 0)
            return Status::Error;
        const int channels = format(bitstream).channels;
        if (channels < 1)
            return Status::Error;
        out.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
        const int* order = wavOrder(channels);
        for (int c = 0; c < channels; ++c) {
            const float* in = pcm[order ? order[c] : c];
            float* o = out.data() + c;
            for (long i = 0; i < n; ++i, o += channels)
                *o = in[i];
        }
        frames = n;
        link = bitstream;
        return Status::Audio;
    }

    bool seek(std::int64_t frame) override { return ov_pcm_seek(&vf_, frame) == 0; }
    std::int64_t tell() const override { return ov_pcm_tell(const_cast<OggVorbis_File*>(&vf_)); }
    // A Vorbis block depends on the one before it alone, which
    // libvorbisfile decodes itself.
    std::int64_t preroll() const override { return 0; }

  private:
    OggVorbis_File vf_{};
    bool open_ = false;
};

class OpusCodec final : public Codec {
  public:
    OpusCodec() = default;
    ~OpusCodec() override
    {
        if (of_)
            op_free(of_);
    }
    OpusCodec(const OpusCodec&) = delete;
    OpusCodec& operator=(const OpusCodec&) = delete;

    OpenError open(FdReader& reader) override
    {
        static constexpr OpusFileCallbacks kCallbacks = {
            [](void* self, unsigned char* buffer, int bytes) {
                return bytes <= 0 ? 0
                                  : static_cast<int>(static_cast<FdReader*>(self)->read(buffer, std::size_t(bytes)));
            },
            [](void* self, opus_int64 offset, int whence) {
                return static_cast<FdReader*>(self)->seek(offset, whence) ? 0 : -1;
            },
            [](void* self) { return static_cast<opus_int64>(static_cast<FdReader*>(self)->pos); },
            nullptr, // the source closes the fd
        };
        reader.pos = 0;
        int error = 0;
        of_ = op_open_callbacks(&reader, &kCallbacks, nullptr, 0, &error);
        if (!of_)
            return error == OP_EIMPL || error == OP_EVERSION ? OpenError::Unsupported : OpenError::Damaged;
        // RFC 7845, 5.1: the header's output gain is applied (libopusfile's
        // default, asked for here in so many words); no gain of its own.
        op_set_gain_offset(of_, OP_HEADER_GAIN, 0);
        return OpenError::None;
    }

    int links() const override { return op_link_count(of_); }
    AudioFormat format(int link) const override { return {kOpusRate, op_channel_count(of_, link)}; }
    std::int64_t frames(int link) const override { return op_pcm_total(of_, link); }
    Tags tags(int link) const override
    {
        const OpusTags* t = op_tags(of_, link);
        return {comment(t, "TITLE"), comment(t, "ARTIST")};
    }

    Status decode(std::vector<float>& out, std::int64_t& frames, int& link) override
    {
        raw_.resize(static_cast<std::size_t>(kOpusBlock) * kMaxChannels);
        int li = 0;
        const int n = op_read_float(of_, raw_.data(), static_cast<int>(raw_.size()), &li);
        if (n == 0)
            return Status::End;
        if (n == OP_HOLE)
            return Status::Hole;
        if (n < 0)
            return Status::Error;
        const OpusHead* head = op_head(of_, li);
        if (!head)
            return Status::Error;
        const int channels = head->channel_count;
        const int* order = head->mapping_family == 1 ? wavOrder(channels) : nullptr;
        const auto samples = static_cast<std::size_t>(n) * static_cast<std::size_t>(channels);
        out.resize(samples);
        if (!order) {
            std::memcpy(out.data(), raw_.data(), samples * sizeof(float));
        } else {
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < channels; ++c)
                    out[std::size_t(i * channels + c)] = raw_[std::size_t(i * channels + order[c])];
        }
        frames = n;
        link = li;
        return Status::Audio;
    }

    bool seek(std::int64_t frame) override { return op_pcm_seek(of_, frame) == 0; }
    std::int64_t tell() const override { return op_pcm_tell(of_); }
    // libopusfile starts 80 ms ahead of a target (RFC 7845, 4.6), after
    // which the decoder's state is close to that of reading on but not
    // equal; a second on, it is the same (measured: after 0.5 s, bit for bit).
    std::int64_t preroll() const override { return kOpusRate; }

  private:
    OggOpusFile* of_ = nullptr;
    std::vector<float> raw_; // libopusfile's output, in Vorbis's channel order
};

// Whether the file behind `fd` is Ogg pages end to end, each whole (its
// CRC right), no stream's granule position going back. The libraries'
// seeks bisect over the pages; on bytes between them (damage, garbage) they
// can leave their handle broken, to the point of overrunning memory in
// libogg (found by fuzz_ogg: libvorbisfile 1.3.7's ov_pcm_seek), so they
// are asked to seek in such files alone.
bool pagesWhole(int fd)
{
    static constexpr auto kCrc = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    FdReader reader{fd, 0};
    auto readFully = [&](std::uint8_t* to, std::size_t bytes) {
        while (bytes > 0) {
            const long n = reader.read(to, bytes);
            if (n <= 0)
                return false;
            to += n;
            bytes -= std::size_t(n);
        }
        return true;
    };
    std::vector<std::uint8_t> page(27 + 255 + 255 * 255);
    std::vector<std::pair<std::uint32_t, std::int64_t>> granules; // per serial number
    while (reader.pos < st.st_size) {
        if (!readFully(page.data(), 27) || std::memcmp(page.data(), "OggS", 4) != 0 || page[4] != 0)
            return false;
        const std::size_t segments = page[26];
        if (!readFully(page.data() + 27, segments))
            return false;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i)
            body += page[27 + i];
        const std::size_t length = 27 + segments + body;
        if (!readFully(page.data() + 27 + segments, body))
            return false;
        std::uint32_t stored = 0, crc = 0;
        for (int i = 0; i < 4; ++i) {
            stored |= std::uint32_t(page[std::size_t(22 + i)]) << (8 * i);
            page[std::size_t(22 + i)] = 0;
        }
        for (std::size_t i = 0; i < length; ++i)
            crc = (crc << 8) ^ kCrc[((crc >> 24) ^ page[i]) & 0xff];
        if (crc != stored)
            return false;
        std::uint32_t serial = 0;
        std::int64_t granule = 0;
        for (int i = 0; i < 4; ++i)
            serial |= std::uint32_t(page[std::size_t(14 + i)]) << (8 * i);
        for (int i = 0; i < 8; ++i)
            granule |= std::int64_t(page[std::size_t(6 + i)]) << (8 * i);
        auto it = std::find_if(granules.begin(), granules.end(), [&](const auto& g) { return g.first == serial; });
        if (it == granules.end())
            granules.emplace_back(serial, granule);
        else if (granule != -1 && granule < it->second)
            return false;
        else if (granule != -1)
            it->second = granule;
    }
    return true;
}

// ---------------------------------------------------------------------------

bool inRange(AudioFormat f)
{
    return f.rate >= kMinRate && f.rate <= kMaxRate && f.channels >= 1 && f.channels <= kMaxChannels;
}

// A link of the chain: its own format, and where it lies in the library's
// frames (native) and in the stream's (out, at the first link's format).
struct Link {
    AudioFormat format;
    std::int64_t nativeStart = 0, nativeFrames = 0;
    std::int64_t outStart = 0, outFrames = 0;
};

// The frames a link of `frames` frames at `from` yields at `to`'s rate.
std::int64_t framesAt(std::int64_t frames, AudioFormat from, AudioFormat to)
{
    return from.rate == to.rate ? frames : std::llround(double(frames) * to.rate / from.rate);
}

class OggSource final : public Source {
  public:
    OggSource(int fd, OggCodec codec) : codec_(codec) { reader_.fd = fd; }
    ~OggSource() override
    {
        decoder_.reset();
        ::close(reader_.fd);
    }
    OggSource(const OggSource&) = delete;
    OggSource& operator=(const OggSource&) = delete;

    OpenError open();

    AudioFormat format() const override { return format_; }
    std::int64_t read(float* out, std::int64_t frames) override;
    bool rewind() override;
    bool seek(std::int64_t frame) override;
    const char* kind() const override { return codec_ == OggCodec::Opus ? "opus" : "vorbis"; }
    Tags tags() const override { return tags_; }
    std::int64_t length() const override { return length_; }

  private:
    enum class Step { Audio, Nothing, End };
    Step decode();
    Step pend(float* frames, std::int64_t count);
    Step finishDecoding();
    bool enterLink(int link);
    void finishSegment();
    OpenError reopen();
    void readLinks();
    void resetReading(int link);
    bool land(int link, std::int64_t native);
    bool libraryMaySeek();

    FdReader reader_;
    OggCodec codec_;
    std::unique_ptr<Codec> decoder_;
    AudioFormat format_; // the first link's, kept for the stream's whole life
    std::vector<Link> links_;
    bool positionsKnown_ = false; // every link's length is known
    // The stream's own positions have been seen to disagree with the frames
    // it gives (a damaged page, timestamps that lie): seeks then decode.
    // Kept across rewinds.
    bool untrusted_ = false;
    // pagesWhole() of the file, when it was last found, and its size and
    // modification time then.
    int pagesWhole_ = -1; // -1 not looked at yet
    off_t walkedSize_ = -1;
    struct timespec walkedTime_ {};
    Tags tags_;
    std::int64_t length_ = -1;

    // Reading, since the (re)start or the last seek.
    std::unique_ptr<Reformatter> reformat_;
    int link_ = -1;                // the link being read; -1 before the first block
    bool codecDone_ = false;       // the library has ended or failed: nothing more is asked of it
    bool ended_ = false;           // read() hands out nothing more
    std::int64_t segmentIn_ = 0;   // frames of the current link pushed into the Reformatter
    std::int64_t segmentOut_ = 0;  // and the frames it gave for them
    std::int64_t skip_ = 0;        // frames still to drop (a seek that decodes up to its target)
    std::int64_t nativeAt_ = -1;   // the library's position of the next frame, as reading on counts it
    bool landed_ = false;          // reading goes on from where the library seeked to
    std::vector<float> block_;     // the library's last block, in its link's format
    std::vector<float> converted_; // a resampler's tail, converted frames
    const float* pending_ = nullptr;
    std::int64_t pendingFrames_ = 0;
    std::array<float, kMaxChannels> last_{}; // the last frame handed out
    std::int64_t rampLeft_ = 0;              // frames after a hole still to lead in from last_
};

// After a damaged page the sound goes on from the last frame played before
// it, over 25 ms (a raised cosine from that frame to the new sound): the two
// sides of a hole do not meet, and the first frames after one are off while
// the decoder's state catches up (Vorbis overlaps the first block after the
// hole with the last one before it, up to 23 ms at 44.1 kHz; Opus's
// predictors start from the wrong past). Without this, a hole clicks.
std::int64_t holeRampFrames(AudioFormat f)
{
    return std::max(1, f.rate / 40);
}

void OggSource::readLinks()
{
    links_.clear();
    positionsKnown_ = true;
    std::int64_t native = 0, out = 0;
    const int count = decoder_->links();
    for (int i = 0; i < count; ++i) {
        Link l;
        l.format = decoder_->format(i);
        l.nativeStart = native;
        l.nativeFrames = decoder_->frames(i);
        l.outStart = out;
        if (l.nativeFrames < 0)
            positionsKnown_ = false;
        if (!inRange(l.format)) // the stream ends where such a link starts
            break;
        l.outFrames = framesAt(std::max<std::int64_t>(l.nativeFrames, 0), l.format, format_);
        native += l.nativeFrames;
        out += l.outFrames;
        links_.push_back(l);
    }
    length_ = positionsKnown_ && !links_.empty() ? out : -1;
}

// The reading state for a stream about to give the first frame of `link`
// (-1: of whichever link the library gives first).
void OggSource::resetReading(int link)
{
    reformat_ = std::make_unique<Reformatter>(format_);
    converted_.clear();
    pending_ = nullptr;
    pendingFrames_ = 0;
    segmentIn_ = segmentOut_ = 0;
    skip_ = 0;
    codecDone_ = false;
    ended_ = false;
    last_ = {};
    rampLeft_ = 0;
    nativeAt_ = decoder_ ? decoder_->tell() : -1;
    landed_ = false;
    link_ = link;
    if (link >= 0 && !(links_[std::size_t(link)].format == format_))
        reformat_->begin(links_[std::size_t(link)].format, converted_);
}

OpenError OggSource::reopen()
{
    decoder_.reset();
    if (codec_ == OggCodec::Opus)
        decoder_ = std::make_unique<OpusCodec>();
    else
        decoder_ = std::make_unique<VorbisCodec>();
    const OpenError error = decoder_->open(reader_);
    if (error != OpenError::None) {
        decoder_.reset();
        return error;
    }
    if (decoder_->links() < 1)
        return OpenError::Damaged;
    if (format_.rate == 0) { // the first open: the first link's format is the stream's
        format_ = decoder_->format(0);
        if (!inRange(format_))
            return OpenError::Unsupported;
    }
    readLinks();
    resetReading(-1);
    if (nativeAt_ != 0) // the stream's positions do not start at 0
        untrusted_ = true;
    return links_.empty() ? OpenError::Damaged : OpenError::None;
}

// Ends a converted link: the resampler's tail, cut or its last frame held so
// that the link gives exactly framesAt() of the frames it had.
void OggSource::finishSegment()
{
    if (reformat_->passThrough())
        return;
    const auto channels = static_cast<std::size_t>(format_.channels);
    const std::size_t before = converted_.size();
    reformat_->finish(converted_);
    segmentOut_ += static_cast<std::int64_t>((converted_.size() - before) / channels);
    const AudioFormat from = link_ >= 0 && link_ < int(links_.size()) ? links_[std::size_t(link_)].format : format_;
    const std::int64_t want = framesAt(segmentIn_, from, format_);
    if (segmentOut_ > want) {
        const auto cut =
            std::min<std::size_t>(static_cast<std::size_t>(segmentOut_ - want), converted_.size() / channels);
        converted_.resize(converted_.size() - cut * channels);
    } else if (segmentOut_ < want && segmentIn_ > 0) {
        std::array<float, kMaxChannels> last{};
        if (converted_.size() >= channels)
            std::copy(converted_.end() - std::ptrdiff_t(channels), converted_.end(), last.begin());
        for (std::int64_t i = segmentOut_; i < want; ++i)
            converted_.insert(converted_.end(), last.begin(), last.begin() + std::ptrdiff_t(channels));
    }
    segmentIn_ = segmentOut_ = 0;
}

// At the first block of `link`: the link before it ends, and this one starts
// a segment of its own when it is converted (so that its frames depend on
// it alone, and a seek can start it afresh). False when the link cannot be
// played: the stream ends there.
bool OggSource::enterLink(int link)
{
    if (link < 0 || link >= int(links_.size()))
        return false;
    const AudioFormat f = links_[std::size_t(link)].format;
    const bool wasConverted = !reformat_->passThrough();
    if (wasConverted || !(f == format_)) {
        finishSegment();
        if (!reformat_->begin(f, converted_))
            return false;
    }
    link_ = link;
    return true;
}

// The end of what the library gives: the last converted link's tail. An end
// before the links' own lengths say (a decoding error, a cut file) leaves
// positions past it that reading on never reaches.
OggSource::Step OggSource::finishDecoding()
{
    codecDone_ = true;
    if (!positionsKnown_ || links_.empty() || nativeAt_ < links_.back().nativeStart + links_.back().nativeFrames)
        untrusted_ = true;
    converted_.clear();
    finishSegment();
    const Step step = pend(converted_.data(), static_cast<std::int64_t>(converted_.size()) / format_.channels);
    return step == Step::Audio ? step : Step::End;
}

// Decodes the next block into pending_. Audio: pending_ holds frames.
// Nothing: a block without output (a hole, a resampler filling up). End: the
// stream is over.
OggSource::Step OggSource::decode()
{
    if (codecDone_)
        return Step::End;
    std::int64_t frames = 0;
    int link = 0;
    switch (decoder_->decode(block_, frames, link)) {
    case Status::Hole:
        untrusted_ = true;
        rampLeft_ = holeRampFrames(format_);
        return Step::Nothing;
    case Status::End:
    case Status::Error:
        return finishDecoding();
    case Status::Audio:
        break;
    }
    const std::int64_t now = decoder_->tell();
    if (now != nativeAt_ + frames)
        untrusted_ = true;
    nativeAt_ = now;
    // After a seek, nothing past a link's own end plays: in a stream whose
    // timestamps lie, a library that has seeked can run on past where
    // reading from the start stops.
    if (landed_ && link >= 0 && link < int(links_.size())) {
        const std::int64_t end = links_[std::size_t(link)].nativeStart + links_[std::size_t(link)].nativeFrames;
        if (now > end) {
            untrusted_ = true;
            frames -= std::min(frames, now - end);
            if (frames == 0)
                return Step::Nothing;
        }
    }
    converted_.clear();
    if (link != link_ && !enterLink(link))
        return finishDecoding();
    if (reformat_->passThrough()) {
        if (converted_.empty())
            return pend(block_.data(), frames);
        converted_.insert(converted_.end(), block_.begin(), block_.begin() + std::ptrdiff_t(frames * format_.channels));
    } else {
        const std::size_t before = converted_.size();
        if (!reformat_->push(block_.data(), frames, converted_))
            return finishDecoding();
        segmentIn_ += frames;
        segmentOut_ += static_cast<std::int64_t>(converted_.size() - before) / format_.channels;
    }
    return pend(converted_.data(), static_cast<std::int64_t>(converted_.size()) / format_.channels);
}

// `count` frames at `frames` (block_'s or converted_'s) become the pending
// ones, led in from the last frame played where a hole lies just before.
OggSource::Step OggSource::pend(float* frames, std::int64_t count)
{
    const int channels = format_.channels;
    const std::int64_t ramp = holeRampFrames(format_);
    for (std::int64_t i = 0; i < count && rampLeft_ > 0; ++i, --rampLeft_) {
        const double w = 0.5 - 0.5 * std::cos(M_PI * double(ramp - rampLeft_ + 1) / double(ramp + 1));
        for (int c = 0; c < channels; ++c) {
            float& x = frames[i * channels + c];
            x = static_cast<float>(last_[std::size_t(c)] + (x - last_[std::size_t(c)]) * w);
        }
    }
    pending_ = frames;
    pendingFrames_ = count;
    return count > 0 ? Step::Audio : Step::Nothing;
}

std::int64_t OggSource::read(float* out, std::int64_t frames)
{
    std::int64_t done = 0;
    while (done < frames && !ended_) {
        if (pendingFrames_ == 0) {
            if (decode() == Step::End)
                ended_ = true;
            continue;
        }
        if (skip_ > 0) {
            const std::int64_t n = std::min(skip_, pendingFrames_);
            pending_ += n * format_.channels;
            pendingFrames_ -= n;
            skip_ -= n;
            std::copy(pending_ - format_.channels, pending_, last_.begin());
            continue;
        }
        const std::int64_t n = std::min(pendingFrames_, frames - done);
        const auto samples = static_cast<std::size_t>(n * format_.channels);
        std::memcpy(out + done * format_.channels, pending_, samples * sizeof(float));
        pending_ += samples;
        pendingFrames_ -= n;
        done += n;
        std::copy(pending_ - format_.channels, pending_, last_.begin());
    }
    return done;
}

// A fresh decoder from the first byte: the libraries' own seek to 0 is exact,
// but after damage their state is not to be trusted.
bool OggSource::rewind()
{
    if (reopen() != OpenError::None) {
        ended_ = true;
        return false;
    }
    return true;
}

// The library to `native` in link `link`, starting its preroll ahead (not
// before the link's start) and decoding up to it, the rest of the block
// pending. False when the library does not land where asked, or meets
// damage or another link on the way.
bool OggSource::land(int link, std::int64_t native)
{
    const Link& l = links_[std::size_t(link)];
    std::int64_t at = std::max(l.nativeStart, native - decoder_->preroll());
    if (!decoder_->seek(at) || decoder_->tell() != at)
        return false;
    resetReading(link);
    while (at < native) {
        std::int64_t frames = 0;
        int from = 0;
        const Status status = decoder_->decode(block_, frames, from);
        untrusted_ = untrusted_ || status == Status::Hole;
        if (status != Status::Audio || from != link)
            return false;
        at += frames;
        if (decoder_->tell() != at)
            return false;
        if (at > native) {
            const std::int64_t keep = at - native;
            pending_ = block_.data() + (frames - keep) * format_.channels;
            pendingFrames_ = keep;
        }
    }
    nativeAt_ = at;
    landed_ = true;
    return true;
}

// Whether the library's own seek may be used: the positions have never been
// seen to disagree with reading on, and the file's pages are whole and in
// order (looked at once, and again when the file has changed).
bool OggSource::libraryMaySeek()
{
    if (untrusted_ || !positionsKnown_ || links_.empty())
        return false;
    struct stat st {};
    if (::fstat(reader_.fd, &st) != 0)
        return false;
    if (pagesWhole_ < 0 || st.st_size != walkedSize_ || st.st_mtim.tv_sec != walkedTime_.tv_sec ||
        st.st_mtim.tv_nsec != walkedTime_.tv_nsec) {
        pagesWhole_ = pagesWhole(reader_.fd) ? 1 : 0;
        walkedSize_ = st.st_size;
        walkedTime_ = st.st_mtim;
    }
    if (pagesWhole_ == 0)
        untrusted_ = true; // damage not met yet, or bytes between pages
    return pagesWhole_ == 1;
}

bool OggSource::seek(std::int64_t frame)
{
    if (frame <= 0)
        return rewind();
    if (!decoder_)
        return false;
    // In a damaged stream the library's positions count the lost frames and
    // reading on does not: only decoding finds the frame.
    const bool library = libraryMaySeek();
    if (library && frame >= length_) {
        resetReading(-1);
        codecDone_ = ended_ = true;
        return true;
    }
    if (library) {
        std::size_t k = links_.size() - 1;
        while (k > 0 && links_[k].outStart > frame)
            --k;
        const Link& l = links_[k];
        if (l.format == format_ ? land(int(k), l.nativeStart + frame - l.outStart) : land(int(k), l.nativeStart)) {
            if (!(l.format == format_))
                skip_ = frame - l.outStart;
            return true;
        }
    }
    // From frame 0, decoding up to the target.
    if (!rewind())
        return false;
    skip_ = frame;
    return true;
}

OpenError OggSource::open()
{
    const OpenError error = reopen();
    if (error != OpenError::None)
        return error;
    for (int i = 0; i < int(links_.size()) && tags_.title.empty() && tags_.artist.empty(); ++i)
        tags_ = decoder_->tags(i);
    // Up to the first sound.
    while (pendingFrames_ == 0) {
        if (decode() == Step::End)
            return OpenError::Damaged;
    }
    return OpenError::None;
}

} // namespace

OggCodec oggCodecOf(std::span<const std::uint8_t> head)
{
    // Every stream's first page (beginning of stream, flag 2) comes before
    // any other page; its body starts with the stream's identification packet.
    std::size_t at = 0;
    while (at + 27 <= head.size()) {
        const std::uint8_t* page = head.data() + at;
        if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0 || (page[5] & 0x02) == 0)
            break;
        const std::size_t segments = page[26];
        std::size_t body = 0;
        if (at + 27 + segments > head.size())
            break;
        for (std::size_t i = 0; i < segments; ++i)
            body += page[27 + i];
        const std::uint8_t* packet = page + 27 + segments;
        const std::size_t have = std::min(body, head.size() - (at + 27 + segments));
        if (have >= 7 && std::memcmp(packet, "\x01vorbis", 7) == 0)
            return OggCodec::Vorbis;
        if (have >= 8 && std::memcmp(packet, "OpusHead", 8) == 0)
            return OggCodec::Opus;
        at += 27 + segments + body;
    }
    return OggCodec::None;
}

OpenResult openOgg(int fd, OggCodec codec)
{
    if (codec == OggCodec::None) {
        ::close(fd);
        return OpenResult::failed(OpenError::NotSound);
    }
    auto source = std::make_unique<OggSource>(fd, codec);
    const OpenError error = source->open();
    if (error != OpenError::None)
        return OpenResult::failed(error);
    return {std::move(source), {}, OpenError::None};
}

} // namespace corvane::media
