// The MIDI module: the SMF reader, FluidSynth and the SoundFont (media/modules/module.h).

#include "media/modules/module.h"
#include "media/sources/midi.h"

extern "C" __attribute__((visibility("default"))) const corvane::media::ModuleEntry* corvane_module_entry()
{
    using namespace corvane::media;
    static const ModuleEntry entry{kModuleAbi, sizeof(OpenResult), sizeof(Source), CORVANE_MODULE_VERSION,
                                   [](std::span<const std::uint8_t> file) { return openMidi(file); }};
    return &entry;
}
