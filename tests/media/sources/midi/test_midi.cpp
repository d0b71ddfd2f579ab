// The MIDI source: real FluidSynth, the installed General MIDI SoundFont and
// the shared MIDI files.

#include "media/sources/midi.h"
#include "media/sources/smf.h"
#include "media/sources/soundfont.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cmath>
#include <thread>
#include <vector>

using namespace corvane::media;

namespace {

const QString kJazz = CORVANE_MEDIA_DIR "/github/jazz-soft-test-midi-files/";

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::span<const std::uint8_t> view(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// Reads `frames` frames (or to the end) in chunks of `chunk` frames.
std::vector<float> render(Source& source, std::int64_t frames, std::int64_t chunk) {
    std::vector<float> out;
    std::vector<float> buf(2 * chunk);
    while (static_cast<std::int64_t>(out.size() / 2) < frames) {
        const std::int64_t want = std::min<std::int64_t>(chunk, frames - out.size() / 2);
        const std::int64_t got = source.read(buf.data(), want);
        if (got <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + 2 * got);
    }
    return out;
}

double rms(const std::vector<float>& pcm, std::int64_t from, std::int64_t to) {
    double sum = 0;
    for (std::int64_t i = 2 * from; i < 2 * to; ++i) sum += double(pcm[i]) * pcm[i];
    return to > from ? std::sqrt(sum / (2 * (to - from))) : 0.0;
}

std::unique_ptr<Source> open(const QByteArray& bytes) {
    OpenResult r = openMidi(view(bytes));
    if (!r.source) qWarning("openMidi: %s", r.reason.c_str());
    return std::move(r.source);
}

// A 0.5 s rest, then C4 for 0.5 s, at 96 ppq and 120 bpm.
QByteArray restThenNote() {
    return QByteArray::fromHex("4d546864000000060000000100604d54726b0000000e"
                               "60903c7f60803c4000ff2f00");
}

}  // namespace

class TestMidi : public QObject {
    Q_OBJECT

private slots:
    void recognisesFirstBytes_data();
    void recognisesFirstBytes();
    void refusesWithReason_data();
    void refusesWithReason();
    void rendersSharedFiles_data();
    void rendersSharedFiles();
    void noteStartsAtItsFrame();
    void readSizesDoNotChangeTheSound();
    void rewindRestartsExactly();
    void twoSourcesRenderAtOnce();
    void findsTheInstalledSoundFont();
    void noSoundFontNamesThePackage();
};

void TestMidi::recognisesFirstBytes_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("midi");
    QTest::newRow("SMF") << QByteArray("MThd\0\0\0\6\0\1\0\2", 12) << true;
    QTest::newRow("RMID") << QByteArray("RIFF\x10\0\0\0RMIDdata", 16) << true;
    QTest::newRow("WAVE") << QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16) << false;
    QTest::newRow("short RIFF") << QByteArray("RIFF\x10\0") << false;
    QTest::newRow("MThd not at 0") << QByteArray(" MThd\0\0\0\6\0\1") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("garbage") << QByteArray("\x13\x37garbage!") << false;
}

void TestMidi::recognisesFirstBytes() {
    QFETCH(QByteArray, head);
    QFETCH(bool, midi);
    QCOMPARE(looksLikeMidi(view(head)), midi);
}

void TestMidi::refusesWithReason_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("test-empty-file.mid") << readFile(kJazz + "test-empty-file.mid");
    QTest::newRow("test-not-a-midi-file.mid") << readFile(kJazz + "test-not-a-midi-file.mid");
    QTest::newRow("header only") << QByteArray::fromHex("4d54686400000006000000010060");
    QTest::newRow("ten bytes of garbage") << QByteArray("\x01\x02garbage\xff", 10);
}

void TestMidi::refusesWithReason() {
    QFETCH(QByteArray, file);
    const OpenResult r = openMidi(view(file));
    QVERIFY(!r.source);
    QVERIFY(!r.reason.empty());
}

// Every shared MIDI file but the two near-hour-long ones: it plays as long as
// its parse says, and is audible where its notes are.
void TestMidi::rendersSharedFiles_data() {
    QTest::addColumn<QString>("path");
    QStringList paths;
    for (const QString& dir : {QString(CORVANE_MEDIA_DIR "/debian/pianobooster/"), kJazz,
                               QString(CORVANE_MEDIA_DIR "/github/mutagen/")})
        for (const QString& name : QDir(dir).entryList({"*.mid"}, QDir::Files, QDir::Name))
            if (!name.startsWith("test-all-gs-") && !name.startsWith("test-all-xg-") && name != "test-empty-file.mid" &&
                name != "test-not-a-midi-file.mid")
                QTest::newRow(qPrintable(name)) << dir + name;
}

void TestMidi::rendersSharedFiles() {
    QFETCH(QString, path);
    const QByteArray bytes = readFile(path);
    const smf::ParseResult parsed = smf::parse(view(bytes), kMidiRate);
    QVERIFY(parsed.song);
    const smf::Song& song = *parsed.song;
    auto source = open(bytes);
    QVERIFY(source);
    QCOMPARE(source->kind(), "midi");
    QCOMPARE(source->format(), (AudioFormat{kMidiRate, 2}));

    const std::vector<float> pcm = render(*source, song.end + 1000, 8192);
    QCOMPARE(static_cast<std::int64_t>(pcm.size() / 2), song.end);
    float out[2];
    QCOMPARE(source->read(out, 1), std::int64_t{0});

    std::int64_t firstNote = -1;
    for (const smf::Event& e : song.events)
        if ((e.status & 0xF0) == 0x90 && e.data2 > 0) {
            firstNote = e.frame;
            break;
        }
    if (firstNote < 0) {
        QVERIFY(rms(pcm, 0, song.end) < 1e-4);
    } else {
        const double level = rms(pcm, firstNote, song.soundEnd + kMidiRate / 2);
        QVERIFY2(level > 2e-3, qPrintable(QString::number(level)));
    }
}

// Events apply at their frame: nothing sounds before the note, and the note
// sounds within one FluidSynth block (64 frames) of it.
void TestMidi::noteStartsAtItsFrame() {
    auto source = open(restThenNote());
    QVERIFY(source);
    const std::vector<float> pcm = render(*source, kMidiRate, 1000);
    const std::int64_t noteFrame = kMidiRate / 2;
    std::int64_t first = -1;
    for (std::size_t i = 0; i < pcm.size(); ++i)
        if (std::fabs(pcm[i]) > 1e-6f) {
            first = static_cast<std::int64_t>(i / 2);
            break;
        }
    QVERIFY(first >= noteFrame);
    QVERIFY2(first < noteFrame + 64 + 32, qPrintable(QString::number(first)));
}

void TestMidi::readSizesDoNotChangeTheSound() {
    const QByteArray bytes = readFile(kJazz + "test-multichannel-chords-3.mid");
    auto a = open(bytes);
    auto b = open(bytes);
    QVERIFY(a && b);
    const std::vector<float> big = render(*a, 10 * kMidiRate, 8192);
    const std::vector<float> small = render(*b, 10 * kMidiRate, 333);
    QVERIFY(big.size() > 2u * 5 * kMidiRate);
    QVERIFY(big == small);
}

void TestMidi::rewindRestartsExactly() {
    const QByteArray bytes = readFile(CORVANE_MEDIA_DIR "/debian/pianobooster/01-StartWithMiddleC.mid");
    auto fresh = open(bytes);
    auto source = open(bytes);
    QVERIFY(fresh && source);
    const std::vector<float> reference = render(*fresh, 4 * kMidiRate, 4096);
    QVERIFY(rms(reference, 0, 4 * kMidiRate) > 1e-3);

    QVERIFY(render(*source, 3 * kMidiRate + 123, 1000).size() > 0);
    QVERIFY(source->rewind());
    QVERIFY(render(*source, 4 * kMidiRate, 777) == reference);

    render(*source, 100000000, 65536);  // to the end
    QVERIFY(source->rewind());
    QVERIFY(render(*source, 4 * kMidiRate, 4096) == reference);
}

// Two sources, each opened and read on its own thread, sound the same as one
// alone.
void TestMidi::twoSourcesRenderAtOnce() {
    const QByteArray bytes = readFile(kJazz + "test-all-gm-sounds.mid");
    auto reference = open(bytes);
    QVERIFY(reference);
    const std::int64_t frames = 20 * kMidiRate;
    const std::vector<float> expected = render(*reference, frames, 4096);

    std::vector<float> out[2];
    auto work = [&](int i, std::int64_t chunk) {
        OpenResult r = openMidi(view(bytes));
        if (r.source) out[i] = render(*r.source, frames, chunk);
    };
    std::thread t0(work, 0, 1024);
    std::thread t1(work, 1, 3000);
    t0.join();
    t1.join();
    QVERIFY(out[0] == expected);
    QVERIFY(out[1] == expected);
}

void TestMidi::findsTheInstalledSoundFont() {
    const std::string path = findSoundFont(defaultSoundFontSearch());
    QVERIFY2(!path.empty(), openErrorText(OpenError::NoSoundFont));

    // A directory with a fake and a real SoundFont: the fake is passed over.
    const QString dir = CORVANE_TEST_TMP "/midi-soundfonts";
    QDir(dir).removeRecursively();
    QVERIFY(QDir().mkpath(dir));
    QFile fake(dir + "/a-fake.sf2");
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.write("RIFF\x04\0\0\0junk this is not a SoundFont");
    fake.close();
    QVERIFY(QFile::link(QString::fromStdString(path), dir + "/b-real.sf3"));
    QCOMPARE(findSoundFont({{(dir + "/missing.sf2").toStdString()}, {dir.toStdString()}}),
             (dir + "/b-real.sf3").toStdString());
}

void TestMidi::noSoundFontNamesThePackage() {
    const QString dir = CORVANE_TEST_TMP "/midi-no-soundfont";
    QDir(dir).removeRecursively();
    QVERIFY(QDir().mkpath(dir));
    QFile fake(dir + "/broken.sf2");
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.write("not a SoundFont at all");
    fake.close();
    QCOMPARE(findSoundFont({{"/nonexistent/default-GM.sf2"}, {dir.toStdString(), "/nonexistent"}}), std::string());
    QVERIFY(QString(openErrorText(OpenError::NoSoundFont)).contains(kSoundFontPackage));
}

QTEST_GUILESS_MAIN(TestMidi)
#include "test_midi.moc"
