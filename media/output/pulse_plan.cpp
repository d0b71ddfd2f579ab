#include "media/output/pulse_plan.h"

#include "media/output/stall_guard.h"

#include <algorithm>
#include <cmath>

namespace corvane::media::pulseplan {

namespace {

std::int64_t frames(const Snapshot& s, double seconds)
{
    return static_cast<std::int64_t>(std::llround(seconds * s.rate));
}

// The first frame a server that reads whole cycles has surely not read by
// the time a write sent now arrives.
std::int64_t nextUnread(const Snapshot& s)
{
    if (s.movedTo < 0)
        return s.read + 2 * frames(s, kLongestCycle);
    const std::int64_t cycle = std::clamp(s.cycle, frames(s, kShortestCycle), frames(s, kLongestCycle));
    const auto late = static_cast<std::int64_t>(2 * frames(s, s.movedAge) / cycle);
    return s.movedTo + cycle * (1 + std::min<std::int64_t>(late, 8));
}

} // namespace

std::int64_t heard(const Snapshot& s)
{
    return std::clamp<std::int64_t>(s.read - std::max<std::int64_t>(s.latency, 0), 0, std::min(s.read, s.written));
}

std::int64_t margin(const Snapshot& s)
{
    // The reply's own age (the sink has played on by as much since it was
    // made), then the write's way there, as slow as the slowest trip lately.
    const double slowest = std::max(s.age, s.slowest);
    return frames(s, std::min(kFloorMargin + s.age + slowest, kLongestMargin));
}

Rewrite rewrite(const Snapshot& s, std::int64_t base, std::int64_t end)
{
    Rewrite r;
    const std::int64_t h = heard(s);
    std::int64_t from = h + margin(s);
    if (!s.sinkRewinds)
        from = std::max(from, s.read + margin(s));
    if (!s.rewinds && from < end)
        from = std::max(from, nextUnread(s));
    r.from = std::clamp(from, base, std::max(base, end));
    // Everything queued has been heard, or the server has read it all and a
    // fade would arrive after the sink ran dry: nothing to fade.
    r.fade = h < end && !(s.read >= s.written && h + margin(s) > end);
    if (!r.fade)
        r.from = std::max(base, end);
    if (!s.rewinds && r.fade) {
        r.padFrames = frames(s, kPad);
        r.padHeard = frames(s, kPadHeard);
    }
    return r;
}

std::int64_t restartAt(const Snapshot& s, std::int64_t fadeEnd)
{
    const std::int64_t cycle = s.cycle > 0 ? s.cycle : frames(s, kLongestCycle);
    if (s.read + cycle <= fadeEnd)
        return fadeEnd;
    return std::max(nextUnread(s), fadeEnd);
}

int haltWaitMs(const Snapshot& s, std::int64_t fadeHeardAt)
{
    const std::int64_t left = std::max<std::int64_t>(fadeHeardAt - heard(s), 0);
    return 300 + static_cast<int>(1000 * left / s.rate);
}

bool stalled(const Snapshot& s, double stillSeconds)
{
    const double latency = static_cast<double>(std::max<std::int64_t>(s.latency, 0)) / s.rate;
    return s.written > s.read && stallguard::stalled(stillSeconds, latency, 0);
}

} // namespace corvane::media::pulseplan
