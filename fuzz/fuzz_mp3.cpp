// libFuzzer: the MP3 decoder alone on arbitrary bytes, both as a file that
// looked like MPEG audio from its first bytes and as one that did not. A
// bounded number of frames is read, the source is rewound and read again:
// the second read must give the same frames, bit for bit, in the same
// format, and no sample may be NaN or infinite.

#include "media/sources/mp3.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::int64_t kMaxFrames = 1 << 16;
constexpr std::int64_t kBlock = 1000;

std::vector<float> readSome(corvane::media::Source& source)
{
    const int channels = source.format().channels;
    std::vector<float> all;
    std::vector<float> block(static_cast<std::size_t>(kBlock) * channels);
    while (static_cast<std::int64_t>(all.size()) / channels < kMaxFrames) {
        const std::int64_t got = source.read(block.data(), kBlock);
        if (got < 0 || got > kBlock)
            std::abort();
        all.insert(all.end(), block.begin(), block.begin() + got * channels);
        if (got < kBlock)
            break;
    }
    for (float v : all)
        if (!std::isfinite(v))
            std::abort();
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace corvane::media;
    for (bool expectMpeg : {true, false}) {
        const int fd = ::memfd_create("fuzz-mp3", MFD_CLOEXEC);
        if (fd < 0)
            return 0;
        if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
            ::close(fd);
            return 0;
        }
        OpenResult opened = openMp3(fd, expectMpeg);
        if (!opened.source) {
            if (opened.reason.empty() || opened.error == OpenError::None)
                std::abort();
            continue;
        }
        Source& source = *opened.source;
        const AudioFormat format = source.format();
        if (format.rate < kMinRate || format.rate > kMaxRate || format.channels < 1 || format.channels > 2)
            std::abort();
        const std::vector<float> first = readSome(source);
        if (first.empty() || !source.rewind())
            std::abort();
        const std::vector<float> again = readSome(source);
        if (!(source.format() == format) || first.size() != again.size() ||
            std::memcmp(first.data(), again.data(), first.size() * sizeof(float)) != 0) {
            std::fprintf(stderr, "rewind did not give the same frames (%zu vs %zu floats)\n", first.size(),
                         again.size());
            std::abort();
        }
    }
    return 0;
}
