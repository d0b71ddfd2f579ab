// libFuzzer: the Ogg decoder alone on arbitrary bytes, as Vorbis and as
// Opus. Any crash, sanitizer report or broken promise (ogg_invariants.h: a
// rewind gives the same frames, a seek the frames after its target) is a
// finding.

#include "fuzz/ogg_invariants.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string wrong = corvane::fuzz::checkOgg(data, size);
    if (!wrong.empty()) {
        std::fprintf(stderr, "the Ogg decoder %s\n", wrong.c_str());
        std::abort();
    }
    return 0;
}
