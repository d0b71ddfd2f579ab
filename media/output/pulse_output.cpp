// PulseOutput's engine side: start, halt, restart after a stall, close and
// the volume, each carrying out the plan (pulse_plan.h) under the main
// loop's lock.

#include "media/output/pulse_output.h"

#include "media/feed.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane::media {

namespace {

using Locked = PulseConnection::Locked;

// Written at once when the sound starts, whatever the server asked for.
constexpr double kBurstSeconds = 0.25;
constexpr int kReplyMs = 300;

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

PulseOutput::PulseOutput()
{
    link_.onLost = [this] {
        if (stream_)
            failed();
    };
    link_.onSinkInput = [this](std::uint32_t index) {
        if (stream_ && pa_stream_get_index(stream_) == index)
            askVolume();
    };
}

PulseOutput::~PulseOutput()
{
    if (link_.loop()) {
        Locked lock(link_.loop());
        dropStream();
    }
}

bool PulseOutput::isOpen() const
{
    return stream_ != nullptr && !spare_;
}

std::int64_t PulseOutput::frames(double seconds) const
{
    return static_cast<std::int64_t>(std::llround(seconds * format_.rate));
}

std::int64_t PulseOutput::toFrames(std::uint64_t usec) const
{
    return frames(static_cast<double>(usec) / 1e6);
}

std::int64_t PulseOutput::sourceOf(std::int64_t streamFrame) const
{
    return sourceBase_ + std::clamp<std::int64_t>(streamFrame - streamBase_, 0, contentEnd_ - streamBase_);
}

// ---- the engine's side ----

bool PulseOutput::start(const OutputStream& stream, Feed& feed, std::string& why)
{
    if (!link_.ensureLoop(why))
        return false;
    Locked lock(link_.loop());
    return startLocked(stream, feed, why);
}

int PulseOutput::nativeRate()
{
    std::string why;
    if (!link_.ensureLoop(why))
        return 0;
    Locked lock(link_.loop());
    return link_.connect(why) ? link_.defaultSinkRate() : 0;
}

void PulseOutput::prepare()
{
    std::string why;
    if (!link_.ensureLoop(why))
        return;
    Locked lock(link_.loop());
    if (link_.connect(why))
        openSpare();
}

bool PulseOutput::startLocked(const OutputStream& stream, Feed& feed, std::string& why)
{
    ended_.store(false, std::memory_order_release);
    stopEnding();
    const bool usable = stream_ && !lost() && stream.format == format_ && link_.ready() &&
                        pa_stream_get_state(stream_) == PA_STREAM_READY;
    if (!usable) {
        if (lost())
            dropAll();
        dropStream();
        if (!link_.connect(why) || !openStream(stream, why)) {
            dropAll();
            return false;
        }
    }
    // Where the sound begins in the stream. PulseAudio starts a stream, or
    // one that ran dry, a little way into its first frames: a few ms of
    // silence first keep the first frame of a file whole. A server that
    // cannot re-render gets a restarted sound after the restart's fade or
    // where it reads next; one that read past the end of what was written
    // (a cork that came late) gets the new sound where it reads next.
    // A spare (see prepare()) has its lead-in queued and has never run.
    std::int64_t at = written_;
    pulseplan::Snapshot s;
    const bool spare = takeSpare(stream);
    if (link_.server().rewinds) {
        if (!spare)
            writeSilence(frames(kLeadSeconds));
        at = written_;
    } else if (restarting_) {
        if (!refresh(&s))
            s = snapshot();
        else if (s.read + cycle_ > fadeEnd_)
            watchCycle(&s);
        at = seekNext_ = pulseplan::restartAt(s, fadeEnd_);
    } else if (!spare && corked_ && refresh(&s) && s.read > written_) {
        at = seekNext_ = s.read;
    }
    restarting_ = false;
    feed_ = &feed;
    started_ = true;
    streamBase_ = at;
    sourceBase_ = feed.position();
    contentEnd_ = at;
    stallWatch_.restarted(stallguard::steadySeconds());
    runningSeen_ = false;
    topUp(frames(kBurstSeconds));
    if (corked_) {
        if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr))
            pa_operation_unref(op);
        corked_ = false;
    }
    publish();
    armGuard();
    return true;
}

void PulseOutput::fed()
{
    if (!link_.loop())
        return;
    Locked lock(link_.loop());
    topUp(0);
}

void PulseOutput::serve()
{
    if (!stall_.exchange(false, std::memory_order_acq_rel) || !link_.loop())
        return;
    Locked lock(link_.loop());
    if (!started_ || !feed_)
        return;
    if (!toldStall_)
        std::fprintf(stderr, "corvane: the sound server stopped playing the stream; starting it again\n");
    toldStall_ = true;
    // From the frame last heard, ramped in, on a stream of its own.
    Feed& feed = *feed_;
    const std::int64_t from = sourceOf(std::max(streamHeard(), streamBase_));
    started_ = false;
    feed.seek(std::max(from, feed.kept()));
    feed.rampIn(true);
    dropStream();
    std::string why;
    if (!startLocked({format_, name_}, feed, why))
        failed();
}

void PulseOutput::haltUnanswered()
{
    // Nothing to fade at the speaker: the stream is gone, or the server
    // does not answer. A resume goes on from the frame last heard.
    const std::int64_t heard = heard_.now();
    if (heard >= feed_->kept())
        feed_->seek(heard);
    heard_.store(feed_->position(), false, 0, format_.rate);
    feed_ = nullptr;
    if (!lost())
        failed();
}

void PulseOutput::halt(Halt how)
{
    if (!link_.loop())
        return;
    Locked lock(link_.loop());
    if (!started_)
        return;
    started_ = false;
    stopEnding();
    pulseplan::Snapshot s;
    if (lost() || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY || !refresh(&s)) {
        haltUnanswered();
        return;
    }
    if (!s.rewinds)
        watchCycle(&s);
    const pulseplan::Rewrite plan = pulseplan::rewrite(s, streamBase_, contentEnd_);
    std::int64_t from = plan.from;
    int n = 0;
    if (plan.fade) {
        if (from < contentEnd_ && !feed_->seek(sourceOf(from)))
            from = contentEnd_; // no longer kept: the fade follows what is queued
        fade_.resize(static_cast<std::size_t>(feed_->fadeFrames()) * static_cast<std::size_t>(format_.channels));
        n = feed_->renderFadeOut(fade_.data(), feed_->fadeFrames());
    }
    if (n > 0) {
        pa_stream_write(stream_, fade_.data(), static_cast<std::size_t>(n) * frameBytes_, nullptr,
                        from * static_cast<std::int64_t>(frameBytes_), PA_SEEK_ABSOLUTE);
        written_ = contentEnd_ = fadeEnd_ = from + n;
        writeSilence(plan.padFrames);
    } else {
        fadeEnd_ = contentEnd_; // nothing was left to fade
    }
    const std::int64_t resume = feed_->position();
    feed_ = nullptr;
    if (how == Halt::Restart) {
        restarting_ = true;
        publish();
        return;
    }
    // The tail plays out; then the stream is corked, with nothing lost.
    const std::int64_t heardAt = fadeEnd_ + (n > 0 ? plan.padHeard : 0);
    waitHeard(heardAt, pulseplan::haltWaitMs(s, heardAt));
    if (!link_.finish(pa_stream_cork(stream_, 1, &PulseOutput::onSignal, this), kReplyMs))
        failed();
    corked_ = true;
    heard_.store(resume, false, 0, format_.rate);
}

void PulseOutput::writeSilence(std::int64_t count)
{
    std::fill(fade_.begin(), fade_.end(), 0.0f);
    if (fade_.empty())
        fade_.assign(256 * static_cast<std::size_t>(format_.channels), 0.0f);
    const auto chunk = static_cast<std::int64_t>(fade_.size() / static_cast<std::size_t>(format_.channels));
    for (std::int64_t left = count; left > 0;) {
        const std::int64_t m = std::min(left, chunk);
        pa_stream_write(stream_, fade_.data(), static_cast<std::size_t>(m) * frameBytes_, nullptr, 0, PA_SEEK_RELATIVE);
        left -= m;
    }
    written_ += std::max<std::int64_t>(count, 0);
}

bool PulseOutput::waitHeard(std::int64_t frame, int ms)
{
    const auto began = std::chrono::steady_clock::now();
    pulseplan::Snapshot s = snapshot();
    for (;;) {
        const int left = ms - static_cast<int>(secondsSince(began) * 1000);
        if (s.read >= frame) {
            // The last frame has left the stream's queue: it sounds within
            // the sink's latency.
            const auto lag = static_cast<int>(playOutUsec() / 1000) + 2;
            link_.waitFor([] { return false; }, std::min(lag, std::max(left, 0)));
            return true;
        }
        if (left <= 0)
            return false;
        const int step = static_cast<int>(1000 * (frame - s.read) / format_.rate) + 1;
        link_.waitFor([] { return false; }, std::min(step, left));
        if (!refresh(&s))
            return false;
    }
}

void PulseOutput::close()
{
    if (!link_.loop())
        return;
    Locked lock(link_.loop());
    // A spare has never sounded: nothing old can play from it.
    if (!spare_ || lost() || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        dropStream();
    lost_.store(false, std::memory_order_release);
    ended_.store(false, std::memory_order_release);
}

void PulseOutput::dropSpare()
{
    if (!link_.loop())
        return;
    Locked lock(link_.loop());
    if (spare_)
        dropStream();
}

void PulseOutput::setVolume(float volume)
{
    if (!link_.loop()) {
        volume_ = volume;
        clientVolume_ = knownVolume_ = true;
        return;
    }
    Locked lock(link_.loop());
    volume_ = volume;
    clientVolume_ = knownVolume_ = true;
    applyVolume();
}

bool PulseOutput::mixerVolume(float* volume)
{
    const float v = mixer_.exchange(-1.0f, std::memory_order_acq_rel);
    if (v < 0)
        return false;
    *volume = v;
    return true;
}

void PulseOutput::applyVolume()
{
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    pa_cvolume v;
    pa_cvolume_set(&v, static_cast<unsigned>(format_.channels),
                   static_cast<pa_volume_t>(std::lround(volume_ * PA_VOLUME_NORM)));
    if (pa_operation* op =
            pa_context_set_sink_input_volume(link_.context(), pa_stream_get_index(stream_), &v, nullptr, nullptr))
        pa_operation_unref(op);
}

} // namespace corvane::media
