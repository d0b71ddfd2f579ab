#pragma once
// The PulseAudio output's timing decisions, as pure functions of what the
// server last said (a timing snapshot): where the listener is, where a
// rewrite of the queued sound starts so that it lands ahead of what is
// heard, where a restarted sound goes, how long a halt waits, and when a
// stream that says it plays has stalled. No libpulse here: the stream code
// takes a snapshot, asks, and carries the answer out (pulse_output.cpp).
// Table-tested in tests/media/test_pulse_plan.cpp.
//
// Why the margins are what they are:
// - PulseAudio re-renders what its sink has taken but not played, so a
//   rewrite may start just past the frame being heard; it must reach the
//   server before the sink plays that far. How long that takes is what the
//   timing round trips measure: the margin is a small floor (kFloorMargin,
//   the sink's own granularity and a thread's wake-up), the age of the
//   reply it starts from (the sink has played on by as much), and the
//   slowest round trip seen lately (the write's way there: a busy machine's
//   next trip is like its last ones), at most kLongestMargin. The floor
//   alone with twice the reply's age once let 1 edge in 35 click at the
//   sink; the slowest trip lately covers what that missed.
// - A server whose sink will not rewind (a rewind refused) plays out what
//   the sink took: the rewrite starts past the read index instead.
// - PipeWire's PulseAudio service reads a graph cycle at a time and cannot
//   re-render: the rewrite starts at a cycle it has not read yet, seen from
//   the moment its read index moved, one cycle more for each half cycle the
//   reply took. An edge there costs a few cycles, never a click.
// - A stream with nothing left queued (an underrun) is silent already: no
//   fade is written, for one written after silence would click.

#include <cstdint>

namespace corvane::media::pulseplan {

// One timing reply, in stream frames at the stream's rate.
struct Snapshot {
    int rate = 48000;
    std::int64_t read = 0;    // the server's read index
    std::int64_t written = 0; // its write index (everything written so far)
    std::int64_t latency = 0; // from leaving the read index to the speaker (sink less transport)
    double age = 0;           // seconds the reply took to come
    double slowest = 0;       // the slowest round trip seen lately, seconds
    bool rewinds = true;      // the server re-renders what its sink took (PulseAudio)
    bool sinkRewinds = true;  // and this sink lets it (false: a rewind was refused)
    // A server that reads a cycle at a time: the read index seen to move
    // after the snapshot (-1: it did not move while watched), the cycle
    // that move showed, and how long the reply of that move took.
    std::int64_t movedTo = -1;
    std::int64_t cycle = 0;
    double movedAge = 0;
};

// The frame at the speaker when the reply was made: never before 0, never
// past what was written.
std::int64_t heard(const Snapshot& s);

// How far past the frame being heard a rewrite starts on a server that
// re-renders, in frames.
std::int64_t margin(const Snapshot& s);

// Where a halt's fade goes, and what the halt then waits for.
struct Rewrite {
    bool fade = true;           // false: nothing queued is left to fade (an underrun)
    std::int64_t from = 0;      // the stream frame the fade is written at
    std::int64_t padFrames = 0; // silence written after the fade (servers that read whole cycles)
    std::int64_t padHeard = 0;  // how much of that silence must be read before the fade is heard
};
// `base` and `end`: the first and one past the last frame of the feed's
// sound in the stream.
Rewrite rewrite(const Snapshot& s, std::int64_t base, std::int64_t end);

// Where a restarted sound goes, after a restart's fade that ends at
// `fadeEnd`: straight after it while that is still a cycle ahead of what the
// server reads, else at the first frame it has not read (never behind it).
std::int64_t restartAt(const Snapshot& s, std::int64_t fadeEnd);

// How long a halt waits for its fade to be heard, in ms: the sound still
// queued before it, the sink's latency and a bounded allowance for a slow
// server.
int haltWaitMs(const Snapshot& s, std::int64_t fadeHeardAt);

// Whether a stream that should be playing has stalled: its heard frame has
// not run on for `stillSeconds`, more than stallguard::kStallSeconds past what the
// sink's latency explains, while sound was queued (stall_guard.h's rule,
// on a timing snapshot).
bool stalled(const Snapshot& s, double stillSeconds);

inline constexpr double kFloorMargin = 0.008;
inline constexpr double kLongestMargin = 0.1;
inline constexpr double kLongestCycle = 0.045;
inline constexpr double kShortestCycle = 0.0025;
inline constexpr double kPad = 0.1;
inline constexpr double kPadHeard = 0.05;

} // namespace corvane::media::pulseplan
