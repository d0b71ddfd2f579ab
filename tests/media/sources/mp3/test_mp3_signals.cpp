// The MP3 decoder on streams the test makes itself with lame: gapless
// lengths to the sample, a change of sample rate or channel count
// mid-stream, streams behind junk and tags, tags, the length hint without
// a scan, rewind and read sizes.

#include "mp3_support.h"

#include <QtTest>

#include <cstdint>
#include <fstream>

using namespace corvane::media;
using namespace corvane::media::testing;

namespace {

QByteArray junk(int size, bool anyByte)
{
    QByteArray bytes(size, '\0');
    std::uint32_t state = 12345;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(anyByte ? (state >> 16) & 0xFF : 'a' + (state >> 16) % 26);
    }
    return bytes;
}

QByteArray synchsafe(int value)
{
    QByteArray out;
    for (int shift : {21, 14, 7, 0})
        out.append(char((value >> shift) & 0x7F));
    return out;
}

QByteArray id3v2Tag(int payload, bool footer)
{
    QByteArray tag("ID3", 3);
    tag.append(char(footer ? 4 : 3)).append('\0').append(char(footer ? 0x10 : 0)).append(synchsafe(payload));
    tag.append(QByteArray(payload, '\0'));
    if (footer)
        tag.append("3DI").append(char(4)).append('\0').append(char(0x10)).append(tag.mid(6, 4));
    return tag;
}

// An ID3v2.3 tag holding a title and an artist, each in UTF-16 with a BOM.
QByteArray id3v2Text(const QString& title, const QString& artist)
{
    auto frame = [](const char* id, const QString& text) {
        QByteArray body(1, '\x01'); // UTF-16 with BOM
        body.append("\xff\xfe", 2);
        for (QChar c : text)
            body.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
        QByteArray f(id, 4);
        for (int shift : {24, 16, 8, 0})
            f.append(char((body.size() >> shift) & 0xFF));
        f.append("\0\0", 2);
        return f + body;
    };
    const QByteArray frames = frame("TIT2", title) + frame("TPE1", artist);
    return QByteArray("ID3\x03\x00\x00", 6) + synchsafe(int(frames.size())) + frames;
}

// A 128-byte ID3v1 tag, its text in Latin-1.
QByteArray id3v1(const QByteArray& title, const QByteArray& artist)
{
    QByteArray tag("TAG");
    tag += title.leftJustified(30, '\0', true) + artist.leftJustified(30, '\0', true);
    tag += QByteArray(30 + 4 + 30, '\0');
    tag += char(255);
    return tag;
}

// A tone MP3 without any tag or header frame (lame -t), made once.
QString cleanMp3()
{
    static const QString path = lameTone(QStringLiteral("clean"), 44100, 2, 44100, 330.0, {"-t", "-b", "128"});
    return path;
}

// Upward zero crossings per second of channel `c` over frames [from, to).
double frequency(const std::vector<float>& d, int channels, int c, std::int64_t from, std::int64_t to, int rate)
{
    int crossings = 0;
    for (std::int64_t i = from + 1; i < to; ++i)
        crossings += d[static_cast<std::size_t>((i - 1) * channels + c)] < 0 &&
                     d[static_cast<std::size_t>(i * channels + c)] >= 0;
    return crossings * double(rate) / double(to - from);
}

} // namespace

class TestMp3Signals : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void gaplessPlaysTheSamplesEncoded_data();
    void gaplessPlaysTheSamplesEncoded();
    void formatChangeMidStreamPlaysWholeAtTheRightPitch_data();
    void formatChangeMidStreamPlaysWholeAtTheRightPitch();
    void foundBehindJunkAndTags_data();
    void foundBehindJunkAndTags();
    void tagsComeFromId3_data();
    void tagsComeFromId3();
    void lengthIsKnownWithoutReadingTheWholeFile();
    void rewindGivesFirstFramesAgain_data();
    void rewindGivesFirstFramesAgain();
    void blockSizeDoesNotChangeOutput_data();
    void blockSizeDoesNotChangeOutput();
    void seekGivesTheFramesFromThere_data();
    void seekGivesTheFramesFromThere();
};

void TestMp3Signals::initTestCase()
{
    QVERIFY2(!cleanMp3().isEmpty(), "lame could not make the test MP3 (is it installed?)");
}

void TestMp3Signals::gaplessPlaysTheSamplesEncoded_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("44.1 kHz stereo, CBR 128") << 44100 << 2 << QStringList{"-b", "128"};
    QTest::newRow("44.1 kHz stereo, VBR -V2") << 44100 << 2 << QStringList{"-V", "2"};
    QTest::newRow("48 kHz stereo, CBR 192") << 48000 << 2 << QStringList{"-b", "192"};
    QTest::newRow("48 kHz mono, VBR -V4") << 48000 << 1 << QStringList{"-V", "4", "-m", "m"};
    QTest::newRow("24 kHz mono, MPEG-2, CBR 64") << 24000 << 1 << QStringList{"-b", "64", "-m", "m"};
}

// The LAME header's delay and padding trimmed: N samples in, N samples out,
// and the length known before playing agrees.
void TestMp3Signals::gaplessPlaysTheSamplesEncoded()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(QStringList, options);
    const int frames = rate * 3 / 4 + 17; // not a whole number of MPEG frames
    const QString mp3 = lameTone(QStringLiteral("gapless-%1").arg(QTest::currentDataTag()).replace(' ', '_'), rate,
                                 channels, frames, 440.0, options);
    QVERIFY(!mp3.isEmpty());
    auto opened = openPath(mp3);
    QVERIFY2(opened.source, opened.reason.c_str());
    QCOMPARE(opened.source->format(), (AudioFormat{rate, channels}));
    QCOMPARE(opened.source->length(), std::int64_t{frames});
    const auto data = decodeAll(*opened.source, 1000);
    QCOMPARE(framesOf(data, *opened.source), std::int64_t{frames});
    QVERIFY(std::abs(frequency(data, channels, 0, 0, frames, rate) - 440.0) < 5);
}

void TestMp3Signals::formatChangeMidStreamPlaysWholeAtTheRightPitch_data()
{
    QTest::addColumn<int>("firstRate");
    QTest::addColumn<int>("firstChannels");
    QTest::addColumn<int>("secondRate");
    QTest::addColumn<int>("secondChannels");
    QTest::newRow("44.1 to 48 kHz") << 44100 << 2 << 48000 << 2;
    QTest::newRow("48 to 32 kHz") << 48000 << 2 << 32000 << 2;
    QTest::newRow("stereo to mono") << 44100 << 2 << 44100 << 1;
    QTest::newRow("mono to stereo, 44.1 to 48 kHz") << 44100 << 1 << 48000 << 2;
}

// Two streams put end to end (as stream dumps and careless joins are): the
// second keeps the first's format, remixed and resampled, at its own pitch
// and for its own length.
void TestMp3Signals::formatChangeMidStreamPlaysWholeAtTheRightPitch()
{
    QFETCH(int, firstRate);
    QFETCH(int, firstChannels);
    QFETCH(int, secondRate);
    QFETCH(int, secondChannels);
    const QString tag = QString(QTest::currentDataTag()).replace(' ', '_');
    const QString a = lameTone("change-a-" + tag, firstRate, firstChannels, firstRate, 440.0, {"-t", "-b", "128"});
    const QString b = lameTone("change-b-" + tag, secondRate, secondChannels, secondRate, 660.0, {"-t", "-b", "128"});
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    const QString joined = tmpPath("change-" + tag + ".mp3");
    QVERIFY(writeWhole(joined, readWhole(a) + readWhole(b)));

    auto opened = openPath(joined);
    QVERIFY2(opened.source, opened.reason.c_str());
    QCOMPARE(opened.source->format(), (AudioFormat{firstRate, firstChannels}));
    const auto data = decodeAll(*opened.source, 777);
    const std::int64_t frames = framesOf(data, *opened.source);
    // Each second of tone, with the encoder's delay and padding of each part
    // (lame -t writes no header to trim them by): under two frames a part.
    QVERIFY2(frames >= 2 * firstRate && frames <= 2 * firstRate + 4 * 1152,
             qPrintable(QString("%1 frames, expected about %2").arg(frames).arg(2 * firstRate)));
    for (int c = 0; c < firstChannels; ++c) {
        const double first = frequency(data, firstChannels, c, firstRate / 10, firstRate * 9 / 10, firstRate);
        const double second = frequency(data, firstChannels, c, firstRate * 11 / 10, firstRate * 19 / 10, firstRate);
        QVERIFY2(std::abs(first - 440) < 3, qPrintable(QString("first part %1 Hz").arg(first)));
        QVERIFY2(std::abs(second - 660) < 3, qPrintable(QString("second part %1 Hz").arg(second)));
    }
    // The join itself is no click: no step larger than the tones' own.
    double largest = 0;
    for (std::int64_t i = firstRate * 9 / 10; i < firstRate * 11 / 10; ++i)
        largest = std::max(largest, double(std::fabs(data[std::size_t(i * firstChannels)] -
                                                     data[std::size_t((i - 1) * firstChannels)])));
    QVERIFY2(largest < 0.5 * 2 * M_PI * 660 / firstRate * 1.5 + 0.02, qPrintable(QString::number(largest)));
}

void TestMp3Signals::foundBehindJunkAndTags_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QString>("name");
    QTest::newRow("letters before") << junk(3000, false) << "junk-letters.mp3";
    QTest::newRow("random bytes before, named .wav") << junk(5000, true) << "junk-random.wav";
    QTest::newRow("two ID3v2 tags") << id3v2Tag(500, false) + id3v2Tag(300, false) << "two-tags.mp3";
    QTest::newRow("three tags, one with footer")
        << id3v2Tag(64, true) + id3v2Tag(10, false) + id3v2Tag(2000, false) << "three-tags.mp3";
    QTest::newRow("ID3v2 tag then junk") << id3v2Tag(400, false) + junk(1000, true) << "tag-junk.bin";
}

void TestMp3Signals::foundBehindJunkAndTags()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QString, name);
    const QByteArray stream = readWhole(cleanMp3());
    QVERIFY(stream.size() > 1000);
    const QString path = tmpPath(name);
    QVERIFY(writeWhole(path, prefix + stream));

    auto reference = openPath(cleanMp3());
    auto opened = openPath(path);
    QVERIFY2(opened.source, opened.reason.c_str());
    QVERIFY(reference.source);
    QCOMPARE(opened.source->format(), reference.source->format());
    const auto expected = decodeAll(*reference.source);
    QVERIFY(expected.size() > 40000u * 2);
    QCOMPARE(decodeAll(*opened.source), expected);
}

void TestMp3Signals::tagsComeFromId3_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("artist");
    QTest::newRow("ID3v2.4") << mediaPath("npm/audio-lena/lena.mp3") << "Oh lad le"
                             << "Lena Stolze";
    QTest::newRow("ID3v2.2") << mediaPath("github/mutagen/id3v22-test.mp3") << "cosmic american"
                             << "Anais Mitchell";
    QTest::newRow("ID3v1 only") << mediaPath("github/mutagen/silence-44-s-v1.mp3") << "Silence"
                                << "piman";
    QTest::newRow("ID3v2 and ID3v1") << mediaPath("github/qtmultimedia-tests/nokia-tune.mp3") << "Nokia Tune"
                                     << "TestArtist";
    QTest::newRow("no tags") << mediaPath("github/mutagen/no-tags.mp3") << ""
                             << "";

    const QByteArray stream = readWhole(cleanMp3());
    const QString utf16 = tmpPath("utf16-tags.mp3");
    writeWhole(utf16, id3v2Text(QString::fromUtf8("Grüße, 東京"), QString::fromUtf8("Ørjan Nilsen")) + stream);
    QTest::newRow("ID3v2.3 in UTF-16") << utf16 << QString::fromUtf8("Grüße, 東京")
                                       << QString::fromUtf8("Ørjan Nilsen");
    const QString latin1 = tmpPath("latin1-v1.mp3");
    writeWhole(latin1, stream + id3v1("Caf\xe9 del Mar  ", "Bj\xf6rk"));
    QTest::newRow("ID3v1 in Latin-1, padded")
        << latin1 << QString::fromUtf8("Café del Mar") << QString::fromUtf8("Björk");
}

void TestMp3Signals::tagsComeFromId3()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QFETCH(QString, artist);
    auto opened = openPath(path);
    QVERIFY2(opened.source, opened.reason.c_str());
    QCOMPARE(QString::fromStdString(opened.source->tags().title), title);
    QCOMPARE(QString::fromStdString(opened.source->tags().artist), artist);
}

// libmpg123's estimate from the stream's size and bit rate, with no header
// to read it from: opening a 100-minute MP3 reads a few kilobytes of it, not
// the file (the kernel's count of bytes this process read says so).
void TestMp3Signals::lengthIsKnownWithoutReadingTheWholeFile()
{
    const QString tenSeconds = lameTone("ten-seconds", 44100, 2, 10 * 44100, 330.0, {"-t", "-b", "128"});
    QVERIFY(!tenSeconds.isEmpty());
    const QByteArray piece = readWhole(tenSeconds);
    const QString path = tmpPath("long.mp3");
    {
        std::ofstream out(QFile::encodeName(path).constData(), std::ios::binary);
        for (int i = 0; i < 600; ++i)
            out.write(piece.constData(), piece.size());
    }
    auto bytesRead = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        long long value = 0;
        while (io >> key >> value)
            if (key == "rchar:")
                return value;
        return -1LL;
    };
    const long long before = bytesRead();
    auto opened = openPath(path);
    const long long after = bytesRead();
    QVERIFY2(opened.source, opened.reason.c_str());
    QVERIFY(before >= 0);
    QVERIFY2(after - before < 1 << 20, qPrintable(QString("%1 bytes read to open").arg(after - before)));
    const double expected = 6000.0 * 44100;
    QVERIFY2(std::abs(double(opened.source->length()) - expected) < 0.01 * expected,
             qPrintable(QString("length %1 s").arg(double(opened.source->length()) / 44100)));
}

void TestMp3Signals::rewindGivesFirstFramesAgain_data()
{
    QTest::addColumn<QString>("path");
    const QString junkMp3 = tmpPath(QStringLiteral("rewind-behind-junk.mp3"));
    writeWhole(junkMp3, junk(2000, true) + readWhole(cleanMp3()));
    QTest::newRow("mp3 written here") << cleanMp3();
    QTest::newRow("mp3 behind junk") << junkMp3;
    QTest::newRow("mp3 with ID3v2") << mediaPath(QStringLiteral("npm/audio-lena/lena.mp3"));
    QTest::newRow("mp3 ending in a decode error") << mediaPath(QStringLiteral("github/mutagen/id3v1v2-combined.mp3"));
    QTest::newRow("rate change mid-stream") << mediaPath("github/minimp3-vectors/l3-nonstandard-he_44_48khz.bit");
    QTest::newRow("channel mode changes") << mediaPath(QStringLiteral("github/minimp3-vectors/l3-he_mode.bit"));
}

void TestMp3Signals::rewindGivesFirstFramesAgain()
{
    QFETCH(QString, path);
    verifyRewindGivesFirstFramesAgain(openPath, path);
}

void TestMp3Signals::blockSizeDoesNotChangeOutput_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("mp3 ending in a decode error") << mediaPath(QStringLiteral("github/mutagen/id3v1v2-combined.mp3"));
    QTest::newRow("mp3 with garbage inside") << mediaPath(QStringLiteral("github/taglib/garbage.mp3"));
    QTest::newRow("mp3 written here") << cleanMp3();
    QTest::newRow("rate change mid-stream")
        << mediaPath(QStringLiteral("github/minimp3-vectors/l3-nonstandard-he_44_48khz.bit"));
}

void TestMp3Signals::blockSizeDoesNotChangeOutput()
{
    QFETCH(QString, path);
    verifyBlockSizeDoesNotChangeOutput(openPath, path);
}

void TestMp3Signals::seekGivesTheFramesFromThere_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("44.1 kHz stereo, no LAME header") << cleanMp3();
    QTest::newRow("gapless, 44.1 kHz stereo, VBR")
        << lameTone(QStringLiteral("seek-gapless"), 44100, 2, 2 * 44100 + 17, 440.0, {"-V", "2"});
    QTest::newRow("32 kbit/s mono: the bit reservoir reaches far back")
        << lameTone(QStringLiteral("seek-32k"), 44100, 1, 3 * 44100, 440.0, {"-b", "32", "-m", "m"});
    // Over 1000 MPEG frames: libmpg123 keeps every other frame in its seek
    // index from there on, and a seek ahead of what it has read scans on.
    QTest::newRow("45 s, gapless: the seek index thinned")
        << lameTone(QStringLiteral("seek-long"), 44100, 1, 45 * 44100, 440.0, {"-b", "64", "-m", "m"});
    QTest::newRow("with ID3v2") << mediaPath(QStringLiteral("npm/audio-lena/lena.mp3"));
    QTest::newRow("rate change mid-stream: decoded up to the frame")
        << mediaPath("github/minimp3-vectors/l3-nonstandard-he_44_48khz.bit");
}

void TestMp3Signals::seekGivesTheFramesFromThere()
{
    QFETCH(QString, path);
    QVERIFY(!path.isEmpty());
    // The same samples to within a float's last bits (-140 dB): libmpg123's
    // synthesis filter starts at another place in its ring after a seek, so
    // it sums in another order.
    verifySeekGivesTheFramesFromThere(openPath, path, 1e-7f);
}

QTEST_GUILESS_MAIN(TestMp3Signals)
#include "test_mp3_signals.moc"
