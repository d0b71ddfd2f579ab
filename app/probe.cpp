#include "app/probe.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QThread>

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
    std::vector<float> frames(static_cast<std::size_t>(kFirstFrames * format.channels));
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

FileProbe::FileProbe(QObject* parent) : QObject(parent)
{
    pool_.setMaxThreadCount(1); // one at a time: the answers keep their order
    pool_.setExpiryTimeout(-1);
}

FileProbe::~FileProbe()
{
    pool_.clear();
    pool_.waitForDone();
}

void FileProbe::probe(const QString& path, Answer answer)
{
    ++pending_;
    pool_.start([this, path, answer = std::move(answer)] {
        auto result = std::make_shared<ProbeResult>(probeFile(path));
        QMetaObject::invokeMethod(
            this,
            [this, result, answer] {
                --pending_;
                answer(*result);
            },
            Qt::QueuedConnection);
    });
}

void FileProbe::waitIdle()
{
    while (pending_ > 0) {
        pool_.waitForDone();
        QCoreApplication::sendPostedEvents(this);
    }
}

} // namespace corvane
