#pragma once
// Helpers shared by the decoder tests: decode a source whole, write
// fixtures with libsndfile under CORVANE_TEST_TMP, read the test media's
// manifest, and the checks every decoder must pass alike.

#include "media/sources/source.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTest>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace corvane::media::testing {

inline QString mediaPath(const QString& relative)
{
    return QStringLiteral(CORVANE_DATA_DIR "/") + relative;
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

// The frames of interleaved data.
inline std::int64_t framesOf(const std::vector<float>& data, const Source& source)
{
    return static_cast<std::int64_t>(data.size()) / source.format().channels;
}

// A new file for libsndfile to write, or nullptr.
inline SNDFILE* createSoundFile(const QString& path, int format, int rate, int channels)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    return sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
}

// Writes `frames` frames through libsndfile; `sample(frame, channel)` gives
// the value as a 32-bit integer sample (full scale = 2^31).
inline bool writeIntSignal(const QString& path, int format, int rate, int channels, int frames,
                           const std::function<std::int32_t(int, int)>& sample)
{
    SNDFILE* sf = createSoundFile(path, format, rate, channels);
    if (!sf)
        return false;
    sf_command(sf, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE); // full scale = 1.0 in float files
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
    SNDFILE* sf = createSoundFile(path, format, rate, channels);
    if (!sf)
        return false;
    if (constantBitrate) {
        int mode = SF_BITRATE_MODE_CONSTANT;
        sf_command(sf, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    }
    std::vector<float> data(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[static_cast<std::size_t>(i) * channels + c] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * baseHz * (c + 1) * i / rate));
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
            continue; // ignore dither and codec noise around zero
        const bool negative = data[i] < 0;
        if (started && negative != wasNegative)
            ++crossings;
        wasNegative = negative;
        started = true;
    }
    return crossings;
}

// The frequency of the strongest component of one channel of interleaved
// data over frames [from, from + frames): the peak of a Hann-windowed FFT of
// the largest power-of-two length that fits, refined between bins by a
// parabola through the log magnitudes. 0 when there is too little data.
inline double peakHz(const std::vector<float>& data, int channels, int channel, int rate, std::int64_t from,
                     std::int64_t frames)
{
    const std::int64_t have = static_cast<std::int64_t>(data.size()) / channels - from;
    frames = std::min(frames, have);
    std::size_t n = 1;
    while (static_cast<std::int64_t>(n * 2) <= frames)
        n *= 2;
    if (from < 0 || n < 256)
        return 0;
    std::vector<std::complex<double>> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
        x[i] = w * data[static_cast<std::size_t>((from + std::int64_t(i)) * channels + channel)];
    }
    for (std::size_t i = 1, j = 0; i < n; ++i) { // bit reversal, then butterflies
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * M_PI / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
                const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
        }
    }
    std::size_t best = 1;
    for (std::size_t k = 2; k < n / 2; ++k)
        if (std::abs(x[k]) > std::abs(x[best]))
            best = k;
    const double a = std::log(std::abs(x[best - 1]) + 1e-30), b = std::log(std::abs(x[best]) + 1e-30),
                 c = std::log(std::abs(x[best + 1]) + 1e-30);
    const double shift = (a - 2 * b + c) != 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0;
    return (double(best) + shift) * rate / double(n);
}

// The largest step between neighbouring frames of one channel of
// interleaved data, over frames [from, to).
inline double largestStep(const std::vector<float>& data, int channels, int channel, std::int64_t from, std::int64_t to)
{
    to = std::min(to, static_cast<std::int64_t>(data.size()) / channels);
    double step = 0;
    for (std::int64_t i = std::max<std::int64_t>(from, 1); i < to; ++i)
        step = std::max(step, double(std::fabs(data[std::size_t(i * channels + channel)] -
                                               data[std::size_t((i - 1) * channels + channel)])));
    return step;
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

// The same pseudo-random bytes every run.
inline QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    std::uint32_t state = 987654321;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A row of a table in the test media's MANIFEST.md: the folder its "### "
// heading names, and its cells split at '|' (cells[1] the file name, at
// least seven of them).
struct ManifestRow {
    QString folder;
    QStringList cells;
};

// Every table row of the manifest; false when it cannot be read.
inline bool readManifest(std::vector<ManifestRow>& rows)
{
    QFile manifest(mediaPath(QStringLiteral("MANIFEST.md")));
    if (!manifest.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QString folder;
    while (!manifest.atEnd()) {
        const QString line = QString::fromUtf8(manifest.readLine()).trimmed();
        if (line.startsWith(QLatin1String("### "))) {
            folder = line.mid(4).trimmed();
            continue;
        }
        const QStringList cells = line.split(QLatin1Char('|'));
        if (cells.size() < 7 || !line.startsWith(QLatin1Char('|')))
            continue;
        rows.push_back({folder, cells});
    }
    return true;
}

// Whether the manifest's format column describes MPEG audio, or a file that
// only carries an MP3's tags.
inline bool isMpeg(const QString& format)
{
    return format.startsWith(QLatin1String("MPEG")) || format.startsWith(QLatin1String("ID3v2")) ||
           format.contains(QLatin1String("no MPEG audio frame found"));
}

// Whether the manifest's format column describes Ogg Vorbis or Opus, which
// the Ogg decoder plays (Ogg FLAC is libsndfile's).
inline bool isOggVorbisOrOpus(const QString& format)
{
    return format.startsWith(QLatin1String("ogg/vorbis")) || format.startsWith(QLatin1String("ogg/opus"));
}

// The columns of a table of broken inputs: the bytes, the frames expected
// (refused when maxFrames is -1, else within [minFrames, maxFrames]) and
// the OpenError when refused.
inline void addBadInputColumns()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("minFrames");
    QTest::addColumn<qint64>("maxFrames");
    QTest::addColumn<int>("error");
}

// A source opened from broken input, that plays: `minFrames` to
// `maxFrames` frames; at the real end read() keeps giving 0, and rewinding
// starts over.
inline void verifyPlaysWhatIsThere(Source& source, qint64 minFrames, qint64 maxFrames)
{
    const std::int64_t frames = framesOf(decodeAll(source), source);
    QVERIFY2(frames >= minFrames && frames <= maxFrames,
             qPrintable(QStringLiteral("%1 frames, expected %2..%3").arg(frames).arg(minFrames).arg(maxFrames)));
    float sample[kMaxChannels];
    QCOMPARE(source.read(sample, 1), std::int64_t{0});
    QVERIFY(source.rewind());
    QCOMPARE(framesOf(decodeAll(source), source), frames);
}

using Opener = OpenResult (*)(const QString&);

// The file's first frames, decoded by a source `open` opens: the same from
// a fresh source, after a rewind part way in, and after a rewind from the
// very end (after which the rest is the same again too).
inline void verifyRewindGivesFirstFramesAgain(Opener open, const QString& path)
{
    constexpr std::int64_t kHead = 3000;
    auto fresh = open(path);
    QVERIFY2(fresh.source, fresh.reason.c_str());
    const auto head = decodeFrames(*fresh.source, kHead);
    QCOMPARE(head.size(), static_cast<std::size_t>(kHead * fresh.source->format().channels));

    auto opened = open(path);
    QVERIFY(opened.source);
    Source& source = *opened.source;
    QCOMPARE(decodeFrames(source, kHead), head);
    decodeFrames(source, 5000); // part way in
    QVERIFY(source.rewind());
    QCOMPARE(decodeFrames(source, kHead), head);
    const auto rest = decodeAll(source); // to the very end
    QVERIFY(source.rewind());
    QCOMPARE(decodeFrames(source, kHead), head);
    QCOMPARE(decodeAll(source), rest);
}

// The file decoded whole in blocks of 1, 777, 1024 and 4096 frames: the
// same samples every time, and some.
inline void verifyBlockSizeDoesNotChangeOutput(Opener open, const QString& path)
{
    std::vector<float> reference;
    for (const std::int64_t block : {1, 777, 1024, 4096}) {
        auto opened = open(path);
        QVERIFY2(opened.source, opened.reason.c_str());
        const auto data = decodeAll(*opened.source, block);
        if (reference.empty())
            reference = data;
        else
            QVERIFY2(data == reference, qPrintable(QStringLiteral("block %1: %2 samples, block 1: %3")
                                                       .arg(block)
                                                       .arg(data.size())
                                                       .arg(reference.size())));
    }
    QVERIFY(!reference.empty());
}

// After seek(n), the frames that follow are the ones a read from frame 0
// gives from frame n: for targets in order, back again, at 0, and at and
// past the end (nothing follows there); a negative frame goes to 0. A fresh
// source is read whole for the reference. Each sample equal, or within
// `tolerance` for a decoder whose filters round differently after a seek.
inline void verifySeekGivesTheFramesFromThere(Opener open, const QString& path, float tolerance = 0)
{
    auto same = [tolerance](const std::vector<float>& a, const float* b) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(std::fabs(a[i] - b[i]) <= tolerance))
                return false;
        return true;
    };
    auto fresh = open(path);
    QVERIFY2(fresh.source, fresh.reason.c_str());
    const auto all = decodeAll(*fresh.source);
    const int channels = fresh.source->format().channels;
    const auto frames = static_cast<std::int64_t>(all.size()) / channels;
    QVERIFY(frames > 8192);
    auto opened = open(path);
    QVERIFY(opened.source);
    Source& source = *opened.source;
    constexpr std::int64_t kAfter = 2000;
    for (const std::int64_t target : {frames / 2 + 1, frames / 3 - 7, frames - kAfter, std::int64_t{1153},
                                      std::int64_t{0}, frames * 3 / 4, std::int64_t{-50}}) {
        const std::int64_t from = std::max<std::int64_t>(0, target);
        QVERIFY2(source.seek(target), qPrintable(QStringLiteral("seek(%1)").arg(target)));
        const auto got = decodeFrames(source, kAfter);
        QCOMPARE(got.size(), static_cast<std::size_t>(kAfter * channels));
        QVERIFY2(same(got, all.data() + from * channels),
                 qPrintable(QStringLiteral("after seek(%1) of %2 frames").arg(target).arg(frames)));
        decodeFrames(source, 3000); // read on a little before the next seek
    }
    for (const std::int64_t target : {frames, frames + 100000}) {
        if (source.length() < 0 && target > frames)
            continue; // with no length known, a seek past the end may be refused
        QVERIFY2(source.seek(target), qPrintable(QStringLiteral("seek(%1), the end").arg(target)));
        float sample[kMaxChannels];
        QCOMPARE(source.read(sample, 1), std::int64_t{0});
    }
    // And back from the end.
    QVERIFY(source.seek(frames / 2));
    const auto back = decodeFrames(source, 10);
    QCOMPARE(back.size(), static_cast<std::size_t>(10 * channels));
    QVERIFY(same(back, all.data() + frames / 2 * channels));
}

} // namespace corvane::media::testing
