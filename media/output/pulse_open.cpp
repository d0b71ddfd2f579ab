// PulseOutput's stream itself: opened with the buffer that lets the process
// sleep, and let go of. Run with the main loop's lock held, on the engine
// thread.

#include "media/output/pulse_output.h"

#include <pulse/pulseaudio.h>

#include <cmath>

namespace corvane::media {

namespace {

// The server's buffer and how much it asks for at a time: a long buffer
// filled in large writes wakes the process a few times a second.
constexpr double kBufferSeconds = 2.0;
constexpr double kRequestSeconds = 0.5;
// Playback starts once this much is queued (and stops, instead of skipping,
// when the queue runs out: the stream never plays past what was written).
constexpr double kPrebufSeconds = 0.02;
constexpr int kConnectMs = 1500;

} // namespace

double PulseOutput::heldSeconds() const
{
    // The server's buffer, plus what its sink may hold beyond it.
    return kBufferSeconds + (kBufferSeconds - 2 * kRequestSeconds) + 0.25;
}

bool PulseOutput::openStream(const OutputStream& stream, std::string& why, bool corked)
{
    format_ = stream.format;
    frameBytes_ = sizeof(float) * static_cast<std::size_t>(format_.channels);
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format_.rate),
                              static_cast<std::uint8_t>(format_.channels)};
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, sampleSpec.channels, PA_CHANNEL_MAP_WAVEEX))
        pa_channel_map_init_extend(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvane");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "corvane");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    name_ = stream.name;
    char* safe = pa_utf8_filter(stream.name.empty() ? "Playback" : stream.name.c_str());
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, safe);
    stream_ = pa_stream_new_with_proplist(link_.context(), safe, &sampleSpec, &map, props);
    pa_xfree(safe);
    pa_proplist_free(props);
    const std::string refused = "the sound server refused the stream (";
    if (!stream_) {
        why = refused + pa_strerror(pa_context_errno(link_.context())) + ")";
        return false;
    }
    pa_stream_set_state_callback(stream_, &PulseOutput::onStreamState, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::onWrite, this);
    pa_stream_set_latency_update_callback(stream_, &PulseOutput::onLatency, this);
    pa_stream_set_moved_callback(stream_, &PulseOutput::onMoved, this);
    pa_stream_set_suspended_callback(stream_, &PulseOutput::onMoved, this);
    auto bytes = [this](double seconds) { return static_cast<std::uint32_t>(frames(seconds)) * frameBytes_; };
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(bytes(kBufferSeconds));
    attr.prebuf = static_cast<std::uint32_t>(bytes(kPrebufSeconds));
    attr.minreq = static_cast<std::uint32_t>(bytes(kRequestSeconds));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Until a volume is known in this run, the server's own stands (the
    // one it restores for Corvane).
    pa_cvolume volume;
    pa_cvolume_set(&volume, sampleSpec.channels, static_cast<pa_volume_t>(std::lround(volume_ * PA_VOLUME_NORM)));
    // No device: the server routes the stream, and moves it when the user
    // or the default sink says so. Timing is asked for with each write (see
    // topUp()), not on a timer: a corked stream then costs nothing at all.
    const auto flags = static_cast<pa_stream_flags_t>(corked ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, knownVolume_ ? &volume : nullptr, nullptr) < 0) {
        why = refused + pa_strerror(pa_context_errno(link_.context())) + ")";
        return false;
    }
    lost_.store(false, std::memory_order_release);
    const bool settled = link_.waitFor(
        [this] {
            const pa_stream_state_t s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        kConnectMs);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        why = settled
                  ? "the sound server cannot play (" + std::string(pa_strerror(pa_context_errno(link_.context()))) + ")"
                  : "the sound server does not answer";
        return false;
    }
    lost_.store(false, std::memory_order_release);
    // A session manager may restore a volume over the one asked for: the
    // client's, once set, wins; else the server's is told to the engine.
    if (clientVolume_)
        applyVolume();
    else
        askVolume();
    written_ = 0;
    corked_ = corked;
    lastRead_ = 0;
    cycle_ = frames(pulseplan::kLongestCycle); // until one is seen
    return true;
}

void PulseOutput::openSpare()
{
    const int rate = link_.defaultSinkRate();
    std::string why;
    if (stream_ || rate <= 0)
        return;
    if (!openStream({{rate, 2}, {}}, why, true)) {
        dropStream();
        return;
    }
    // The lead-in a start writes first (see startLocked()), queued now: the
    // first write also sets up the server's side of the shared memory.
    if (link_.server().rewinds)
        writeSilence(frames(kLeadSeconds));
    spare_ = true;
}

bool PulseOutput::takeSpare(const OutputStream& stream)
{
    if (!spare_)
        return false;
    spare_ = false;
    name_ = stream.name;
    char* safe = pa_utf8_filter(stream.name.empty() ? "Playback" : stream.name.c_str());
    // Asked before the first write: the server has the name before the sound.
    if (pa_operation* op = pa_stream_set_name(stream_, safe, nullptr, nullptr))
        pa_operation_unref(op);
    pa_xfree(safe);
    return true;
}

void PulseOutput::dropStream()
{
    stopEnding();
    if (guardTimer_) {
        link_.api()->time_free(guardTimer_);
        guardTimer_ = nullptr;
    }
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    started_ = false;
    corked_ = false;
    spare_ = false;
    restarting_ = false;
    feed_ = nullptr;
    written_ = contentEnd_ = fadeEnd_ = 0;
    seekNext_ = -1;
}

void PulseOutput::dropAll()
{
    dropStream();
    link_.disconnect();
}

} // namespace corvane::media
