#include "media/sources/midi.h"

#include "media/sources/limiter.h"
#include "media/sources/smf.h"
#include "media/sources/soundfont.h"
#include "media/sources/text.h"

#include <algorithm>
#include <vector>

namespace corvane::media {
namespace {

constexpr std::int64_t kMaxRenderChunk = 1 << 16;
// FluidSynth renders in blocks of this many frames; its voice count is read
// at block boundaries, where it does not depend on how the source is read.
constexpr std::int64_t kSynthBlock = 64;

class MidiSource final : public Source {
  public:
    MidiSource(smf::Song song, std::shared_ptr<const Sf2Part> part, std::unique_ptr<MidiSynth> synth,
               const MidiOptions& options)
        : song_(std::move(song)), part_(std::move(part)), synth_(std::move(synth)), end_(song_.end)
    {
        if (options.limit)
            limiter_ = std::make_unique<PeakLimiter>(kMidiRate, 2);
        delay_ = limiter_ ? limiter_->delay() : 0;
        for (std::size_t i = 0; i < song_.events.size(); ++i)
            if ((song_.events[i].status & 0xF0) == 0x90 && song_.events[i].data2 > 0)
                notesUntil_ = i + 1;
        tags_.title = tagText(song_.name);
    }

    AudioFormat format() const override { return {kMidiRate, 2}; }
    const char* kind() const override { return "midi"; }
    Tags tags() const override { return tags_; }
    std::int64_t length() const override { return song_.end + delay_; }

    std::int64_t read(float* out, std::int64_t frames) override
    {
        if (!synth_)
            return 0; // a rewind could not make a new synth: the stream has ended
        std::int64_t done = 0;
        while (done < frames && pos_ < end_ + delay_) {
            applyDue();
            std::int64_t len = std::min({frames - done, end_ + delay_ - pos_, kMaxRenderChunk});
            if (next_ < song_.events.size())
                len = std::min(len, song_.events[next_].frame - pos_);
            if (!released_)
                len = std::min(len, song_.soundEnd - pos_);
            const bool watching = song_.notes > 0 && next_ >= notesUntil_ && pos_ < end_;
            if (watching)
                len = std::min(len, kSynthBlock - pos_ % kSynthBlock);
            float* at = out + 2 * done;
            fluid_synth_write_float(synth_->get(), static_cast<int>(len), at, 0, 2, at, 1, 2);
            if (limiter_)
                limiter_->process(at, len);
            done += len;
            pos_ += len;
            // No note-on ahead and every voice has died away: only the reverb is left.
            if (watching && pos_ % kSynthBlock == 0 && fluid_synth_get_active_voice_count(synth_->get()) == 0)
                end_ = std::min(end_, pos_ + static_cast<std::int64_t>(kRingOutSeconds * kMidiRate));
        }
        return done;
    }

    // A FluidSynth instance cannot be put back exactly as new (its chorus
    // and voices keep state through fluid_synth_system_reset), so a rewind
    // takes a new one, which makes the restart bit-exact. One that has not
    // rendered yet is as new (the rewind before the first Play). The old one
    // goes first: the SoundFont's presets are then in memory once, not twice.
    bool rewind() override
    {
        if (pos_ > 0 || next_ > 0 || released_ || !synth_) {
            synth_.reset();
            OpenError error = OpenError::None;
            synth_ = MidiSynth::create(error, part_);
            if (!synth_)
                return false;
        }
        if (limiter_)
            limiter_->reset();
        next_ = 0;
        pos_ = 0;
        end_ = song_.end;
        released_ = false;
        return true;
    }

    // A fresh synth (see rewind()) is brought to the state the song has at
    // the frame: every event before it applied in order (programs,
    // controllers, pitch bend, pressure, SysEx; the tempo is in the events'
    // frames already) except the notes, which are not played again. The
    // synth then renders on from there. It starts on a boundary of
    // FluidSynth's blocks, where a read from the start has one, so events
    // land in the same blocks; from there up to the frame (the limiter's
    // delay, less than a block more) it is rendered through as it plays.
    bool seek(std::int64_t frame) override
    {
        frame = std::clamp<std::int64_t>(frame, 0, length());
        if (!rewind())
            return false;
        const std::int64_t synthFrame = std::max<std::int64_t>(0, frame - delay_) / kSynthBlock * kSynthBlock;
        while (next_ < song_.events.size() && song_.events[next_].frame < synthFrame) {
            const smf::Event& e = song_.events[next_++];
            const int type = e.status & 0xF0;
            if (type != 0x80 && type != 0x90 && type != 0xA0)
                apply(e);
        }
        pos_ = synthFrame;
        std::vector<float> through(static_cast<std::size_t>(2 * (frame - synthFrame)));
        read(through.data(), frame - synthFrame);
        return true;
    }

  private:
    // Applies every event due at pos_ (and the final release), so that the
    // next frame rendered is the first one they affect.
    void applyDue()
    {
        while (next_ < song_.events.size() && song_.events[next_].frame <= pos_)
            apply(song_.events[next_++]);
        if (!released_ && pos_ >= song_.soundEnd) {
            releaseAll();
            released_ = true;
        }
    }

    void apply(const smf::Event& e) { applyEvent(synth_->get(), song_, e); }

    // Lets every note still held ring out through its release.
    void releaseAll()
    {
        fluid_synth_t* s = synth_->get();
        for (int ch = 0; ch < 16; ++ch) {
            fluid_synth_cc(s, ch, 64, 0);
            fluid_synth_cc(s, ch, 66, 0);
            fluid_synth_all_notes_off(s, ch);
        }
    }

    smf::Song song_;
    std::shared_ptr<const Sf2Part> part_; // what the song reaches of the SoundFont; null: all of it
    std::unique_ptr<MidiSynth> synth_;
    std::unique_ptr<PeakLimiter> limiter_; // null when the options ask for the synth's own output
    std::int64_t delay_ = 0;               // the limiter's
    std::size_t notesUntil_ = 0;           // events before this index hold every note-on
    Tags tags_;
    std::size_t next_ = 0;  // first event not applied yet
    std::int64_t pos_ = 0;  // frames rendered since the start
    std::int64_t end_;      // where the song ends: its parsed end, or earlier once its voices die
    bool released_ = false; // releaseAll() done
};

} // namespace

OpenResult openMidi(std::span<const std::uint8_t> file, const MidiOptions& options)
{
    smf::ParseResult parsed = smf::parse(file, kMidiRate);
    if (!parsed.song)
        return OpenResult::failed(OpenError::Damaged);
    OpenError error = OpenError::None;
    std::shared_ptr<const Sf2Part> part = options.wholeSoundFont ? nullptr : songPart(*parsed.song);
    std::unique_ptr<MidiSynth> synth = MidiSynth::create(error, part);
    if (!synth)
        return OpenResult::failed(error);
    return {std::make_unique<MidiSource>(std::move(*parsed.song), std::move(part), std::move(synth), options),
            {},
            OpenError::None};
}

} // namespace corvane::media
