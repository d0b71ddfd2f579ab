// The sampled decoder on broken input made from known-good fixtures: every
// case is either refused with a reason or plays what is really there, and
// none of them crashes (run this under the sanitizer build too).

#include "sampled_support.h"

#include <QtTest>

#include <cstdint>
#include <cstring>

using namespace corvane::media;
using namespace corvane::media::testing;

namespace {

constexpr int kWavFrames = 8000;  // mono, 16-bit, 8000 Hz: 16000 data bytes behind a 44-byte header
constexpr int kWavHeader = 44;

QByteArray goodWav()
{
    const QString path = tmpPath(QStringLiteral("good.wav"));
    writeTone(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, kWavFrames, 500.0);
    return readWhole(path);
}

QByteArray goodMp3()
{
    const QString path = tmpPath(QStringLiteral("good.mp3"));
    writeTone(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 44100, 440.0, true);
    return readWhole(path);
}

std::int64_t decodedFrames(const QByteArray& bytes, const QString& name)
{
    const QString path = tmpPath(name);
    writeWhole(path, bytes);
    auto opened = openPath(path);
    return opened.source ? static_cast<std::int64_t>(decodeAll(*opened.source).size()) / opened.source->format().channels
                         : -1;
}

QByteArray patched(QByteArray bytes, int offset, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

QByteArray withChannels(const QByteArray& wav, int channels)
{
    QByteArray bytes = patched(wav, 22, static_cast<std::uint32_t>(channels), 2);
    bytes = patched(bytes, 32, static_cast<std::uint32_t>(channels * 2), 2);          // block align
    return patched(bytes, 28, static_cast<std::uint32_t>(8000 * channels * 2), 4);  // byte rate
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    std::uint32_t state = 987654321;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace

class TestSampledBadInput : public QObject {
    Q_OBJECT

private slots:
    void refusedOrPlaysWhatIsThere_data();
    void refusedOrPlaysWhatIsThere();
};

void TestSampledBadInput::refusedOrPlaysWhatIsThere_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Expected frames: refused when maxFrames is -1, else within [minFrames, maxFrames].
    QTest::addColumn<qint64>("minFrames");
    QTest::addColumn<qint64>("maxFrames");
    QTest::addColumn<QString>("reasonPart");  // part of the reason, when refused

    const qint64 refused = -1;
    const QByteArray wav = goodWav();
    QVERIFY(wav.size() == kWavHeader + 2 * kWavFrames);
    QVERIFY(wav.mid(36, 4) == "data");
    const QByteArray mp3 = goodMp3();
    const qint64 mp3Frames = decodedFrames(mp3, QStringLiteral("good-check.mp3"));
    QVERIFY(mp3Frames > 40000);

    QTest::newRow("empty file") << QByteArray() << refused << refused << "recognises";
    QTest::newRow("ten bytes of garbage") << QByteArray("\x13\x37garbage!", 10) << refused << refused << "recognises";
    QByteArray tag("ID3\x03\x00\x00\x00\x00\x00\x64", 10);
    QTest::newRow("ID3v2 tag only") << tag + QByteArray(100, '\0') << refused << refused << "";
    QTest::newRow("ID3v2 tag longer than the file")
        << QByteArray("ID3\x03\x00\x00\x00\x7f\x7f\x7f", 10) + QByteArray(50, 'x') << refused << refused << "";
    QTest::newRow("64 KiB of random bytes") << randomBytes(65536) << refused << refused << "";

    QTest::newRow("wav cut inside the RIFF header") << wav.left(8) << refused << refused << "";
    QTest::newRow("wav cut inside fmt") << wav.left(30) << refused << refused << "";
    QTest::newRow("wav header only") << wav.left(kWavHeader) << refused << refused << "no decodable audio";
    QTest::newRow("wav cut after 1000.5 frames") << wav.left(kWavHeader + 2001) << qint64{1000} << qint64{1000} << "";
    QTest::newRow("wav cut at half") << wav.left(kWavHeader + kWavFrames) << qint64{kWavFrames / 2}
                                     << qint64{kWavFrames / 2} << "";
    QTest::newRow("wav data size beyond the file") << patched(wav, 40, 0x7FFFFF00u, 4) << qint64{kWavFrames}
                                                   << qint64{kWavFrames} << "";
    QTest::newRow("wav data size short of the file") << patched(wav, 40, 2000u, 4) << qint64{1000}
                                                     << qint64{kWavFrames} << "";
    QTest::newRow("wav RIFF size beyond the file") << patched(wav, 4, 0xFFFFFFF0u, 4) << qint64{kWavFrames}
                                                   << qint64{kWavFrames} << "";
    QTest::newRow("wav rate 0") << patched(wav, 24, 0u, 4) << refused << refused << "";
    QTest::newRow("wav rate 1") << patched(wav, 24, 1u, 4) << refused << refused << "sample rate 1 Hz out of range";
    QTest::newRow("wav rate 400000") << patched(wav, 24, 400000u, 4) << refused << refused << "out of range";
    QTest::newRow("wav channels 0") << withChannels(wav, 0) << refused << refused << "";
    QTest::newRow("wav channels 9") << withChannels(wav, 9) << refused << refused << "unsupported channel count 9";
    QTest::newRow("wav channels 255") << withChannels(wav, 255) << refused << refused << "";

    QTest::newRow("mp3 cut inside its first frame") << mp3.left(200) << refused << refused << "";
    QTest::newRow("mp3 cut at a quarter") << mp3.left(mp3.size() / 4) << qint64(mp3Frames * 15 / 100)
                                          << qint64(mp3Frames * 35 / 100) << "";
    QTest::newRow("mp3 cut at half") << mp3.left(mp3.size() / 2) << qint64(mp3Frames * 40 / 100)
                                     << qint64(mp3Frames * 60 / 100) << "";
    QTest::newRow("mp3 missing its last byte") << mp3.left(mp3.size() - 1) << qint64(mp3Frames - 2 * 1152)
                                               << qint64(mp3Frames) << "";
    QByteArray smeared = mp3;
    std::memset(smeared.data() + smeared.size() / 2, 0x5A, 400);
    QTest::newRow("mp3 with junk over its middle") << smeared << qint64(mp3Frames * 45 / 100) << qint64(mp3Frames)
                                                   << "";
    const QByteArray lena = readWhole(mediaPath(QStringLiteral("npm/audio-lena/lena.mp3")));
    const qint64 lenaFrames = decodedFrames(lena, QStringLiteral("lena-check.mp3"));
    QVERIFY(lenaFrames > 500000);
    QTest::newRow("real mp3 cut at a third") << lena.left(lena.size() / 3) << qint64(lenaFrames * 28 / 100)
                                             << qint64(lenaFrames * 38 / 100) << "";
    QTest::newRow("real mp3, ID3v2 tag only") << lena.left(203) << refused << refused << "";
}

void TestSampledBadInput::refusedOrPlaysWhatIsThere()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, minFrames);
    QFETCH(qint64, maxFrames);
    QFETCH(QString, reasonPart);
    const QString path = tmpPath(QStringLiteral("bad-input.bin"));
    QVERIFY(writeWhole(path, bytes));

    auto opened = openPath(path);
    if (maxFrames < 0) {
        QVERIFY2(!opened.source, "opened, expected a refusal");
        QVERIFY(!opened.reason.empty());
        QVERIFY2(QString::fromStdString(opened.reason).contains(reasonPart), opened.reason.c_str());
        return;
    }
    QVERIFY2(opened.source, opened.reason.c_str());
    const AudioFormat format = opened.source->format();
    QVERIFY(format.channels >= 1 && format.channels <= kMaxChannels);
    QVERIFY(format.rate >= kMinRate && format.rate <= kMaxRate);
    const auto frames = static_cast<qint64>(decodeAll(*opened.source).size()) / format.channels;
    QVERIFY2(frames >= minFrames && frames <= maxFrames,
             qPrintable(QStringLiteral("%1 frames, expected %2..%3").arg(frames).arg(minFrames).arg(maxFrames)));
    // At the real end read() keeps giving 0, and rewinding starts over.
    float sample[kMaxChannels];
    QCOMPARE(opened.source->read(sample, 1), std::int64_t{0});
    QVERIFY(opened.source->rewind());
    QCOMPARE(static_cast<qint64>(decodeAll(*opened.source).size()) / format.channels, frames);
}

QTEST_GUILESS_MAIN(TestSampledBadInput)
#include "test_sampled_bad_input.moc"
