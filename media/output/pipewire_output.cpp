#include "media/output/pipewire_output.h"

#include "media/feed.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace corvane::media {

namespace {

// How long the engine waits for the daemon: to connect, and for a reply or
// a graph cycle beyond the cycle itself.
constexpr int kConnectMs = 1500;
constexpr int kReplyMs = 300;
// The cycle to ask for when the daemon does not say (Debian's default).
constexpr int kDefaultQuantum = 1024;
constexpr int kDefaultRate = 48000;

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Locked {
  public:
    explicit Locked(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~Locked() { pw_thread_loop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    pw_thread_loop* loop_;
};

PipeWireOutput* self(void* data)
{
    return static_cast<PipeWireOutput*>(data);
}

const pw_core_events& coreEvents()
{
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = [](void* data, const pw_core_info* info) {
            if (info && info->props)
                self(data)->onCoreInfo(spa_dict_lookup(info->props, "default.clock.rate"),
                                       spa_dict_lookup(info->props, "default.clock.quantum"));
        };
        e.done = [](void* data, std::uint32_t id, int seq) {
            if (id == PW_ID_CORE)
                self(data)->onCoreDone(seq);
        };
        e.error = [](void* data, std::uint32_t id, int, int res, const char*) { self(data)->onCoreError(id, res); };
        return e;
    }();
    return events;
}

const pw_stream_events& streamEvents()
{
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            self(data)->onStreamState(state);
        };
        e.process = [](void* data) { self(data)->onProcess(); };
        e.drained = [](void* data) { self(data)->onDrained(); };
        e.control_info = [](void* data, std::uint32_t id, const pw_stream_control* control) {
            self(data)->onControl(id, control);
        };
        return e;
    }();
    return events;
}

// The channel layout of our interleaved frames (WAV's order).
void setPositions(spa_audio_info_raw& info)
{
    static const std::uint32_t layouts[8][8] = {
        {SPA_AUDIO_CHANNEL_MONO},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
         SPA_AUDIO_CHANNEL_RR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RC,
         SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR},
        {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
         SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR},
    };
    const auto n = std::clamp<std::uint32_t>(info.channels, 1, 8);
    std::copy(layouts[n - 1], layouts[n - 1] + n, info.position);
}

} // namespace

PipeWireOutput::PipeWireOutput() = default;

PipeWireOutput::~PipeWireOutput()
{
    if (!loop_)
        return;
    {
        Locked lock(loop_);
        dropStream();
        dropCore();
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), endTimer_);
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), guardTimer_);
    }
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

bool PipeWireOutput::answers()
{
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::string path = remote && *remote ? remote : "pipewire-0";
    if (path[0] != '/') {
        const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (!dir || !*dir)
            dir = std::getenv("XDG_RUNTIME_DIR");
        if (!dir || !*dir)
            return false;
        path = std::string(dir) + "/" + path;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// ---- the engine's side ----

bool PipeWireOutput::ensureLoop(std::string& why)
{
    if (loop_)
        return true;
    static std::once_flag init;
    std::call_once(init, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_thread_loop_new("corvane-sound", nullptr);
    // client-rt.conf: the data thread asks for realtime priority, as every
    // PipeWire audio client does, so a busy machine does not starve a cycle.
    // Without pipewire-bin's client-rt.conf, the library's defaults.
    if (loop_)
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (loop_ && !context_)
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_)
        endTimer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_), [](void* data, std::uint64_t) { self(data)->onEndHeard(); }, this);
    if (context_)
        guardTimer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_), [](void* data, std::uint64_t) { self(data)->onGuard(); }, this);
    if (!context_ || !endTimer_ || !guardTimer_ || pw_thread_loop_start(loop_) < 0) {
        if (context_)
            pw_context_destroy(context_);
        if (loop_)
            pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
        context_ = nullptr;
        endTimer_ = guardTimer_ = nullptr;
        why = "cannot start PipeWire's client";
        return false;
    }
    return true;
}

bool PipeWireOutput::waitLoop(int ms, bool (PipeWireOutput::*done)() const)
{
    timespec until{};
    pw_thread_loop_get_time(loop_, &until, std::int64_t(ms) * 1000000);
    while (!(this->*done)()) {
        if (pw_thread_loop_timed_wait_full(loop_, &until) != 0)
            return (this->*done)();
    }
    return true;
}

bool PipeWireOutput::connected() const
{
    return core_ && synced_;
}

bool PipeWireOutput::connect(std::string& why)
{
    if (connected())
        return true;
    dropCore();
    core_ = pw_context_connect(
        context_, pw_properties_new(PW_KEY_APP_NAME, "Corvane", PW_KEY_APP_ICON_NAME, "corvane", nullptr), 0);
    if (!core_) {
        why = std::string("no PipeWire daemon (") + std::strerror(errno) + ")";
        return false;
    }
    coreHook_ = std::make_unique<spa_hook>();
    pw_core_add_listener(core_, coreHook_.get(), &coreEvents(), this);
    synced_ = false;
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    if (!waitLoop(kConnectMs, &PipeWireOutput::connected) || lost()) {
        why = "the PipeWire daemon does not answer";
        dropCore();
        return false;
    }
    return true;
}

bool PipeWireOutput::streamSettled() const
{
    return streamState_ == PW_STREAM_STATE_PAUSED || streamState_ == PW_STREAM_STATE_STREAMING ||
           streamState_ == PW_STREAM_STATE_ERROR || streamState_ == PW_STREAM_STATE_UNCONNECTED || lost();
}

bool PipeWireOutput::openStream(const OutputStream& stream, std::string& why)
{
    const int rate = graphRate_ > 0 ? graphRate_ : kDefaultRate;
    const int quantum = graphQuantum_ > 0 ? graphQuantum_ : kDefaultQuantum;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME,
        "Corvane", PW_KEY_APP_ICON_NAME, "corvane", PW_KEY_NODE_NAME, "corvane", PW_KEY_MEDIA_NAME,
        stream.name.empty() ? "Corvane" : stream.name.c_str(), PW_KEY_NODE_DONT_RECONNECT, "false", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", quantum, rate);
    stream_ = pw_stream_new(core_, "Corvane", props);
    if (!stream_) {
        why = "PipeWire refused the stream";
        return false;
    }
    format_ = stream.format;
    {
        std::lock_guard lock(mutex_);
        channels_ = format_.channels;
        rate_ = format_.rate;
        written_ = 0;
        heardStream_ = heardLag_ = 0; // a new stream's frames count from 0 (the stall guard's too)
        mode_ = Mode::Idle;
        live_ = stream_;
    }
    streamState_ = PW_STREAM_STATE_CONNECTING;
    streamHook_ = std::make_unique<spa_hook>();
    pw_stream_add_listener(stream_, streamHook_.get(), &streamEvents(), this);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(format_.rate);
    info.channels = static_cast<std::uint32_t>(format_.channels);
    setPositions(info);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
    active_ = false;
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0 ||
        !waitLoop(kConnectMs, &PipeWireOutput::streamSettled) || streamState_ == PW_STREAM_STATE_ERROR ||
        streamState_ == PW_STREAM_STATE_UNCONNECTED || lost()) {
        why = "PipeWire did not take the stream";
        dropStream();
        return false;
    }
    applyVolume();
    return true;
}

void PipeWireOutput::dropStream()
{
    if (!stream_)
        return;
    dropping_ = true;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), endTimer_, nullptr, nullptr, false);
    armGuard(false);
    {
        std::lock_guard lock(mutex_);
        live_ = nullptr;
        mode_ = Mode::Idle;
        feed_ = nullptr;
    }
    spa_hook_remove(streamHook_.get());
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    streamHook_.reset();
    active_ = false;
    drained_ = false;
    volumeShown_ = false;
    dropping_ = false;
}

void PipeWireOutput::dropCore()
{
    if (!core_)
        return;
    dropStream();
    spa_hook_remove(coreHook_.get());
    pw_core_disconnect(core_);
    core_ = nullptr;
    coreHook_.reset();
    synced_ = false;
}

void PipeWireOutput::setActive(bool on)
{
    if (stream_ && active_ != on) {
        pw_stream_set_active(stream_, on);
        active_ = on;
        armGuard(on);
    }
}

void PipeWireOutput::failed()
{
    if (!lost_.exchange(true, std::memory_order_acq_rel))
        changed();
}

bool PipeWireOutput::start(const OutputStream& stream, Feed& feed, std::string& why)
{
    if (!ensureLoop(why))
        return false;
    Locked lock(loop_);
    name_ = stream.name;
    ended_.store(false, std::memory_order_release);
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), endTimer_, nullptr, nullptr, false);
    if (lost()) {
        dropCore();
        lost_.store(false, std::memory_order_release);
    }
    // A drained stream is not fed again: the next sound gets a fresh one.
    if (stream_ && (stream.format != format_ || drained_))
        dropStream();
    if (!connect(why) || (!stream_ && !openStream(stream, why))) {
        dropCore();
        lost_.store(false, std::memory_order_release);
        return false;
    }
    // Two of the longest cycles the graph may run at, and a reply's time.
    const int longest = std::max(graphQuantum_ > 0 ? graphQuantum_ : kDefaultQuantum, kDefaultQuantum);
    haltWaitMs_ = 2 * 1000 * longest / (graphRate_ > 0 ? graphRate_ : kDefaultRate) + kReplyMs;
    {
        std::lock_guard hold(mutex_);
        const auto samples = static_cast<std::size_t>(feed.fadeFrames()) * static_cast<std::size_t>(channels_);
        if (fade_.size() < samples && fadeSent_ >= fadeFrames_)
            fade_.assign(samples, 0.0f);
        feed_ = &feed;
        mode_ = Mode::Play;
        feedBase_ = feed.position();
        // Frames heard from now on are the new sound's (a restart's fade
        // still going out counts as its first frame).
        spans_.fill(Span{});
        spans_[0] = {written_ + (fadeFrames_ - fadeSent_), feedBase_, 0};
        nextSpan_ = 1;
        heard_.store(feedBase_, false, 0, rate_);
    }
    setActive(true);
    return true;
}

void PipeWireOutput::halt(Halt how)
{
    if (!loop_)
        return;
    std::int64_t resume = 0;
    bool draining = false;
    {
        std::lock_guard lock(mutex_);
        if (mode_ != Mode::Play && mode_ != Mode::Draining)
            return;
        draining = mode_ == Mode::Draining;
        fadeFrames_ = fadeSent_ = 0;
        fadeEnd_ = written_; // all handed already, when nothing is left to fade
        if (mode_ == Mode::Play) {
            // In place of what the next cycle would have taken. A restart's
            // new sound follows the fade in the same cycle once start() has
            // come (the rewind and the first refill take well under a
            // millisecond); a cycle taken between the two ends in silence
            // after the whole fade, and the new sound comes a cycle later.
            const int want = std::min<int>(feed_->fadeFrames(), static_cast<int>(fade_.size()) / channels_);
            fadeFrames_ = feed_->renderFadeOut(fade_.data(), want);
            if (fadeFrames_ > 0)
                fadeEnd_ = -1;
        }
        resume = feed_ ? feed_->position() : feedBase_;
        spans_[nextSpan_++ % spans_.size()] = {written_, resume, 0};
        feed_ = nullptr;
        mode_ = Mode::Halted;
    }
    if (draining) {
        // The stream drains and is not fed again: the next start() opens a
        // new one.
        Locked hold(loop_);
        drained_ = true;
    }
    if (how == Halt::Restart)
        return;
    std::unique_lock lock(mutex_);
    const bool handed =
        handed_.wait_for(lock, std::chrono::milliseconds(haltWaitMs_), [this] { return fadeEnd_ >= 0 || lost(); });
    if (!handed || lost()) {
        // The graph stopped: nothing more is heard. The fade is dropped.
        fadeFrames_ = fadeSent_ = 0;
        heard_.store(resume, false, 0, rate_);
        lock.unlock();
        failed();
        return;
    }
    // The fade is in the graph: it is heard once its delay has passed.
    const double left = double(fadeEnd_ - heardStream_) / rate_ - double(monotonicNs() - heardAtNs_) / 1e9 + 0.002;
    lock.unlock();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.5)));
    {
        Locked hold(loop_);
        setActive(false);
    }
    std::lock_guard again(mutex_);
    heard_.store(resume, false, 0, rate_);
}

void PipeWireOutput::close()
{
    if (!loop_)
        return;
    Locked lock(loop_);
    dropStream();
    if (lost())
        dropCore();
    {
        std::lock_guard hold(mutex_);
        fadeFrames_ = fadeSent_ = 0;
        heard_.store(0, false, 0, rate_);
    }
    lost_.store(false, std::memory_order_release);
    ended_.store(false, std::memory_order_release);
}

void PipeWireOutput::setVolume(float volume)
{
    if (!loop_) {
        volume_ = volume;
        return;
    }
    Locked lock(loop_);
    volume_ = volume;
    volumeSet_ = true;
    applyVolume();
}

bool PipeWireOutput::mixerVolume(float* volume)
{
    if (!mixerNew_.exchange(false, std::memory_order_acq_rel))
        return false;
    *volume = mixer_.load(std::memory_order_acquire);
    return true;
}

void PipeWireOutput::onControl(std::uint32_t id, const pw_stream_control* control)
{
    if (id != SPA_PROP_channelVolumes || !control || control->n_values == 0)
        return;
    float sum = 0;
    for (std::uint32_t i = 0; i < control->n_values; ++i)
        sum += control->values[i];
    // The mixers show a stream's volume on a cubic curve.
    const float shown = std::cbrt(std::max(sum / static_cast<float>(control->n_values), 0.0f));
    // The session manager's restored volume, set as the stream is linked,
    // gives way to a client's at the first cycle (onStreamState()).
    if (volumeSet_ && !volumeShown_)
        return;
    if (volumeSet_ && std::fabs(shown - std::clamp(volume_, 0.0f, 1.0f)) < 1e-3f)
        return; // our own setVolume() coming back
    if (!volumeSet_ && std::fabs(shown - mixer_.load(std::memory_order_relaxed)) < 1e-4f)
        return;
    mixer_.store(shown, std::memory_order_release);
    mixerNew_.store(true, std::memory_order_release);
    changed();
}

void PipeWireOutput::applyVolume()
{
    // Until a client sets one, the volume the session manager restored for
    // the stream stands.
    if (!stream_ || !volumeSet_)
        return;
    // The mixers show a stream's volume on a cubic curve (as PulseAudio's).
    const float v = std::clamp(volume_, 0.0f, 1.0f);
    float values[SPA_AUDIO_MAX_CHANNELS];
    std::fill(values, values + format_.channels, v * v * v);
    pw_stream_set_control(stream_, SPA_PROP_channelVolumes, static_cast<std::uint32_t>(format_.channels), values, 0);
}

int PipeWireOutput::nativeRate()
{
    std::string why;
    if (!ensureLoop(why))
        return 0;
    Locked lock(loop_);
    if (!connected() && !connect(why))
        return 0;
    return graphRate_;
}

// ---- the loop thread's side ----

void PipeWireOutput::onCoreInfo(const char* rate, const char* quantum)
{
    if (rate)
        graphRate_ = std::atoi(rate);
    if (quantum)
        graphQuantum_ = std::atoi(quantum);
}

void PipeWireOutput::onCoreDone(int seq)
{
    if (seq == syncSeq_) {
        synced_ = true;
        pw_thread_loop_signal(loop_, false);
    }
}

void PipeWireOutput::onCoreError(std::uint32_t id, int res)
{
    // The connection itself is gone (the daemon died or threw us out).
    if (id == PW_ID_CORE && res == -EPIPE) {
        failed();
        handed_.notify_all();
        pw_thread_loop_signal(loop_, false);
    }
}

void PipeWireOutput::onStreamState(int state)
{
    // The session manager restores a stream's saved volume once it is
    // linked; ours, set before, is the one that holds.
    if (state == PW_STREAM_STATE_STREAMING && streamState_ != PW_STREAM_STATE_STREAMING && !volumeShown_) {
        volumeShown_ = true;
        applyVolume();
    }
    streamState_ = state;
    if (!dropping_ && (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)) {
        failed();
        handed_.notify_all();
    }
    pw_thread_loop_signal(loop_, false);
}

void PipeWireOutput::onDrained()
{
    // The graph has taken the last frames; they are heard after its delay.
    drained_ = true;
    std::int64_t ns = 0;
    {
        std::lock_guard lock(mutex_);
        if (mode_ != Mode::Draining)
            return;
        const double left = double(written_ - heardStream_) / rate_ - double(monotonicNs() - heardAtNs_) / 1e9;
        ns = std::max<std::int64_t>(static_cast<std::int64_t>(left * 1e9), 0) + 2000000;
    }
    timespec value{};
    value.tv_sec = ns / 1000000000;
    value.tv_nsec = ns % 1000000000;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), endTimer_, &value, nullptr, false);
}

void PipeWireOutput::onEndHeard()
{
    {
        std::lock_guard lock(mutex_);
        if (mode_ != Mode::Draining)
            return;
        mode_ = Mode::Idle;
        heard_.store(feedAt(written_), false, 0, rate_);
    }
    setActive(false);
    ended_.store(true, std::memory_order_release);
    changed();
}

// ---- the data thread's side ----

void PipeWireOutput::onProcess()
{
    bool drain = false, fadeOut = false;
    {
        std::lock_guard lock(mutex_);
        if (!live_)
            return;
        pw_buffer* b = pw_stream_dequeue_buffer(live_);
        if (!b)
            return;
        spa_data& d = b->buffer->datas[0];
        const auto frameBytes = static_cast<std::uint32_t>(sizeof(float)) * static_cast<std::uint32_t>(channels_);
        int frames = d.data ? static_cast<int>(d.maxsize / frameBytes) : 0;
        if (b->requested > 0)
            frames = std::min<int>(frames, static_cast<int>(b->requested));
        pw_time t{};
        pw_stream_get_time_n(live_, &t, sizeof t);
        const std::int64_t start = written_;
        cycle_ = frames;
        const bool fading = fadeSent_ < fadeFrames_;
        const int n = frames > 0 ? fill(static_cast<float*>(d.data), frames, drain) : 0;
        fadeOut = fading && fadeSent_ == fadeFrames_;
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(frameBytes);
        d.chunk->size = static_cast<std::uint32_t>(n) * frameBytes;
        b->size = static_cast<std::uint64_t>(n);
        pw_stream_queue_buffer(live_, b);
        if (t.rate.denom > 0) {
            const std::int64_t delay = t.delay * rate_ * std::int64_t(t.rate.num) / std::int64_t(t.rate.denom);
            publish(start, static_cast<std::int64_t>(t.buffered), delay, t.now);
        }
        if (drain)
            pw_stream_flush(live_, true);
    }
    if (fadeOut)
        handed_.notify_all();
}

int PipeWireOutput::fill(float* out, int frames, bool& drain)
{
    const auto ch = static_cast<std::size_t>(channels_);
    int done = 0;
    if (fadeSent_ < fadeFrames_) {
        done = std::min(frames, fadeFrames_ - fadeSent_);
        std::copy_n(fade_.data() + static_cast<std::size_t>(fadeSent_) * ch, static_cast<std::size_t>(done) * ch, out);
        fadeSent_ += done;
        if (fadeSent_ == fadeFrames_)
            fadeEnd_ = written_ + done;
    }
    if (mode_ == Mode::Play && done < frames) {
        const int got = feed_->render(out + static_cast<std::size_t>(done) * ch, frames - done);
        spans_[nextSpan_++ % spans_.size()] = {written_ + done, feedBase_, got};
        feedBase_ = feed_->position();
        feed_->release(feedAt(heardStream_)); // the rest is kept for a restart
        done += got;
        if (done < frames && feed_->atEnd()) {
            // The last frames, and the stream drains. Padded to the whole
            // cycle: the converter keeps a short last buffer back and drops
            // it at the drain.
            mode_ = Mode::Draining;
            feed_ = nullptr;
            drain = true;
        }
    }
    // Silence for the rest: after a fade, or where the decoder fell behind.
    std::fill(out + static_cast<std::size_t>(done) * ch, out + static_cast<std::size_t>(frames) * ch, 0.0f);
    written_ += frames;
    return frames;
}

void PipeWireOutput::publish(std::int64_t queuedStart, std::int64_t buffered, std::int64_t delay, std::int64_t atNs)
{
    // What this cycle hands over starts sounding after what the converter
    // holds and the graph's delay: the frame heard at `atNs` is that far
    // behind it.
    heardStream_ = std::max<std::int64_t>(queuedStart - buffered - delay, 0);
    heardAtNs_ = atNs;
    heardLag_ = buffered + delay;
    const bool running = mode_ == Mode::Play || mode_ == Mode::Draining;
    const auto at = HeardClock::Clock::time_point(std::chrono::nanoseconds(atNs));
    heard_.store(feedAt(heardStream_), running, feedAt(written_), rate_, at);
}

std::int64_t PipeWireOutput::feedAt(std::int64_t streamFrame) const
{
    // The latest span that starts at or before the frame; before them all,
    // the oldest.
    const Span* best = nullptr;
    const Span* oldest = nullptr;
    const std::size_t count = std::min(nextSpan_, spans_.size());
    for (std::size_t i = 0; i < count; ++i) {
        const Span& s = spans_[i];
        if (s.stream <= streamFrame && (!best || s.stream >= best->stream))
            best = &s;
        if (!oldest || s.stream < oldest->stream)
            oldest = &s;
    }
    if (!best)
        return oldest ? oldest->feed : 0;
    return best->feed + std::clamp<std::int64_t>(streamFrame - best->stream, 0, best->frames);
}

} // namespace corvane::media
