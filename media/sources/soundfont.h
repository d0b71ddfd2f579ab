#pragma once
// The General MIDI SoundFont and the FluidSynth instances that play it.
//
// The SoundFont is looked for once per process, when the first MIDI file is
// opened (never at start-up), and the path is kept. Each MidiSynth is a
// FluidSynth instance of its own with that SoundFont loaded, so two sources
// can render at the same time on different threads without sharing any
// synth state; FluidSynth's sample cache (which has its own lock) shares the
// sample data between them. With dynamic sample loading only the samples of
// the presets in use are read.
//
// FluidSynth's console logging is switched off for the whole process the
// first time any of this is used.

#include "media/sources/sf2_part.h"
#include "media/sources/smf.h"
#include "media/sources/source.h"

#include <fluidsynth.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::media {

// The Debian package whose SoundFont we look for.
inline constexpr const char* kSoundFontPackage = "fluid-soundfont-gm";

// FluidSynth's master gain (its own default is 0.2, which leaves General
// MIDI files 15 dB and more below other music). Peaks that this pushes over
// full scale are the limiter's to catch (limiter.h).
inline constexpr double kMidiGain = 0.8;

// Where to look, in order: each file, then every *.sf2 / *.sf3 in each
// directory (sorted by name).
struct SoundFontSearch {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
};

// FluidSynth's synth.default-soundfont, /usr/share/sounds/sf2/default-GM.sf2,
// /usr/share/sounds/sf3/default-GM.sf3; then /usr/share/sounds/sf2/ and
// /usr/share/soundfonts/.
SoundFontSearch defaultSoundFontSearch();

// The first candidate that is a readable SoundFont (FluidSynth checks its
// header), or "" when none is. Touches only the file system; any thread.
std::string findSoundFont(const SoundFontSearch& search);

// The part of the SoundFont (the one MidiSynth::create loads) that the
// song's note-ons reach: the song's events are applied in order to a synth
// whose SoundFont has the same preset headers but plays nothing, so that
// FluidSynth's own choice of preset (bank select, the drum channel, GS and
// GM resets, its fallbacks) says which preset each note-on plays. Null when
// the SoundFont cannot be taken apart (then the whole of it is loaded) or
// none is installed. Any thread, one song at a time (the silent synth is
// made once per SoundFont file and reset for each song): a few milliseconds.
std::shared_ptr<const Sf2Part> songPart(const smf::Song& song);

// Applies one of the song's events to a synth, as MIDI says (a note-on of
// velocity 0 is FluidSynth's note-off; SysEx without a reply).
void applyEvent(fluid_synth_t* synth, const smf::Song& song, const smf::Event& e);

// One FluidSynth instance at kMidiRate, stereo, 16 MIDI channels, reverb and
// chorus on, gain kMidiGain, no audio driver, with the General MIDI
// SoundFont (or a song's part of it) loaded. Owned by one source; used by
// one thread at a time, so its API takes no lock.
class MidiSynth {
  public:
    // Finds the SoundFont (the first call in the process searches
    // defaultSoundFontSearch(); later calls reuse the path found) and loads
    // it into a new synth. Null with `error` set when that fails: NoSoundFont
    // (its sentence names kSoundFontPackage) or NoSynthesiser. Any thread;
    // calls are serialised. Slow (about 30 ms with the whole SoundFont, a few
    // with a part): engine thread or offline only.
    // With a part (songPart()), that part is loaded instead of the whole
    // SoundFont; the synth keeps it alive.
    static std::unique_ptr<MidiSynth> create(OpenError& error, std::shared_ptr<const Sf2Part> part = nullptr);

    ~MidiSynth();
    MidiSynth(const MidiSynth&) = delete;
    MidiSynth& operator=(const MidiSynth&) = delete;

    fluid_synth_t* get() const { return synth_; }

  private:
    MidiSynth(fluid_settings_t* settings, fluid_synth_t* synth, std::shared_ptr<const Sf2Part> part)
        : settings_(settings), synth_(synth), part_(std::move(part))
    {
    }

    fluid_settings_t* settings_;
    fluid_synth_t* synth_;
    std::shared_ptr<const Sf2Part> part_; // outlives synth_, which reads it
};

} // namespace corvane::media
