#pragma once
// The MIDI decoder as a module: a shared object, corvane-midi.so, that holds
// it with FluidSynth and the libraries FluidSynth pulls in, loaded the first
// time a MIDI file opens, so that none of those is mapped before.
//
// The contract: the module exports one C function, corvane_module_entry(),
// which returns its table; the program uses the module only when the table's
// abi, sizes and version equal its own (the module and the program come from
// one build). It is loaded once and never unloaded: the sources it makes
// keep its code in use for as long as they live.
//
// Where: the folder named by CORVANE_MODULE_DIR in the environment when that
// is set and not empty (the build tree's programs and tests run so), else
// lib/corvane/modules/ under the prefix the program is installed in, found
// from the running executable's own path (module.cpp says why).
//
// openWithMidi() and modulePath(): engine thread or offline (they open files
// and may load libraries); any thread, calls are serialised while the module
// loads.

#include "media/sources/source.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvane::media {

// Raised whenever the table or a type it passes changes.
inline constexpr int kModuleAbi = 4;

struct ModuleEntry {
    int abi;
    std::size_t resultSize; // sizeof(OpenResult) in the module
    std::size_t sourceSize; // sizeof(Source) in the module
    const char* version;    // the build's version, CORVANE_MODULE_VERSION

    // Opens a whole MIDI file held in memory.
    OpenResult (*openMidi)(std::span<const std::uint8_t> file);
};

// The environment variable that names the module folder instead.
inline constexpr const char* kModuleDirVariable = "CORVANE_MODULE_DIR";
// The MIDI module's file name, inside the module folder.
inline constexpr const char* kMidiModule = "corvane-midi.so";

// Opens a MIDI file held in memory with the MIDI module. PartMissing when
// the module cannot be loaded (tried again on the next call, so a repaired
// install needs no restart).
OpenResult openWithMidi(std::span<const std::uint8_t> file);

// The folder the module is loaded from, as named above; "" when the
// executable's own path cannot be read.
std::string moduleDir();

// The path the module `name` is loaded from, "" when the module folder holds
// no readable file of that name.
std::string modulePath(const char* name);

} // namespace corvane::media

extern "C" {
// Exported by the module; the name the program looks for.
const corvane::media::ModuleEntry* corvane_module_entry();
}
