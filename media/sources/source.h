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
// (openErrorText), shown as it is in the window's message box.
enum class OpenError {
    None,
    NoPath,        // no file was chosen
    NotFound,      // the path names nothing
    NotAllowed,    // no permission to read it
    Folder,        // a directory
    NotAFile,      // a device, a FIFO or a socket
    Unreadable,    // reading failed (I/O error, too many open files, ...)
    Empty,         // zero bytes
    NotSound,      // no decoder recognises the content
    Damaged,       // recognised, but no sound could be decoded from it
    Unsupported,   // a known format in an encoding, sample rate or channel count not played
    TooLarge,      // more bytes than a decoder accepts (a MIDI file over 64 MiB)
    NoSoundFont,   // a MIDI file, and no General MIDI SoundFont installed
    NoSynthesiser, // a MIDI file, and the synthesiser could not start
    PartMissing,   // the decoder's module is missing or does not match the program
};

// A short plain-English sentence for the user; "" for None.
inline const char* openErrorText(OpenError error)
{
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
        return "Corvane cannot play this kind of sound file";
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

// The outcome of trying to open a file.
struct OpenResult {
    std::unique_ptr<Source> source;    // null on failure
    std::string reason;                // on failure: openErrorText(error)
    OpenError error = OpenError::None; // on failure: why

    static OpenResult failed(OpenError e) { return {nullptr, openErrorText(e), e}; }
};

// Opens `path` (a byte string, passed to the OS unchanged) with the decoder
// that recognises its first bytes; the file name's extension is never used.
// Checks first that the path names a regular file and opens it without
// blocking on FIFOs or devices. Slow (file I/O, SoundFont load): call it from
// the engine thread or offline, never from the GUI thread.
OpenResult openSource(const std::string& path);

} // namespace corvane::media
