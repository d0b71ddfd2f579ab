/*
 * Turns Standard MIDI File bytes into a Song in separate passes. parse() finds the SMF and checks
 * its header, readTracks() runs one TrackReader per MTrk body to get events stamped in ticks,
 * timeline() puts them in play order and converts ticks to frames with a Clock, and findEnd() runs
 * the result through SoundTracker to trim it. Timing waits until the tracks are read, because a
 * tempo change in one track can move the events of another. The tracks share one SysEx store that
 * events point into by offset, so bytes already stored must not move.
 */
#include "media/sources/smf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <queue>
#include <utility>

namespace corvane::media::smf {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Bounds the 128-bit sums in Clock: a tick of 62 bits times a tempo of 24 bits times a rate of up
// to 18 bits stays near 104 bits.
constexpr std::uint64_t kMaxTick = std::uint64_t{1} << 62;
// A quarter of the range leaves room to add a format 2 track's base, its own frame and the tail
// without overflowing 64 bits.
constexpr std::int64_t kMaxFrame = std::numeric_limits<std::int64_t>::max() / 4;
constexpr std::uint32_t kDefaultTempo = 500000; // 120 beats per minute

// SMF lengths are big-endian, while RIFF lengths go through le32(). Neither checks bounds: the
// caller must know that four bytes are there.
std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p)
{
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
// The size test comes first, so a probe past the end of a short buffer is simply false.
bool hasId(Bytes b, std::size_t at, const char* id)
{
    return b.size() >= at + 4 && std::memcmp(b.data() + at, id, 4) == 0;
}

// One event as read from a track, before timing.
struct RawEvent {
    std::uint64_t tick = 0;
    std::uint8_t status = 0, data1 = 0, data2 = 0;
    std::uint32_t sysexOffset = 0, sysexLength = 0;
};

// A tempo that holds from its tick until the next change.
struct TempoChange {
    std::uint64_t tick = 0;
    std::uint32_t usPerQuarter = kDefaultTempo;
};

struct Track {
    std::vector<RawEvent> events;
    std::vector<TempoChange> tempos;
    std::uint64_t endTick = 0; // End-of-Track, or the last event of any kind
    std::string name;          // its first Sequence/Track Name meta event
    // Separate from the string because a first name of zero length also counts and keeps later
    // names out.
    bool hasName = false;
};

// Reads one MTrk body; stops at End-of-Track, at the end of the body, or at
// the first event that runs past it.
class TrackReader {
  public:
    // The reader keeps pointers into the body and a reference to the store, so both must outlive
    // it.
    TrackReader(Bytes body, std::vector<std::uint8_t>& sysexStore)
        : p_(body.data()), end_(body.data() + body.size()), store_(sysexStore)
    {
        // Most events take three or four bytes; the bound keeps a huge
        // track of meta events from reserving much.
        track_.events.reserve(std::min<std::size_t>(body.size() / 4, 1 << 20));
    }

    // Alternates delta times and events until something stops it. The track is moved out at the
    // end, so a reader serves for one call.
    Track read()
    {
        bool needDelta = true;
        while (p_ < end_) {
            if (needDelta) {
                std::uint32_t delta = 0;
                if (!vlq(delta))
                    break;
                // The sum cannot wrap: tick_ is at most 2^62 and a delta has at most 28 bits.
                tick_ = std::min(tick_ + delta, kMaxTick);
                // A delta with no event behind it does not lengthen the track, since endTick moves
                // only in mark().
                if (p_ >= end_)
                    break;
            }
            needDelta = true;
            const Step step = event();
            if (step == Step::Stop)
                break;
            // The byte at p_ is already a status byte. Reading it as a delta would misalign the
            // rest of the track, so the next event takes the current tick. In 90 3C 90 40 64 the
            // first note-on is dropped and the second is read whole.
            if (step == Step::Resync)
                needDelta = false;
        }
        return std::move(track_);
    }

  private:
    enum class Step { Next, Resync, Stop };

    // Seven bits per byte, high group first, with the top bit set on all but the last byte: 81 48
    // gives (1 << 7) | 72 = 200.
    bool vlq(std::uint32_t& value)
    {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ >= end_)
                return false;
            const std::uint8_t b = *p_++;
            value = (value << 7) | (b & 0x7F);
            if (!(b & 0x80))
                return true;
        }
        return false; // longer than four bytes: the track is corrupt from here
    }

    // A length followed by that many bytes, all inside the body.
    bool lengthAndPayload(Bytes& payload)
    {
        std::uint32_t len = 0;
        // The length is compared with the bytes left before p_ moves, so a false length can
        // neither form a span outside the body nor push p_ past end_.
        if (!vlq(len) || len > static_cast<std::size_t>(end_ - p_))
            return false;
        payload = Bytes(p_, len);
        p_ += len;
        return true;
    }

    void mark() { track_.endTick = tick_; }

    // Reads one event at p_, which must be below end_. Each path either consumes at least one byte
    // or stops, so read() cannot loop forever.
    Step event()
    {
        std::uint8_t status = *p_;
        if (status < 0x80) {
            if (running_ == 0) { // a data byte with nothing to belong to
                ++p_;
                return Step::Next;
            }
            // p_ stays where it is: this byte is the first data byte of the message, and channel()
            // reads it as such.
            status = running_;
        } else {
            ++p_;
        }
        if (status < 0xF0)
            return channel(status);
        if (status == 0xF0 || status == 0xF7)
            return sysex(status);
        if (status == 0xFF)
            return meta();
        skipSystem(status);
        return Step::Next;
    }

    // Program change and channel pressure carry one data byte, the other channel messages two.
    // Nothing is stored until all of them are present.
    Step channel(std::uint8_t status)
    {
        const int type = status & 0xF0;
        const int count = (type == 0xC0 || type == 0xD0) ? 1 : 2;
        std::uint8_t data[2] = {0, 0};
        for (int i = 0; i < count; ++i) {
            if (p_ >= end_)
                return Step::Stop;
            if (*p_ & 0x80)
                return Step::Resync; // cut short: read the status byte next
            // Data bytes are below 0x80 here, which is what lets SoundTracker use data1 as an
            // index into 128 keys.
            data[i] = *p_++;
        }
        // Set only after a complete message, so one that was cut short does not change the running
        // status.
        running_ = status;
        RawEvent e;
        e.tick = tick_;
        e.status = status;
        e.data1 = data[0];
        e.data2 = data[1];
        track_.events.push_back(e);
        mark();
        return Step::Next;
    }

    // Collects a message that may be split over packets: F0 starts one, F7 continues it, and a
    // packet whose last byte is F7 completes it. The event gets the tick of that last packet.
    Step sysex(std::uint8_t status)
    {
        Bytes payload;
        if (!lengthAndPayload(payload))
            return Step::Stop;
        mark();
        if (status == 0xF0) {
            // Assigning discards an earlier message that never got its final F7.
            pending_.assign(payload.begin(), payload.end());
            inSysex_ = true;
        } else if (inSysex_) {
            pending_.insert(pending_.end(), payload.begin(), payload.end());
        } else {
            return Step::Next; // an F7 escape: raw bytes we do not send
        }
        // With inSysex_ cleared, the remaining F7 packets of an oversized message are taken as
        // escapes and ignored, so its tail is not sent as a message.
        if (pending_.size() > kMaxSysex) {
            pending_.clear();
            inSysex_ = false;
        } else if (!pending_.empty() && pending_.back() == 0xF7) {
            emitSysex();
        }
        return Step::Next;
    }

    // Needs a non-empty pending_ that ends in F7. A message holding nothing else still gives an
    // event, with length 0.
    void emitSysex()
    {
        const std::size_t len = pending_.size() - 1; // without the final F7
        inSysex_ = false;
        // Offsets are 32 bits wide, so a payload that would take the store past that range is
        // dropped.
        if (store_.size() + len > std::numeric_limits<std::uint32_t>::max())
            return;
        RawEvent e;
        e.tick = tick_;
        e.status = 0xF0;
        e.sysexOffset = static_cast<std::uint32_t>(store_.size());
        e.sysexLength = static_cast<std::uint32_t>(len);
        store_.insert(store_.end(), pending_.begin(), pending_.end() - 1);
        pending_.clear();
        track_.events.push_back(e);
    }

    Step meta()
    {
        if (p_ >= end_)
            return Step::Stop;
        const std::uint8_t type = *p_++;
        Bytes payload;
        if (!lengthAndPayload(payload))
            return Step::Stop;
        mark();
        // mark() has already run, so the silence before End-of-Track counts towards the track's
        // length.
        if (type == 0x2F)
            return Step::Stop;
        // Three bytes, high byte first, in microseconds per quarter note: 07 A1 20 is 500000.
        if (type == 0x51 && payload.size() == 3) {
            const std::uint32_t us = (std::uint32_t{payload[0]} << 16) | (payload[1] << 8) | payload[2];
            if (us > 0)
                track_.tempos.push_back({tick_, us});
        }
        if (type == 0x03 && !track_.hasName) {
            track_.name.assign(payload.begin(), payload.begin() + std::min<std::size_t>(payload.size(), kMaxName));
            track_.hasName = true;
        }
        return Step::Next;
    }

    // System common and real-time bytes have no place in a file; skip each
    // with the data bytes it would carry, so that the next delta lines up.
    void skipSystem(std::uint8_t status)
    {
        int count = 0;
        if (status == 0xF1 || status == 0xF3)
            count = 1;
        if (status == 0xF2)
            count = 2;
        for (int i = 0; i < count && p_ < end_ && !(*p_ & 0x80); ++i)
            ++p_;
        mark();
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::vector<std::uint8_t>& store_;
    // The SysEx message being put together, including its final F7 once that arrives.
    std::vector<std::uint8_t> pending_;
    bool inSysex_ = false;
    std::uint64_t tick_ = 0;
    // Last complete channel status, or 0 before the first one. Meta and SysEx events leave it
    // alone.
    std::uint8_t running_ = 0;
    Track track_;
};

// Ticks to frames for one tempo map (or an SMPTE time base).
class Clock {
  public:
    // Sets up frame = num / den_. With SMPTE time, ticks have a fixed length and the tempos are
    // ignored; otherwise a list of tempo segments is built.
    Clock(int division, int rate, std::vector<TempoChange> tempos) : rate_(rate)
    {
        const int fps = -static_cast<std::int8_t>(division >> 8);
        const int tpf = division & 0xFF;
        if ((division & 0x8000) && fps > 0 && tpf > 0) {
            smpte_ = true;
            // -29 is 30 frames per second drop-frame: 29.97 per second.
            num_ = fps == 29 ? 1001 : 1000;
            // For 25 frames per second and 40 ticks per frame, den_ is 25 * 40 * 1000 = 1000000.
            // At a rate of 48000, tick 1000 gives 1000 * 48000 * 1000 / 1000000 = 48000, one
            // second.
            den_ = __int128{fps == 29 ? 30 : fps} * tpf * 1000;
            return;
        }
        const int ppq = (division & 0x8000) || division == 0 ? kDefaultDivision : division;
        den_ = __int128{1000000} * ppq;
        // Stable, so that of several changes on one tick the last in track order wins in the loop
        // below.
        std::stable_sort(tempos.begin(), tempos.end(),
                         [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
        // Tick 0 always has a segment, which frameAt() relies on. A tempo at tick 0 replaces this
        // default instead of adding a second segment.
        segments_.push_back({0, 0, kDefaultTempo});
        for (const TempoChange& t : tempos) {
            const Segment& last = segments_.back();
            const __int128 acc = last.acc + __int128(t.tick - last.tick) * last.tempo;
            if (t.tick == last.tick)
                segments_.back().tempo = t.usPerQuarter;
            else
                segments_.push_back({t.tick, acc, t.usPerQuarter});
        }
    }

    // Rounds to the nearest frame. With 480 ticks per quarter, tempo 500000 and rate 48000, tick
    // 480 gives 480 * 500000 * 48000 / (1000000 * 480) = 24000. Working from the exact sum each
    // time keeps rounding errors from piling up.
    std::int64_t frameAt(std::uint64_t tick) const
    {
        __int128 num;
        if (smpte_) {
            num = __int128(tick) * rate_ * num_;
        } else {
            auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                                       [](std::uint64_t t, const Segment& s) { return t < s.tick; });
            // upper_bound finds the first segment after the tick, so the one before it applies; a
            // tick equal to a change already uses the new tempo.
            const Segment& s = *(it - 1);
            num = (s.acc + __int128(tick - s.tick) * s.tempo) * rate_;
        }
        const __int128 frame = (num + den_ / 2) / den_;
        return frame > kMaxFrame ? kMaxFrame : static_cast<std::int64_t>(frame);
    }

  private:
    struct Segment {
        std::uint64_t tick;
        __int128 acc; // microseconds times ticks per quarter, up to `tick`
        std::uint32_t tempo;
    };
    int rate_;
    bool smpte_ = false;
    __int128 num_ = 1, den_ = 1;
    std::vector<Segment> segments_;
};

// Where the last sound stops, following note-offs, the damper pedal and the
// all-notes-off family of controllers.
class SoundTracker {
  public:
    // Events must come in play order, since a note-off counts only against note-ons seen before
    // it.
    void apply(const Event& e)
    {
        const int ch = e.status & 0x0F;
        const int type = e.status & 0xF0;
        if (type == 0x90 && e.data2 > 0) {
            if (on_[ch][e.data1] < 0xFFFF)
                ++on_[ch][e.data1];
        } else if (type == 0x80 || type == 0x90) {
            // A note-off for a key that is not down must not move the end of the sound.
            if (on_[ch][e.data1] == 0)
                return;
            --on_[ch][e.data1];
            // With the pedal down the note rings on, so its end is recorded when the pedal comes
            // up.
            if (pedal_[ch])
                sustained_[ch] = true;
            else
                ended(e.frame);
        } else if (type == 0xB0) {
            controller(ch, e.data1, e.data2, e.frame);
        }
    }

    bool anyHeld() const
    {
        for (int ch = 0; ch < 16; ++ch) {
            if (sustained_[ch])
                return true;
            for (std::uint16_t n : on_[ch])
                if (n)
                    return true;
        }
        return false;
    }

    std::int64_t lastEnd() const { return lastEnd_; }

  private:
    void controller(int ch, int number, int value, std::int64_t frame)
    {
        // Pedal values from 64 up mean down, lower ones up. Controller 121, reset all controllers,
        // also lifts the pedal.
        if (number == 64 && value >= 64) {
            pedal_[ch] = true;
        } else if (number == 64 || number == 121) {
            pedal_[ch] = false;
            if (sustained_[ch])
                ended(frame);
            sustained_[ch] = false;
        } else if (number == 120 || number >= 123) {
            // All sound off (120) and the all-notes-off group (123 and up) clear the channel, but
            // only a channel that had something sounding moves the end.
            bool any = sustained_[ch];
            for (std::uint16_t& n : on_[ch]) {
                any = any || n;
                n = 0;
            }
            sustained_[ch] = false;
            if (any)
                ended(frame);
        }
    }

    void ended(std::int64_t frame) { lastEnd_ = std::max(lastEnd_, frame); }

    // Note-ons still open per channel and key. It is a count because a key struck twice needs two
    // note-offs here.
    std::array<std::array<std::uint16_t, 128>, 16> on_{};
    std::array<bool, 16> pedal_{};
    // Some released note on the channel is still held by the pedal.
    std::array<bool, 16> sustained_{};
    std::int64_t lastEnd_ = 0;
};

// Reads every MTrk chunk after the header; other chunks are skipped.
std::vector<Track> readTracks(Bytes smf, std::size_t first, std::vector<std::uint8_t>& sysex)
{
    std::vector<Track> tracks;
    std::size_t pos = first;
    while (pos + 8 <= smf.size()) {
        const std::size_t len = be32(smf.data() + pos + 4);
        const std::size_t avail = std::min(len, smf.size() - pos - 8);
        if (hasId(smf, pos, "MTrk"))
            tracks.push_back(TrackReader(smf.subspan(pos + 8, avail), sysex).read());
        if (len > smf.size() - pos - 8)
            break;
        // Reached only when the whole chunk is present, so pos never passes the end of the file.
        pos += 8 + len;
    }
    return tracks;
}

Event placed(const RawEvent& r, std::int64_t frame)
{
    return {frame, r.status, r.data1, r.data2, r.sysexOffset, r.sysexLength};
}

// Places every track's events on one frame time line, in play order: format
// 2 plays its tracks one after another; the others merge them by tick, the
// earlier track first on a tie. Returns the frame of the last event of any
// kind.
std::int64_t timeline(const std::vector<Track>& tracks, int format, int division, int rate, std::vector<Event>& out)
{
    std::size_t total = 0;
    for (const Track& t : tracks)
        total += t.events.size();
    out.reserve(total);
    std::int64_t lastFrame = 0;
    if (format == 2) {
        for (const Track& t : tracks) {
            // Each format 2 track starts where the one before ended, with a Clock of its own, so
            // tempos do not carry over.
            const std::int64_t frameBase = lastFrame;
            const Clock clock(division, rate, t.tempos);
            for (const RawEvent& r : t.events)
                out.push_back(placed(r, frameBase + clock.frameAt(r.tick)));
            lastFrame = std::max(lastFrame, std::min(frameBase + clock.frameAt(t.endTick), kMaxFrame));
        }
        return lastFrame;
    }
    std::vector<TempoChange> tempos;
    for (const Track& t : tracks)
        tempos.insert(tempos.end(), t.tempos.begin(), t.tempos.end());
    // One tempo map serves all tracks, since a change in any of them applies to the whole song.
    const Clock clock(division, rate, std::move(tempos));
    using Head = std::pair<std::uint64_t, std::size_t>; // next tick, track
    // Smallest pair first. With events at ticks 0 and 480 in track 0 and at 0 and 240 in track 1,
    // the order is 0 (track 0), 0 (track 1), 240, 480.
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
    std::vector<std::size_t> next(tracks.size(), 0);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        lastFrame = std::max(lastFrame, std::min(clock.frameAt(tracks[i].endTick), kMaxFrame));
        if (!tracks[i].events.empty())
            heads.push({tracks[i].events.front().tick, i});
    }
    while (!heads.empty()) {
        const std::size_t i = heads.top().second;
        heads.pop();
        const std::vector<RawEvent>& events = tracks[i].events;
        const RawEvent& r = events[next[i]];
        out.push_back(placed(r, clock.frameAt(r.tick)));
        if (++next[i] < events.size())
            heads.push({events[next[i]].tick, i});
    }
    return lastFrame;
}

// Sets soundEnd and end, and drops the events after soundEnd.
void findEnd(Song& song, std::int64_t lastEventFrame, int rate)
{
    SoundTracker sound;
    std::int64_t lastChannelFrame = 0;
    for (const Event& e : song.events) {
        sound.apply(e);
        if (e.status < 0xF0)
            lastChannelFrame = e.frame;
    }
    // Without a note that sounds (note-ons of velocity 0 are note-offs)
    // nothing is to be heard: the song is its tail alone.
    song.soundEnd = sound.lastEnd();
    if (song.notes > 0 && sound.anyHeld()) {
        const auto limit = static_cast<std::int64_t>(kHeldLimitSeconds * rate);
        // At 48000 frames per second the limit is 480000. With the last channel message at 100000
        // and the last event of any kind at 5000000, soundEnd becomes 580000.
        song.soundEnd = std::max(song.soundEnd, std::min(lastEventFrame, lastChannelFrame + limit));
    }
    std::erase_if(song.events, [&](const Event& e) { return e.frame > song.soundEnd; });
    song.end = song.soundEnd + static_cast<std::int64_t>(kTailSeconds * rate + 0.5);
}

} // namespace

std::span<const std::uint8_t> unwrapRmid(std::span<const std::uint8_t> file)
{
    if (!hasId(file, 0, "RIFF") || !hasId(file, 8, "RMID"))
        return file;
    std::size_t pos = 12;
    while (pos + 8 <= file.size()) {
        const std::size_t len = le32(file.data() + pos + 4);
        const std::size_t avail = std::min(len, file.size() - pos - 8);
        if (hasId(file, pos, "data"))
            return file.subspan(pos + 8, avail);
        if (len > file.size() - pos - 8)
            break;
        // RIFF chunks are padded to an even length: a chunk of 5 bytes puts the next one 14 bytes
        // on.
        pos += 8 + len + (len & 1);
    }
    return {};
}

ParseResult parse(std::span<const std::uint8_t> file, int rate)
{
    const bool rmid = hasId(file, 0, "RIFF") && hasId(file, 8, "RMID");
    const Bytes smf = unwrapRmid(file);
    if (rmid && smf.empty())
        return {std::nullopt, "RIFF RMID file without a data chunk"};
    if (!hasId(smf, 0, "MThd"))
        return {std::nullopt, "not a MIDI file (no MThd header)"};
    if (smf.size() < 14)
        return {std::nullopt, "MIDI header is cut short"};
    const std::uint32_t headerLen = be32(smf.data() + 4);
    if (headerLen < 6)
        return {std::nullopt, "MIDI header is too short"};

    Song song;
    song.format = (smf[8] << 8) | smf[9];
    song.division = (smf[12] << 8) | smf[13];
    // A header longer than six bytes is skipped whole. One that claims more than the file holds
    // leaves no room for tracks, so the parse fails below for want of a track.
    const std::size_t first = headerLen > smf.size() - 8 ? smf.size() : 8 + std::size_t{headerLen};
    const std::vector<Track> tracks = readTracks(smf, first, song.sysex);
    if (tracks.empty())
        return {std::nullopt, "MIDI file has no track"};
    song.tracks = static_cast<int>(tracks.size());
    song.name = tracks.front().name;

    const std::int64_t lastEventFrame = timeline(tracks, song.format, song.division, rate, song.events);
    for (const Event& e : song.events)
        if ((e.status & 0xF0) == 0x90 && e.data2 > 0)
            ++song.notes;
    findEnd(song, lastEventFrame, rate);
    return {std::move(song), {}};
}

} // namespace corvane::media::smf
