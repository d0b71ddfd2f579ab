// The MIDI module: the SMF reader, FluidSynth and the SoundFont (media/module.h).

#include "media/module.h"
#include "media/sources/midi.h"

extern "C" __attribute__((visibility("default"))) const corvane::media::ModuleEntry* corvane_module_entry()
{
    static const corvane::media::ModuleEntry entry = [] {
        corvane::media::ModuleEntry e = corvane::media::makeModuleEntry();
        e.openMidi = [](std::span<const std::uint8_t> file) { return corvane::media::openMidi(file); };
        return e;
    }();
    return &entry;
}
