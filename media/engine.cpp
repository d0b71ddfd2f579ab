/*
 * Plays one audio file at a time from a thread of its own. Callers only queue jobs or set flags
 * under mutex_ and wake that thread. Each round takes at most one job, turns it into a Step
 * through transition(), carries out the step's actions in a fixed order, then passes on volume
 * changes and tops up the decoded frames while playing. Frames go from the source, through a rate
 * converter where the rates differ, into feed_, which the output reads. Position, rates and state
 * are atomics, so other threads can ask for them without the lock.
 */
#include "media/engine.h"

#include "media/quoted_path.h"
#include "media/ratestage.h"

#include <QFile>
#include <QFileInfo>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace corvane::media {

namespace {

// Decoded ahead of the output, which takes large blocks a few times a
// second.
constexpr double kAheadSeconds = 1.0;
// The refill mark given to the feed. prepareFeed() lowers it to 0.6 of ahead_ where the sample
// limit cuts the read-ahead short, so the mark stays below the amount kept decoded.
constexpr double kLowSeconds = 0.6;
// At most this many samples decoded ahead (4 MiB), whatever the rate and
// channels: a second of 8 channels at 768 kHz would be 24 MiB.
constexpr std::int64_t kMostAheadSamples = std::int64_t(1) << 20;

// One line on stderr; the path is quoted by quotedPath(), so the message
// stays on its line whatever the name holds.
void report(const std::string& path, const std::string& what)
{
    std::fprintf(stderr, "corvane: cannot play \"%s\": %s\n", quotedPath(path).c_str(), what.c_str());
}

// The last part of the path, as UTF-8: "/music/a.flac" gives "a.flac".
std::string displayName(const std::string& path)
{
    return QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).fileName().toStdString();
}

} // namespace

Engine::Engine(std::unique_ptr<Output> output) : output_(std::move(output))
{
    // The events are connected before the thread exists, so the thread never works with an output
    // that cannot wake it.
    output_->setEvents(this);
    thread_ = std::thread([this] { run(); });
    // Linux takes at most 15 characters here; this name has 14.
    pthread_setname_np(thread_.native_handle(), "corvane-engine");
}

Engine::~Engine()
{
    // The thread uses this object's members, so the destructor waits for its end. After an earlier
    // shutdown() that joined the thread, this returns at once.
    shutdown(std::chrono::hours(1));
}

void Engine::post(Command command, std::string path, std::unique_ptr<Source> opened)
{
    {
        std::lock_guard lock(mutex_);
        // Once the thread has finished nobody would take the job, so it is dropped and not counted
        // in posted_.
        if (finished_)
            return;
        queue_.push_back({command, std::move(path), std::move(opened)});
        ++posted_;
    }
    wake_.notify_one();
}

void Engine::seek(std::int64_t frame)
{
    frame = std::max<std::int64_t>(0, frame);
    // A length of -1 means unknown and leaves only the lower bound. With a length of 1000, a seek
    // to 1500 becomes 1000 and one to -5 becomes 0.
    if (const std::int64_t length = length_.load(std::memory_order_acquire); length >= 0)
        frame = std::min(frame, length);
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        // Stored under the same lock as the push: otherwise the engine thread could finish the job
        // before the store, and heardFrame() would go on reporting a seek already done.
        seeking_.store(frame, std::memory_order_release);
        queue_.push_back({Command::Seek, {}, {}, frame});
        ++posted_;
    }
    wake_.notify_one();
}

void Engine::prepare()
{
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        prepare_ = true;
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
    // The wait releases mutex_, which the thread needs to see quit_ and to set finished_.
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
    // Idle takes three things: no job outstanding, no news waiting, and no round under way.
    // finished_ also frees the waiter, since jobs left in the queue at quit are never counted as
    // done.
    idle_.wait(lock, [this] { return (done_ == posted_ && !woken_ && !busy_) || finished_; });
}

std::int64_t Engine::fileFrame(std::int64_t frame) const
{
    const int played = formatRate_.load(std::memory_order_acquire);
    const int file = fileRate_.load(std::memory_order_acquire);
    if (played <= 0 || file == played)
        return frame;
    return static_cast<std::int64_t>(static_cast<double>(frame) * file / played + 0.5);
}

// The inverse of fileFrame(): in a 44100 Hz file fed at 48000 Hz, file frame 22050 is feed frame
// 24000.
std::int64_t Engine::feedFrame(std::int64_t frame) const
{
    const int played = formatRate_.load(std::memory_order_acquire);
    const int file = fileRate_.load(std::memory_order_acquire);
    if (file <= 0 || file == played)
        return frame;
    return static_cast<std::int64_t>(static_cast<double>(frame) * played / file + 0.5);
}

AudioFormat Engine::format() const
{
    return {formatRate_.load(std::memory_order_acquire), formatChannels_.load(std::memory_order_acquire)};
}

void Engine::setVolume(double volume)
{
    // The value is stored before the flags, so a thread that sees a flag set also sees this volume
    // or a later one.
    volume_.store(std::clamp(volume, 0.0, 1.0), std::memory_order_relaxed);
    volumeSet_.store(true, std::memory_order_release);
    volumeDirty_.store(true, std::memory_order_release);
    outputChanged();
}

std::int64_t Engine::heardFrame() const
{
    const State now = state();
    // A seek still waiting to be carried out wins over the real position, so the figure does not
    // jump back meanwhile.
    if (const std::int64_t asked = seeking_.load(std::memory_order_acquire);
        asked >= 0 && (now == State::Playing || now == State::Paused))
        return asked;
    switch (now) {
    case State::Closed:
        return 0;
    case State::Playing:
        return fileFrame(std::max<std::int64_t>(0, output_->heardFrame()));
    default:
        return fileFrame(kept_.load(std::memory_order_acquire));
    }
}

void Engine::refill()
{
    // Set before the wake, so that the round it causes finds the request in readAhead().
    moreWanted_.store(true, std::memory_order_release);
    outputChanged();
}

void Engine::outputChanged()
{
    {
        std::lock_guard lock(mutex_);
        // Changed under the lock so that the wake cannot slip in between the thread's check and
        // its sleep. Several calls before the next round merge into one.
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
        bool prepare = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty() || quit_ || woken_ || prepare_; });
            // Quit goes before the queue: jobs not yet taken are dropped.
            if (quit_)
                break;
            prepare = std::exchange(prepare_, false);
            if (!queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
                haveJob = true;
            }
            // Cleared before the work, not after: news that arrives during the round sets it again
            // and brings another round.
            woken_ = false;
            busy_ = true;
        }
        if (prepare)
            output_->prepare();
        if (haveJob)
            execute(job);
        applyVolume();
        takeMixerVolume();
        service();
        {
            std::lock_guard lock(mutex_);
            // Counted only after service(), so waitIdle() also covers the decoding and events that
            // follow the job.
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

void Engine::execute(Job& job)
{
    const State before = state();
    // Held here for openSource() to find; whatever the step did not take is freed after apply().
    offered_ = std::move(job.opened);
    apply(transition(state(), job.command), job);
    offered_.reset();
    if (job.command == Command::Seek) {
        std::int64_t asked = job.frame;
        // Cleared only if it still holds this job's frame: with seeks to 1000 and then 5000
        // queued, finishing the first leaves 5000 in place.
        seeking_.compare_exchange_strong(asked, -1, std::memory_order_acq_rel);
    }
    notifyIfChanged(before);
}

void Engine::apply(Step step, const Job& job)
{
    // The source seeks first, while the sound goes on from what is decoded:
    // a seek it refuses changes nothing at all.
    if (step.actions & kSeek && !readAhead_.seekSource(feedFrame(job.frame))) {
        // A refusal or failure is fed back to transition() as an event; the nested apply() settles
        // the state, and the outer step's remaining actions are skipped.
        apply(transition(state(), Event::SeekRefused), job);
        return;
    }
    // While the fade of a halt plays out, the state says halted already:
    // the position is then the one heard as the fade began.
    if (step.actions & kStopOutput && state() == State::Playing)
        kept_.store(std::max<std::int64_t>(0, output_->heardFrame()), std::memory_order_release);
    state_.store(step.next, std::memory_order_release);
    if (step.actions & kStopOutput)
        stopOutput();
    if (step.actions & kRestart && output_->isOpen())
        output_->halt(Halt::Restart);
    if (step.actions & kCloseSource)
        closeSource();
    if (step.actions & kOpenSource && !openSource(job.path)) {
        apply(transition(state(), Event::OpenFailed), job);
        return;
    }
    if (step.actions & kRewind)
        rewind();
    if (step.actions & kSeek) {
        // The refeed comes after the halt above, as the old frames feed the sound until then.
        // kept_ then takes the new place in the feed's frames.
        readAhead_.refeed();
        kept_.store(feed_.position(), std::memory_order_release);
    }
    if (step.actions & (kStartOutput | kRestart))
        startOutput(step.actions & kSeek);
}

void Engine::applyVolume()
{
    // The flag is cleared before the volume is read, so a setVolume() in between sets it again and
    // is handed over next round.
    if (volumeDirty_.exchange(false, std::memory_order_acq_rel))
        output_->setVolume(static_cast<float>(volume()));
}

void Engine::takeMixerVolume()
{
    float v = 0;
    if (!output_->mixerVolume(&v))
        return;
    // Neither volumeDirty_ nor volumeSet_ is set: the mixer's figure is not sent back to the
    // output and does not count as a client's choice.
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
    // A lost output is checked before a heard end, and frames are decoded only when neither has
    // happened.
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
    // Without a request, decoding waits until a quarter of the read-ahead is used: with ahead_ at
    // 48000, nothing is done while 36000 or more frames are unread.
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
    // Replaces the position apply() noted as the fade began with the feed's own after the halt,
    // where a resume goes on.
    kept_.store(feed_.position(), std::memory_order_release);
}

void Engine::closeSource()
{
    // The order matters: the output reads the feed, and readAhead_ holds a plain pointer to the
    // source, so both let go before the source is freed and the feed reset.
    output_->close();
    readAhead_.detach();
    source_.reset();
    feed_.reset();
    kept_.store(0, std::memory_order_release);
    length_.store(-1, std::memory_order_release);
    formatRate_.store(0, std::memory_order_release);
    fileRate_.store(0, std::memory_order_release);
    formatChannels_.store(0, std::memory_order_release);
}

bool Engine::openSource(const std::string& path)
{
    OpenResult opened = offered_ ? OpenResult{std::move(offered_), {}, OpenError::None} : media::openSource(path);
    if (!opened.source) {
        if (reportsFailures_)
            report(path, opened.reason);
        DeviceEvent e;
        e.kind = DeviceEvent::Kind::OpenFailed;
        e.path = path;
        e.reason = opened.reason;
        notify(std::move(e));
        return false;
    }
    const AudioFormat file = opened.source->format();
    DeviceEvent e;
    e.kind = DeviceEvent::Kind::Opened;
    e.state = State::Stopped;
    e.path = path;
    // Format, tags and length are taken before convert(), so the listener and the clamp in seek()
    // work in the file's own frames.
    e.format = file;
    e.tags = opened.source->tags();
    e.length = opened.source->length();
    source_ = convert(std::move(opened.source));
    format_ = source_->format();
    name_ = displayName(path);
    length_.store(e.length, std::memory_order_release);
    fileRate_.store(file.rate, std::memory_order_release);
    formatRate_.store(format_.rate, std::memory_order_release);
    formatChannels_.store(format_.channels, std::memory_order_release);
    notify(std::move(e));
    prepareFeed();
    readAhead_.attach(source_.get(), &feed_);
    kept_.store(0, std::memory_order_release);
    return true;
}

std::unique_ptr<Source> Engine::convert(std::unique_ptr<Source> source)
{
    // The stream goes at the output's own rate, converted here, so that the
    // server converts nothing (see ratestage.h). Where no resampler can be
    // made it goes at the file's rate.
    const int rate = RateStage::playRate(source->format().rate, output_->nativeRate());
    // If make() returns nothing, the source is returned below, so make() must leave it in place
    // when it fails.
    if (rate != source->format().rate) {
        if (auto stage = RateStage::make(source, rate))
            return stage;
    }
    return source;
}

void Engine::prepareFeed()
{
    // Sized in the rate the feed runs at: room for what the output holds
    // unheard, the read-ahead and half as much again.
    const auto rate = static_cast<double>(format_.rate);
    const int fade = std::max(1, format_.rate * kFadeMs / 1000);
    // Stereo at 48000 Hz gives 48000 frames, a full second; 8 channels at 768 kHz are cut to
    // 131072 frames, about 0.17 seconds. The channel count must not be 0.
    ahead_ = std::min(static_cast<std::int64_t>(kAheadSeconds * rate), kMostAheadSamples / format_.channels);
    const auto low = static_cast<std::size_t>(std::min(kLowSeconds * rate, 0.6 * static_cast<double>(ahead_)));
    const auto held =
        static_cast<std::size_t>(output_->heldSeconds() * rate) + static_cast<std::size_t>(ahead_ * 3 / 2);
    feed_.prepare(format_.channels, fade, held, low, this);
}

void Engine::rewind()
{
    if (!source_)
        return;
    readAhead_.rewind();
    kept_.store(0, std::memory_order_release);
}

void Engine::startOutput(bool rampIn)
{
    if (!source_)
        return;
    // The first frames are there before the output asks: a short start,
    // then the rest of the read-ahead once it sounds.
    if (feed_.unread() < ahead_ / 8)
        readAhead_.fill(ahead_ / 8);
    // Sound from the first frame starts at full level, sample-exact; a
    // resume in the middle, and the sound after a seek, ramp in.
    feed_.rampIn(rampIn || feed_.position() > 0);
    // Until a client sets one, the server's own volume for the stream stands.
    volumeDirty_.store(false, std::memory_order_relaxed);
    // The flag was cleared before this read, so a later setVolume() still reaches the output
    // through applyVolume().
    if (volumeSet_.load(std::memory_order_acquire))
        output_->setVolume(static_cast<float>(volume()));
    std::string why;
    if (!output_->start({format_, name_}, feed_, why)) {
        std::fprintf(stderr, "corvane: no sound output (%s); press Play to try again\n", why.c_str());
        // Asked before apply(), whose step may itself act on the output.
        const bool nothingAnswered = output_->nothingAnswered();
        apply(transition(state(), Event::OutputFailed), {});
        if (nothingAnswered) {
            DeviceEvent e;
            e.kind = DeviceEvent::Kind::NoOutput;
            e.state = state();
            e.reason = "no sound server or sound device answered";
            notify(std::move(e));
        }
        return;
    }
    // Only an eighth was sure to be decoded before the start, 6000 of 48000 frames; this fills up
    // the rest.
    readAhead();
}

} // namespace corvane::media
