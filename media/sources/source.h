#pragma once
// Source: one decoded audio stream, read as interleaved 32-bit float frames.
//
// Lifecycle: made by openSource() (or a decoder's own open function), used by
// one thread at a time (the engine thread while playing, a test or tool
// offline), destroyed by its owner. A Source never prints to stdout/stderr;
// failures come back as values.

#include "media/audioformat.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::media {

// What a file says about itself, as UTF-8; empty when it says nothing.
struct Tags {
    std::string title;
    std::string artist;
    friend bool operator==(const Tags&, const Tags&) = default;
};

// Limits a Source must meet to be opened at all.
inline constexpr int kMinRate = 1000;
inline constexpr int kMaxRate = 768000;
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

    // Goes to `frame` (clamped to 0 and, where the length is known, to the
    // end), so the next read() gives the frames from there as reading on from
    // frame 0 would have. Returns false when the decoder cannot seek; the
    // source is then where it was.
    virtual bool seek(std::int64_t frame) { return frame <= 0 && rewind(); }

    // Short name of the decoder, for messages and tests ("sndfile", "midi").
    virtual const char* kind() const = 0;

    // The stream's title and artist, when the file carries them.
    virtual Tags tags() const { return {}; }

    // The length in frames when the decoder knows it before playing to the
    // end, else -1. Only a hint for display: the stream ends where read()
    // says it does.
    virtual std::int64_t length() const { return -1; }
};

// Why a file could not be opened. Each has one sentence for the user
// (openErrorText), shown as it is in the window's message box; where the
// refusal has a detail (the rate, the channel count, the encoding), the
// reason names it (openErrorReason).
enum class OpenError {
    None,
    NoPath,          // no file was chosen
    NotFound,        // the path names nothing
    NotAllowed,      // no permission to read it
    Folder,          // a directory
    NotAFile,        // a device, a FIFO or a socket
    Unreadable,      // reading failed (I/O error, too many open files, ...)
    Empty,           // zero bytes
    NotSound,        // no decoder recognises the content
    Damaged,         // recognised, but no sound could be decoded from it
    Unsupported,     // a known format in an encoding no decoder here decodes; detail: the encoding
    RateTooLow,      // a sample rate below kMinRate; detail: the rate (rateText)
    RateTooHigh,     // a sample rate above kMaxRate; detail: the rate (rateText)
    TooManyChannels, // more than kMaxChannels channels; detail: the count
    TooLarge,        // more bytes than a decoder accepts (a MIDI file over 64 MiB)
    NoSoundFont,     // a MIDI file, and no General MIDI SoundFont installed
    NoSynthesiser,   // a MIDI file, and the synthesiser could not start
    PartMissing,     // the decoder's module is missing or does not match the program
};

// A rate as people write it: "500 Hz", "44.1 kHz", "768 kHz".
inline std::string rateText(std::int64_t hz)
{
    if (hz < 1000 && hz > -1000)
        return std::to_string(hz) + " Hz";
    std::string text = std::to_string(hz / 1000);
    if (std::int64_t rest = (hz < 0 ? -hz : hz) % 1000; rest != 0) {
        std::string decimals = std::to_string(1000 + rest).substr(1);
        while (decimals.back() == '0')
            decimals.pop_back();
        text += "." + decimals;
    }
    return text + " kHz";
}

// A short plain-English sentence for the user, without a detail; "" for None.
inline const char* openErrorText(OpenError error)
{
    // Built once from the limits, so that the sentences follow them.
    static const std::string rateLow = "its sample rate is below " + rateText(kMinRate);
    static const std::string rateHigh = "its sample rate is above " + rateText(kMaxRate);
    static const std::string channels = [] {
        // Appended in place: GCC 12 at -O3 misreads the chain of temporaries
        // a `+` expression makes here as a read past a string's end.
        std::string text = "it has too many channels; at most ";
        text.append(std::to_string(kMaxChannels)).append(" are played");
        return text;
    }();
    switch (error) {
    case OpenError::None:
        return "";
    case OpenError::NoPath:
        return "no file was chosen";
    case OpenError::NotFound:
        return "the file does not exist";
    case OpenError::NotAllowed:
        return "Corvane is not allowed to read it";
    case OpenError::Folder:
        return "it is a folder, not a file";
    case OpenError::NotAFile:
        return "it is a device or a pipe, not a file";
    case OpenError::Unreadable:
        return "the file could not be read";
    case OpenError::Empty:
        return "the file is empty";
    case OpenError::NotSound:
        return "not a sound file Corvane can play";
    case OpenError::Damaged:
        return "the file is damaged: no sound could be decoded";
    case OpenError::Unsupported:
        return "its encoding is not one Corvane can decode";
    case OpenError::RateTooLow:
        return rateLow.c_str();
    case OpenError::RateTooHigh:
        return rateHigh.c_str();
    case OpenError::TooManyChannels:
        return channels.c_str();
    case OpenError::TooLarge:
        return "the MIDI file is too large";
    case OpenError::NoSoundFont:
        return "no SoundFont installed for MIDI: install fluid-soundfont-gm";
    case OpenError::NoSynthesiser:
        return "the MIDI synthesiser could not start";
    case OpenError::PartMissing:
        return "part of Corvane is missing: reinstall it";
    }
    return "not a sound file Corvane can play";
}

// openErrorText(error) with `detail` in it: "its sample rate (500 Hz) is
// below 1 kHz", "it has 255 channels; at most 8 are played", "its encoding
// (AC-3) is not one Corvane can decode". Without a detail, or for an error
// that takes none, the sentence alone.
inline std::string openErrorReason(OpenError error, const std::string& detail)
{
    std::string text = openErrorText(error);
    if (detail.empty())
        return text;
    switch (error) {
    case OpenError::Unsupported:
    case OpenError::RateTooLow:
    case OpenError::RateTooHigh:
        return text.insert(text.find(" is "), " (" + detail + ")");
    case OpenError::TooManyChannels:
        return text.replace(text.find("too many"), 8, detail);
    default:
        return text;
    }
}

// The outcome of trying to open a file.
struct OpenResult {
    std::unique_ptr<Source> source;    // null on failure
    std::string reason;                // on failure: openErrorReason(error, detail)
    OpenError error = OpenError::None; // on failure: why

    static OpenResult failed(OpenError e, const std::string& detail = {})
    {
        return {nullptr, openErrorReason(e, detail), e};
    }
};

// The refusal of a stream in format `f` (its rate or channel count out of
// range, named in the reason), or a result with error None when it can play.
inline OpenResult refusalFor(AudioFormat f)
{
    if (f.rate < kMinRate)
        return OpenResult::failed(OpenError::RateTooLow, rateText(f.rate));
    if (f.rate > kMaxRate)
        return OpenResult::failed(OpenError::RateTooHigh, rateText(f.rate));
    if (f.channels > kMaxChannels)
        return OpenResult::failed(OpenError::TooManyChannels, std::to_string(f.channels));
    if (f.channels < 1)
        return OpenResult::failed(OpenError::Damaged);
    return {};
}

// Opens `path` (a byte string, passed to the OS unchanged) with the decoder
// that recognises its first bytes; the file name's extension is never used.
// Checks first that the path names a regular file and opens it without
// blocking on FIFOs or devices. Slow (file I/O, SoundFont load): call it from
// the engine thread or offline, never from the GUI thread.
OpenResult openSource(const std::string& path);

} // namespace corvane::media
