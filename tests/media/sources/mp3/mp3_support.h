#pragma once
// The MP3 decoder's tests open a file the way the engine's decoder module
// does (an fd handed to openMp3, MPEG expected when the first bytes say so)
// and make their MP3s with the real encoder, lame.

#include "media/sources/mp3.h"
#include "media/sources/source_support.h"

#include <QProcess>
#include <QStringList>

namespace corvane::media::testing {

inline OpenResult openPath(const QString& path)
{
    const int fd = openFd(path);
    if (fd < 0)
        return OpenResult::failed(OpenError::NotFound);
    std::uint8_t head[16];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    return openMp3(fd, looksLikeMpeg({head, static_cast<std::size_t>(std::max<ssize_t>(n, 0))}));
}

// Encodes `wav` into `mp3` with lame and the given options; false when lame
// is missing or fails.
inline bool lame(const QString& wav, const QString& mp3, const QStringList& options)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("lame"), QStringList{QStringLiteral("--quiet")} + options + QStringList{wav, mp3});
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A sine of `hz` at half scale, the same in every channel, `frames` frames
// at `rate`, encoded by lame at that rate.
inline QString lameTone(const QString& name, int rate, int channels, int frames, double hz, const QStringList& options)
{
    const QString wav = tmpPath(name + QStringLiteral(".wav"));
    const QString mp3 = tmpPath(name + QStringLiteral(".mp3"));
    const bool written = writeIntSignal(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, channels, frames, [&](int i, int) {
        return static_cast<std::int32_t>(0.5 * 2147483647.0 * std::sin(2 * M_PI * hz * i / rate));
    });
    const QString khz = QString::number(rate / 1000.0);
    if (!written || !lame(wav, mp3, options + QStringList{QStringLiteral("--resample"), khz}))
        return {};
    return mp3;
}

} // namespace corvane::media::testing
