#pragma once
// The stall guard's decision, shared by the outputs that talk to a sound
// server or a device (PulseAudio, PipeWire, ALSA): while the output should
// be playing, the frame heard must run on. A StallWatch is given each look
// at the heard frame (with the time of the look and the latency the output
// reports) and answers whether to start the stream again now. Pure: the
// time comes in with each look (steadySeconds() for the outputs, made-up
// times for the tests), no I/O; the output takes the looks, and carries
// out a restart itself. Table-tested in tests/media/test_stall_guard.cpp.
//
// The rules:
// - A stall is the heard frame not running on for more than kStallSeconds
//   past what the reported latency explains (a long sink, a big buffer):
//   the longest latency reported since the frame stood still, for a sink
//   that starts with a long one counts it down while nothing moves.
// - The frame heard is taken as its highest yet: a sink that plays in
//   blocks moves it by leaps, and a reported latency may dip in between.
// - Each restart that did not help (the frame has not run on by half of
//   kStallSeconds since) waits twice as long for the next, up to 16 times
//   as long: a server that will not play is not hammered.
// - A look while the output must not be judged (halted, suspended by the
//   server, a sink still waking) starts the clock afresh; one while
//   nothing is queued only never restarts.
//
// Owned by one output, used on the one thread that watches its stream.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace corvane::media::stallguard {

inline constexpr double kStallSeconds = 0.5;
inline constexpr int kLongestBackoff = 4; // doublings

// Seconds on the steady clock, for the looks.
inline double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether a heard frame still for `stillSeconds` is a stall, after
// `failedRestarts` restarts that did not help.
inline bool stalled(double stillSeconds, double latencySeconds, int failedRestarts)
{
    const double wait = (kStallSeconds + std::max(latencySeconds, 0.0)) *
                        static_cast<double>(1 << std::clamp(failedRestarts, 0, kLongestBackoff));
    return stillSeconds > wait;
}

class StallWatch {
  public:
    // A new stream (a start, a restart): its frames count afresh. The
    // restarts that did not help are kept until the frame runs on.
    void restarted(double now)
    {
        heard_ = runFrom_ = -1;
        since_ = now;
        explained_ = 0;
    }
    // A look at a time the output must not be judged: the clock starts
    // afresh, the frame heard so far is kept (`heard` -1: none known).
    void excused(std::int64_t heard, double now)
    {
        heard_ = std::max(heard_, heard);
        since_ = now;
        explained_ = 0;
    }
    // A look while the output should be playing: the frame heard now, in
    // frames at `rate`, at `now` (seconds on any steady clock). True: start
    // the stream again now (counted as a restart; the clock starts afresh).
    // Never while nothing is `queued` (the feed ran dry, not the server),
    // though the clock runs on: a stream that stalls with its queue taken
    // (a sink that swallowed it whole) is judged as soon as more is queued.
    bool look(std::int64_t heard, double now, double latencySeconds, int rate, bool queued = true)
    {
        if (heard > heard_) {
            if (runFrom_ < 0)
                runFrom_ = heard;
            else if (heard - runFrom_ > static_cast<std::int64_t>(kStallSeconds * rate / 2))
                restarts_ = 0;
            heard_ = heard;
            since_ = now;
            explained_ = latencySeconds;
            return false;
        }
        explained_ = std::max(explained_, latencySeconds);
        if (!queued || !stalled(now - since_, explained_, restarts_))
            return false;
        ++restarts_;
        runFrom_ = heard_;
        since_ = now;
        explained_ = 0;
        return true;
    }

  private:
    std::int64_t heard_ = -1;   // the highest frame heard yet
    std::int64_t runFrom_ = -1; // the first frame heard since the last restart
    double since_ = 0;          // when it was last seen to run on
    double explained_ = 0;      // the longest latency reported since, seconds
    int restarts_ = 0;          // restarts since it last ran on
};

} // namespace corvane::media::stallguard
