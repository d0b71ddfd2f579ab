#include "media/engine.h"

#include "media/quoted_path.h"

#include <QFile>
#include <QFileInfo>

#include <pthread.h>

#include <algorithm>
#include <cstdio>

namespace corvane::media {

namespace {

// Decoded ahead of the output, which takes large blocks a few times a
// second.
constexpr double kAheadSeconds = 1.0;
constexpr double kLowSeconds = 0.6;

// One line on stderr; the path is quoted by quotedPath(), so the message
// stays on its line whatever the name holds.
void report(const std::string& path, const std::string& what)
{
    std::fprintf(stderr, "corvane: cannot play \"%s\": %s\n", quotedPath(path).c_str(), what.c_str());
}

std::string displayName(const std::string& path)
{
    return QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).fileName().toStdString();
}

} // namespace

Engine::Engine(std::unique_ptr<Output> output) : output_(std::move(output))
{
    output_->setEvents(this);
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "corvane-engine");
}

Engine::~Engine()
{
    shutdown(std::chrono::hours(1));
}

void Engine::post(Command command, std::string path)
{
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        queue_.push_back({command, std::move(path)});
        ++posted_;
    }
    wake_.notify_one();
}

bool Engine::shutdown(std::chrono::milliseconds limit)
{
    if (!thread_.joinable())
        return true;
    std::unique_lock lock(mutex_);
    quit_ = true;
    wake_.notify_one();
    const bool ended = idle_.wait_for(lock, limit, [this] { return finished_; });
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach();
    return ended;
}

void Engine::waitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return (done_ == posted_ && !woken_ && !busy_) || finished_; });
}

AudioFormat Engine::format() const
{
    return {formatRate_.load(std::memory_order_acquire), formatChannels_.load(std::memory_order_acquire)};
}

void Engine::setVolume(double volume)
{
    volume_.store(std::clamp(volume, 0.0, 1.0), std::memory_order_relaxed);
    volumeSet_.store(true, std::memory_order_release);
    volumeDirty_.store(true, std::memory_order_release);
    outputChanged();
}

std::int64_t Engine::heardFrame() const
{
    switch (state()) {
    case State::Closed:
        return 0;
    case State::Playing:
        return std::max<std::int64_t>(0, output_->heardFrame());
    default:
        return kept_.load(std::memory_order_acquire);
    }
}

void Engine::refill()
{
    moreWanted_.store(true, std::memory_order_release);
    outputChanged();
}

void Engine::outputChanged()
{
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_one();
}

void Engine::notify(DeviceEvent event) const
{
    if (listener_)
        listener_(event);
}

void Engine::notifyIfChanged(State before) const
{
    if (state() == before)
        return;
    DeviceEvent e;
    e.state = state();
    notify(std::move(e));
}

void Engine::run()
{
    for (;;) {
        Job job;
        bool haveJob = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty() || quit_ || woken_; });
            if (quit_)
                break;
            if (!queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
                haveJob = true;
            }
            woken_ = false;
            busy_ = true;
        }
        if (haveJob)
            execute(job);
        applyVolume();
        takeMixerVolume();
        service();
        {
            std::lock_guard lock(mutex_);
            if (haveJob)
                ++done_;
            busy_ = false;
        }
        idle_.notify_all();
    }
    finish();
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    idle_.notify_all();
}

void Engine::finish()
{
    // The program is ending: what sounds fades out at the speaker first.
    if (state() == State::Playing)
        stopOutput();
    output_->close();
    closeSource();
}

void Engine::execute(const Job& job)
{
    const State before = state();
    apply(transition(state(), job.command), job.path);
    notifyIfChanged(before);
}

void Engine::apply(Step step, const std::string& path)
{
    state_.store(step.next, std::memory_order_release);
    if (step.actions & kStopOutput)
        stopOutput();
    if (step.actions & kCloseSource)
        closeSource();
    if (step.actions & kOpenSource && !openSource(path)) {
        apply(transition(state(), Event::OpenFailed), path);
        return;
    }
    if (step.actions & kRewind)
        rewind();
    if (step.actions & kStartOutput)
        startOutput();
    if (step.actions & kRestart)
        restart();
}

void Engine::applyVolume()
{
    if (volumeDirty_.exchange(false, std::memory_order_acq_rel))
        output_->setVolume(static_cast<float>(volume()));
}

void Engine::takeMixerVolume()
{
    float v = 0;
    if (!output_->mixerVolume(&v))
        return;
    volume_.store(v, std::memory_order_relaxed);
    DeviceEvent e;
    e.kind = DeviceEvent::Kind::VolumeChanged;
    e.state = state();
    e.volume = v;
    notify(e);
}

void Engine::service()
{
    if (state() != State::Playing)
        return;
    output_->serve();
    const State before = state();
    if (output_->lost()) {
        std::fprintf(stderr, "corvane: the sound output stopped; press Play to play again\n");
        apply(transition(state(), Event::OutputLost), {});
        output_->close();
    } else if (output_->ended()) {
        apply(transition(state(), Event::EndOfStream), {});
    } else {
        readAhead();
    }
    notifyIfChanged(before);
}

void Engine::readAhead()
{
    const bool asked = moreWanted_.exchange(false, std::memory_order_acq_rel);
    if (!asked && feed_.unread() >= ahead_ * 3 / 4)
        return;
    const std::int64_t decoded = readAhead_.fill(ahead_);
    feed_.refilled();
    if (decoded > 0 || feed_.endMarked())
        output_->fed();
}

void Engine::stopOutput()
{
    output_->halt(Halt::Fade);
    kept_.store(feed_.position(), std::memory_order_release);
}

void Engine::closeSource()
{
    output_->close();
    readAhead_.detach();
    source_.reset();
    feed_.reset();
    kept_.store(0, std::memory_order_release);
    formatRate_.store(0, std::memory_order_release);
    formatChannels_.store(0, std::memory_order_release);
}

bool Engine::openSource(const std::string& path)
{
    OpenResult opened = media::openSource(path);
    if (!opened.source) {
        report(path, opened.reason);
        DeviceEvent e;
        e.kind = DeviceEvent::Kind::OpenFailed;
        e.path = path;
        e.reason = opened.reason;
        notify(std::move(e));
        return false;
    }
    source_ = std::move(opened.source);
    format_ = source_->format();
    name_ = displayName(path);
    DeviceEvent e;
    e.kind = DeviceEvent::Kind::Opened;
    e.state = State::Stopped;
    e.path = path;
    e.format = format_;
    e.tags = source_->tags();
    e.length = source_->length();
    notify(std::move(e));
    formatRate_.store(format_.rate, std::memory_order_release);
    formatChannels_.store(format_.channels, std::memory_order_release);

    const auto rate = static_cast<double>(format_.rate);
    const int fade = std::max(1, format_.rate * kFadeMs / 1000);
    // Room for what the output holds unheard, the read-ahead and a margin.
    ahead_ = static_cast<std::int64_t>(kAheadSeconds * rate);
    const auto held = static_cast<std::size_t>((output_->heldSeconds() + kAheadSeconds + 0.5) * rate);
    feed_.prepare(format_.channels, fade, held, static_cast<std::size_t>(kLowSeconds * rate), this);
    readAhead_.attach(source_.get(), &feed_);
    kept_.store(0, std::memory_order_release);
    return true;
}

void Engine::rewind()
{
    if (!source_)
        return;
    readAhead_.rewind();
    kept_.store(0, std::memory_order_release);
}

void Engine::startOutput()
{
    if (!source_)
        return;
    // The first frames are there before the output asks: a short start,
    // then the rest of the read-ahead once it sounds.
    if (feed_.unread() < ahead_ / 8)
        readAhead_.fill(ahead_ / 8);
    // Sound from the first frame starts at full level, sample-exact; a
    // resume in the middle ramps in.
    feed_.rampIn(feed_.position() > 0);
    // Until a client sets one, the server's own volume for the stream stands.
    volumeDirty_.store(false, std::memory_order_relaxed);
    if (volumeSet_.load(std::memory_order_acquire))
        output_->setVolume(static_cast<float>(volume()));
    std::string why;
    if (!output_->start({format_, name_}, feed_, why)) {
        std::fprintf(stderr, "corvane: no sound output (%s); press Play to try again\n", why.c_str());
        apply(transition(state(), Event::OutputFailed), {});
        return;
    }
    readAhead();
}

void Engine::restart()
{
    if (output_->isOpen())
        output_->halt(Halt::Restart);
    rewind();
    startOutput();
}

} // namespace corvane::media
