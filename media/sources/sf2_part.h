#pragma once
// The part of an SF2 SoundFont that one song reaches, as a SoundFont of its
// own that FluidSynth's own loader reads through file callbacks.
//
// FluidSynth parses every preset and instrument of a SoundFont (about 10 MB
// of structures for the General MIDI one) and, with dynamic sample loading,
// reads every sample of each preset a channel selects (the whole drum kit
// for one hi-hat). The part keeps every preset header, so that FluidSynth
// picks the same preset for every bank, program and drum channel as it does
// from the whole SoundFont, but each preset keeps only the zones that a
// note-on of the song reaches by its key (every velocity layer kept), the
// instruments those zones use and, of those, the zones the keys reach, and
// the samples these play. A note-on of the song meets the same zones in the
// same order with the same generators, modulators and sample words, so the
// synth makes the same voices from the same data.
//
// The sample words are read from the SoundFont's own file when FluidSynth
// asks for them (never held here); the part holds its rewritten headers.
// Immutable once made; shared by the synths of one source, any thread.

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::media {

// One preset header of a SoundFont, in the file's order.
struct Sf2Preset {
    int bank = 0;
    int program = 0;
};

using KeySet = std::bitset<128>;

// The nine lists of an SF2 file's pdta chunk as stored, each with its
// terminal record.
struct Sf2Lists {
    std::vector<std::uint8_t> phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
};

// A SoundFont file's headers (its preset, instrument and sample lists),
// read with the file's INFO list and where its sample words lie. Empty when
// the file is not an SF2 file this can take apart: not RIFF sfbk, version 3
// (compressed samples), 24-bit samples (sm24), or lists whose indices do not
// hold together.
class Sf2Headers {
  public:
    static std::optional<Sf2Headers> read(const std::string& path);

    const std::vector<Sf2Preset>& presets() const { return presets_; }
    const Sf2Lists& lists() const { return lists_; }
    const std::string& path() const { return path_; }
    const std::vector<std::uint8_t>& info() const { return info_; } // the INFO list, chunk header and all
    std::uint64_t smplOffset() const { return smplOffset_; }        // where the sample words start in the file
    std::uint32_t smplWords() const { return smplWords_; }

  private:
    bool readChunks(int fd, std::uint64_t size);
    bool holdsTogether() const;

    std::string path_;
    std::vector<std::uint8_t> info_;
    std::uint64_t smplOffset_ = 0;
    std::uint32_t smplWords_ = 0;
    Sf2Lists lists_;
    std::vector<Sf2Preset> presets_;
};

class Sf2Part {
  public:
    // The part that plays the keys `reach[i]` with preset header i (a
    // shorter `reach` is padded with empty sets). Null when the headers
    // hold something the part cannot carry exactly (a sample whose words
    // run out of the sample chunk, or whose loop lies outside them): the
    // whole SoundFont is then loaded.
    static std::shared_ptr<const Sf2Part> make(const Sf2Headers& headers, const std::vector<KeySet>& reach);
    ~Sf2Part();
    Sf2Part(const Sf2Part&) = delete;
    Sf2Part& operator=(const Sf2Part&) = delete;

    // The name to load it by: fluid_synth_sfload(synth, name().c_str(), ...)
    // with a loader from newLoader(). Unique in the process while it lives.
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }
    int samples() const { return samples_; }
    std::uint64_t sampleBytes() const { return sampleBytes_; }

    // Copies `count` bytes at `at` of the part's file into `out`; false
    // past its end or when the SoundFont's file cannot be read. Any thread.
    bool readAt(std::uint64_t at, void* out, std::uint64_t count) const;

    // The living part of that name, or null. Any thread.
    static std::shared_ptr<const Sf2Part> find(const std::string& name);

  private:
    Sf2Part() = default;
    struct Words {
        std::uint64_t at;   // in the part
        std::uint64_t from; // in the SoundFont's file
        std::uint64_t bytes;
    };
    std::string name_;
    int fd_ = -1;                    // the SoundFont's file
    std::vector<std::uint8_t> head_; // RIFF, INFO, sdta up to the sample words
    std::vector<Words> words_;       // in order of `at`
    std::vector<std::uint8_t> tail_; // pdta
    std::uint64_t tailAt_ = 0;
    std::uint64_t size_ = 0;
    int samples_ = 0;
    std::uint64_t sampleBytes_ = 0;
};

} // namespace corvane::media
