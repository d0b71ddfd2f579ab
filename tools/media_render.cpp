// media-render IN OUT.wav [WORD@SECONDS ...]
//
// Plays IN through the media device's own path into OUT.wav, offline and
// faster than real time: "Open" and "Play" at 0 s, then each WORD when the
// output reaches SECONDS; it stops once the sound has ended and every word
// has been applied. OUT.wav holds 32-bit float frames at the rate and channel
// count the device feeds its output; paused or stopped time is silence.
//
// Exit status: 0 the file opened, 1 it could not be opened (the device's
// message is on stderr), 2 bad arguments or OUT.wav could not be written.
//
// A build-tree tool: it loads the MIDI module from the build tree's module
// folder unless CORVANE_MODULE_DIR names another.

#include "media/modules/module.h"
#include "media/offline.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace corvane::media;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: media-render IN OUT.wav [WORD@SECONDS ...]\n"
                         "  WORD is one of Close Open Play Pause Stop Prev\n");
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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    ::setenv(corvane::media::kModuleDirVariable, CORVANE_BUILD_MODULE_DIR, 0);
    OfflineRender render(argv[1]);
    for (int i = 3; i < argc; ++i) {
        std::string word;
        double seconds = 0;
        if (!parseWord(argv[i], word, seconds))
            return usage();
        render.schedule(word, seconds);
    }
    if (!render.open())
        return 1;

    SF_INFO info{};
    info.samplerate = render.format().rate;
    info.channels = render.format().channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open(argv[2], SFM_WRITE, &info);
    if (!out) {
        std::fprintf(stderr, "media-render: cannot write %s: %s\n", argv[2], sf_strerror(nullptr));
        return 2;
    }
    std::vector<float> buffer(4096 * static_cast<std::size_t>(info.channels));
    while (const auto n = render.render(buffer.data(), 4096))
        sf_writef_float(out, buffer.data(), n);
    sf_close(out);
    return 0;
}
