#pragma once
// AudioFormat: the layout of interleaved 32-bit float frames, as a source
// decodes them (sources/source.h) and an output sounds them
// (output/output.h). A plain value; any thread.

namespace corvane::media {

struct AudioFormat {
    int rate = 0;     // frames per second, kMinRate..kMaxRate once opened (sources/source.h)
    int channels = 0; // 1..8 once opened
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

} // namespace corvane::media
