#pragma once
// What the Ogg decoder must do with any input: shared by the Ogg fuzzer and
// the test that replays its regression inputs (tests/media/sources/ogg/).
//
// The bytes, opened as Vorbis and as Opus whatever their first page says,
// are refused with a reason, or play: a format in range, some frames (at
// most kOggMaxFrames are read, by default), none NaN or infinite. A rewind gives the same
// frames again, bit for bit, in the same format. Where the whole stream was
// read, a seek into it (to a frame the input itself chooses) leaves exactly
// the frames after the target, and for Vorbis the very frames reading on
// gave.

#include "media/sources/ogg.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace corvane::fuzz {

inline constexpr std::int64_t kOggMaxFrames = 1 << 16;

// Up to `most` frames of `source`, read in blocks of 1000; false when a read
// gives a count out of range or a sample that is not finite.
inline bool readOgg(media::Source& source, std::vector<float>& all, std::int64_t most = kOggMaxFrames)
{
    constexpr std::int64_t kBlock = 1000;
    const int channels = source.format().channels;
    all.clear();
    std::vector<float> block(static_cast<std::size_t>(kBlock) * channels);
    while (static_cast<std::int64_t>(all.size()) / channels < most) {
        const std::int64_t got = source.read(block.data(), kBlock);
        if (got < 0 || got > kBlock)
            return false;
        all.insert(all.end(), block.begin(), block.begin() + got * channels);
        if (got < kBlock)
            break;
    }
    return std::all_of(all.begin(), all.end(), [](float v) { return std::isfinite(v); });
}

// "" when the decoder keeps its promises on `data`, reading at most
// `maxFrames` frames, else what it broke.
inline std::string checkOgg(const std::uint8_t* data, std::size_t size, std::int64_t maxFrames = kOggMaxFrames)
{
    using namespace media;
    const OggCodec named = oggCodecOf({data, std::min(size, kOggHeadBytes)});
    if (named != OggCodec::None && (size < 28 || std::memcmp(data, "OggS", 4) != 0))
        return "a codec named for bytes that are no Ogg page";
    for (const OggCodec codec : {OggCodec::Vorbis, OggCodec::Opus}) {
        const std::string as = codec == OggCodec::Vorbis ? "as Vorbis: " : "as Opus: ";
        const int fd = ::memfd_create("fuzz-ogg", MFD_CLOEXEC);
        if (fd < 0)
            return {};
        if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
            ::close(fd);
            return {};
        }
        OpenResult opened = openOgg(fd, codec);
        if (!opened.source) {
            if (opened.reason.empty() || opened.error == OpenError::None)
                return as + "refused without a reason";
            continue;
        }
        Source& source = *opened.source;
        const AudioFormat format = source.format();
        if (format.rate < kMinRate || format.rate > kMaxRate || format.channels < 1 || format.channels > kMaxChannels)
            return as + "a format out of range";
        std::vector<float> first, again, after;
        if (!readOgg(source, first, maxFrames) || first.empty())
            return as + "no frames, or frames that are not finite";
        if (!source.rewind() || !readOgg(source, again, maxFrames))
            return as + "no rewind";
        if (!(source.format() == format) || first.size() != again.size() ||
            std::memcmp(first.data(), again.data(), first.size() * sizeof(float)) != 0)
            return as + "a rewind gave other frames (" + std::to_string(first.size()) + " then " +
                   std::to_string(again.size()) + " floats)";
        const auto total = static_cast<std::int64_t>(first.size()) / format.channels;
        if (total >= maxFrames)
            continue; // not read to its end
        const std::int64_t target = (std::int64_t(data[size / 2]) * 7919 + std::int64_t(size)) % total;
        if (!source.seek(target) || !readOgg(source, after, maxFrames))
            return as + "no seek to " + std::to_string(target);
        const auto from = static_cast<std::size_t>(target * format.channels);
        if (after.size() != first.size() - from)
            return as + "a seek to " + std::to_string(target) + " left " + std::to_string(after.size()) +
                   " floats, not " + std::to_string(first.size() - from);
        if (codec == OggCodec::Vorbis && std::memcmp(after.data(), first.data() + from, after.size() * sizeof(float)))
            return as + "a seek to " + std::to_string(target) + " gave other frames than reading on";
    }
    return {};
}

} // namespace corvane::fuzz
