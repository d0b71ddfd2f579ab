// The MP3 decoder on broken input made from known-good streams: every case
// is refused with a reason or plays what is really there (a damaged middle
// is skipped, not the end of the file), and none of them crashes (run this
// under the sanitizer build too).

#include "mp3_support.h"

#include <QtTest>

#include <cstring>

using namespace corvane::media;
using namespace corvane::media::testing;

namespace {

// Decodes the whole stream to get the baseline for the ranges below. A refused file gives -1,
// which cannot be mistaken for a count of frames.
std::int64_t decodedFrames(const QByteArray& bytes, const QString& name)
{
    const QString path = tmpPath(name);
    writeWhole(path, bytes);
    auto opened = openPath(path);
    return opened.source ? framesOf(decodeAll(*opened.source), *opened.source) : -1;
}

} // namespace

class TestMp3BadInput : public QObject {
    Q_OBJECT

  private slots:
    void refusedOrPlaysWhatIsThere_data();
    void refusedOrPlaysWhatIsThere();
};

// A row with a maximum of -1 must be refused with the given OpenError. Otherwise the decoded
// frames must lie between minimum and maximum, and the error column is an unused 0.
void TestMp3BadInput::refusedOrPlaysWhatIsThere_data()
{
    addBadInputColumns();

    const qint64 refused = -1;
    // One second of stereo at a constant 128 kbit/s, so a share of the bytes is about the same
    // share of the playing time. The percentage ranges rest on that.
    const QString good = lameTone(QStringLiteral("good"), 44100, 2, 44100, 440.0, {"-b", "128"});
    QVERIFY(!good.isEmpty());
    const QByteArray mp3 = readWhole(good);
    const qint64 frames = decodedFrames(mp3, QStringLiteral("good-check.mp3"));
    QCOMPARE(frames, qint64{44100}); // gapless: exactly what was encoded

    QTest::newRow("ten bytes of garbage")
        << QByteArray("\x13\x37garbage!", 10) << refused << refused << int(OpenError::NotSound);
    QTest::newRow("64 KiB of random bytes") << randomBytes(65536) << refused << refused << int(OpenError::NotSound);
    // The length is passed because the tag holds zero bytes, at which a plain C string would end.
    // Its last byte, 0x64, announces the 100 bytes that the rows add.
    QByteArray tag("ID3\x03\x00\x00\x00\x00\x00\x64", 10);
    QTest::newRow("ID3v2 tag only") << tag + QByteArray(100, '\0') << refused << refused << int(OpenError::Damaged);
    QTest::newRow("ID3v2 tag longer than the file")
        << QByteArray("ID3\x03\x00\x00\x00\x7f\x7f\x7f", 10) + QByteArray(50, 'x') << refused << refused
        << int(OpenError::Damaged);
    QTest::newRow("ID3v2 tag then noise")
        << tag + QByteArray(100, '\0') + randomBytes(8192) << refused << refused << int(OpenError::Damaged);

    // A frame at this bit rate takes about 418 bytes, so 200 bytes hold no complete one.
    QTest::newRow("cut inside its first frame") << mp3.left(200) << refused << refused << int(OpenError::Damaged);
    // Allows 20 to 30 percent of 44100, that is 8820 to 13230 frames.
    QTest::newRow("cut at a quarter") << mp3.left(mp3.size() / 4) << frames * 20 / 100 << frames * 30 / 100 << 0;
    QTest::newRow("cut at half") << mp3.left(mp3.size() / 2) << frames * 45 / 100 << frames * 55 / 100 << 0;
    // The last frame goes, and with it the padding the header would trim.
    QTest::newRow("missing its last byte") << mp3.left(mp3.size() - 1) << frames - 2 * 1152 << frames + 1152 << 0;
    QByteArray smeared = mp3;
    // The 400 bytes are less than one MP3 frame, so they touch two at most; the range allows the
    // loss of three, 3456 samples. data() detaches the copy, so mp3 itself stays intact for the
    // later rows.
    std::memset(smeared.data() + smeared.size() / 2, 0x5A, 400);
    QTest::newRow("junk over its middle") << smeared << frames - 3 * 1152 << frames << 0;
    QByteArray holes = mp3;
    // The condition keeps each 300-byte hole inside the array. Bytes of 0xFF resemble the set bits
    // of a frame sync, so the search for the next frame meets false starts.
    for (int at = 2000; at + 300 < holes.size(); at += 4000)
        std::memset(holes.data() + at, 0xFF, 300);
    QTest::newRow("damage every 4 KiB") << holes << frames * 70 / 100 << frames << 0;
    // Playing must go on past the end of the first stream: at least 44100 + 17640 = 61740 frames
    // are expected.
    QTest::newRow("the stream twice, second cut")
        << mp3 + mp3.left(mp3.size() / 2) << frames + frames * 40 / 100 << frames + frames * 60 / 100 + 2 * 1152 << 0;

    const QByteArray lena = readWhole(mediaPath(QStringLiteral("npm/audio-lena/lena.mp3")));
    const qint64 lenaFrames = decodedFrames(lena, QStringLiteral("lena-check.mp3"));
    // Makes sure the baseline is a real length; a refusal would give -1 and turn the range below
    // into nonsense.
    QVERIFY(lenaFrames > 500000);
    QTest::newRow("real mp3 cut at a third")
        << lena.left(lena.size() / 3) << lenaFrames * 28 / 100 << lenaFrames * 38 / 100 << 0;
    QTest::newRow("real mp3, ID3v2 tag only") << lena.left(203) << refused << refused << int(OpenError::Damaged);
}

void TestMp3BadInput::refusedOrPlaysWhatIsThere()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, minFrames);
    QFETCH(qint64, maxFrames);
    QFETCH(int, error);
    const QString path = tmpPath(QStringLiteral("bad-input.bin"));
    QVERIFY(writeWhole(path, bytes));

    auto opened = openPath(path);
    if (maxFrames < 0) {
        QVERIFY2(!opened.source, "opened, expected a refusal");
        QCOMPARE(int(opened.error), error);
        // The reason must be the standard text for that error, not merely some text.
        QCOMPARE(opened.reason, std::string(openErrorText(opened.error)));
        return;
    }
    QVERIFY2(opened.source, opened.reason.c_str());
    QCOMPARE(opened.source->format().rate, 44100);
    verifyPlaysWhatIsThere(*opened.source, minFrames, maxFrames);
}

QTEST_GUILESS_MAIN(TestMp3BadInput)
#include "test_mp3_bad_input.moc"
