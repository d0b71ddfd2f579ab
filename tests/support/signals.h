#pragma once
// Test signals whose every stretch can be told apart, and what a test looks
// for in a recording of them: the largest step between neighbouring
// samples, where the sound ends, and where a recorded stretch lies in the
// source (cross-correlation).

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

// Writes `seconds` of 32-bit float mono at `rate`, sample i = value(i).
inline std::vector<float> writeSignal(const QString& path, int rate, double seconds,
                                      const std::function<double(std::int64_t)>& value)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const auto frames = static_cast<std::int64_t>(seconds * rate);
    std::vector<float> s(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i)
        s[std::size_t(i)] = float(value(i));
    SNDFILE* f = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    sf_writef_float(f, s.data(), frames);
    sf_close(f);
    return s;
}

// A sine at `hz` and `level` from phase 0.
inline std::function<double(std::int64_t)> sine(double hz, double level, int rate)
{
    return [=](std::int64_t i) { return level * std::sin(2 * M_PI * std::fmod(hz * double(i) / rate, 1.0)); };
}

// A rising chirp over a steady tone: no two stretches of it look alike, so
// cross-correlation finds where a recorded one came from. Peak 0.5.
inline std::function<double(std::int64_t)> chirp(int rate)
{
    return [=](std::int64_t i) {
        const double t = double(i) / rate;
        return 0.3 * std::sin(2 * M_PI * (200 * t + 60 * t * t)) + 0.2 * std::sin(2 * M_PI * 1234.5 * t);
    };
}

// The largest step between neighbouring samples of s[from, to).
inline double largestStep(const std::vector<float>& s, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    double m = 0;
    to = std::min(to, s.size());
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i)
        m = std::max(m, double(std::fabs(s[i] - s[i - 1])));
    return m;
}

// One past the last sample of s above `level` (0 when none is).
inline std::size_t soundEnd(const std::vector<float>& s, float level = 1e-4f)
{
    for (std::size_t i = s.size(); i > 0; --i)
        if (std::fabs(s[i - 1]) > level)
            return i;
    return 0;
}

// The first sample of s above `level`, or s.size().
inline std::size_t soundStart(const std::vector<float>& s, float level = 1e-3f)
{
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::fabs(s[i]) > level)
            return i;
    return s.size();
}

// Where in `source` the stretch `piece` lies best (normalised
// cross-correlation), searched within `near` +- `within` frames (the whole
// source by default), and how well (1 is a perfect match).
struct Match {
    std::int64_t offset = -1;
    double score = 0;
};
inline Match locate(const std::vector<float>& source, const std::vector<float>& piece, std::int64_t near = -1,
                    std::int64_t within = -1)
{
    Match best;
    if (piece.empty() || piece.size() > source.size())
        return best;
    const auto last = std::int64_t(source.size() - piece.size());
    std::int64_t from = 0, to = last;
    if (near >= 0 && within >= 0) {
        from = std::clamp<std::int64_t>(near - within, 0, last);
        to = std::clamp<std::int64_t>(near + within, 0, last);
    }
    double pieceEnergy = 0;
    for (float x : piece)
        pieceEnergy += double(x) * x;
    for (std::int64_t at = from; at <= to; ++at) {
        double dot = 0, energy = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const double x = source[std::size_t(at) + i];
            dot += x * piece[i];
            energy += x * x;
        }
        const double score = energy > 0 && pieceEnergy > 0 ? dot / std::sqrt(energy * pieceEnergy) : 0;
        if (score > best.score)
            best = {at, score};
    }
    return best;
}
