#pragma once
// The MIDI decoder: Standard MIDI Files (format 0, 1 and 2) and RIFF RMID,
// synthesised with FluidSynth and a General MIDI SoundFont.

#include "media/sources/source.h"

#include <cstdint>
#include <cstring>
#include <span>

namespace corvane::media {

// True when `head` (the file's first bytes, at least 12 when the file has
// them) starts a Standard MIDI File or a RIFF RMID file. Header-only, so the
// program can tell a MIDI file without loading the MIDI module.
inline bool looksLikeMidi(std::span<const std::uint8_t> head)
{
    auto at = [&](std::size_t offset, const char* id) {
        return head.size() >= offset + 4 && std::memcmp(head.data() + offset, id, 4) == 0;
    };
    return at(0, "MThd") || (at(0, "RIFF") && at(8, "RMID"));
}

inline constexpr int kMidiRate = 44100;
// Once no note-on lies ahead and every voice has died away, the song ends
// this much later (the reverb's tail), unless its own end comes first.
inline constexpr double kRingOutSeconds = 1.0;

struct MidiOptions {
    // The look-ahead peak limiter after the synth (PeakLimiter); off only
    // to measure the synth's own output.
    bool limit = true;
    // The whole SoundFont loaded rather than the part the song reaches
    // (sf2_part.h); only to compare the two.
    bool wholeSoundFont = false;
};

// Opens a MIDI file from its whole content. The source renders stereo at
// kMidiRate: FluidSynth at kMidiGain, then the limiter, whose delay
// (5 ms) comes before the first frame. The song ends at its parsed end
// (smf::Song::end) or kRingOutSeconds after its last voice has died,
// whichever comes first. The title is the first track's name; the length
// is the parsed end. A seek chases the events to its frame (every
// controller, program, pitch bend and SysEx before it applied, no note
// played again) in a fresh synth, which renders on from there. Fails with Damaged when the file holds no track it can
// read, NoSoundFont when no SoundFont is installed (the reason names the
// Debian package), NoSynthesiser when FluidSynth cannot start.
OpenResult openMidi(std::span<const std::uint8_t> file, const MidiOptions& options = {});

} // namespace corvane::media
