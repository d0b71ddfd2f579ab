#pragma once
// Helpers shared by the decoder tests: decode a source whole, and write
// fixtures with libsndfile under CORVANE_TEST_TMP.

#include "media/sources/source.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane::media::testing {

inline QString mediaPath(const QString& relative)
{
    return QStringLiteral(CORVANE_MEDIA_DIR "/") + relative;
}

// A fresh path under the test's own temporary folder (one per executable).
inline QString tmpPath(const QString& name)
{
    const QString dir = QStringLiteral(CORVANE_TEST_TMP "/") + QCoreApplication::applicationName();
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name;
    QFile::remove(path);
    return path;
}

// The file opened read-only, as the engine opens it, or -1.
inline int openFd(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
}

// Every frame the source still has, read in blocks of `block` frames.
inline std::vector<float> decodeAll(Source& source, std::int64_t block = 4096)
{
    const int channels = source.format().channels;
    std::vector<float> all;
    std::vector<float> buffer(static_cast<std::size_t>(block * channels));
    for (;;) {
        const std::int64_t n = source.read(buffer.data(), block);
        if (n <= 0)
            break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + n * channels);
    }
    return all;
}

inline std::vector<float> decodeFrames(Source& source, std::int64_t frames)
{
    std::vector<float> out(static_cast<std::size_t>(frames * source.format().channels));
    const std::int64_t n = source.read(out.data(), frames);
    out.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0) * source.format().channels));
    return out;
}

// Writes `frames` frames through libsndfile; `sample(frame, channel)` gives
// the value as a 32-bit integer sample (full scale = 2^31).
inline bool writeIntSignal(const QString& path, int format, int rate, int channels, int frames,
                           const std::function<std::int32_t(int, int)>& sample)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sf = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!sf)
        return false;
    sf_command(sf, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);  // full scale = 1.0 in float files
    std::vector<int> data(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[static_cast<std::size_t>(i) * channels + c] = sample(i, c);
    const bool ok = sf_writef_int(sf, data.data(), frames) == frames;
    return sf_close(sf) == 0 && ok;
}

// A sine per channel (channel c at (c + 1) * baseHz), at half scale.
// `constantBitrate` asks lossy encoders for CBR, so bytes map to time.
inline bool writeTone(const QString& path, int format, int rate, int channels, int frames, double baseHz,
                      bool constantBitrate = false)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sf = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!sf)
        return false;
    if (constantBitrate) {
        int mode = SF_BITRATE_MODE_CONSTANT;
        sf_command(sf, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    }
    std::vector<float> data(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[static_cast<std::size_t>(i) * channels + c]
                = static_cast<float>(0.5 * std::sin(2 * M_PI * baseHz * (c + 1) * i / rate));
    const bool ok = sf_writef_float(sf, data.data(), frames) == frames;
    return sf_close(sf) == 0 && ok;
}

// Sign changes of one channel of interleaved data.
inline int zeroCrossings(const std::vector<float>& data, int channels, int channel)
{
    int crossings = 0;
    bool wasNegative = false;
    bool started = false;
    for (std::size_t i = static_cast<std::size_t>(channel); i < data.size(); i += static_cast<std::size_t>(channels)) {
        if (std::fabs(data[i]) < 1e-3f)
            continue;  // ignore dither and codec noise around zero
        const bool negative = data[i] < 0;
        if (started && negative != wasNegative)
            ++crossings;
        wasNegative = negative;
        started = true;
    }
    return crossings;
}

inline QByteArray readWhole(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeWhole(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace corvane::media::testing
