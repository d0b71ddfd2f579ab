/*
 * Each path goes to a worker thread, and its result finds its callback by position alone: paths_,
 * results_ and answers_ are first-in first-out, so the n-th result belongs to the n-th answer.
 * run() stores a result and then bumps the eventfd, whose notifier calls deliver() to hand out
 * what is ready. waitIdle() calls deliver() itself, so it needs no running event loop.
 */
#include "app/probe.h"

#include <QFile>
#include <QSocketNotifier>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace corvane {

namespace {

constexpr std::int64_t kFirstFrames = 1024;

} // namespace

ProbeResult probeFile(const QString& path)
{
    ProbeResult out;
    out.path = path;
    media::OpenResult opened = media::openSource(QFile::encodeName(path).toStdString());
    if (!opened.source) {
        out.reason = QString::fromStdString(opened.reason);
        return out;
    }
    const media::AudioFormat format = opened.source->format();
    // Samples are interleaved, so 1024 frames of stereo need 2048 floats.
    std::vector<float> frames(static_cast<std::size_t>(kFirstFrames * format.channels));
    // Zero frames count as damaged too: a file that opens but yields no sound is refused here.
    if (opened.source->read(frames.data(), kFirstFrames) <= 0) {
        out.reason = QString::fromLatin1(media::openErrorText(media::OpenError::Damaged));
        return out;
    }
    // The device plays it from the first frame: rewound, or else opened again.
    if (opened.source->rewind())
        out.source = std::move(opened.source);
    else
        out.source = media::openSource(QFile::encodeName(path).toStdString()).source;
    if (!out.source)
        out.reason = QString::fromLatin1(media::openErrorText(media::OpenError::Unreadable));
    return out;
}

FileProbe::FileProbe(QObject* parent) : QObject(parent), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    auto* notifier = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { deliver(); });
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "corvane-probe");
}

FileProbe::~FileProbe()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
    // Joined before the descriptor is closed, as run() may still write to it.
    thread_.join();
    ::close(wakeFd_);
}

void FileProbe::probe(const QString& path, Answer answer)
{
    answers_.push_back(std::move(answer));
    {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
    }
    wake_.notify_one();
}

void FileProbe::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || !paths_.empty(); });
        // Tested before the queue, so paths still waiting at shutdown are left unprobed.
        if (quit_)
            return;
        const QString path = std::move(paths_.front());
        paths_.pop_front();
        // Unlocked while decoding, or probe() would block the GUI thread on the mutex.
        lock.unlock();
        ProbeResult result = probeFile(path);
        lock.lock();
        results_.push_back(std::move(result));
        ready_.notify_all();
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
}

void FileProbe::deliver()
{
    std::uint64_t count = 0;
    (void)!::read(wakeFd_, &count, sizeof count);
    // One wake-up can stand for several writes, as the eventfd adds them up, so this loops until a
    // queue is empty.
    for (;;) {
        ProbeResult result;
        {
            std::lock_guard lock(mutex_);
            if (results_.empty() || answers_.empty())
                return;
            result = std::move(results_.front());
            results_.pop_front();
        }
        // Taken off the queue and called without the lock, so an answer may itself call probe().
        const Answer answer = std::move(answers_.front());
        answers_.pop_front();
        answer(result);
    }
}

void FileProbe::waitIdle()
{
    while (!answers_.empty()) {
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !results_.empty(); });
        }
        deliver();
    }
}

} // namespace corvane
