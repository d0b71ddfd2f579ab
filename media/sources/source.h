#pragma once
// Source: one decoded audio stream, read as interleaved 32-bit float frames.
//
// Lifecycle: made by openSource() (or a decoder's own open function), used by
// one thread at a time (the engine thread while playing, a test or tool
// offline), destroyed by its owner. A Source never prints to stdout/stderr;
// failures come back as values.

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::media {

struct AudioFormat {
    int rate = 0;      // frames per second, kMinRate..kMaxRate once opened
    int channels = 0;  // 1..8 once opened
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// What a file says about itself, as UTF-8; empty when it says nothing.
struct Tags {
    std::string title;
    std::string artist;
    friend bool operator==(const Tags&, const Tags&) = default;
};

// Limits a Source must meet to be opened at all.
inline constexpr int kMinRate = 1000;
inline constexpr int kMaxRate = 192000;
inline constexpr int kMaxChannels = 8;

class Source {
public:
    virtual ~Source() = default;

    // Fixed for the life of the source.
    virtual AudioFormat format() const = 0;

    // Decodes up to `frames` frames into `out` (frames * channels floats,
    // nominally in [-1, 1]). Returns the frames written: fewer than asked
    // only at the end of the stream; 0 means the stream has ended (or a
    // decoding error cut it short, which is treated as its end).
    virtual std::int64_t read(float* out, std::int64_t frames) = 0;

    // Goes back to frame 0, so the next read() gives the first frame again,
    // bit for bit. Returns false when that is impossible.
    virtual bool rewind() = 0;

    // Short name of the decoder, for messages and tests ("sndfile", "midi").
    virtual const char* kind() const = 0;

    // The stream's title and artist, when the file carries them.
    virtual Tags tags() const { return {}; }

    // The length in frames when the decoder knows it before playing to the
    // end, else -1. Only a hint for display: the stream ends where read()
    // says it does.
    virtual std::int64_t length() const { return -1; }
};

// The outcome of trying to open a file.
struct OpenResult {
    std::unique_ptr<Source> source;  // null on failure
    std::string reason;              // on failure: why, as a short English phrase
};

// Opens `path` (a byte string, passed to the OS unchanged) with the decoder
// that recognises its first bytes; the file name's extension is never used.
// Checks first that the path names a regular file and opens it without
// blocking on FIFOs or devices. Slow (file I/O, SoundFont load): call it from
// the engine thread or offline, never from the GUI thread.
OpenResult openSource(const std::string& path);

}  // namespace corvane::media
