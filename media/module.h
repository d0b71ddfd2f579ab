#pragma once
// The contract between the program and its modules: shared objects under
// lib/corvane/modules/ that hold a decoder with the libraries it needs, so
// that none of those libraries is mapped before the first file that needs
// it. Each module exports one C function, corvane_module_entry(), which
// returns its table; the program uses a module only when the table's abi,
// sizes and version equal its own (the module and the program come from
// one build).
//
// A module is loaded once and never unloaded: the sources it makes keep its code in use for as long as they live.

#include "media/sources/source.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::media {

// Raised whenever the table or a type it passes changes.
inline constexpr int kModuleAbi = 4;

struct ModuleEntry {
    int abi;
    std::size_t resultSize;  // sizeof(OpenResult) in the module
    std::size_t sourceSize;  // sizeof(Source) in the module
    const char* version;     // the build's version, CORVANE_MODULE_VERSION

    // The MIDI decoder: opens a whole MIDI file held in memory. Null in
    // other modules.
    OpenResult (*openMidi)(std::span<const std::uint8_t> file);
};

inline ModuleEntry makeModuleEntry()
{
    return {kModuleAbi, sizeof(OpenResult), sizeof(Source), CORVANE_MODULE_VERSION, nullptr};
}

}  // namespace corvane::media

extern "C" {
// Exported by every module; the name the program looks for.
const corvane::media::ModuleEntry* corvane_module_entry();
}
