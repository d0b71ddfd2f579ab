#include "media/output/alsa_output.h"

#include "media/feed.h"
#include "media/output/stall_guard.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace corvane::media {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kBufferUs = 500000;
constexpr double kGuardSeconds = 0.003;
constexpr double kReleaseLagSeconds = 0.1;
// A drain ends this long after it began, at the latest: the device buffer
// and a margin. Shorter than halt()'s wait, so a halt on a device that
// stalls in its drain still ends in an answer.
constexpr auto kDrainDeadline = std::chrono::milliseconds(kBufferUs / 1000 + 500);
constexpr int kDrainLookMs = 10;
// How often the stall guard looks while the device should be playing.
constexpr int kGuardMs = 200;

// ALSA writes its configuration errors (no card, no default device) to
// stderr; what matters reaches the user as the engine's own one line.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

std::string alsaError(int err)
{
    return snd_strerror(err);
}

} // namespace

struct AlsaOutput::Session {
    enum class Mode { Idle, Play, Halt, Quit };

    Session(snd_pcm_t* p, AudioFormat f, long frames, std::shared_ptr<Shared> s, OutputEvents* e)
        : pcm(p), format(f), period(frames), shared(std::move(s)), wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          events(e), block(static_cast<std::size_t>(frames) * static_cast<std::size_t>(f.channels), 0.0f)
    {
    }

    // Fixed while the session lives.
    snd_pcm_t* const pcm;
    const AudioFormat format;
    const long period;
    const std::shared_ptr<Shared> shared;
    const int wakeFd; // an eventfd the worker polls beside the PCM

    std::mutex mutex; // guards the fields below, up to the worker's own
    std::condition_variable acked;
    Mode mode = Mode::Idle;
    bool haltDone = true;
    Feed* feed = nullptr;
    std::int64_t startAt = -1; // the feed frame a new start() sounds first, until the worker takes it
    bool feedBusy = false;     // the worker is reading the feed
    bool finished = false;     // the worker has left run()
    bool abandoned = false;    // the engine let go of the session: the worker closes the PCM
    OutputEvents* events;      // told of news while not abandoned

    // Worker thread only.
    std::int64_t written = 0;    // frames written to the device since it was prepared
    std::int64_t sourceBase = 0; // the feed frame written at device frame 0
    std::vector<float> block;
    stallguard::StallWatch watch; // the heard frame while the device should be playing

    void wake() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }

    void run();
    void play();
    void halted();
    Feed* takeFeed(Mode in);
    void letGo();
    void tell();
    void idleAfter(Mode was);
    void finishEnd();
    bool writeAll(const float* data, long frames);
    void waitDevice(int ms, bool device);
    bool drainBy(Clock::time_point deadline);
    void publish(bool running);
    void guard(bool judged);
    void restartStalled(std::int64_t heard);
};

// ---- the worker's side ----

void AlsaOutput::Session::run()
{
    for (;;) {
        Mode now;
        {
            std::lock_guard lock(mutex);
            now = mode;
        }
        if (now == Mode::Quit)
            break;
        if (now == Mode::Idle) {
            waitDevice(-1, false); // asleep until told: no wake-ups while halted
        } else if (now == Mode::Halt) {
            halted();
            {
                std::lock_guard lock(mutex);
                if (mode == Mode::Halt)
                    mode = Mode::Idle;
                haltDone = true;
            }
            acked.notify_all();
        } else {
            play();
        }
    }
    bool closesPcm = false;
    {
        std::lock_guard lock(mutex);
        finished = true;
        closesPcm = abandoned;
    }
    acked.notify_all();
    if (closesPcm) {
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
        ::close(wakeFd);
    }
}

// The feed, while the mode is still `in`; marked as read until letGo().
Feed* AlsaOutput::Session::takeFeed(Mode in)
{
    std::lock_guard lock(mutex);
    if (mode != in || !feed)
        return nullptr;
    if (startAt >= 0) {
        sourceBase = startAt - written;
        startAt = -1;
        watch.restarted(stallguard::steadySeconds());
    }
    feedBusy = true;
    return feed;
}

void AlsaOutput::Session::letGo()
{
    {
        std::lock_guard lock(mutex);
        feedBusy = false;
    }
    acked.notify_all();
}

void AlsaOutput::Session::tell()
{
    std::lock_guard lock(mutex);
    if (!abandoned && events)
        events->outputChanged();
}

void AlsaOutput::Session::idleAfter(Mode was)
{
    std::lock_guard lock(mutex);
    if (mode == was)
        mode = Mode::Idle;
}

// Waits until the device wants frames, a wake() comes or `ms` pass (-1: no
// limit); with `device` false, for a wake() only.
void AlsaOutput::Session::waitDevice(int ms, bool device)
{
    pollfd fds[16];
    int n = device ? std::max(snd_pcm_poll_descriptors(pcm, fds, 15), 0) : 0;
    fds[n] = {wakeFd, POLLIN, 0};
    ::poll(fds, static_cast<nfds_t>(n + 1), ms);
    if (fds[n].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wakeFd, &count, sizeof count);
    }
}

// Plays out what is queued, watching for the end rather than blocking in
// snd_pcm_drain(): at `deadline` the device is stopped, what it holds
// dropped. Leaves it prepared for the next start.
bool AlsaOutput::Session::drainBy(Clock::time_point deadline)
{
    int err = snd_pcm_drain(pcm); // non-blocking: -EAGAIN while it plays out
    bool whole = true;
    while (err == -EAGAIN || snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            snd_pcm_drop(pcm);
            whole = false;
            break;
        }
        waitDevice(static_cast<int>(std::min<long long>(left, kDrainLookMs)), false);
        err = 0;
    }
    snd_pcm_prepare(pcm);
    return whole;
}

void AlsaOutput::Session::publish(bool running)
{
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0)
        delay = 0;
    const std::int64_t heard = sourceBase + std::max<std::int64_t>(0, written - delay);
    shared->heard.store(heard, running, sourceBase + written, format.rate);
    std::lock_guard lock(mutex);
    if (feed && mode == Mode::Play)
        feed->release(heard - static_cast<std::int64_t>(kReleaseLagSeconds * format.rate));
}

// The stall guard, each time the worker waits for a running device: one
// whose delay stands still while sound is queued is started again.
void AlsaOutput::Session::guard(bool judged)
{
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0)
        return;
    const std::int64_t heard = written - delay;
    const double now = stallguard::steadySeconds();
    if (!judged) {
        watch.excused(heard, now);
        return;
    }
    // The device's position moves a period at a time.
    if (watch.look(heard, now, static_cast<double>(period) / format.rate, format.rate))
        restartStalled(heard);
}

// From the frame last heard, ramped in, on the device started afresh.
void AlsaOutput::Session::restartStalled(std::int64_t heard)
{
    if (!shared->toldStall.exchange(true, std::memory_order_acq_rel))
        std::fprintf(stderr, "corvane: the sound device stopped playing; starting it again\n");
    snd_pcm_drop(pcm);
    snd_pcm_prepare(pcm);
    std::int64_t from = sourceBase + std::max<std::int64_t>(heard, 0);
    if (Feed* feed = takeFeed(Mode::Play)) {
        from = std::max(from, feed->kept());
        if (!feed->seek(from))
            from = feed->position();
        feed->rampIn(true);
        letGo();
    } else {
        from = sourceBase + written;
    }
    sourceBase = from;
    written = 0;
    watch.restarted(stallguard::steadySeconds());
    publish(true);
}

bool AlsaOutput::Session::writeAll(const float* data, long frames)
{
    const float gain = shared->gain.load(std::memory_order_relaxed);
    if (gain != 1.0f) {
        float* samples = const_cast<float*>(data);
        for (long i = 0; i < frames * format.channels; ++i)
            samples[i] *= gain;
    }
    while (frames > 0) {
        const snd_pcm_sframes_t r = snd_pcm_writei(pcm, data, static_cast<snd_pcm_uframes_t>(frames));
        if (r == -EAGAIN) {
            waitDevice(100, true);
            continue;
        }
        if (r < 0) {
            if (snd_pcm_recover(pcm, static_cast<int>(r), 1) < 0)
                return false;
            continue;
        }
        data += r * format.channels;
        frames -= r;
    }
    return true;
}

void AlsaOutput::Session::play()
{
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    if (avail < 0) {
        if (snd_pcm_recover(pcm, static_cast<int>(avail), 1) < 0) {
            shared->lost.store(true, std::memory_order_release);
            idleAfter(Mode::Play);
            tell();
        }
        return;
    }
    if (avail < period && snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) {
        waitDevice(kGuardMs, true);
        guard(true);
        return;
    }
    Feed* from = takeFeed(Mode::Play);
    if (!from)
        return;
    const int frames = static_cast<int>(std::min<snd_pcm_sframes_t>(std::max<snd_pcm_sframes_t>(avail, 1), period));
    const int n = from->render(block.data(), frames);
    const bool atEnd = n == 0 && from->atEnd();
    letGo();
    if (n == 0) {
        if (atEnd) {
            finishEnd();
        } else {
            // A device run dry for want of sound is not stalled.
            guard(false);
            waitDevice(-1, false); // until the engine has decoded more
        }
        return;
    }
    if (!writeAll(block.data(), n)) {
        shared->lost.store(true, std::memory_order_release);
        idleAfter(Mode::Play);
        tell();
        return;
    }
    written += n;
    publish(true);
}

// The end of the feed: everything queued plays out, then the device stops.
void AlsaOutput::Session::finishEnd()
{
    drainBy(Clock::now() + kDrainDeadline);
    shared->heard.store(sourceBase + written, false, 0, format.rate);
    sourceBase += written;
    written = 0;
    idleAfter(Mode::Play);
    shared->ended.store(true, std::memory_order_release);
    tell();
}

void AlsaOutput::Session::halted()
{
    // Back to just past the frame being played, as far as the device lets us.
    const auto guard = static_cast<snd_pcm_sframes_t>(kGuardSeconds * format.rate);
    snd_pcm_sframes_t back = std::max<snd_pcm_sframes_t>(0, snd_pcm_rewindable(pcm) - guard);
    if (back > 0)
        back = std::max<snd_pcm_sframes_t>(0, snd_pcm_rewind(pcm, static_cast<snd_pcm_uframes_t>(back)));
    std::int64_t from = written - back;
    int n = 0;
    Feed* feed = takeFeed(Mode::Halt);
    if (!feed || !feed->seek(sourceBase + from)) {
        if (back > 0)
            snd_pcm_forward(pcm, static_cast<snd_pcm_uframes_t>(back));
        from = written;
    }
    if (feed) {
        n = feed->renderFadeOut(block.data(), std::min<int>(feed->fadeFrames(), static_cast<int>(period)));
        letGo();
    }
    if (n > 0)
        writeAll(block.data(), n);
    written = from + n;
    // The tail plays out; then the device stops, with nothing dropped.
    drainBy(Clock::now() + kDrainDeadline);
    shared->heard.store(sourceBase + written, false, 0, format.rate);
    sourceBase += written;
    written = 0;
}

// ---- the engine's side ----

AlsaOutput::AlsaOutput(std::string device) : device_(std::move(device)) {}

AlsaOutput::~AlsaOutput()
{
    close();
}

void AlsaOutput::setEvents(OutputEvents* events)
{
    Output::setEvents(events);
    events_ = events;
}

void AlsaOutput::setVolume(float volume)
{
    // A sound server's stream volume is cubic in the figure its mixer shows.
    shared_->gain.store(volume * volume * volume, std::memory_order_relaxed);
}

void AlsaOutput::prepare()
{
    snd_lib_error_set_handler(&quietAlsa);
    snd_config_update();
}

int AlsaOutput::nativeRate()
{
    if (session_)
        return session_->format.rate;
    // The rate the device plays without converting: the one it takes nearest
    // 48 kHz with alsa-lib's own resampling refused (a dmix device has one,
    // a card a few). A device that takes any rate at all (a plugin with no
    // clock of its own, as `null` or `file`) gets the file's own: 0.
    snd_lib_error_set_handler(&quietAlsa);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return 0;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = 48000;
    bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 && snd_pcm_hw_params_set_rate_resample(pcm, hw, 0) >= 0;
    const bool anyRate = ok && snd_pcm_hw_params_test_rate(pcm, hw, 11111, 0) == 0 &&
                         snd_pcm_hw_params_test_rate(pcm, hw, 44101, 0) == 0;
    ok = ok && !anyRate && snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) >= 0;
    snd_pcm_close(pcm);
    return ok ? static_cast<int>(rate) : 0;
}

void AlsaOutput::fed()
{
    if (session_)
        session_->wake();
}

namespace {

snd_pcm_t* openPcm(const std::string& device, const AudioFormat& format, long* period, std::string& why)
{
    snd_lib_error_set_handler(&quietAlsa);
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        why = "no ALSA device (" + alsaError(err) + ")";
        return nullptr;
    }
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT, SND_PCM_ACCESS_RW_INTERLEAVED,
                             static_cast<unsigned>(format.channels), static_cast<unsigned>(format.rate), 1, kBufferUs);
    snd_pcm_uframes_t buffer = 0, frames = 0;
    if (err >= 0)
        err = snd_pcm_get_params(pcm, &buffer, &frames);
    if (err >= 0) {
        // Start once a period is queued rather than a whole buffer.
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(pcm, sw);
        snd_pcm_sw_params_set_start_threshold(pcm, sw, frames);
        snd_pcm_sw_params_set_avail_min(pcm, sw, frames);
        err = snd_pcm_sw_params(pcm, sw);
    }
    if (err < 0) {
        why = "the ALSA device cannot play this format (" + alsaError(err) + ")";
        snd_pcm_close(pcm);
        return nullptr;
    }
    *period = static_cast<long>(std::max<snd_pcm_uframes_t>(frames, 64));
    return pcm;
}

} // namespace

bool AlsaOutput::start(const OutputStream& stream, Feed& feed, std::string& why)
{
    if (session_ && (stream.format != session_->format || lost()))
        close();
    if (!session_) {
        long period = 0;
        snd_pcm_t* pcm = openPcm(device_, stream.format, &period, why);
        if (!pcm)
            return false;
        session_ = std::make_shared<Session>(pcm, stream.format, period, shared_, events_);
        shared_->lost.store(false, std::memory_order_release);
        worker_ = std::thread([session = session_] { session->run(); });
        pthread_setname_np(worker_.native_handle(), "corvane-alsa");
    }
    shared_->ended.store(false, std::memory_order_release);
    {
        std::lock_guard lock(session_->mutex);
        session_->feed = &feed;
        session_->startAt = feed.position();
        session_->mode = Session::Mode::Play;
    }
    shared_->heard.store(feed.position(), false, 0, stream.format.rate);
    session_->wake();
    return true;
}

void AlsaOutput::halt(Halt)
{
    if (!session_)
        return;
    Session& s = *session_;
    std::unique_lock lock(s.mutex);
    if (s.mode != Session::Mode::Play)
        return;
    s.mode = Session::Mode::Halt;
    s.haltDone = false;
    lock.unlock();
    s.wake();
    lock.lock();
    // The fade plays out before the worker answers.
    if (!s.acked.wait_for(lock, std::chrono::milliseconds(kHaltWaitMs), [&s] { return s.haltDone; })) {
        shared_->lost.store(true, std::memory_order_release);
        s.mode = Session::Mode::Idle;
    }
    s.feed = nullptr;
    // The worker never waits on the device while it reads the feed.
    s.acked.wait(lock, [&s] { return !s.feedBusy; });
}

void AlsaOutput::close()
{
    if (!session_)
        return;
    std::shared_ptr<Session> s = std::move(session_);
    std::unique_lock lock(s->mutex);
    s->mode = Session::Mode::Quit;
    s->feed = nullptr;
    lock.unlock();
    s->wake();
    lock.lock();
    if (!s->acked.wait_for(lock, std::chrono::milliseconds(kJoinWaitMs), [&s] { return s->finished; })) {
        // Stuck in the device: the worker closes the PCM if it ever returns.
        s->abandoned = true;
        s->acked.wait(lock, [&s] { return !s->feedBusy; });
        lock.unlock();
        worker_.detach();
        return;
    }
    lock.unlock();
    worker_.join();
    snd_pcm_drop(s->pcm);
    snd_pcm_close(s->pcm);
    ::close(s->wakeFd);
}

} // namespace corvane::media
