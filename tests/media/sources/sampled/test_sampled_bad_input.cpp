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

// At 8000 Hz this is exactly one second of sound. Each mono 16-bit frame is two bytes, so the cut
// and patched rows below turn byte counts into frame counts by halving them.
constexpr int kWavFrames = 8000; // mono, 16-bit, 8000 Hz: 16000 data bytes behind a 44-byte header
constexpr int kWavHeader = 44;

QByteArray goodWav()
{
    const QString path = tmpPath(QStringLiteral("good.wav"));
    writeTone(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, kWavFrames, 500.0);
    return readWhole(path);
}

// Works on its own copy of the bytes and overwrites the low `width` bytes of `value` in
// little-endian order, as RIFF stores numbers. With 2000 at offset 40 and width 4 it writes D0 07
// 00 00. The range from offset to offset + width must lie inside the array.
QByteArray patched(QByteArray bytes, int offset, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// Changes the channel count together with the two fields derived from it, so the header stays
// consistent and the count itself is what gets judged. Nine channels give a block align of 18 and
// a byte rate of 144000. The sample data stays as it was.
QByteArray withChannels(const QByteArray& wav, int channels)
{
    QByteArray bytes = patched(wav, 22, static_cast<std::uint32_t>(channels), 2);
    bytes = patched(bytes, 32, static_cast<std::uint32_t>(channels * 2), 2);       // block align
    return patched(bytes, 28, static_cast<std::uint32_t>(8000 * channels * 2), 4); // byte rate
}

} // namespace

class TestSampledBadInput : public QObject {
    Q_OBJECT

  private slots:
    void refusedOrPlaysWhatIsThere_data();
    void refusedOrPlaysWhatIsThere();
};

// Each row gives the bytes, the least and most frames that may play, and the expected error. A
// frame count of -1 means the input must be refused, and an error of -1 then accepts whatever
// reason is given. Rows that play carry 0 as the error, which the test does not read.
void TestSampledBadInput::refusedOrPlaysWhatIsThere_data()
{
    addBadInputColumns();

    const qint64 refused = -1;
    const QByteArray wav = goodWav();
    // The patches below use fixed offsets, so the header must have exactly this layout. An extra
    // chunk before the data would make them hit the wrong fields.
    QVERIFY(wav.size() == kWavHeader + 2 * kWavFrames);
    QVERIFY(wav.mid(36, 4) == "data");

    QTest::newRow("empty file") << QByteArray() << refused << refused << int(OpenError::NotSound);
    QTest::newRow("ten bytes of garbage")
        << QByteArray("\x13\x37garbage!", 10) << refused << refused << int(OpenError::NotSound);
    QTest::newRow("64 KiB of random bytes") << randomBytes(65536) << refused << refused << int(OpenError::NotSound);

    QTest::newRow("wav cut inside the RIFF header") << wav.left(8) << refused << refused << -1;
    QTest::newRow("wav cut inside fmt") << wav.left(30) << refused << refused << -1;
    QTest::newRow("wav header only") << wav.left(kWavHeader) << refused << refused << int(OpenError::Damaged);
    // 2001 data bytes are 1000 whole frames and one stray byte, which must not come out as a
    // frame.
    QTest::newRow("wav cut after 1000.5 frames") << wav.left(kWavHeader + 2001) << qint64{1000} << qint64{1000} << 0;
    QTest::newRow("wav cut at half") << wav.left(kWavHeader + kWavFrames) << qint64{kWavFrames / 2}
                                     << qint64{kWavFrames / 2} << 0;
    QTest::newRow("wav data size beyond the file")
        << patched(wav, 40, 0x7FFFFF00u, 4) << qint64{kWavFrames} << qint64{kWavFrames} << 0;
    // The header claims 2000 bytes, or 1000 frames, while 8000 frames follow. Stopping at the
    // claim and reading on to the end are both accepted.
    QTest::newRow("wav data size short of the file")
        << patched(wav, 40, 2000u, 4) << qint64{1000} << qint64{kWavFrames} << 0;
    QTest::newRow("wav RIFF size beyond the file")
        << patched(wav, 4, 0xFFFFFFF0u, 4) << qint64{kWavFrames} << qint64{kWavFrames} << 0;
    QTest::newRow("wav rate 0") << patched(wav, 24, 0u, 4) << refused << refused << -1;
    QTest::newRow("wav rate 1") << patched(wav, 24, 1u, 4) << refused << refused << int(OpenError::Unsupported);
    QTest::newRow("wav rate 800000") << patched(wav, 24, 800000u, 4) << refused << refused
                                     << int(OpenError::Unsupported);
    QTest::newRow("wav channels 0") << withChannels(wav, 0) << refused << refused << -1;
    QTest::newRow("wav channels 9") << withChannels(wav, 9) << refused << refused << int(OpenError::Unsupported);
    QTest::newRow("wav channels 255") << withChannels(wav, 255) << refused << refused << -1;
}

void TestSampledBadInput::refusedOrPlaysWhatIsThere()
{
    // The file name is the same for every row and its suffix says nothing about the format, so
    // only the bytes can decide the outcome.
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, minFrames);
    QFETCH(qint64, maxFrames);
    QFETCH(int, error);
    const QString path = tmpPath(QStringLiteral("bad-input.bin"));
    QVERIFY(writeWhole(path, bytes));

    auto opened = openPath(path);
    if (maxFrames < 0) {
        QVERIFY2(!opened.source, "opened, expected a refusal");
        QVERIFY(!opened.reason.empty());
        QVERIFY(opened.error != OpenError::None);
        // The reason has to be the standard text for the error code, so the two cannot drift
        // apart.
        QCOMPARE(opened.reason, std::string(openErrorText(opened.error)));
        if (error >= 0)
            QCOMPARE(int(opened.error), error);
        return;
    }
    QVERIFY2(opened.source, opened.reason.c_str());
    const AudioFormat format = opened.source->format();
    // A damaged header that is still accepted must not let a format outside the player's limits
    // through to playback.
    QVERIFY(format.channels >= 1 && format.channels <= kMaxChannels);
    QVERIFY(format.rate >= kMinRate && format.rate <= kMaxRate);
    verifyPlaysWhatIsThere(*opened.source, minFrames, maxFrames);
}

QTEST_GUILESS_MAIN(TestSampledBadInput)
#include "test_sampled_bad_input.moc"
