#pragma once
// Test signals written as 16-bit PCM WAV files under the test folder.

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <sndfile.h>

#include <cmath>
#include <functional>
#include <vector>

// Writes `seconds` of a 440 Hz sine at `rate` into every one of `channels`,
// frame i at peak amplitude(i) (0..32767), and returns `path`.
inline QString writeTone(const QString& path, int rate, int channels, double seconds,
                         const std::function<int(std::size_t)>& amplitude)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<short> pcm(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const auto s = short(amplitude(i) * std::sin(2 * M_PI * 440.0 * double(i) / rate));
        for (int c = 0; c < channels; ++c)
            pcm[i * channels + c] = s;
    }
    sf_writef_short(f, pcm.data(), sf_count_t(frames));
    sf_close(f);
    return path;
}

inline QString writeTone(const QString& path, int rate, int channels, double seconds, int amplitude)
{
    return writeTone(path, rate, channels, seconds, [amplitude](std::size_t) { return amplitude; });
}
