#pragma once
// The MIDI decoder: Standard MIDI Files (format 0, 1 and 2) and RIFF RMID,
// synthesised with FluidSynth and a General MIDI SoundFont.

#include "media/sources/source.h"

#include <cstdint>
#include <span>

namespace corvane::media {

// True when `head` (the file's first bytes, at least 12 when the file has
// them) starts a Standard MIDI File or a RIFF RMID file.
bool looksLikeMidi(std::span<const std::uint8_t> head);

// Opens a MIDI file from its whole content. The source renders stereo at
// kMidiRate. Fails with a reason when the file holds no track it can read or
// no SoundFont is installed (the reason then names the Debian package).
OpenResult openMidi(std::span<const std::uint8_t> file);

inline constexpr int kMidiRate = 44100;

}  // namespace corvane::media
