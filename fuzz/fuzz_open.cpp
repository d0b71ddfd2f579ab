// libFuzzer: the device's open-and-render path on arbitrary bytes. The bytes
// become a file, openSource() picks the decoder from them, a bounded number
// of frames is read, the source is rewound and read again: the second read
// must give the same frames, bit for bit.

#include "media/sources/source.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A multiple of kBlock, so a long source stops after exactly 16 full reads: 16 * 1024 = 16384.
constexpr std::int64_t kMaxFrames = 16384;
constexpr std::int64_t kBlock = 1024;

// Collects interleaved samples until the frame limit or a short block, which counts as the end of
// the source. A count outside 0 to kBlock aborts before it is used to slice the block.
std::vector<float> readSome(corvane::media::Source& source)
{
    const int channels = source.format().channels;
    std::vector<float> all;
    std::vector<float> block(static_cast<std::size_t>(kBlock) * channels);
    while (static_cast<std::int64_t>(all.size()) / channels < kMaxFrames) {
        const std::int64_t got = source.read(block.data(), kBlock);
        if (got < 0 || got > kBlock) {
            std::fprintf(stderr, "read returned %lld\n", static_cast<long long>(got));
            std::abort();
        }
        all.insert(all.end(), block.begin(), block.begin() + got * channels);
        if (got < kBlock)
            break;
    }
    return all;
}

// One path per process, built on the first call: the process id keeps fuzzers running side by side
// from overwriting each other's input.
const std::string& scratchFile()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/corvane-fuzz-" + std::to_string(::getpid()) + ".bin";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace corvane::media;
    const std::string& path = scratchFile();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    OpenResult opened = openSource(path);
    if (!opened.source) {
        // Refusing the bytes is a valid outcome, but only with a reason.
        if (opened.reason.empty())
            std::abort();
        return 0;
    }
    Source& source = *opened.source;
    const AudioFormat format = source.format();
    if (format.rate < kMinRate || format.rate > kMaxRate || format.channels < 1 || format.channels > kMaxChannels)
        std::abort();
    const std::vector<float> first = readSome(source);
    // A source that cannot rewind ends the run without a finding.
    if (!source.rewind())
        return 0;
    const std::vector<float> again = readSome(source);
    // The sizes are compared first, so memcmp stays inside both vectors; comparing bytes lets
    // identical NaNs pass, where == would reject them.
    if (first.size() != again.size() || std::memcmp(first.data(), again.data(), first.size() * sizeof(float)) != 0) {
        std::fprintf(stderr, "rewind did not give the same frames (%zu vs %zu floats)\n", first.size(), again.size());
        std::abort();
    }
    return 0;
}
