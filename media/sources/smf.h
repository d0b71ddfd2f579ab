#pragma once
// A Standard MIDI File reader: turns a whole file (bytes in memory) into one
// time-ordered list of MIDI events with absolute sample times.
//
// Pure: no I/O, no global state, safe to call from any thread. Tolerant the
// way good players are:
//   - format 0, 1 and 2 (format 2 plays its tracks one after another; any
//     other format number is read as format 1); the track count in the header
//     is ignored in favour of the MTrk chunks actually present; other chunks
//     are skipped; a RIFF RMID wrapper is unwrapped;
//   - a truncated chunk or event ends that track with what it held; a track
//     without End-of-Track ends at its last event;
//   - running status is honoured, also across meta and SysEx events;
//   - a data byte where a status byte is due (and no running status) is
//     skipped; system common and real-time bytes (F1..F6, F8..FE) are skipped
//     with the data bytes they define, so the track keeps its sync;
//   - meta events of the wrong length are skipped; a tempo of 0 is ignored
//     (the previous tempo stays); a division of 0, or an SMPTE division with
//     0 ticks per frame, is read as 96 ticks per quarter note;
//   - every length (VLQ, at most 4 bytes) is checked against the bytes left;
//     nothing is allocated from a length the file claims.
// Meta events are consumed (tempo, End-of-Track, the first track's name);
// only channel messages and complete SysEx messages (F0 form, also split
// over F7 packets) come out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::media::smf {

// Silence rendered after the last sound stops, so that releases and reverb
// can ring out.
inline constexpr double kTailSeconds = 1.5;
// Notes still held when the events run out are released at the last event,
// but no later than this after the last channel message (a trailing meta
// event hours later must not hold them).
inline constexpr double kHeldLimitSeconds = 10.0;
// Division used when the header's is unusable (0).
inline constexpr int kDefaultDivision = 96;
// SysEx messages longer than this are dropped.
inline constexpr std::size_t kMaxSysex = 64 * 1024;
// A track name is cut to this many bytes.
inline constexpr std::size_t kMaxName = 1024;

struct Event {
    std::int64_t frame = 0;        // absolute sample time
    std::uint8_t status = 0;       // 0x80..0xEF channel message, or 0xF0 SysEx
    std::uint8_t data1 = 0;        // channel messages: first data byte
    std::uint8_t data2 = 0;        // channel messages: second data byte (0 if none)
    std::uint32_t sysexOffset = 0; // SysEx: payload in Song::sysex,
    std::uint32_t sysexLength = 0; // without the F0 and the final F7
};

struct Song {
    int format = 0;                  // as read from the header (0, 1, 2, or other)
    int division = 0;                // as read from the header
    int tracks = 0;                  // MTrk chunks read
    int notes = 0;                   // note-ons with velocity > 0
    std::string name;                // the first track's first Sequence/Track Name (FF 03), as stored
    std::vector<Event> events;       // ordered by frame, then file order
    std::vector<std::uint8_t> sysex; // SysEx payloads, see Event
    // Frame at which the last sound stops: the last note-off that ended a
    // sounding note (or the pedal release that ended it); 0 when no note
    // sounds (none with velocity > 0), however long the file's events run.
    // Events after it are dropped; the player releases all notes here.
    std::int64_t soundEnd = 0;
    // Frames to render in all: soundEnd plus the tail.
    std::int64_t end = 0;
};

struct ParseResult {
    std::optional<Song> song; // empty on failure
    std::string reason;       // on failure: why, as a short English phrase
};

// Parses a whole file (an SMF, or an SMF inside RIFF RMID) at `rate` frames
// per second (8000..192000). Fails only when there is no MThd header (or a
// RIFF RMID file has no data chunk), the header is cut short or shorter than
// 6 bytes, or no MTrk chunk is present; a file whose tracks hold no events
// succeeds, with end == the tail alone (a short silence), as does one whose
// note-ons all have velocity 0 (note-offs).
ParseResult parse(std::span<const std::uint8_t> file, int rate);

// The SMF inside a RIFF RMID file's 'data' chunk (clamped to the bytes
// present), or `file` itself when it is not RIFF RMID. Empty when it is RIFF
// RMID without a data chunk.
std::span<const std::uint8_t> unwrapRmid(std::span<const std::uint8_t> file);

} // namespace corvane::media::smf
