#include "media/sources/soundfont.h"

#include "media/sources/midi.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace corvane::media {
namespace {

void silenceFluidSynth()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level)
            fluid_set_log_function(
                level, [](int, const char*, void*) {}, nullptr);
    });
}

bool isSoundFont(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0 &&
           fluid_is_soundfont(path.c_str());
}

std::vector<std::string> soundFontsIn(const std::string& dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (ext == ".sf2" || ext == ".sf3")
            found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

fluid_settings_t* newSettings()
{
    fluid_settings_t* s = new_fluid_settings();
    if (!s)
        return nullptr;
    fluid_settings_setnum(s, "synth.sample-rate", kMidiRate);
    fluid_settings_setint(s, "synth.midi-channels", 16);
    fluid_settings_setint(s, "synth.audio-channels", 1); // one stereo pair
    fluid_settings_setint(s, "synth.dynamic-sample-loading", 1);
    fluid_settings_setnum(s, "synth.gain", kMidiGain);
    return s;
}

// The path found by the first successful search; searched again only while
// none has been found, so installing the package later needs no restart.
std::string cachedSoundFont()
{
    static std::mutex mutex;
    static std::string path;
    std::lock_guard lock(mutex);
    if (path.empty())
        path = findSoundFont(defaultSoundFontSearch());
    return path;
}

} // namespace

SoundFontSearch defaultSoundFontSearch()
{
    silenceFluidSynth();
    SoundFontSearch search;
    if (fluid_settings_t* s = new_fluid_settings()) {
        char* value = nullptr;
        if (fluid_settings_dupstr(s, "synth.default-soundfont", &value) == FLUID_OK && value && *value)
            search.files.emplace_back(value);
        fluid_free(value);
        delete_fluid_settings(s);
    }
    search.files.emplace_back("/usr/share/sounds/sf2/default-GM.sf2");
    search.files.emplace_back("/usr/share/sounds/sf3/default-GM.sf3");
    search.dirs = {"/usr/share/sounds/sf2", "/usr/share/soundfonts"};
    return search;
}

std::string findSoundFont(const SoundFontSearch& search)
{
    silenceFluidSynth();
    for (const std::string& file : search.files)
        if (isSoundFont(file))
            return file;
    for (const std::string& dir : search.dirs)
        for (const std::string& file : soundFontsIn(dir))
            if (isSoundFont(file))
                return file;
    return {};
}

std::unique_ptr<MidiSynth> MidiSynth::create(OpenError& error)
{
    silenceFluidSynth();
    const std::string path = cachedSoundFont();
    if (path.empty()) {
        error = OpenError::NoSoundFont;
        return nullptr;
    }
    // FluidSynth sets up process-wide tables on the first new synth without
    // a lock of its own.
    static std::mutex creating;
    std::lock_guard lock(creating);
    fluid_settings_t* settings = newSettings();
    fluid_synth_t* synth = settings ? new_fluid_synth(settings) : nullptr;
    if (!synth) {
        if (settings)
            delete_fluid_settings(settings);
        error = OpenError::NoSynthesiser;
        return nullptr;
    }
    if (fluid_synth_sfload(synth, path.c_str(), 1) == FLUID_FAILED) {
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        error = OpenError::NoSynthesiser;
        return nullptr;
    }
    return std::unique_ptr<MidiSynth>(new MidiSynth(settings, synth));
}

MidiSynth::~MidiSynth()
{
    delete_fluid_synth(synth_);
    delete_fluid_settings(settings_);
}

} // namespace corvane::media
