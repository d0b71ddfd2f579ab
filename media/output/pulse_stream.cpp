// PulseOutput's main-loop side: the writes the server asks for, the heard
// frame from each timing reply, the end of the sound, the stall guard and
// the mixer's volume. Every function here runs with the main loop's lock
// held (on its thread, or on the engine thread through pulse_output.cpp).

#include "media/output/pulse_output.h"

#include "media/feed.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace corvane::media {

namespace {

// Frames heard this long ago are let go from the feed.
constexpr double kReleaseLagSeconds = 0.25;
// How often the stall guard looks while the stream plays, and how old the
// last timing reply may be before it asks for one itself.
constexpr pa_usec_t kGuardUsec = 500 * PA_USEC_PER_MSEC;
// Until a reply says the started stream runs (a sink waking from suspension
// takes a while), it asks this often, so the heard frame runs from the
// first frame heard.
constexpr pa_usec_t kStartingUsec = 10 * PA_USEC_PER_MSEC;
constexpr double kReplyFreshSeconds = 0.4;
// How long to watch for a server that reads whole cycles to take one.
constexpr double kCycleWaitSeconds = 0.05;
constexpr int kReplyMs = 300;

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

void PulseOutput::onSignal(pa_stream*, int, void* self)
{
    PulseConnection::signal(&static_cast<PulseOutput*>(self)->link_);
}

void PulseOutput::onStreamState(pa_stream* s, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        out->failed();
    PulseConnection::signal(&out->link_);
}

void PulseOutput::failed()
{
    // The server went away, or killed the stream (its sink is gone).
    if (!lost_.exchange(true, std::memory_order_acq_rel))
        changed();
}

void PulseOutput::stopEnding()
{
    if (timing_) {
        pa_operation_cancel(timing_);
        pa_operation_unref(timing_);
        timing_ = nullptr;
    }
    if (drain_) {
        pa_operation_cancel(drain_);
        pa_operation_unref(drain_);
        drain_ = nullptr;
    }
    if (endTimer_) {
        link_.api()->time_free(endTimer_);
        endTimer_ = nullptr;
    }
}

// ---- timing snapshots, for the plan ----

pulseplan::Snapshot PulseOutput::snapshot(double age) const
{
    pulseplan::Snapshot s;
    s.rate = format_.rate;
    s.rewinds = link_.server().rewinds;
    s.age = age;
    s.slowest = slowest_;
    s.cycle = cycle_;
    s.written = written_;
    const pa_timing_info* t = stream_ ? pa_stream_get_timing_info(stream_) : nullptr;
    if (!t)
        return s;
    const auto bytes = static_cast<std::int64_t>(frameBytes_);
    s.read = t->read_index_corrupt ? 0 : t->read_index / bytes;
    s.written = t->write_index_corrupt ? written_ : t->write_index / bytes;
    s.latency = toFrames(t->sink_usec) - toFrames(t->transport_usec);
    return s;
}

bool PulseOutput::refresh(pulseplan::Snapshot* s)
{
    const auto asked = std::chrono::steady_clock::now();
    if (!stream_ || !link_.finish(pa_stream_update_timing_info(stream_, &PulseOutput::onSignal, this), kReplyMs))
        return false;
    const double age = secondsSince(asked);
    slowest_ = std::max(slowest_, age);
    *s = snapshot(age);
    return true;
}

void PulseOutput::watchCycle(pulseplan::Snapshot* s)
{
    // Such a server takes a whole cycle from the queue at once and says
    // where it is after each; the plan goes on from the moment it moves.
    const auto began = std::chrono::steady_clock::now();
    pulseplan::Snapshot now;
    while (secondsSince(began) < kCycleWaitSeconds && refresh(&now)) {
        if (now.read != s->read) {
            cycle_ = now.read - s->read;
            s->movedTo = now.read;
            s->cycle = cycle_;
            s->movedAge = now.age;
            return;
        }
    }
}

// ---- writing ----

void PulseOutput::onWrite(pa_stream*, std::size_t, void* self)
{
    static_cast<PulseOutput*>(self)->topUp(0);
}

void PulseOutput::topUp(std::int64_t burst)
{
    if (!started_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    const std::size_t asked = pa_stream_writable_size(stream_);
    std::int64_t want = asked == static_cast<std::size_t>(-1) ? 0 : static_cast<std::int64_t>(asked / frameBytes_);
    want = std::max(want, burst);
    while (want > 0) {
        const std::int64_t have = std::min(want, feed_->unread());
        if (have <= 0)
            break;
        void* data = nullptr;
        std::size_t bytes = static_cast<std::size_t>(have) * frameBytes_;
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
            break;
        const int count =
            static_cast<int>(std::min<std::int64_t>(have, static_cast<std::int64_t>(bytes / frameBytes_)));
        const int got = feed_->render(static_cast<float*>(data), count);
        if (got <= 0) {
            pa_stream_cancel_write(stream_);
            break;
        }
        const auto size = static_cast<std::size_t>(got) * frameBytes_;
        if (seekNext_ >= 0) {
            pa_stream_write(stream_, data, size, nullptr, seekNext_ * static_cast<std::int64_t>(frameBytes_),
                            PA_SEEK_ABSOLUTE);
            written_ = seekNext_;
            seekNext_ = -1;
        } else {
            pa_stream_write(stream_, data, size, nullptr, 0, PA_SEEK_RELATIVE);
        }
        written_ += got;
        contentEnd_ = written_;
        want -= got;
    }
    released();
    // Where the listener is, once per write: for heardFrame(), and to let go
    // of what has been heard.
    if (asked > 0 && !timing_) {
        asked_ = Clock::now();
        timing_ = pa_stream_update_timing_info(stream_, &PulseOutput::onTiming, this);
    }
    if (feed_->atEnd() && !drain_ && !endTimer_ && !ended())
        startDrain();
}

// ---- the heard frame ----

void PulseOutput::onTiming(pa_stream*, int, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (out->timing_) {
        pa_operation_unref(out->timing_);
        out->timing_ = nullptr;
        // The slowest round trip lately, for the rewrite's margin: a slow
        // one counts at once, and is forgotten over some twenty replies.
        const double age = secondsSince(out->asked_);
        out->slowest_ = std::max(age, out->slowest_ * 0.9);
    }
    PulseConnection::signal(&out->link_);
}

void PulseOutput::onLatency(pa_stream*, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    out->publish(true);
    out->released();
}

void PulseOutput::publish(bool fresh)
{
    const pa_timing_info* t = stream_ ? pa_stream_get_timing_info(stream_) : nullptr;
    if (!t || t->read_index_corrupt) {
        heard_.store(sourceBase_, false, 0, format_.rate);
        return;
    }
    const pulseplan::Snapshot s = snapshot();
    const std::int64_t heard = std::min(pulseplan::heard(s), contentEnd_);
    // A sink that wakes from suspension reads a while before its server
    // says the stream plays: the read index moving says so first.
    const bool moving = fresh && lastRead_ >= 0 && s.read > lastRead_;
    if (fresh) {
        lastReply_ = Clock::now();
        lastRead_ = s.read;
        watchStall(s);
    }
    const bool running = !corked_ && heard < contentEnd_ && (t->playing || moving);
    // A session manager (WirePlumber) may restore a saved volume once the
    // stream is linked, after the one set as it opened: a client's is set
    // again when the stream first runs.
    if (running && !runningSeen_ && clientVolume_)
        applyVolume();
    runningSeen_ = runningSeen_ || running;
    // The reply describes the moment it was made, a little before now.
    timeval now{};
    pa_gettimeofday(&now);
    const auto age = std::chrono::microseconds(std::max<pa_usec_t>(pa_timeval_diff(&now, &t->timestamp), 0));
    // While the fade before a restart or a seek still plays, the frame heard
    // is already the one the new sound starts from, never one before it.
    const std::int64_t at = sourceBase_ + std::max<std::int64_t>(heard - streamBase_, 0);
    heard_.store(at, running, sourceOf(contentEnd_), format_.rate,
                 Clock::now() - std::chrono::duration_cast<Clock::duration>(age));
}

std::int64_t PulseOutput::streamHeard() const
{
    if (!stream_ || !pa_stream_get_timing_info(stream_))
        return -1;
    return pulseplan::heard(snapshot());
}

void PulseOutput::released()
{
    if (!feed_)
        return;
    const std::int64_t heard = streamHeard();
    if (heard > streamBase_)
        feed_->release(sourceOf(heard - frames(kReleaseLagSeconds)));
}

// ---- the stall guard ----

void PulseOutput::armGuard()
{
    if (guardTimer_ || !started_ || corked_ || !stream_)
        return;
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, runningSeen_ ? kGuardUsec : kStartingUsec);
    guardTimer_ = link_.api()->time_new(link_.api(), &tv, &PulseOutput::onGuardTimer, this);
}

void PulseOutput::onGuardTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    api->time_free(e);
    out->guardTimer_ = nullptr;
    if (!out->started_ || out->corked_ || !out->stream_ || out->ended())
        return;
    // A stalled stream asks for nothing, so nothing else asks where it is.
    if (!out->timing_ && (!out->runningSeen_ || secondsSince(out->lastReply_) > kReplyFreshSeconds)) {
        out->asked_ = Clock::now();
        out->timing_ = pa_stream_update_timing_info(out->stream_, &PulseOutput::onTiming, out);
    }
    out->armGuard();
}

void PulseOutput::watchStall(const pulseplan::Snapshot& s)
{
    const double now = stallguard::steadySeconds();
    const std::int64_t heard = pulseplan::heard(s);
    const bool suspended = pa_stream_is_suspended(stream_) > 0;
    if (!started_ || corked_ || suspended) {
        stallWatch_.excused(heard, now);
        return;
    }
    const double latency = static_cast<double>(std::max<std::int64_t>(s.latency, 0)) / s.rate;
    if (!stallWatch_.look(heard, now, latency, s.rate, s.written > s.read))
        return;
    stall_.store(true, std::memory_order_release);
    changed();
}

void PulseOutput::onMoved(pa_stream*, void* self)
{
    // A sink that was idle takes a while to start: the guard's clock starts
    // afresh on a move, and on waking from suspension.
    auto* out = static_cast<PulseOutput*>(self);
    out->stallWatch_.excused(-1, stallguard::steadySeconds());
}

// ---- the mixer's volume ----

void PulseOutput::askVolume()
{
    auto onInfo = [](pa_context*, const pa_sink_input_info* info, int, void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        if (!info || !out->stream_ || info->index != pa_stream_get_index(out->stream_))
            return;
        const auto v = static_cast<float>(
            std::min(1.0, static_cast<double>(pa_cvolume_avg(&info->volume)) / static_cast<double>(PA_VOLUME_NORM)));
        const bool known = out->knownVolume_;
        out->knownVolume_ = true;
        if (known && std::fabs(v - out->volume_) * PA_VOLUME_NORM < 1.0f)
            return;
        out->volume_ = v;
        out->mixer_.store(v, std::memory_order_release);
        out->changed();
    };
    if (pa_operation* op = pa_context_get_sink_input_info(link_.context(), pa_stream_get_index(stream_), onInfo, this))
        pa_operation_unref(op);
}

// ---- the end of the sound ----

std::uint64_t PulseOutput::playOutUsec() const
{
    // What has left the stream's queue sounds within this.
    const pa_timing_info* t = stream_ ? pa_stream_get_timing_info(stream_) : nullptr;
    return t ? t->sink_usec + t->transport_usec : 0;
}

void PulseOutput::startDrain()
{
    drain_ = pa_stream_drain(stream_, &PulseOutput::onDrained, this);
}

void PulseOutput::onDrained(pa_stream* s, int, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (out->drain_) {
        pa_operation_unref(out->drain_);
        out->drain_ = nullptr;
    }
    // Drained means the server has taken everything; its sink may still be
    // playing the last of it. Look at the timing to know when it is heard.
    if (pa_operation* op = pa_stream_update_timing_info(s, &PulseOutput::onEndTiming, self))
        pa_operation_unref(op);
}

void PulseOutput::onEndTiming(pa_stream*, int, void* self)
{
    static_cast<PulseOutput*>(self)->checkEnd();
}

void PulseOutput::checkEnd()
{
    if (!started_ || !stream_ || endTimer_ || !pa_stream_get_timing_info(stream_))
        return;
    const pulseplan::Snapshot s = snapshot();
    endHeard_ = s.read >= contentEnd_;
    pa_usec_t wait = 0;
    if (endHeard_)
        wait = playOutUsec() + 2 * PA_USEC_PER_MSEC;
    else
        wait = static_cast<pa_usec_t>((contentEnd_ - s.read) * 1000000 / format_.rate) + PA_USEC_PER_MSEC;
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, wait);
    endTimer_ = link_.api()->time_new(link_.api(), &tv, &PulseOutput::onEndTimer, this);
}

void PulseOutput::onEndTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    api->time_free(e);
    out->endTimer_ = nullptr;
    if (!out->started_ || !out->stream_)
        return;
    if (out->endHeard_) {
        out->ended_.store(true, std::memory_order_release);
        out->publish(false);
        out->changed();
        return;
    }
    if (pa_operation* op = pa_stream_update_timing_info(out->stream_, &PulseOutput::onEndTiming, self))
        pa_operation_unref(op);
}

} // namespace corvane::media
