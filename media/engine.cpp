#include "media/engine.h"

#include <algorithm>
#include <cstdio>

namespace corvane::media {

namespace {

constexpr int kBlockFrames = 2048;
constexpr auto kServicePeriod = std::chrono::milliseconds(40);
constexpr auto kEndLatency = std::chrono::milliseconds(300);

// One line on stderr; the path is quoted with control bytes escaped so the
// message stays on its line whatever the name holds.
void report(const std::string& path, const std::string& what)
{
    std::string quoted;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            quoted += buf;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    std::fprintf(stderr, "corvane: cannot play \"%s\": %s\n", quoted.c_str(), what.c_str());
}

}  // namespace

Engine::Engine(std::unique_ptr<Output> output) : output_(std::move(output))
{
    thread_ = std::thread([this] { run(); });
}

Engine::~Engine()
{
    shutdown(std::chrono::hours(1));
}

void Engine::post(Command command, std::string path)
{
    {
        std::lock_guard lock(mutex_);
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
    quitting_.store(true, std::memory_order_release);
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
    idle_.wait(lock, [this] { return done_ == posted_ || finished_; });
}

bool Engine::settled() const
{
    // While the engine waits for a fade, the driver must render it; once
    // the fade is done the engine goes on, and the driver waits for it.
    if (awaitingFeed())
        return true;
    std::lock_guard lock(mutex_);
    return done_ == posted_;
}

bool Engine::awaitingFeed() const
{
    return awaitingFeed_.load(std::memory_order_acquire) && !feed_.muted();
}

void Engine::kick()
{
    {
        std::lock_guard lock(mutex_);
        kicked_ = true;
    }
    wake_.notify_one();
}

AudioFormat Engine::format() const
{
    return {formatRate_.load(std::memory_order_acquire), formatChannels_.load(std::memory_order_acquire)};
}

void Engine::setVolume(double volume)
{
    volume_.store(std::clamp(volume, 0.0, 1.0), std::memory_order_relaxed);
    volumeDirty_.store(true, std::memory_order_release);
    kick();
}

std::int64_t Engine::heardFrame() const
{
    return state() == State::Closed ? 0 : static_cast<std::int64_t>(feed_.framesPlayed());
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
    std::deque<Job> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            auto ready = [this] { return !queue_.empty() || quit_ || kicked_; };
            // Only a sounding player wakes on its own; otherwise it sleeps
            // until told, so a paused or stopped player costs nothing.
            if (state() == State::Playing)
                wake_.wait_for(lock, kServicePeriod, ready);
            else
                wake_.wait(lock, ready);
            if (quit_)
                break;
            batch.swap(queue_);
            kicked_ = false;
        }
        for (const Job& job : batch)
            execute(job);
        if (volumeDirty_.exchange(false, std::memory_order_acq_rel) && output_->isOpen())
            output_->setVolume(static_cast<float>(volume()));
        {
            std::lock_guard lock(mutex_);
            done_ += batch.size();
        }
        batch.clear();
        idle_.notify_all();
        if (state() == State::Playing)
            service();
    }
    // Nobody renders an offline output's fade any more once we are quitting.
    stopOutput(output_->realtime());
    closeSource();
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    idle_.notify_all();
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

void Engine::service()
{
    const State before = state();
    serviceOutput();
    notifyIfChanged(before);
}

void Engine::serviceOutput()
{
    pump();
    if (output_->lost()) {
        std::fprintf(stderr, "corvane: the sound output stopped; press Play to play again\n");
        output_->close();
        feed_.muteNow();
        apply(transition(state(), Event::OutputLost), {});
    } else if (feed_.drained()) {
        // The last frames are still on their way through the sound server;
        // closing the output at once would cut them off.
        const auto now = std::chrono::steady_clock::now();
        if (!drainedSince_)
            drainedSince_ = now;
        if (output_->realtime() && now - *drainedSince_ < kEndLatency)
            return;
        drainedSince_.reset();
        apply(transition(state(), Event::EndOfStream), {});
    } else {
        drainedSince_.reset();
    }
}

void Engine::waitMuted()
{
    using clock = std::chrono::steady_clock;
    awaitingFeed_.store(true, std::memory_order_release);
    // A realtime output renders the ramp within a few callbacks; give up
    // after a generous margin (a stalled sound server must not hang us).
    const auto limit = output_->realtime() ? std::chrono::milliseconds(kFadeMs + 250) : std::chrono::milliseconds(10000);
    const auto deadline = clock::now() + limit;
    while (!feed_.muted() && !output_->lost() && !quitting_.load(std::memory_order_acquire) &&
           clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    awaitingFeed_.store(false, std::memory_order_release);
}

void Engine::stopOutput(bool fade)
{
    if (!output_->isOpen())
        return;
    // Nothing to fade when the output has not called back since it opened
    // (no frame has sounded yet), or when the sound has run out.
    const bool sounded = feed_.renders() != rendersAtOpen_;
    if (fade && sounded && !feed_.muted() && !feed_.drained()) {
        feed_.fadeOut();
        waitMuted();
    }
    output_->close();
    feed_.muteNow();
}

void Engine::closeSource()
{
    source_.reset();
    feed_.flush();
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
    scratch_.assign(static_cast<std::size_t>(kBlockFrames) * format_.channels, 0.0f);
    // Half a second decoded ahead: the engine tops it up every 40 ms.
    feed_.prepare(format_.channels, std::max(1, format_.rate * kFadeMs / 1000), static_cast<std::size_t>(format_.rate / 2));
    sourceEnded_ = false;
    pump();
    return true;
}

void Engine::rewind()
{
    if (!source_)
        return;
    feed_.flush();
    sourceEnded_ = !source_->rewind();
    if (sourceEnded_)
        feed_.ring().writer().markEnd();
    pump();
}

void Engine::startOutput()
{
    if (!source_)
        return;
    if (output_->degraded())
        output_->close();
    // Sound from the first frame starts at full level, sample-exact; a
    // resume in the middle ramps in.
    feed_.start(feed_.framesPlayed() > 0);
    if (output_->isOpen())
        return;
    std::string why;
    rendersAtOpen_ = feed_.renders();
    if (!output_->open(format_, feed_, why)) {
        feed_.muteNow();
        std::fprintf(stderr, "corvane: no sound output (%s); press Play to try again\n", why.c_str());
        apply(transition(state(), Event::OutputFailed), {});
        return;
    }
    output_->setVolume(static_cast<float>(volume()));
}

void Engine::restart()
{
    if (output_->isOpen()) {
        feed_.fadeOut();
        waitMuted();
        if (!feed_.muted() || output_->lost() || output_->degraded()) {
            output_->close();
            feed_.muteNow();
        }
    }
    rewind();
    startOutput();
}

void Engine::pump()
{
    if (!source_ || sourceEnded_)
        return;
    const auto channels = static_cast<std::size_t>(format_.channels);
    auto writer = feed_.ring().writer();
    for (;;) {
        const std::size_t room = writer.writable() / channels;
        if (room == 0)
            return;
        const auto want = static_cast<std::int64_t>(std::min<std::size_t>(room, kBlockFrames));
        const std::int64_t got = source_->read(scratch_.data(), want);
        if (got > 0)
            writer.write(scratch_.data(), static_cast<std::size_t>(got) * channels);
        if (got < want) {
            sourceEnded_ = true;
            writer.markEnd();
            return;
        }
    }
}

}  // namespace corvane::media
