#include "media/output/alsa_output.h"

#include "media/feed.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace corvane::media {

namespace {

constexpr unsigned kBufferUs = 500000;
constexpr double kGuardSeconds = 0.003;
constexpr double kReleaseLagSeconds = 0.1;

// ALSA writes its configuration errors (no card, no default device) to
// stderr; what matters reaches the user as the engine's own one line.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

std::string alsaError(int err)
{
    return snd_strerror(err);
}

} // namespace

AlsaOutput::~AlsaOutput()
{
    close();
}

void AlsaOutput::setVolume(float volume)
{
    // A sound server's stream volume is cubic in the figure its mixer shows.
    gain_.store(volume * volume * volume, std::memory_order_relaxed);
}

void AlsaOutput::prepare()
{
    snd_lib_error_set_handler(&quietAlsa);
    snd_config_update();
}

bool AlsaOutput::openDevice(const AudioFormat& format, std::string& why)
{
    snd_lib_error_set_handler(&quietAlsa);
    int err = snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        pcm_ = nullptr;
        why = "no ALSA device (" + alsaError(err) + ")";
        return false;
    }
    err = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_FLOAT, SND_PCM_ACCESS_RW_INTERLEAVED,
                             static_cast<unsigned>(format.channels), static_cast<unsigned>(format.rate), 1, kBufferUs);
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (err >= 0)
        err = snd_pcm_get_params(pcm_, &buffer, &period);
    if (err >= 0) {
        // Start once a period is queued rather than a whole buffer.
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_sw_params_current(pcm_, sw);
        snd_pcm_sw_params_set_start_threshold(pcm_, sw, period);
        snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
        err = snd_pcm_sw_params(pcm_, sw);
    }
    if (err < 0) {
        why = "the ALSA device cannot play this format (" + alsaError(err) + ")";
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
        return false;
    }
    period_ = static_cast<long>(std::max<snd_pcm_uframes_t>(period, 64));
    block_.assign(static_cast<std::size_t>(period_) * static_cast<std::size_t>(format.channels), 0.0f);
    format_ = format;
    return true;
}

bool AlsaOutput::start(const OutputStream& stream, Feed& feed, std::string& why)
{
    if (pcm_ && (stream.format != format_ || lost()))
        close();
    if (!pcm_) {
        if (!openDevice(stream.format, why))
            return false;
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        written_ = 0;
        lost_.store(false, std::memory_order_release);
        {
            std::lock_guard lock(mutex_);
            mode_ = Mode::Idle;
            haltDone_ = true;
        }
        worker_ = std::thread([this] { run(); });
    }
    ended_.store(false, std::memory_order_release);
    {
        std::lock_guard lock(mutex_);
        feed_ = &feed;
        sourceBase_ = feed.position() - written_;
        mode_ = Mode::Play;
    }
    heard_.store(feed.position(), false, 0, format_.rate);
    wake();
    return true;
}

void AlsaOutput::halt(Halt)
{
    if (!pcm_)
        return;
    std::unique_lock lock(mutex_);
    if (mode_ != Mode::Play)
        return;
    mode_ = Mode::Halt;
    haltDone_ = false;
    lock.unlock();
    wake();
    lock.lock();
    // The fade plays out before the worker answers; a device that hangs
    // must not hang the engine.
    if (!acked_.wait_for(lock, std::chrono::seconds(2), [this] { return haltDone_; })) {
        lost_.store(true, std::memory_order_release);
        mode_ = Mode::Idle;
    }
    feed_ = nullptr;
}

void AlsaOutput::close()
{
    if (!pcm_)
        return;
    setMode(Mode::Quit);
    wake();
    if (worker_.joinable())
        worker_.join();
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    ::close(wakeFd_);
    wakeFd_ = -1;
    std::lock_guard lock(mutex_);
    mode_ = Mode::Idle;
    feed_ = nullptr;
}

void AlsaOutput::setMode(Mode mode)
{
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

void AlsaOutput::wake()
{
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

// Waits until the device wants frames, a wake() comes or `ms` pass (-1: no
// limit); with `device` false, for a wake() only.
void AlsaOutput::waitDevice(int ms, bool device)
{
    pollfd fds[16];
    int n = device ? std::max(snd_pcm_poll_descriptors(pcm_, fds, 15), 0) : 0;
    fds[n] = {wakeFd_, POLLIN, 0};
    ::poll(fds, static_cast<nfds_t>(n + 1), ms);
    if (fds[n].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
    }
}

void AlsaOutput::run()
{
    for (;;) {
        Mode mode;
        {
            std::lock_guard lock(mutex_);
            mode = mode_;
        }
        switch (mode) {
        case Mode::Quit:
            return;
        case Mode::Idle:
            waitDevice(-1, false); // asleep until told: no wake-ups while halted
            break;
        case Mode::Halt:
            halted();
            {
                std::lock_guard lock(mutex_);
                if (mode_ == Mode::Halt)
                    mode_ = Mode::Idle;
                haltDone_ = true;
            }
            acked_.notify_all();
            break;
        case Mode::Play:
            play();
            break;
        }
    }
}

void AlsaOutput::publish(bool running)
{
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_, &delay) < 0)
        delay = 0;
    const std::int64_t heard = sourceBase_ + std::max<std::int64_t>(0, written_ - delay);
    heard_.store(heard, running, sourceBase_ + written_, format_.rate);
    if (feed_)
        feed_->release(heard - static_cast<std::int64_t>(kReleaseLagSeconds * format_.rate));
}

bool AlsaOutput::writeAll(const float* data, long frames)
{
    const float gain = gain_.load(std::memory_order_relaxed);
    if (gain != 1.0f) {
        float* samples = const_cast<float*>(data);
        for (long i = 0; i < frames * format_.channels; ++i)
            samples[i] *= gain;
    }
    while (frames > 0) {
        const snd_pcm_sframes_t r = snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(frames));
        if (r == -EAGAIN) {
            waitDevice(100, true);
            continue;
        }
        if (r < 0) {
            if (snd_pcm_recover(pcm_, static_cast<int>(r), 1) < 0)
                return false;
            continue;
        }
        data += r * format_.channels;
        frames -= r;
    }
    return true;
}

void AlsaOutput::play()
{
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail < 0) {
        if (snd_pcm_recover(pcm_, static_cast<int>(avail), 1) < 0) {
            lost_.store(true, std::memory_order_release);
            setMode(Mode::Idle);
            changed();
        }
        return;
    }
    if (avail < period_ && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) {
        waitDevice(-1, true);
        return;
    }
    const int frames = static_cast<int>(std::min<snd_pcm_sframes_t>(std::max<snd_pcm_sframes_t>(avail, 1), period_));
    const int n = feed_->render(block_.data(), frames);
    if (n == 0) {
        if (!feed_->atEnd()) {
            waitDevice(-1, false); // until the engine has decoded more
            return;
        }
        // The end: everything queued plays out, then the device stops.
        snd_pcm_nonblock(pcm_, 0);
        snd_pcm_drain(pcm_);
        snd_pcm_nonblock(pcm_, 1);
        snd_pcm_prepare(pcm_);
        heard_.store(sourceBase_ + written_, false, 0, format_.rate);
        sourceBase_ += written_;
        written_ = 0;
        {
            std::lock_guard lock(mutex_);
            if (mode_ == Mode::Play)
                mode_ = Mode::Idle;
        }
        ended_.store(true, std::memory_order_release);
        changed();
        return;
    }
    if (!writeAll(block_.data(), n)) {
        lost_.store(true, std::memory_order_release);
        setMode(Mode::Idle);
        changed();
        return;
    }
    written_ += n;
    publish(true);
}

void AlsaOutput::halted()
{
    // Back to just past the frame being played, as far as the device lets us.
    const auto guard = static_cast<snd_pcm_sframes_t>(kGuardSeconds * format_.rate);
    snd_pcm_sframes_t back = std::max<snd_pcm_sframes_t>(0, snd_pcm_rewindable(pcm_) - guard);
    if (back > 0)
        back = std::max<snd_pcm_sframes_t>(0, snd_pcm_rewind(pcm_, static_cast<snd_pcm_uframes_t>(back)));
    std::int64_t from = written_ - back;
    if (!feed_->seek(sourceBase_ + from)) {
        if (back > 0)
            snd_pcm_forward(pcm_, static_cast<snd_pcm_uframes_t>(back));
        from = written_;
    }
    const int n = feed_->renderFadeOut(block_.data(), std::min<int>(feed_->fadeFrames(), static_cast<int>(period_)));
    if (n > 0)
        writeAll(block_.data(), n);
    written_ = from + n;
    // The tail plays out; then the device stops, with nothing dropped.
    snd_pcm_nonblock(pcm_, 0);
    snd_pcm_drain(pcm_);
    snd_pcm_nonblock(pcm_, 1);
    snd_pcm_prepare(pcm_);
    heard_.store(sourceBase_ + written_, false, 0, format_.rate);
    sourceBase_ += written_;
    written_ = 0;
}

} // namespace corvane::media
