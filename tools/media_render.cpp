// media-render [--pcm16] IN OUT.wav [WORD@SECONDS ...]
//
// Plays IN through the media device's own path into OUT.wav, offline and
// faster than real time: "Open" and "Play" at 0 s, then each WORD when the
// output reaches SECONDS; it stops once the sound has ended and every word
// has been applied. OUT.wav holds 32-bit float frames at the rate and channel
// count the device feeds its output; paused or stopped time is silence.
// With --pcm16 it holds 16-bit frames instead: each float sample times
// 32768, rounded to the nearest integer (ties to even) and clamped to
// -32768..32767.
//
// Exit status: 0 the file opened, 1 it could not be opened (the device's
// message is on stderr), 2 bad arguments or OUT.wav could not be written.
//
// A build-tree tool: it loads the MIDI module from the build tree's module
// folder unless CORVANE_MODULE_DIR names another.

#include "media/modules/module.h"
#include "media/offline.h"

#include <sndfile.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace corvane::media;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: media-render [--pcm16] IN OUT.wav [WORD@SECONDS ...]\n"
                         "  WORD is one of Close Open Play Pause Stop Prev\n"
                         "  --pcm16 writes 16-bit samples instead of 32-bit float\n");
    return 2;
}

bool parseWord(const std::string& s, std::string& word, double& seconds)
{
    const auto at = s.rfind('@');
    if (at == std::string::npos || !parseCommand(s.substr(0, at)))
        return false;
    const std::string num = s.substr(at + 1);
    char* end = nullptr;
    word = s.substr(0, at);
    seconds = std::strtod(num.c_str(), &end);
    return !num.empty() && *end == '\0' && std::isfinite(seconds) && seconds >= 0;
}

// Each sample times 32768, clamped, rounded to the nearest integer, ties
// to even (the default rounding mode: adding and taking away 1.5 * 2^23
// rounds a float of this size so, as SSE2's conversion does). NaN gives
// -32768 both ways.
void toPcm16(const float* in, std::int16_t* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    // Eight at a time: the compiler's own vectorisation of the loop below
    // takes about four times as long.
    const __m128 scale = _mm_set1_ps(32768.0f), lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    for (; i + 8 <= count; i += 8) {
        const __m128 a = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + i), scale), lo), hi);
        const __m128 b = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + i + 4), scale), lo), hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
    }
#endif
    constexpr float kRound = 12582912.0f;
    for (; i < count; ++i) {
        float v = in[i] * 32768.0f;
        v = v > -32768.0f ? v : -32768.0f;
        v = v < 32767.0f ? v : 32767.0f;
        out[i] = static_cast<std::int16_t>(static_cast<int>((v + kRound) - kRound));
    }
}

// Frames pulled and written at once.
constexpr int kChunkFrames = 16384;

// Writes the render's frames to `out` until the sound ends. The WAV's
// samples are little-endian: on such a CPU they go out as they are in
// memory, without a pass through libsndfile's conversion.
void writeAll(OfflineRender& render, SNDFILE* out, int channels, bool pcm16)
{
    constexpr bool asInMemory = std::endian::native == std::endian::little;
    // libsndfile's peak figures come from its own conversion: raw frames
    // would leave them at zero, so the file goes without them.
    if (asInMemory)
        sf_command(out, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const auto samples = static_cast<std::size_t>(kChunkFrames) * static_cast<std::size_t>(channels);
    std::vector<float> buffer(samples);
    std::vector<std::int16_t> shorts(pcm16 ? samples : 0);
    while (const auto n = render.render(buffer.data(), kChunkFrames)) {
        const auto count = static_cast<std::size_t>(n) * static_cast<std::size_t>(channels);
        if (pcm16) {
            toPcm16(buffer.data(), shorts.data(), count);
            if (asInMemory)
                sf_write_raw(out, shorts.data(), static_cast<sf_count_t>(count * sizeof(std::int16_t)));
            else
                sf_writef_short(out, shorts.data(), n);
        } else if (asInMemory) {
            sf_write_raw(out, buffer.data(), static_cast<sf_count_t>(count * sizeof(float)));
        } else {
            sf_writef_float(out, buffer.data(), n);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    int first = 1;
    const bool pcm16 = argc > 1 && std::string(argv[1]) == "--pcm16";
    if (pcm16)
        ++first;
    if (argc < first + 2)
        return usage();
    ::setenv(corvane::media::kModuleDirVariable, CORVANE_BUILD_MODULE_DIR, 0);
    OfflineRender render(argv[first]);
    for (int i = first + 2; i < argc; ++i) {
        std::string word;
        double seconds = 0;
        if (!parseWord(argv[i], word, seconds))
            return usage();
        render.schedule(word, seconds);
    }
    if (!render.open())
        return 1;

    const char* outPath = argv[first + 1];
    SF_INFO info{};
    info.samplerate = render.format().rate;
    info.channels = render.format().channels;
    info.format = SF_FORMAT_WAV | (pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    SNDFILE* out = sf_open(outPath, SFM_WRITE, &info);
    if (!out) {
        std::fprintf(stderr, "media-render: cannot write %s: %s\n", outPath, sf_strerror(nullptr));
        return 2;
    }
    writeAll(render, out, info.channels, pcm16);
    sf_close(out);
    return 0;
}
