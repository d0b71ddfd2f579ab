// The Ogg decoder on broken input made from known-good streams: every case
// is refused with a reason or plays what is really there (a damaged middle
// is skipped, not the rest of the file): what the reference decoder (oggdec,
// opusdec) makes of the same bytes, within 1 %, or refused where it decodes
// nothing. None of them crashes (run this under the sanitizer build too).
// Then the inputs the fuzzer found (fuzz/regressions/ogg/), held to the
// fuzzer's own promises (fuzz/ogg_invariants.h), and the test media's Ogg
// files too.

#include "ogg_support.h"

#include "fuzz/ogg_invariants.h"

#include <QDirIterator>
#include <QtTest>

#include <cstring>

using namespace corvane::media;
using namespace corvane::media::testing;

namespace {

std::int64_t decodedFrames(const QString& path)
{
    auto opened = openPath(path);
    return opened.source ? framesOf(decodeAll(*opened.source), *opened.source) : -1;
}

// Where the pages of an Ogg stream start.
std::vector<int> pageStarts(const QByteArray& bytes)
{
    std::vector<int> starts;
    for (int at = 0; at + 27 <= bytes.size() && bytes.mid(at, 4) == "OggS";) {
        starts.push_back(at);
        at += int(oggPage(bytes, at).size());
    }
    return starts;
}

// `bytes` with its identification header's field at `offset` (from the
// packet's start, little-endian, `size` bytes) set to `value`, the page's
// CRC made right.
QByteArray withHeaderField(QByteArray bytes, int offset, int size, std::uint32_t value)
{
    QByteArray page = oggPage(bytes, 0);
    const int body = 27 + static_cast<std::uint8_t>(page[26]);
    for (int i = 0; i < size; ++i)
        page[body + offset + i] = char((value >> (8 * i)) & 0xff);
    bytes.replace(0, page.size(), withCrc(page));
    return bytes;
}

// The frames oggdec or opusdec decodes from `bytes` (0 when it decodes
// nothing), or -1 when it did not run.
qint64 referenceFrames(const QByteArray& bytes, bool opus)
{
    const QString in = tmpPath("reference.bin");
    const QString out = tmpPath("reference.wav");
    if (!writeWhole(in, bytes))
        return -1;
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (opus)
        p.start("opusdec", {"--quiet", "--float", in, out});
    else
        p.start("oggdec", {"-Q", "-o", out, in});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    SF_INFO info{};
    SNDFILE* f = sf_open(QFile::encodeName(out).constData(), SFM_READ, &info);
    if (!f)
        return 0;
    sf_close(f);
    return info.frames;
}

} // namespace

class TestOggBadInput : public QObject {
    Q_OBJECT

  private slots:
    void refusedOrPlaysWhatIsThere_data();
    void refusedOrPlaysWhatIsThere();
    void keepsTheFuzzersPromises_data();
    void keepsTheFuzzersPromises();
};

void TestOggBadInput::refusedOrPlaysWhatIsThere_data()
{
    addBadInputColumns();
    const qint64 refused = -1;
    const int damaged = int(OpenError::Damaged), unsupported = int(OpenError::Unsupported);

    for (const bool opus : {false, true}) {
        const QString kind = opus ? "opus" : "vorbis";
        // 6 s of 44.1 kHz stereo (Opus: 48 kHz). Its headers end their pages
        // (the identification header on page 0, the rest on page 1).
        const int rate = opus ? 48000 : 44100;
        const QString good = opus ? opusTone("good", rate, 2, 6 * rate, {440, 880}, {"--bitrate", "64"})
                                  : vorbisTone("good", rate, 2, 6 * rate, {440, 880}, {"-q", "5"});
        QVERIFY(!good.isEmpty());
        const QByteArray bytes = readWhole(good);
        const qint64 frames = decodedFrames(good);
        QCOMPARE(frames, qint64(6 * rate));
        const std::vector<int> pages = pageStarts(bytes);
        QVERIFY(pages.size() > 6);
        const int audio = pages[2]; // the first page of sound
        auto row = [&](const char* what) { return (kind + ": " + what).toUtf8(); };
        // As the reference decoder plays it.
        auto asReference = [&](const char* what, const QByteArray& broken) {
            const qint64 want = referenceFrames(broken, opus);
            QVERIFY2(want >= 0, "the reference decoder did not run (is it installed?)");
            if (want == 0)
                QTest::newRow(row(what).constData()) << broken << refused << refused << damaged;
            else
                QTest::newRow(row(what).constData()) << broken << want - want / 100 - 1 << want + want / 100 + 1 << 0;
        };

        QTest::newRow(row("ten bytes of it").constData())
            << bytes.left(10) << refused << refused << int(OpenError::NotSound);
        QTest::newRow(row("cut inside its first page").constData()) << bytes.left(40) << refused << refused << damaged;
        QTest::newRow(row("its first page only").constData()) << bytes.left(pages[1]) << refused << refused << damaged;
        QTest::newRow(row("its headers only").constData()) << bytes.left(audio) << refused << refused << damaged;
        QTest::newRow(row("headers, then noise").constData())
            << bytes.left(audio) + randomBytes(30000) << refused << refused << damaged;
        asReference("cut at a quarter", bytes.left(bytes.size() / 4));
        asReference("cut at half", bytes.left(bytes.size() / 2));
        asReference("missing its last byte", bytes.left(bytes.size() - 1));
        QByteArray smeared = bytes;
        std::memset(smeared.data() + smeared.size() / 2, 0x5A, 400);
        asReference("junk over its middle", smeared);
        QByteArray flipped = bytes;
        for (int at = bytes.size() / 3; at < bytes.size(); at += 997)
            flipped[at] = char(flipped[at] ^ 0x10);
        asReference("bits flipped all through its last two thirds", flipped);
        QByteArray zeroed = bytes;
        std::memset(zeroed.data() + audio, 0, bytes.size() - audio - 2000);
        asReference("zeros from its first sound to near its end", zeroed);
        asReference("a page of it twice", bytes.left(pages[4]) + oggPage(bytes, pages[3]) + bytes.mid(pages[4]));
        asReference("the stream twice, the same serial number", bytes + bytes);
        QTest::newRow(row("then 64 KiB of noise").constData()) << bytes + randomBytes(65536) << frames << frames << 0;
        QTest::newRow(row("64 KiB of noise after its first page").constData())
            << bytes.left(pages[1]) + randomBytes(65536) << refused << refused << damaged;
        if (opus) {
            QTest::newRow(row("version 16 (unknown)"))
                << withHeaderField(bytes, 8, 1, 16) << refused << refused << unsupported;
            QTest::newRow(row("channel mapping family 2").constData())
                << withHeaderField(bytes, 18, 1, 2) << refused << refused << damaged;
        } else {
            QTest::newRow(row("a rate of 1 MHz").constData())
                << withHeaderField(bytes, 12, 4, 1000000) << refused << refused << unsupported;
            QTest::newRow(row("a rate of 0").constData())
                << withHeaderField(bytes, 12, 4, 0) << refused << refused << damaged;
            QTest::newRow(row("no channels").constData())
                << withHeaderField(bytes, 11, 1, 0) << refused << refused << damaged;
        }
    }

    // Links that cannot be played: the chain plays up to them.
    const QString stereo = vorbisTone("link-stereo", 44100, 2, 44100, {440, 880}, {"-s", "11"});
    const QString tenChannels = vorbisTone("link-10ch", 44100, 10, 44100, {440}, {"-s", "12"});
    const QString opus = opusTone("link-opus", 48000, 2, 48000, {440}, {"--serial", "13"});
    QVERIFY(!stereo.isEmpty() && !tenChannels.isEmpty() && !opus.isEmpty());
    QTest::newRow("vorbis with 10 channels") << readWhole(tenChannels) << refused << refused << unsupported;
    QTest::newRow("vorbis, then a link of 10 channels")
        << readWhole(stereo) + readWhole(tenChannels) << qint64(44100) << qint64(44100) << 0;
    // Each library refuses a chain with a link of the other's codec whole,
    // as oggdec and opusdec do.
    QTest::newRow("vorbis, then an Opus link") << readWhole(stereo) + readWhole(opus) << refused << refused << damaged;
    QTest::newRow("opus, then a Vorbis link") << readWhole(opus) + readWhole(stereo) << refused << refused << damaged;
}

void TestOggBadInput::refusedOrPlaysWhatIsThere()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, minFrames);
    QFETCH(qint64, maxFrames);
    QFETCH(int, error);
    const QString path = tmpPath(QStringLiteral("bad-input.bin"));
    QVERIFY(writeWhole(path, bytes));

    auto opened = openPath(path);
    if (maxFrames < 0 || (minFrames < 0 && !opened.source)) {
        QVERIFY2(!opened.source, "opened, expected a refusal");
        QCOMPARE(int(opened.error), error);
        QCOMPARE(opened.reason, std::string(openErrorText(opened.error)));
        return;
    }
    QVERIFY2(opened.source, opened.reason.c_str());
    verifyPlaysWhatIsThere(*opened.source, std::max<qint64>(minFrames, 0), maxFrames);
}

void TestOggBadInput::keepsTheFuzzersPromises_data()
{
    QTest::addColumn<QString>("path");
    QStringList files;
    for (const QString& dir : {QStringLiteral(CORVANE_SOURCE_DIR "/fuzz/regressions/ogg"), mediaPath("corvane")}) {
        QDirIterator it(dir, QDir::Files);
        while (it.hasNext())
            files << it.next();
    }
    files << mediaPath("npm/audio-lena/lena.ogg");
    files.sort();
    int found = 0;
    for (const QString& f : files) {
        if (!readWhole(f).startsWith("OggS"))
            continue;
        QTest::newRow(qPrintable(QFileInfo(f).fileName())) << f;
        found += f.contains("/fuzz/regressions/");
    }
    QVERIFY2(found > 0, "no inputs under fuzz/regressions/ogg/");
}

void TestOggBadInput::keepsTheFuzzersPromises()
{
    QFETCH(QString, path);
    const QByteArray bytes = readWhole(path);
    // Read whole, however long: the seek's promise is checked on every file.
    const std::string wrong = corvane::fuzz::checkOgg(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                      std::size_t(bytes.size()), std::int64_t{1} << 24);
    QVERIFY2(wrong.empty(), wrong.c_str());
}

QTEST_GUILESS_MAIN(TestOggBadInput)
#include "test_ogg_bad_input.moc"
