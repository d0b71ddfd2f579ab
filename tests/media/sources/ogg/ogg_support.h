#pragma once
// The Ogg decoder's tests open a file the way the engine does (the codec
// told from the first bytes, the fd handed to openOgg), make their streams
// with the real encoders, oggenc and opusenc, and know the fixtures that
// tests/data/corvane/make-ogg-fixtures.sh made.

#include "media/sources/ogg.h"
#include "media/sources/source_support.h"

#include <QProcess>
#include <QStringList>

#include <vector>

namespace corvane::media::testing {

inline OggCodec codecOf(const QString& path)
{
    const QByteArray head = readWhole(path).left(int(kOggHeadBytes));
    return oggCodecOf({reinterpret_cast<const std::uint8_t*>(head.constData()), std::size_t(head.size())});
}

inline OpenResult openPath(const QString& path)
{
    const int fd = openFd(path);
    if (fd < 0)
        return OpenResult::failed(OpenError::NotFound);
    return openOgg(fd, codecOf(path));
}

// Runs an encoder to its end; false when it is missing or fails.
inline bool runTool(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, arguments);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A 16-bit WAV of `frames` frames at `rate`: channel c a sine of hz[c % n]
// at half scale, from phase 0.
inline QString toneWav(const QString& name, int rate, int channels, int frames, const std::vector<double>& hz)
{
    const QString wav = tmpPath(name + QStringLiteral(".wav"));
    const bool ok = writeIntSignal(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, channels, frames, [&](int i, int c) {
        const double f = hz[std::size_t(c) % hz.size()];
        return static_cast<std::int32_t>(0.5 * 2147483647.0 * std::sin(2 * M_PI * std::fmod(f * i / rate, 1.0)));
    });
    return ok ? wav : QString();
}

// The tone encoded by oggenc (with `options`, e.g. {"-q", "2"}), or "".
inline QString vorbisTone(const QString& name, int rate, int channels, int frames, const std::vector<double>& hz,
                          const QStringList& options = {})
{
    const QString wav = toneWav(name, rate, channels, frames, hz);
    const QString ogg = tmpPath(name + QStringLiteral(".ogg"));
    if (wav.isEmpty() || !runTool("oggenc", QStringList{"-Q"} + options + QStringList{"-o", ogg, wav}))
        return {};
    return ogg;
}

// The tone encoded by opusenc (with `options`, e.g. {"--bitrate", "32"}), or "".
inline QString opusTone(const QString& name, int rate, int channels, int frames, const std::vector<double>& hz,
                        const QStringList& options = {})
{
    const QString wav = toneWav(name, rate, channels, frames, hz);
    const QString opus = tmpPath(name + QStringLiteral(".opus"));
    if (wav.isEmpty() || !runTool("opusenc", QStringList{"--quiet"} + options + QStringList{wav, opus}))
        return {};
    return opus;
}

// The files, one after another (a chain).
inline QString chained(const QString& name, const QStringList& links)
{
    QByteArray bytes;
    for (const QString& l : links)
        bytes += readWhole(l);
    const QString path = tmpPath(name);
    return writeWhole(path, bytes) ? path : QString();
}

// One link of a fixture: its length as the file has it, and its tone on the
// left and on the right (the same for a mono link).
struct FixtureLink {
    double seconds;
    double leftHz, rightHz;
};

// A fixture of tests/data/corvane/ (see make-ogg-fixtures.sh).
struct Fixture {
    const char* file;
    int rate;
    int channels;
    std::vector<FixtureLink> links;
    bool damaged; // two pages of it are damaged, after its first third
};

inline const std::vector<Fixture>& fixtures()
{
    static const std::vector<Fixture> all = {
        {"corvane/vorbis-chain.ogg", 44100, 2, {{3.0, 440, 880}, {2.0, 660, 660}}, false},
        {"corvane/opus-chain.opus", 48000, 2, {{3.0, 440, 880}, {2.0, 660, 660}}, false},
        {"corvane/vorbis-damaged.ogg", 44100, 2, {{8.0, 440, 880}}, true},
        {"corvane/opus-damaged.opus", 48000, 2, {{8.0, 440, 880}}, true},
    };
    return all;
}

// The Ogg CRC-32 of a page (polynomial 0x04c11db7, no reflection), with
// its CRC field taken as zero.
inline std::uint32_t oggCrc(const QByteArray& page)
{
    std::uint32_t crc = 0;
    for (int i = 0; i < page.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(i >= 22 && i < 26 ? 0 : page[i]);
        crc ^= std::uint32_t(byte) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// The bytes of the Ogg page at `at`: header, segment table and body.
inline QByteArray oggPage(const QByteArray& bytes, int at)
{
    if (at + 27 > bytes.size())
        return {};
    const int segments = static_cast<std::uint8_t>(bytes[at + 26]);
    int body = 0;
    for (int i = 0; i < segments && at + 27 + i < bytes.size(); ++i)
        body += static_cast<std::uint8_t>(bytes[at + 27 + i]);
    return bytes.mid(at, 27 + segments + body);
}

// `page` with its CRC field set right.
inline QByteArray withCrc(QByteArray page)
{
    const std::uint32_t crc = oggCrc(page);
    for (int i = 0; i < 4; ++i)
        page[22 + i] = char((crc >> (8 * i)) & 0xff);
    return page;
}

} // namespace corvane::media::testing
