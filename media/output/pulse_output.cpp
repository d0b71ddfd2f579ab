#include "media/output/pulse_output.h"

#include "media/feed.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace corvane::media {

namespace {

// The server's buffer and how much it asks for at a time: a long buffer
// filled in large writes wakes the process a few times a second.
constexpr double kBufferSeconds = 2.0;
constexpr double kRequestSeconds = 0.5;
// Playback starts once this much is queued (and stops, instead of skipping,
// when the queue runs out: the stream never plays past what was written).
constexpr double kPrebufSeconds = 0.02;
// Written at once when the sound starts, whatever the server asked for.
constexpr double kBurstSeconds = 0.25;
// A rewrite starts this far past the frame being heard (PulseAudio
// re-renders what its sink already took): room for the write to reach the
// server on a busy machine before the sink plays that far, and twice the
// time the server just took to answer on top, up to the longest guard.
// Written later than that, the fade would land behind what is heard and
// the sound would end in a click.
constexpr double kGuardSeconds = 0.02;
constexpr double kLongestGuardSeconds = 0.1;
// PulseAudio starts a stream a little way into its first frames: silence
// ahead of the sound keeps a file's first frame whole.
constexpr double kLeadSeconds = 0.003;
// A server that cannot re-render (PipeWire) reads its queue a graph cycle
// at a time: how long to watch for a cycle, the shortest and longest cycle
// to reckon with, and what to assume when none came.
constexpr double kCycleWaitSeconds = 0.05;
constexpr double kShortestCycleSeconds = 0.0025;
constexpr double kLongestCycleSeconds = 0.045;
// Silence after a fade for a server that cannot re-render, and how much of
// it must have been read before the fade is surely heard.
constexpr double kPadSeconds = 0.1;
constexpr double kPadHeardSeconds = 0.05;
// Frames heard this long ago are let go from the feed.
constexpr double kReleaseLagSeconds = 0.25;

constexpr int kConnectMs = 1500;
constexpr int kReplyMs = 300;

class Locked {
  public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

pa_proplist* identity()
{
    pa_proplist* p = pa_proplist_new();
    pa_proplist_sets(p, PA_PROP_APPLICATION_NAME, "Corvane");
    pa_proplist_sets(p, PA_PROP_APPLICATION_ICON_NAME, "corvane");
    return p;
}

std::string errorText(pa_context* c)
{
    return pa_strerror(c ? pa_context_errno(c) : PA_ERR_UNKNOWN);
}

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

PulseOutput::PulseOutput() = default;

PulseOutput::~PulseOutput()
{
    if (!loop_)
        return;
    {
        Locked lock(loop_);
        dropContext();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

double PulseOutput::heldSeconds() const
{
    // The server's buffer, plus what its sink may hold beyond it.
    return kBufferSeconds + (kBufferSeconds - 2 * kRequestSeconds) + 0.25;
}

bool PulseOutput::isOpen() const
{
    return stream_ != nullptr;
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
        api_->time_free(endTimer_);
        endTimer_ = nullptr;
    }
}

std::int64_t PulseOutput::streamHeard() const
{
    pa_usec_t t = 0;
    if (!stream_ || pa_stream_get_time(stream_, &t) < 0)
        return -1;
    return std::min(toFrames(t), written_);
}

// ---- waiting on the main loop, with a deadline ----

void PulseOutput::onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    out->timedOut_ = true;
    pa_threaded_mainloop_signal(out->loop_, 0);
}

bool PulseOutput::waitFor(const std::function<bool()>& done, int ms)
{
    if (done())
        return true;
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(std::max(ms, 0)) * PA_USEC_PER_MSEC);
    timedOut_ = false;
    pa_time_event* timer = api_->time_new(api_, &tv, &PulseOutput::onTimeout, this);
    while (!done() && !timedOut_)
        pa_threaded_mainloop_wait(loop_);
    api_->time_free(timer);
    return done();
}

bool PulseOutput::finish(pa_operation* op, int ms)
{
    if (!op)
        return false;
    const bool ok = waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, ms);
    if (!ok)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

void PulseOutput::onSignal(pa_stream*, int, void* self)
{
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(self)->loop_, 0);
}

bool PulseOutput::refreshTiming(int ms)
{
    return stream_ && finish(pa_stream_update_timing_info(stream_, &PulseOutput::onSignal, this), ms);
}

// ---- connecting ----

void PulseOutput::onContextState(pa_context* c, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && out->stream_)
        out->failed();
    pa_threaded_mainloop_signal(out->loop_, 0);
}

void PulseOutput::onStreamState(pa_stream* s, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        out->failed();
    pa_threaded_mainloop_signal(out->loop_, 0);
}

void PulseOutput::failed()
{
    // The server went away, or killed the stream (its sink is gone).
    if (!lost_.exchange(true, std::memory_order_acq_rel))
        changed();
}

bool PulseOutput::connect(std::string& why)
{
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY)
        return true;
    dropContext();
    pa_proplist* props = identity();
    context_ = pa_context_new_with_proplist(api_, "Corvane", props);
    pa_proplist_free(props);
    if (!context_) {
        why = "cannot talk to a sound server";
        return false;
    }
    pa_context_set_state_callback(context_, &PulseOutput::onContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        why = "no sound server (" + errorText(context_) + ")";
        unreachable_ = true;
        dropContext();
        return false;
    }
    const bool settled = waitFor(
        [this] {
            const pa_context_state_t s = pa_context_get_state(context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectMs);
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        const int err = pa_context_errno(context_);
        unreachable_ = settled && (err == PA_ERR_CONNECTIONREFUSED || err == PA_ERR_INVALIDSERVER);
        why = settled ? "no sound server (" + errorText(context_) + ")" : "the sound server does not answer";
        dropContext();
        return false;
    }
    // PulseAudio re-renders what its sink has taken when a client rewrites
    // it; PipeWire's PulseAudio service cannot, so a rewrite must start past
    // what it has read.
    rewinds_ = true;
    auto onInfo = [](pa_context*, const pa_server_info* info, void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        out->rewinds_ = !(info && info->server_name && std::strstr(info->server_name, "PipeWire"));
        pa_threaded_mainloop_signal(out->loop_, 0);
    };
    if (!finish(pa_context_get_server_info(context_, onInfo, this), kReplyMs)) {
        why = "the sound server does not answer";
        dropContext();
        return false;
    }
    return true;
}

bool PulseOutput::openStream(const OutputStream& stream, std::string& why)
{
    format_ = stream.format;
    frameBytes_ = sizeof(float) * static_cast<std::size_t>(format_.channels);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format_.rate),
                        static_cast<std::uint8_t>(format_.channels)};
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX))
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_proplist* props = identity();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    const std::string name = stream.name.empty() ? std::string("Playback") : stream.name;
    char* safe = pa_utf8_filter(name.c_str());
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, safe);
    stream_ = pa_stream_new_with_proplist(context_, safe, &spec, &map, props);
    pa_xfree(safe);
    pa_proplist_free(props);
    if (!stream_) {
        why = "the sound server refused the stream (" + errorText(context_) + ")";
        return false;
    }
    pa_stream_set_state_callback(stream_, &PulseOutput::onStreamState, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::onWrite, this);
    pa_stream_set_latency_update_callback(stream_, &PulseOutput::onLatency, this);

    auto bytes = [this](double seconds) {
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(std::llround(seconds * format_.rate)) *
                                          static_cast<std::int64_t>(frameBytes_));
    };
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytes(kBufferSeconds);
    attr.prebuf = bytes(kPrebufSeconds);
    attr.minreq = bytes(kRequestSeconds);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    pa_cvolume volume;
    pa_cvolume_set(&volume, spec.channels, static_cast<pa_volume_t>(std::lround(volume_ * PA_VOLUME_NORM)));
    // No device: the server routes the stream, and moves it when the user
    // or the default sink says so.
    // Timing is asked for with each write (see topUp()), not on a timer:
    // a corked stream then costs nothing at all.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, &volume, nullptr) < 0) {
        why = "the sound server refused the stream (" + errorText(context_) + ")";
        return false;
    }
    lost_.store(false, std::memory_order_release);
    const bool settled = waitFor(
        [this] {
            const pa_stream_state_t s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        kConnectMs);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        why =
            settled ? "the sound server cannot play (" + errorText(context_) + ")" : "the sound server does not answer";
        return false;
    }
    lost_.store(false, std::memory_order_release);
    // A session manager may restore the volume it last saw for this
    // application over the one asked for at connect: the device's wins.
    applyVolume();
    written_ = 0;
    corked_ = false;
    cycle_ = frames(kLongestCycleSeconds); // until one is seen
    return true;
}

void PulseOutput::dropStream()
{
    stopEnding();
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    started_ = false;
    corked_ = false;
    restarting_ = false;
    feed_ = nullptr;
    written_ = contentEnd_ = fadeEnd_ = 0;
    seekNext_ = -1;
}

void PulseOutput::dropContext()
{
    dropStream();
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

// ---- the engine's side ----

bool PulseOutput::startLoop(std::string& why)
{
    if (loop_)
        return true;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
        why = "cannot start the sound thread";
        return false;
    }
    api_ = pa_threaded_mainloop_get_api(loop_);
    pa_threaded_mainloop_set_name(loop_, "corvane-sound");
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        why = "cannot start the sound thread";
        return false;
    }
    return true;
}

int PulseOutput::nativeRate()
{
    // The rate of the sink a new stream goes to: the default sink's (through
    // PipeWire's PulseAudio service, the graph's rate). 0 when there is no
    // server, no default sink, or no answer.
    std::string why;
    if (!startLoop(why))
        return 0;
    Locked lock(loop_);
    unreachable_ = false;
    if (!connect(why))
        return 0;
    struct Query {
        PulseOutput* self;
        std::string sink;
        int rate = 0;
    } query{this, {}};
    auto onServer = [](pa_context*, const pa_server_info* info, void* q) {
        auto* query = static_cast<Query*>(q);
        if (info && info->default_sink_name)
            query->sink = info->default_sink_name;
        pa_threaded_mainloop_signal(query->self->loop_, 0);
    };
    if (!finish(pa_context_get_server_info(context_, onServer, &query), kReplyMs) || query.sink.empty())
        return 0;
    auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* q) {
        auto* query = static_cast<Query*>(q);
        if (info && eol == 0)
            query->rate = static_cast<int>(info->sample_spec.rate);
        pa_threaded_mainloop_signal(query->self->loop_, 0);
    };
    if (!finish(pa_context_get_sink_info_by_name(context_, query.sink.c_str(), onSink, &query), kReplyMs))
        return 0;
    return query.rate;
}

void PulseOutput::prepare()
{
    std::string why;
    if (!startLoop(why))
        return;
    Locked lock(loop_);
    unreachable_ = false;
    connect(why);
}

bool PulseOutput::start(const OutputStream& stream, Feed& feed, std::string& why)
{
    if (!startLoop(why))
        return false;
    Locked lock(loop_);
    unreachable_ = false;
    ended_.store(false, std::memory_order_release);
    stopEnding();
    const bool usable = stream_ && !lost() && stream.format == format_ && context_ &&
                        pa_context_get_state(context_) == PA_CONTEXT_READY &&
                        pa_stream_get_state(stream_) == PA_STREAM_READY;
    if (!usable) {
        if (lost())
            dropContext();
        dropStream();
        if (!connect(why) || !openStream(stream, why)) {
            dropContext();
            return false;
        }
    }
    // Where the sound begins in the stream. PulseAudio starts a stream, or
    // one that ran dry, a little way into its first frames: a few ms of
    // silence first keep the first frame of a file whole. After a restart's
    // fade, a server that cannot re-render gets the sound from the first
    // cycle it has not read yet (the silence after the fade fills the gap).
    std::int64_t at = written_;
    if (rewinds_) {
        writeSilence(frames(kLeadSeconds));
        at = written_;
    } else if (restarting_) {
        // Straight after the fade while that is still a cycle ahead of what
        // the server has read; else from the first cycle it has not.
        // When the restart comes late (a busy machine), the server may have
        // read past the silence after the fade: the sound then goes where it
        // reads next, never behind it, where its first frames would be lost.
        const bool ahead = refreshTiming(kReplyMs) && readIndex() + cycle_ <= fadeEnd_;
        at = ahead ? fadeEnd_ : std::max(nextUnread(), fadeEnd_);
        seekNext_ = at;
    } else if (corked_ && refreshTiming(kReplyMs) && readIndex() > written_) {
        // Such a server also reads on past the end of what was written when
        // the cork comes late (a busy machine): written after the last
        // frame, the new sound would land behind where it reads next and
        // lose its beginning. It goes where the server reads next instead.
        at = readIndex();
        seekNext_ = at;
    }
    restarting_ = false;
    feed_ = &feed;
    started_ = true;
    streamBase_ = at;
    sourceBase_ = feed.position();
    contentEnd_ = at;
    topUp(frames(kBurstSeconds));
    if (corked_) {
        if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr))
            pa_operation_unref(op);
        corked_ = false;
    }
    publish();
    return true;
}

void PulseOutput::fed()
{
    if (!loop_)
        return;
    Locked lock(loop_);
    topUp(0);
}

void PulseOutput::halt(Halt how)
{
    if (!loop_)
        return;
    Locked lock(loop_);
    if (!started_)
        return;
    started_ = false;
    stopEnding();
    const auto asked = std::chrono::steady_clock::now();
    if (lost() || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY || !refreshTiming(kReplyMs)) {
        // Nothing to fade at the speaker: the stream is gone, or the server
        // does not answer. A resume goes on from the frame last heard.
        const std::int64_t heard = heard_.now();
        if (heard >= feed_->kept())
            feed_->seek(heard);
        heard_.store(feed_->position(), false, 0, format_.rate);
        feed_ = nullptr;
        if (!lost())
            failed();
        return;
    }
    // Where the queue is rewritten: just past the frame being heard (the
    // server re-renders what its sink has taken), or for a server that
    // cannot, from the first cycle of its graph it has not read yet.
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    const double guard = std::min(kGuardSeconds + 2 * secondsSince(asked), kLongestGuardSeconds);
    std::int64_t from = std::max<std::int64_t>(streamHeard(), 0) + frames(guard);
    if (!rewinds_ && timing && timing->playing && from < contentEnd_)
        from = std::max(from, nextUnread());
    from = std::clamp(from, streamBase_, contentEnd_);
    if (from < contentEnd_ && !feed_->seek(sourceOf(from)))
        from = contentEnd_; // no longer kept: the fade follows what is queued
    fade_.resize(static_cast<std::size_t>(feed_->fadeFrames()) * static_cast<std::size_t>(format_.channels));
    const int n = feed_->renderFadeOut(fade_.data(), feed_->fadeFrames());
    if (n > 0)
        pa_stream_write(stream_, fade_.data(), static_cast<std::size_t>(n) * frameBytes_, nullptr,
                        from * static_cast<std::int64_t>(frameBytes_), PA_SEEK_ABSOLUTE);
    if (n > 0) {
        written_ = contentEnd_ = fadeEnd_ = from + n;
        // Such a server plays a stream only a whole cycle at a time, and
        // plays nothing of less: silence after the fade lets the fade out.
        if (!rewinds_)
            writeSilence(frames(kPadSeconds));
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
    waitHeard(fadeEnd_ + (rewinds_ || n == 0 ? 0 : frames(kPadHeardSeconds)), 300 + 1000 * n / format_.rate);
    if (!finish(pa_stream_cork(stream_, 1, &PulseOutput::onSignal, this), kReplyMs))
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
    written_ += count;
}

std::int64_t PulseOutput::readIndex() const
{
    const pa_timing_info* timing = stream_ ? pa_stream_get_timing_info(stream_) : nullptr;
    return timing ? static_cast<std::int64_t>(timing->read_index) / static_cast<std::int64_t>(frameBytes_) : 0;
}

std::int64_t PulseOutput::nextUnread()
{
    // The server takes a whole cycle from the queue at once and says where
    // it is after each (a little later). Once that moves, a cycle has just
    // been taken; the next is read a cycle later. The one after that leaves
    // a whole cycle more for a write to arrive in on a busy machine. When
    // the replies themselves are slow (a loaded machine), the move was seen
    // late and the write will arrive late: a cycle more for every half a
    // cycle the reply took.
    if (!refreshTiming(kReplyMs))
        return readIndex() + 2 * frames(kLongestCycleSeconds);
    const std::int64_t read = readIndex();
    const auto began = std::chrono::steady_clock::now();
    while (secondsSince(began) < kCycleWaitSeconds) {
        const auto asked = std::chrono::steady_clock::now();
        if (!refreshTiming(kReplyMs))
            break;
        const std::int64_t now = readIndex();
        if (now != read) {
            cycle_ = std::clamp(now - read, frames(kShortestCycleSeconds), frames(kLongestCycleSeconds));
            const auto late = static_cast<std::int64_t>(2 * frames(secondsSince(asked)) / cycle_);
            return now + cycle_ * (1 + std::min<std::int64_t>(late, 8));
        }
    }
    return read + 2 * frames(kLongestCycleSeconds);
}

bool PulseOutput::waitHeard(std::int64_t frame, int ms)
{
    const auto began = std::chrono::steady_clock::now();
    const int rate = format_.rate;
    for (;;) {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (!timing)
            return false;
        const auto read = static_cast<std::int64_t>(timing->read_index) / static_cast<std::int64_t>(frameBytes_);
        const int left = ms - static_cast<int>(secondsSince(began) * 1000);
        if (read >= frame) {
            // The last frame has left the stream's queue: it sounds within
            // the sink's latency.
            const auto lag = static_cast<int>((timing->sink_usec + timing->transport_usec) / 1000) + 2;
            waitFor([] { return false; }, std::min(lag, std::max(left, 0)));
            return true;
        }
        if (left <= 0)
            return false;
        const int step = static_cast<int>(1000 * (frame - read) / rate) + 1;
        waitFor([] { return false; }, std::min(step, left));
        if (!refreshTiming(kReplyMs))
            return false;
    }
}

void PulseOutput::close()
{
    if (!loop_)
        return;
    Locked lock(loop_);
    dropStream();
    lost_.store(false, std::memory_order_release);
    ended_.store(false, std::memory_order_release);
}

void PulseOutput::setVolume(float volume)
{
    if (!loop_) {
        volume_ = volume;
        return;
    }
    Locked lock(loop_);
    volume_ = volume;
    applyVolume();
}

void PulseOutput::applyVolume()
{
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return;
    pa_cvolume v;
    pa_cvolume_set(&v, static_cast<unsigned>(format_.channels),
                   static_cast<pa_volume_t>(std::lround(volume_ * PA_VOLUME_NORM)));
    if (pa_operation* op =
            pa_context_set_sink_input_volume(context_, pa_stream_get_index(stream_), &v, nullptr, nullptr))
        pa_operation_unref(op);
}

// ---- the main loop's side (also called by the engine with the lock held) ----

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
        if (seekNext_ >= 0) {
            pa_stream_write(stream_, data, static_cast<std::size_t>(got) * frameBytes_, nullptr,
                            seekNext_ * static_cast<std::int64_t>(frameBytes_), PA_SEEK_ABSOLUTE);
            written_ = seekNext_;
            seekNext_ = -1;
        } else {
            pa_stream_write(stream_, data, static_cast<std::size_t>(got) * frameBytes_, nullptr, 0, PA_SEEK_RELATIVE);
        }
        written_ += got;
        contentEnd_ = written_;
        want -= got;
    }
    released();
    // Where the listener is, once per write: for heardFrame(), and to let go
    // of what has been heard.
    if (asked > 0 && !timing_) {
        timing_ = pa_stream_update_timing_info(stream_, &PulseOutput::onTiming, this);
    }
    if (feed_->atEnd() && !drain_ && !endTimer_ && !ended())
        startDrain();
}

void PulseOutput::onTiming(pa_stream*, int, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    if (out->timing_) {
        pa_operation_unref(out->timing_);
        out->timing_ = nullptr;
    }
    pa_threaded_mainloop_signal(out->loop_, 0);
}

void PulseOutput::onLatency(pa_stream*, void* self)
{
    auto* out = static_cast<PulseOutput*>(self);
    out->publish();
    out->released();
}

void PulseOutput::publish()
{
    const std::int64_t heard = streamHeard();
    if (heard < 0) {
        heard_.store(sourceBase_, false, 0, format_.rate);
        return;
    }
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    const bool running = !corked_ && timing && timing->playing && heard < contentEnd_;
    heard_.store(sourceOf(heard), running, sourceOf(contentEnd_), format_.rate);
}

void PulseOutput::released()
{
    if (!feed_)
        return;
    const std::int64_t heard = streamHeard();
    if (heard > streamBase_)
        feed_->release(sourceOf(heard - frames(kReleaseLagSeconds)));
}

// ---- the end of the sound ----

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
    if (!started_ || !stream_ || endTimer_)
        return;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (!timing)
        return;
    const auto read = static_cast<std::int64_t>(timing->read_index) / static_cast<std::int64_t>(frameBytes_);
    pa_usec_t wait = 0;
    endHeard_ = read >= contentEnd_;
    if (endHeard_)
        wait = timing->sink_usec + timing->transport_usec + 2 * PA_USEC_PER_MSEC;
    else
        wait = static_cast<pa_usec_t>((contentEnd_ - read) * 1000000 / format_.rate) + PA_USEC_PER_MSEC;
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, wait);
    endTimer_ = api_->time_new(api_, &tv, &PulseOutput::onEndTimer, this);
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
        out->publish();
        out->changed();
        return;
    }
    if (pa_operation* op = pa_stream_update_timing_info(out->stream_, &PulseOutput::onEndTiming, self))
        pa_operation_unref(op);
}

} // namespace corvane::media
