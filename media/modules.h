#pragma once
// Loads the modules (module.h) on first use: opens MIDI files with the MIDI
// module. A module is looked for in the nearest lib/corvane/modules/ folder at
// or above the running executable's own folder: <prefix>/bin/corvane finds
// <prefix>/lib/corvane/modules/, the build tree's programs and test
// executables find <build>/lib/corvane/modules/.
//
// Engine thread or offline (these open files and may load libraries); any
// thread, calls are serialised while a module loads.

#include "media/sources/source.h"

#include <cstdint>
#include <span>
#include <string>

namespace corvane::media {

// Where the modules are, below a prefix (the build tree's or the installed one).
inline constexpr const char* kModuleDir = "lib/corvane/modules";
// File names of the modules, inside kModuleDir.
inline constexpr const char* kMidiModule = "corvane-midi.so";

// Opens a MIDI file held in memory with the MIDI module. PartMissing when
// the module cannot be loaded.
OpenResult openWithMidi(std::span<const std::uint8_t> file);

// The path the module `name` is loaded from (or would be), "" when no
// kModuleDir folder above the executable holds it.
std::string modulePath(const char* name);

}  // namespace corvane::media
