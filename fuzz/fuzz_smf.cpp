// libFuzzer: the SMF reader on arbitrary bytes. Any crash, sanitizer report
// or inconsistent result (see smf_invariants.h) is a finding.

#include "fuzz/smf_invariants.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace corvane::media;
    const std::span<const std::uint8_t> bytes(data, size);
    (void)smf::unwrapRmid(bytes);
    for (int rate : {8000, 44100}) {
        const smf::ParseResult parsed = smf::parse(bytes, rate);
        if (!parsed.song) {
            if (parsed.reason.empty()) {
                std::fprintf(stderr, "parse failed without a reason\n");
                std::abort();
            }
            continue;
        }
        const std::string wrong = corvane::fuzz::checkSong(*parsed.song);
        if (!wrong.empty()) {
            std::fprintf(stderr, "inconsistent song: %s\n", wrong.c_str());
            std::abort();
        }
    }
    return 0;
}
