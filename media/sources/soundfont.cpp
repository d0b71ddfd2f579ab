/*
 * Finds a SoundFont on the system and builds FluidSynth synths on it, either whole or cut down to
 * what one song uses. songPart() replays a song's events, without rendering, into a synth whose
 * ReachFont records the keys asked of each preset, and makes an Sf2Part from that record.
 * MidiSynth::create() loads such a part through newPartLoader(), or the whole file when there is
 * no part or it will not load. Both paths share the cached SoundFont path and creatingMutex. In
 * both, a synth must be deleted before its settings.
 */
#include "media/sources/soundfont.h"

#include "media/sources/midi.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace corvane::media {
namespace {

// Replaces the log function of every level with one that does nothing. This holds for the whole
// process, and the public functions here that may be first to reach FluidSynth call it before
// anything else.
void silenceFluidSynth()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level)
            fluid_set_log_function(
                level, [](int, const char*, void*) {}, nullptr);
    });
}

// The cheap file tests run first, so FluidSynth is asked only about a readable regular file. The
// error code overload turns a missing path into false instead of an exception.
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
    // A missing or unreadable directory yields an empty list, and an error midway ends the walk
    // with what was found so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (ext == ".sf2" || ext == ".sf3")
            found.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting makes the choice between several fonts repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

// Settings shared by the synth that plays and the one that only records. The caller owns the
// result and must keep it until the synth made from it is gone.
fluid_settings_t* newSettings()
{
    fluid_settings_t* s = new_fluid_settings();
    if (!s)
        return nullptr;
    fluid_settings_setnum(s, "synth.sample-rate", kMidiRate);
    fluid_settings_setint(s, "synth.midi-channels", 16);
    fluid_settings_setint(s, "synth.audio-channels", 1); // one stereo pair
    // Samples are loaded as presets are selected, not all at once, so memory follows what is
    // played.
    fluid_settings_setint(s, "synth.dynamic-sample-loading", 1);
    // Each synth is used by one thread at a time (soundfont.h): its API
    // needs no lock of its own. (With one, ThreadSanitizer misreads the
    // GLib lock that fluid_synth_add_sfloader takes as never taken.)
    fluid_settings_setint(s, "synth.threadsafe-api", 0);
    fluid_settings_setnum(s, "synth.gain", kMidiGain);
    return s;
}

// FluidSynth sets up process-wide tables on the first new synth without
// a lock of its own.
std::mutex creatingMutex;

// The part's file, read by FluidSynth's own SoundFont loader.
struct PartFile {
    std::shared_ptr<const Sf2Part> part;
    std::uint64_t pos = 0;
};

// Keeps FluidSynth's own parser but swaps its file access for callbacks that serve a part from its
// name. The settings must be those of the synth the loader is added to.
fluid_sfloader_t* newPartLoader(fluid_settings_t* settings)
{
    fluid_sfloader_t* loader = new_fluid_defsfloader(settings);
    if (!loader)
        return nullptr;
    fluid_sfloader_set_callbacks(
        loader,
        [](const char* name) -> void* {
            std::shared_ptr<const Sf2Part> part = Sf2Part::find(name);
            // A null handle tells FluidSynth that the open failed, as for a name that belongs to
            // no part.
            return part ? new PartFile{std::move(part)} : nullptr;
        },
        [](void* buf, fluid_long_long_t count, void* handle) {
            auto* f = static_cast<PartFile*>(handle);
            if (count < 0 || !f->part->readAt(f->pos, buf, static_cast<std::uint64_t>(count)))
                return FLUID_FAILED;
            // The position moves only after a successful read, so a failed one leaves it where it
            // was.
            f->pos += static_cast<std::uint64_t>(count);
            return FLUID_OK;
        },
        [](void* handle, fluid_long_long_t offset, int origin) {
            auto* f = static_cast<PartFile*>(handle);
            const auto base = origin == SEEK_SET   ? 0
                              : origin == SEEK_CUR ? static_cast<fluid_long_long_t>(f->pos)
                                                   : static_cast<fluid_long_long_t>(f->part->size());
            // Only positions before the start are refused; one past the end is left for the next
            // read to deal with. In a part of 100 bytes, offset -8 from the end gives 92.
            if (base + offset < 0)
                return FLUID_FAILED;
            f->pos = static_cast<std::uint64_t>(base + offset);
            return FLUID_OK;
        },
        [](void* handle) { return static_cast<fluid_long_long_t>(static_cast<PartFile*>(handle)->pos); },
        [](void* handle) {
            delete static_cast<PartFile*>(handle);
            return FLUID_OK;
        });
    return loader;
}

// A SoundFont with the real one's preset headers that plays nothing: each
// note-on it is asked for marks its key on the headers of that bank and
// program.
class ReachFont {
  public:
    static constexpr const char* kName = "corvane-reach.sf2";

    // Groups the headers by bank and program, because the synth asks for a preset by that pair and
    // several headers may share it. Headers (0,0), (0,1), (0,0) give two entries, holding indices
    // 0 and 2, and index 1. The entries keep a pointer to this object, so it must not be copied or
    // moved afterwards.
    explicit ReachFont(const std::vector<Sf2Preset>& presets) : reach_(presets.size())
    {
        for (std::size_t i = 0; i < presets.size(); ++i) {
            auto same = [&](const Entry& e) { return e.bank == presets[i].bank && e.program == presets[i].program; };
            auto it = std::find_if(entries_.begin(), entries_.end(), same);
            if (it == entries_.end())
                it = entries_.insert(entries_.end(), Entry{this, presets[i].bank, presets[i].program, {}, nullptr});
            it->headers.push_back(i);
        }
    }

    // One key set per preset header, in the order of the presets given to the constructor.
    const std::vector<KeySet>& reach() const { return reach_; }
    void clear()
    {
        for (KeySet& keys : reach_)
            keys.reset();
    }

    fluid_sfloader_t* newLoader()
    {
        fluid_sfloader_t* loader = new_fluid_sfloader(
            [](fluid_sfloader_t* l, const char* name) -> fluid_sfont_t* {
                // Answers to kName alone; for another name the null result lets the synth try its
                // other loaders. Nothing is read from disk.
                return std::string(name) == kName ? static_cast<ReachFont*>(fluid_sfloader_get_data(l))->newFont()
                                                  : nullptr;
            },
            delete_fluid_sfloader);
        if (loader)
            fluid_sfloader_set_data(loader, this);
        return loader;
    }

  private:
    // One bank and program as the synth sees it. The preset exists only while an sfont made by
    // newFont() does.
    struct Entry {
        ReachFont* font;
        int bank, program;
        std::vector<std::size_t> headers;
        fluid_preset_t* preset;
    };

    static ReachFont* of(fluid_sfont_t* sfont) { return static_cast<ReachFont*>(fluid_sfont_get_data(sfont)); }

    // Builds the sfont with one FluidSynth preset per entry. Each preset holds the address of its
    // entry, so entries_ must not grow while the sfont exists.
    fluid_sfont_t* newFont()
    {
        fluid_sfont_t* sfont =
            new_fluid_sfont([](fluid_sfont_t*) { return kName; },
                            [](fluid_sfont_t* sf, int bank, int program) -> fluid_preset_t* {
                                for (const Entry& e : of(sf)->entries_)
                                    if (e.bank == bank && e.program == program)
                                        return e.preset;
                                return nullptr;
                            },
                            [](fluid_sfont_t* sf) { of(sf)->next_ = 0; },
                            [](fluid_sfont_t* sf) -> fluid_preset_t* {
                                ReachFont* f = of(sf);
                                return f->next_ < f->entries_.size() ? f->entries_[f->next_++].preset : nullptr;
                            },
                            [](fluid_sfont_t* sf) {
                                // The presets go before the sfont they belong to, and clearing the
                                // pointers leaves no entry with a dangling preset.
                                for (Entry& e : of(sf)->entries_)
                                    delete_fluid_preset(std::exchange(e.preset, nullptr));
                                delete_fluid_sfont(sf);
                                return 0;
                            });
        if (!sfont)
            return nullptr;
        fluid_sfont_set_data(sfont, this);
        for (Entry& e : entries_) {
            e.preset = new_fluid_preset(
                sfont, [](fluid_preset_t*) { return ""; },
                [](fluid_preset_t* p) { return static_cast<Entry*>(fluid_preset_get_data(p))->bank; },
                [](fluid_preset_t* p) { return static_cast<Entry*>(fluid_preset_get_data(p))->program; },
                [](fluid_preset_t* p, fluid_synth_t*, int, int key, int) {
                    const auto* entry = static_cast<Entry*>(fluid_preset_get_data(p));
                    // Starts no voice and ignores the velocity: the key is marked whatever its
                    // loudness. Each header of the pair is marked, as any of them may contribute
                    // to the note.
                    for (std::size_t h : entry->headers)
                        entry->font->reach_[h].set(static_cast<std::size_t>(key & 0x7f));
                    return FLUID_OK;
                },
                [](fluid_preset_t*) {});
            if (e.preset)
                fluid_preset_set_data(e.preset, &e);
        }
        return sfont;
    }

    std::vector<Entry> entries_;
    std::vector<KeySet> reach_;
    std::size_t next_ = 0;
};

// The path found by the first successful search; searched again only while
// none has been found, so installing the package later needs no restart.
std::string cachedSoundFont()
{
    static std::mutex mutex;
    static std::string path;
    // Held during the search too, so callers that arrive together wait for one search instead of
    // each running their own.
    std::lock_guard lock(mutex);
    if (path.empty())
        path = findSoundFont(defaultSoundFontSearch());
    return path;
}

} // namespace

// Lists candidates in order of preference: FluidSynth's configured default, then fixed default
// files, then directories to scan.
SoundFontSearch defaultSoundFontSearch()
{
    silenceFluidSynth();
    SoundFontSearch search;
    if (fluid_settings_t* s = new_fluid_settings()) {
        char* value = nullptr;
        // dupstr hands over a copy, which is freed below whether or not it was used. An empty
        // default is left out.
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

// Returns the first usable candidate, with named files before directories, or an empty string if
// there is none.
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

// Sends one parsed event to the synth at once; its frame is not looked at, so timing is up to the
// caller. The event must come from this song, since a SysEx offset means nothing in another.
void applyEvent(fluid_synth_t* s, const smf::Song& song, const smf::Event& e)
{
    const int ch = e.status & 0x0F;
    switch (e.status & 0xF0) {
    case 0x80:
        fluid_synth_noteoff(s, ch, e.data1);
        break;
    case 0x90:
        fluid_synth_noteon(s, ch, e.data1, e.data2);
        break;
    case 0xA0:
        fluid_synth_key_pressure(s, ch, e.data1, e.data2);
        break;
    case 0xB0:
        fluid_synth_cc(s, ch, e.data1, e.data2);
        break;
    case 0xC0:
        fluid_synth_program_change(s, ch, e.data1);
        break;
    case 0xD0:
        fluid_synth_channel_pressure(s, ch, e.data1);
        break;
    case 0xE0:
        // The two data bytes are the low and high seven bits of a 14-bit value: 0 and 64 give 64
        // << 7 = 8192, the centre.
        fluid_synth_pitch_bend(s, ch, e.data1 | (e.data2 << 7));
        break;
    case 0xF0:
        // The stored payload already lacks F0 and the final F7, which is the form
        // fluid_synth_sysex() takes. An empty message is skipped.
        if (e.sysexLength > 0)
            fluid_synth_sysex(s, reinterpret_cast<const char*>(song.sysex.data() + e.sysexOffset),
                              static_cast<int>(e.sysexLength), nullptr, nullptr, nullptr, 0);
        break;
    default:
        break;
    }
}

namespace {

// The synth that finds what a song reaches, made once for the SoundFont
// file as it is on disk and reset for each song: FluidSynth leaves a little
// of libinstpatch's type setup behind with every synth it makes, so a synth
// per song would grow the process by a few kilobytes at every MIDI open.
struct ReachSynth {
    struct stat file {};
    std::optional<Sf2Headers> headers;
    std::unique_ptr<ReachFont> font;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;

    // The body of a destructor runs before the members are destroyed, which is what keeps font
    // alive while the synth frees its sfont. Null checks are needed because make() can give up
    // halfway.
    ~ReachSynth()
    {
        if (synth)
            delete_fluid_synth(synth); // frees the font's sfont, before the font
        if (settings)
            delete_fluid_settings(settings);
    }

    // Compares device, inode, size and modification time to the nanosecond, so a SoundFont
    // replaced under the same path is noticed.
    bool sameFile(const struct stat& st) const
    {
        return st.st_dev == file.st_dev && st.st_ino == file.st_ino && st.st_size == file.st_size &&
               st.st_mtim.tv_sec == file.st_mtim.tv_sec && st.st_mtim.tv_nsec == file.st_mtim.tv_nsec;
    }

    static std::unique_ptr<ReachSynth> make(const std::string& path, const struct stat& st)
    {
        auto r = std::make_unique<ReachSynth>();
        // The caller took this stat before the headers are read. If the file is replaced in
        // between, the next comparison fails and the synth is made anew.
        r->file = st;
        r->headers = Sf2Headers::read(path);
        if (!r->headers)
            return nullptr;
        r->font = std::make_unique<ReachFont>(r->headers->presets());
        r->settings = newSettings();
        {
            // Only the creation of the synth needs this lock; reading the headers stays outside
            // it.
            std::lock_guard lock(creatingMutex);
            r->synth = r->settings ? new_fluid_synth(r->settings) : nullptr;
        }
        fluid_sfloader_t* loader = r->synth ? r->font->newLoader() : nullptr;
        if (!loader)
            return nullptr;
        // The synth owns the loader from here on, so later failures need no clean-up beyond the
        // destructor.
        fluid_synth_add_sfloader(r->synth, loader);
        if (fluid_synth_sfload(r->synth, ReachFont::kName, 1) == FLUID_FAILED)
            return nullptr;
        return r;
    }
};

} // namespace

// Returns the part of the SoundFont that the song's notes reach, or null when there is no usable
// SoundFont. Replaying through a real synth leaves bank and program selection, and any fallback to
// another preset, to FluidSynth's own rules.
std::shared_ptr<const Sf2Part> songPart(const smf::Song& song)
{
    silenceFluidSynth();
    const std::string path = cachedSoundFont();
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return nullptr;
    static std::mutex mutex;
    static std::unique_ptr<ReachSynth> reach;
    // The recording synth and its key sets are shared by all songs, so one song at a time may use
    // them, until its part is made.
    std::lock_guard lock(mutex);
    // After a failure reach is null, so the next call tries again.
    if (!reach || !reach->sameFile(st))
        reach = ReachSynth::make(path, st);
    if (!reach)
        return nullptr;
    // As a new synth is: every channel at its first preset, the drum
    // channel's type and every controller as at the start.
    reach->font->clear();
    fluid_synth_system_reset(reach->synth);
    // Every event is replayed, not just the notes, because program changes, controllers and SysEx
    // decide which preset a note goes to.
    for (const smf::Event& e : song.events)
        applyEvent(reach->synth, song, e);
    return Sf2Part::make(*reach->headers, reach->font->reach());
}

// Returns null with error set when no SoundFont is found or no synth can be set up; on success
// error is left untouched. The part is optional and affects only what is loaded.
std::unique_ptr<MidiSynth> MidiSynth::create(OpenError& error, std::shared_ptr<const Sf2Part> part)
{
    silenceFluidSynth();
    const std::string path = cachedSoundFont();
    if (path.empty()) {
        error = OpenError::NoSoundFont;
        return nullptr;
    }
    // Held until the function returns, so loading is serialised along with creation.
    std::lock_guard lock(creatingMutex);
    fluid_settings_t* settings = newSettings();
    fluid_synth_t* synth = settings ? new_fluid_synth(settings) : nullptr;
    if (!synth) {
        if (settings)
            delete_fluid_settings(settings);
        error = OpenError::NoSynthesiser;
        return nullptr;
    }
    // A part that FluidSynth cannot load gives way to the whole SoundFont.
    fluid_sfloader_t* loader = part ? newPartLoader(settings) : nullptr;
    if (loader)
        fluid_synth_add_sfloader(synth, loader);
    // A loader exists only if there is a part, so part->name() is reached with a valid pointer.
    // Dropping the part here is what sends control to the whole file below.
    if (!loader || fluid_synth_sfload(synth, part->name().c_str(), 1) == FLUID_FAILED)
        part.reset();
    if (!part && fluid_synth_sfload(synth, path.c_str(), 1) == FLUID_FAILED) {
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        error = OpenError::NoSynthesiser;
        return nullptr;
    }
    // The part goes along to the MidiSynth because FluidSynth may open it again by name when a
    // later preset change loads samples. It is null when the whole SoundFont is in use.
    return std::unique_ptr<MidiSynth>(new MidiSynth(settings, synth, std::move(part)));
}

// The synth uses its settings while it shuts down, so they go last.
MidiSynth::~MidiSynth()
{
    delete_fluid_synth(synth_);
    delete_fluid_settings(settings_);
}

} // namespace corvane::media
