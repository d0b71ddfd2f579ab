#include "media/sources/midi.h"

#include "media/sources/smf.h"
#include "media/sources/soundfont.h"

#include <algorithm>
#include <cstring>

namespace corvane::media {
namespace {

constexpr std::int64_t kMaxRenderChunk = 1 << 16;

class MidiSource final : public Source {
public:
    MidiSource(smf::Song song, std::unique_ptr<MidiSynth> synth) : song_(std::move(song)), synth_(std::move(synth)) {}

    AudioFormat format() const override { return {kMidiRate, 2}; }
    const char* kind() const override { return "midi"; }

    std::int64_t read(float* out, std::int64_t frames) override {
        const std::int64_t want = std::clamp<std::int64_t>(song_.end - pos_, 0, std::max<std::int64_t>(frames, 0));
        std::int64_t done = 0;
        while (done < want) {
            applyDue();
            std::int64_t len = std::min(want - done, kMaxRenderChunk);
            if (next_ < song_.events.size()) len = std::min(len, song_.events[next_].frame - pos_);
            if (!released_) len = std::min(len, song_.soundEnd - pos_);
            fluid_synth_write_float(synth_->get(), static_cast<int>(len), out, 2 * done, 2, out, 2 * done + 1, 2);
            done += len;
            pos_ += len;
        }
        return done;
    }

    // A FluidSynth instance cannot be put back exactly as new (its chorus
    // and voices keep state through fluid_synth_system_reset), so a rewind
    // takes a new one, which makes the restart bit-exact.
    bool rewind() override {
        std::string reason;
        std::unique_ptr<MidiSynth> fresh = MidiSynth::create(reason);
        if (!fresh) return false;
        synth_ = std::move(fresh);
        next_ = 0;
        pos_ = 0;
        released_ = false;
        return true;
    }

private:
    // Applies every event due at pos_ (and the final release), so that the
    // next frame rendered is the first one they affect.
    void applyDue() {
        while (next_ < song_.events.size() && song_.events[next_].frame <= pos_) apply(song_.events[next_++]);
        if (!released_ && pos_ >= song_.soundEnd) {
            releaseAll();
            released_ = true;
        }
    }

    void apply(const smf::Event& e) {
        fluid_synth_t* s = synth_->get();
        const int ch = e.status & 0x0F;
        switch (e.status & 0xF0) {
        case 0x80: fluid_synth_noteoff(s, ch, e.data1); break;
        case 0x90: fluid_synth_noteon(s, ch, e.data1, e.data2); break;
        case 0xA0: fluid_synth_key_pressure(s, ch, e.data1, e.data2); break;
        case 0xB0: fluid_synth_cc(s, ch, e.data1, e.data2); break;
        case 0xC0: fluid_synth_program_change(s, ch, e.data1); break;
        case 0xD0: fluid_synth_channel_pressure(s, ch, e.data1); break;
        case 0xE0: fluid_synth_pitch_bend(s, ch, e.data1 | (e.data2 << 7)); break;
        case 0xF0:
            if (e.sysexLength > 0)
                fluid_synth_sysex(s, reinterpret_cast<const char*>(song_.sysex.data() + e.sysexOffset),
                                  static_cast<int>(e.sysexLength), nullptr, nullptr, nullptr, 0);
            break;
        default: break;
        }
    }

    // Lets every note still held ring out through its release.
    void releaseAll() {
        fluid_synth_t* s = synth_->get();
        for (int ch = 0; ch < 16; ++ch) {
            fluid_synth_cc(s, ch, 64, 0);
            fluid_synth_cc(s, ch, 66, 0);
            fluid_synth_all_notes_off(s, ch);
        }
    }

    smf::Song song_;
    std::unique_ptr<MidiSynth> synth_;
    std::size_t next_ = 0;   // first event not applied yet
    std::int64_t pos_ = 0;   // frames rendered since the start
    bool released_ = false;  // releaseAll() done
};

}  // namespace

bool looksLikeMidi(std::span<const std::uint8_t> head) {
    auto at = [&](std::size_t offset, const char* id) {
        return head.size() >= offset + 4 && std::memcmp(head.data() + offset, id, 4) == 0;
    };
    return at(0, "MThd") || (at(0, "RIFF") && at(8, "RMID"));
}

OpenResult openMidi(std::span<const std::uint8_t> file) {
    smf::ParseResult parsed = smf::parse(file, kMidiRate);
    if (!parsed.song) return {nullptr, parsed.reason};
    std::string reason;
    std::unique_ptr<MidiSynth> synth = MidiSynth::create(reason);
    if (!synth) return {nullptr, reason};
    return {std::make_unique<MidiSource>(std::move(*parsed.song), std::move(synth)), {}};
}

}  // namespace corvane::media
