// The MIDI source: real FluidSynth, the installed General MIDI SoundFont and
// the shared MIDI files: timing, length and end, loudness against other
// music (EBU R128 and RMS), the limiter, tags, rewind and threads.

#include "media/sources/limiter.h"
#include "media/sources/midi.h"
#include "media/sources/smf.h"
#include "media/sources/soundfont.h"
#include "robustness/manifest.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <ebur128.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace corvane::media;

namespace {

const QString kJazz = CORVANE_DATA_DIR "/github/jazz-soft-test-midi-files/";

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::span<const std::uint8_t> view(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// Reads `frames` frames (or to the end) in chunks of `chunk` frames.
std::vector<float> render(Source& source, std::int64_t frames, std::int64_t chunk)
{
    std::vector<float> out;
    std::vector<float> buf(2 * chunk);
    while (static_cast<std::int64_t>(out.size() / 2) < frames) {
        const std::int64_t want = std::min<std::int64_t>(chunk, frames - out.size() / 2);
        const std::int64_t got = source.read(buf.data(), want);
        if (got <= 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + 2 * got);
    }
    return out;
}

double rms(const std::vector<float>& pcm, std::int64_t from, std::int64_t to)
{
    double sum = 0;
    for (std::int64_t i = 2 * from; i < 2 * to; ++i)
        sum += double(pcm[i]) * pcm[i];
    return to > from ? std::sqrt(sum / (2 * (to - from))) : 0.0;
}

std::unique_ptr<Source> open(const QByteArray& bytes, const MidiOptions& options = {})
{
    OpenResult r = openMidi(view(bytes), options);
    if (!r.source)
        qWarning("openMidi: %s", r.reason.c_str());
    return std::move(r.source);
}

// A 0.5 s rest, then C4 for 0.5 s, at 96 ppq and 120 bpm.
QByteArray restThenNote()
{
    return QByteArray::fromHex("4d546864000000060000000100604d54726b0000000e"
                               "60903c7f60803c4000ff2f00");
}

// One piano C4 held for 150 hours: its note-off comes 0x0FFFFFFF ticks
// (at 96 ppq and 120 bpm) after its note-on.
QByteArray heldPianoNote()
{
    return QByteArray::fromHex("4d546864000000060000000100604d54726b00000010"
                               "00c00000903c64ffffff7f803c0000ff2f00");
}

// At one beat a second (a tempo event): a violin (program 40) at volume
// 60, panned left and bent down, holds C4 from 0 s to 3 s; then, from 4 s
// to 4.5 s, E4. `withState` false leaves out everything but the notes.
QByteArray heldNoteThenAnother(bool withState)
{
    const QByteArray state = withState ? QByteArray::fromHex("00c02800b0073c00b00a1400e00030") : QByteArray();
    const QByteArray events = QByteArray::fromHex("00ff51030f4240") + state +
                              QByteArray::fromHex("00903c648220803c4060904064308040400"
                                                  "0ff2f00");
    QByteArray track = "MTrk";
    const auto n = static_cast<quint32>(events.size());
    track += char(n >> 24);
    track += char(n >> 16);
    track += char(n >> 8);
    track += char(n);
    return QByteArray::fromHex("4d546864000000060000000100"
                               "60") +
           track + events;
}

// The limiter's delay, before the first frame of every source.
std::int64_t limiterDelay()
{
    return PeakLimiter(kMidiRate, 2).delay();
}

struct Level {
    double lufs = -HUGE_VAL; // EBU R128 integrated loudness
    double rmsDb = -HUGE_VAL;
    double peakDb = -HUGE_VAL;
};

Level level(const std::vector<float>& pcm)
{
    Level l;
    ebur128_state* st = ebur128_init(2, kMidiRate, EBUR128_MODE_I);
    ebur128_add_frames_float(st, pcm.data(), pcm.size() / 2);
    ebur128_loudness_global(st, &l.lufs);
    ebur128_destroy(&st);
    double sum = 0, peak = 0;
    for (float v : pcm) {
        sum += double(v) * v;
        peak = std::max(peak, double(std::fabs(v)));
    }
    l.rmsDb = 10 * std::log10(sum / double(pcm.size()));
    l.peakDb = 20 * std::log10(peak);
    return l;
}

} // namespace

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
    void heldNoteEndsOnceItHasDiedAway();
    void loudnessIsThatOfOtherMusic_data();
    void loudnessIsThatOfOtherMusic();
    void limiterLeavesAQuietFileAsTheSynthMadeIt();
    void titleIsTheFirstTracksName_data();
    void titleIsTheFirstTracksName();
    void readSizesDoNotChangeTheSound_data();
    void readSizesDoNotChangeTheSound();
    void rewindRestartsExactly();
    void seekChasesTheStateAndReplaysNoNote();
    void twoSourcesRenderAtOnce();
    void partSoundsAsTheWholeSoundFont_data();
    void partSoundsAsTheWholeSoundFont();
    void partHoldsWhatTheSongReaches();
    void brokenSoundFontIsNotTakenApart_data();
    void brokenSoundFontIsNotTakenApart();
    void findsTheInstalledSoundFont();
    void noSoundFontNamesThePackage();
};

void TestMidi::recognisesFirstBytes_data()
{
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

void TestMidi::recognisesFirstBytes()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, midi);
    QCOMPARE(looksLikeMidi(view(head)), midi);
}

void TestMidi::refusesWithReason_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("test-empty-file.mid") << readFile(kJazz + "test-empty-file.mid");
    QTest::newRow("test-not-a-midi-file.mid") << readFile(kJazz + "test-not-a-midi-file.mid");
    QTest::newRow("header only") << QByteArray::fromHex("4d54686400000006000000010060");
    QTest::newRow("ten bytes of garbage") << QByteArray("\x01\x02garbage\xff", 10);
}

void TestMidi::refusesWithReason()
{
    QFETCH(QByteArray, file);
    const OpenResult r = openMidi(view(file));
    QVERIFY(!r.source);
    QVERIFY(!r.reason.empty());
}

// Every shared MIDI file but the two near-hour-long ones. It never plays on
// longer than both reference players (their figures come from the test
// media's manifest), and never stops much before them unless what it leaves
// out is silence: the players stop on a timer of their own, 1 to 3 s after
// the last event, we once the voices have died away. Every note sounds, and
// it is audible where its notes are.
void TestMidi::rendersSharedFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("fluidsynth"); // seconds the reference players played; 0: refused
    QTest::addColumn<double>("timidity");
    const auto manifest = robust::readManifest(CORVANE_DATA_DIR "/MANIFEST.md");
    auto played = [](const QString& decoders, const char* name) {
        const auto m = QRegularExpression(QString("\\b%1:([0-9.]+)s").arg(name)).match(decoders);
        return m.hasMatch() ? m.captured(1).toDouble() : 0.0;
    };
    for (const QString& folder : {QString("debian/pianobooster"), QString("github/jazz-soft-test-midi-files"),
                                  QString("github/mutagen"), QString("corvane/midi")})
        for (const QString& name : QDir(CORVANE_DATA_DIR "/" + folder).entryList({"*.mid"}, QDir::Files, QDir::Name))
            if (!name.startsWith("test-all-gs-") && !name.startsWith("test-all-xg-") && name != "test-empty-file.mid" &&
                name != "test-not-a-midi-file.mid") {
                const QString decoders = manifest.value(folder + "/" + name).decoders;
                QTest::newRow(qPrintable(name)) << QString(CORVANE_DATA_DIR "/" + folder + "/" + name)
                                                << played(decoders, "flu") << played(decoders, "tim");
            }
}

void TestMidi::rendersSharedFiles()
{
    QFETCH(QString, path);
    QFETCH(double, fluidsynth);
    QFETCH(double, timidity);
    const QByteArray bytes = readFile(path);
    const smf::ParseResult parsed = smf::parse(view(bytes), kMidiRate);
    QVERIFY(parsed.song);
    const smf::Song& song = *parsed.song;
    auto source = open(bytes);
    QVERIFY(source);
    QCOMPARE(source->kind(), "midi");
    QCOMPARE(source->format(), (AudioFormat{kMidiRate, 2}));

    const std::int64_t delay = limiterDelay();
    const std::vector<float> pcm = render(*source, 3600 * kMidiRate, 8192);
    const auto frames = static_cast<std::int64_t>(pcm.size() / 2);
    float out[2];
    QCOMPARE(source->read(out, 1), std::int64_t{0});
    QVERIFY2(source->length() >= frames, "the length shown is shorter than what plays");

    const double seconds = double(frames) / kMidiRate;
    const double endLevel = rms(pcm, std::max<std::int64_t>(0, frames - kMidiRate / 20), frames);
    if (fluidsynth > 0 && timidity > 0) {
        const QString what = QString("%1 s, ending at RMS %2; fluidsynth %3 s, timidity %4 s")
                                 .arg(seconds)
                                 .arg(endLevel)
                                 .arg(fluidsynth)
                                 .arg(timidity);
        QVERIFY2(seconds <= std::max(fluidsynth, timidity) + 0.05, qPrintable(what));
        QVERIFY2(seconds >= std::min(fluidsynth, timidity) - 1.0 || endLevel < 1e-3, qPrintable(what));
    }
    QVERIFY2(endLevel < 1e-2, qPrintable(QString("it stops while it still sounds (RMS %1)").arg(endLevel)));

    std::int64_t firstNote = -1, lastNote = -1;
    for (const smf::Event& e : song.events)
        if ((e.status & 0xF0) == 0x90 && e.data2 > 0) {
            if (firstNote < 0)
                firstNote = e.frame;
            lastNote = e.frame;
        }
    if (firstNote < 0) {
        // Nothing sounds (note-ons of velocity 0 are note-offs): every such
        // file ends at once, after the tail alone, however long its events run.
        QVERIFY(rms(pcm, 0, frames) < 1e-4);
        QCOMPARE(frames, std::int64_t(std::llround(smf::kTailSeconds * kMidiRate)) + delay);
    } else {
        QVERIFY2(frames > lastNote + delay,
                 qPrintable(QString("%1 frames; the last note starts at %2").arg(frames).arg(lastNote + delay)));
        const double level = rms(pcm, firstNote + delay, std::min(frames, song.soundEnd + kMidiRate / 2));
        QVERIFY2(level > 2e-3, qPrintable(QString::number(level)));
    }
}

// Events apply at their frame: nothing sounds before the note, and the note
// sounds within one FluidSynth block (64 frames) of it.
void TestMidi::noteStartsAtItsFrame()
{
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
    QVERIFY(first >= noteFrame + limiterDelay());
    QVERIFY2(first < noteFrame + limiterDelay() + 64 + 32, qPrintable(QString::number(first)));
}

// The note's piano sound has died away long before its note-off, 150 hours
// on: the song ends then (plus the reverb's ring-out), although the file's
// own end, and the length it reports, lie 150 hours away.
void TestMidi::heldNoteEndsOnceItHasDiedAway()
{
    auto source = open(heldPianoNote());
    QVERIFY(source);
    QVERIFY(source->length() > std::int64_t(149) * 3600 * kMidiRate);
    const std::vector<float> pcm = render(*source, std::int64_t(600) * kMidiRate, 65536);
    const auto frames = static_cast<std::int64_t>(pcm.size() / 2);
    QVERIFY2(frames < 60 * kMidiRate, qPrintable(QString("%1 s").arg(double(frames) / kMidiRate)));
    QVERIFY(rms(pcm, 0, kMidiRate) > 1e-2); // it did sound
    // What comes after the last voice is the reverb's tail, dying away.
    const auto ringOut = static_cast<std::int64_t>(kRingOutSeconds * kMidiRate);
    QVERIFY(rms(pcm, frames - ringOut / 2, frames) < 1e-4);
}

// General MIDI pieces at the level of other music: near -20 dBFS RMS, the
// quiet ones (one soft instrument) lower, as on a record; and whatever a file
// stacks, nothing above -0.3 dBFS.
void TestMidi::loudnessIsThatOfOtherMusic_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("lowestRms");  // dBFS
    QTest::addColumn<double>("highestRms"); // dBFS
    const QString pb = CORVANE_DATA_DIR "/debian/pianobooster/";
    QTest::newRow("a tune with accompaniment") << pb + "01-StartWithMiddleC.mid" << -25.0 << -16.0;
    QTest::newRow("a round") << pb + "04-FrereJacques.mid" << -25.0 << -16.0;
    QTest::newRow("a piece for an ensemble") << CORVANE_DATA_DIR "/github/mutagen/sample.mid" << -25.0 << -16.0;
    QTest::newRow("chords across channels") << kJazz + "test-multichannel-chords-0.mid" << -25.0 << -16.0;
    QTest::newRow("a solo scale, quieter") << kJazz + "test-c-major-scale.mid" << -32.0 << -20.0;
    QTest::newRow("percussion alone, quieter") << kJazz + "test-all-gm-percussion.mid" << -32.0 << -20.0;
    QTest::newRow("every GM sound, stacked") << kJazz + "test-all-gm-sounds.mid" << -20.0 << -8.0;
}

void TestMidi::loudnessIsThatOfOtherMusic()
{
    QFETCH(QString, path);
    QFETCH(double, lowestRms);
    QFETCH(double, highestRms);
    auto source = open(readFile(path));
    QVERIFY(source);
    const Level l = level(render(*source, 400 * kMidiRate, 8192));
    qInfo("%s: %.1f LUFS, RMS %.1f dBFS, peak %.2f dBFS", qPrintable(QFileInfo(path).fileName()), l.lufs, l.rmsDb,
          l.peakDb);
    QVERIFY2(l.rmsDb >= lowestRms && l.rmsDb <= highestRms, qPrintable(QString::number(l.rmsDb)));
    QVERIFY2(l.lufs >= lowestRms - 3 && l.lufs <= highestRms + 6, qPrintable(QString::number(l.lufs)));
    QVERIFY2(l.peakDb <= -0.3, qPrintable(QString::number(l.peakDb, 'f', 4)));
}

// A file whose loudest sample stays under the ceiling comes out exactly as
// FluidSynth rendered it at kMidiGain, behind the limiter's fixed delay.
void TestMidi::limiterLeavesAQuietFileAsTheSynthMadeIt()
{
    const QByteArray bytes = readFile(CORVANE_DATA_DIR "/debian/pianobooster/01-StartWithMiddleC.mid");
    auto synth = open(bytes, MidiOptions{.limit = false});
    auto limited = open(bytes);
    QVERIFY(synth && limited);
    const std::vector<float> raw = render(*synth, 100 * kMidiRate, 4096);
    const std::vector<float> out = render(*limited, 100 * kMidiRate, 1000);
    const Level l = level(raw);
    QVERIFY2(l.peakDb < -0.3, "the file must not reach the ceiling");
    QVERIFY2(l.rmsDb > -30, "and must not be silence");
    const auto delay = static_cast<std::size_t>(limiterDelay());
    QCOMPARE(out.size(), raw.size() + 2 * delay);
    for (std::size_t i = 0; i < 2 * delay; ++i)
        QCOMPARE(out[i], 0.0f);
    QVERIFY(std::equal(raw.begin(), raw.end(), out.begin() + 2 * delay));
}

void TestMidi::titleIsTheFirstTracksName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("format 1") << CORVANE_DATA_DIR "/debian/pianobooster/01-StartWithMiddleC.mid"
                              << "Start With Middle C";
    QTest::newRow("punctuation") << CORVANE_DATA_DIR "/github/mutagen/sample.mid"
                                 << "Wikipedia MIDI (extended)";
    QTest::newRow("format 2") << kJazz + "test-2-tracks-type-2.mid"
                              << "Standard MIDI file type 2";
    QTest::newRow("no name") << kJazz + "test-empty.mid"
                             << "";
}

void TestMidi::titleIsTheFirstTracksName()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    auto source = open(readFile(path));
    QVERIFY(source);
    QCOMPARE(QString::fromStdString(source->tags().title), title);
    QCOMPARE(QString::fromStdString(source->tags().artist), QString());
}

void TestMidi::readSizesDoNotChangeTheSound_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("chords") << readFile(kJazz + "test-multichannel-chords-3.mid");
    QTest::newRow("a held note, ended by its voice") << heldPianoNote();
}

void TestMidi::readSizesDoNotChangeTheSound()
{
    QFETCH(QByteArray, bytes);
    auto a = open(bytes);
    auto b = open(bytes);
    QVERIFY(a && b);
    const std::vector<float> big = render(*a, 60 * kMidiRate, 8192);
    const std::vector<float> small = render(*b, 60 * kMidiRate, 333);
    QVERIFY(big.size() > 2u * 5 * kMidiRate);
    QVERIFY(big == small);
}

void TestMidi::rewindRestartsExactly()
{
    const QByteArray bytes = readFile(CORVANE_DATA_DIR "/debian/pianobooster/01-StartWithMiddleC.mid");
    auto fresh = open(bytes);
    auto source = open(bytes);
    QVERIFY(fresh && source);
    const std::vector<float> reference = render(*fresh, 4 * kMidiRate, 4096);
    QVERIFY(rms(reference, 0, 4 * kMidiRate) > 1e-3);

    QVERIFY(source->rewind()); // before anything is read, as Load does before Play
    QVERIFY(render(*source, 3 * kMidiRate + 123, 1000).size() > 0);
    QVERIFY(source->rewind());
    QVERIFY(render(*source, 4 * kMidiRate, 777) == reference);

    render(*source, 100000000, 65536); // to the end
    QVERIFY(source->rewind());
    QVERIFY(render(*source, 4 * kMidiRate, 4096) == reference);
}

// A seek into the held note: the note is not played again (silence up to
// the next note-on, but for the -160 dB FluidSynth's reverb adds against
// denormals), and the next note sounds as it does when the song
// plays from the start, with the program, controllers and pitch bend set
// before the seek (the same song without them sounds far from it). A seek
// to 0 is a rewind, bit for bit.
void TestMidi::seekChasesTheStateAndReplaysNoNote()
{
    const QByteArray bytes = heldNoteThenAnother(true);
    auto reference = open(bytes);
    auto plain = open(heldNoteThenAnother(false));
    auto source = open(bytes);
    QVERIFY(reference && plain && source);
    const std::vector<float> all = render(*reference, 6 * kMidiRate, 4096);
    const std::vector<float> unset = render(*plain, 6 * kMidiRate, 4096);
    QCOMPARE(all.size(), std::size_t(2 * 6 * kMidiRate));
    QVERIFY(rms(all, 2 * kMidiRate, 3 * kMidiRate) > 1e-2); // the held note sounds there

    render(*source, kMidiRate, 1000);
    QVERIFY(source->seek(2 * kMidiRate));
    const std::vector<float> after = render(*source, 4 * kMidiRate, 777);
    QCOMPARE(after.size(), all.size() - 2 * 2 * kMidiRate);
    const std::int64_t next = 2 * kMidiRate + limiterDelay(); // E4, counted from the seek
    for (std::int64_t i = 0; i < 2 * next; ++i)
        QVERIFY2(std::fabs(after[i]) < 1e-7f,
                 qPrintable(QString("frame %1 after the seek sounds: %2").arg(i / 2).arg(after[i])));

    // The second note, from the seek and from the start, sounds the same
    // but for the held note's reverb, which the seek left out.
    auto difference = [&](const std::vector<float>& pcm, std::int64_t offset) {
        double diff = 0, level = 0;
        for (std::int64_t i = 2 * next; i < 2 * (next + 2 * kMidiRate / 5); ++i) {
            const double want = all[i + 2 * offset], got = pcm[i];
            diff += (got - want) * (got - want);
            level += want * want;
        }
        return std::sqrt(diff / level);
    };
    const double chased = difference(after, 2 * kMidiRate);
    const double without =
        difference(std::vector<float>(unset.begin() + 2 * 2 * kMidiRate, unset.end()), 2 * kMidiRate);
    qInfo("the second note after the seek differs by %.4f of its level; without the state set before it, by %.2f",
          chased, without);
    QVERIFY(chased < 0.02);
    QVERIFY(without > 0.3);

    QVERIFY(source->seek(0));
    QVERIFY(render(*source, 6 * kMidiRate, 4096) == all);
}

// Two sources, each opened and read on its own thread, sound the same as one
// alone.
void TestMidi::twoSourcesRenderAtOnce()
{
    const QByteArray bytes = readFile(kJazz + "test-all-gm-sounds.mid");
    auto reference = open(bytes);
    QVERIFY(reference);
    const std::int64_t frames = 20 * kMidiRate;
    const std::vector<float> expected = render(*reference, frames, 4096);

    std::vector<float> out[2];
    auto work = [&](int i, std::int64_t chunk) {
        OpenResult r = openMidi(view(bytes));
        if (r.source)
            out[i] = render(*r.source, frames, chunk);
    };
    std::thread t0(work, 0, 1024);
    std::thread t1(work, 1, 3000);
    t0.join();
    t1.join();
    QVERIFY(out[0] == expected);
    QVERIFY(out[1] == expected);
}

// The part of the SoundFont that a song reaches (sf2_part.h) sounds as the
// whole SoundFont does, bit for bit, from the start and after a seek: a
// piano song, drums with a GM reset, melody and drums switched by bank
// select, GS and GM2 SysEx and banks, a channel made drums by GS SysEx.
void TestMidi::partSoundsAsTheWholeSoundFont_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("seconds"); // rendered from the start; from the seek, as much again
    QTest::newRow("piano") << QString(CORVANE_DATA_DIR "/debian/pianobooster/01-StartWithMiddleC.mid") << 4.0;
    QTest::newRow("percussion") << kJazz + "test-all-gm-percussion.mid" << 8.0;
    QTest::newRow("bank select") << kJazz + "test-control-00-20-bank-select.mid" << 6.0;
    QTest::newRow("GS") << kJazz + "test-gs-doggy-01-00-7b.mid" << 2.0;
    QTest::newRow("GS drum part") << kJazz + "test-sysex-gs-40-1x-15-drum-part-change.mid" << 6.0;
    QTest::newRow("GM2") << kJazz + "test-gm2-doggy-78-00-38-4c.mid" << 2.0;
}

void TestMidi::partSoundsAsTheWholeSoundFont()
{
    QFETCH(QString, path);
    QFETCH(double, seconds);
    const QByteArray bytes = readFile(path);
    const smf::ParseResult parsed = smf::parse(view(bytes), kMidiRate);
    QVERIFY(parsed.song);
    QVERIFY2(songPart(*parsed.song), "the installed SoundFont could not be taken apart");
    auto part = open(bytes);
    auto whole = open(bytes, {.limit = true, .wholeSoundFont = true});
    QVERIFY(part && whole);
    const auto frames = static_cast<std::int64_t>(seconds * kMidiRate);
    const std::vector<float> expected = render(*whole, frames, 4096);
    QVERIFY(*std::max_element(expected.begin(), expected.end()) > 1e-2f);
    QVERIFY(render(*part, frames, 4096) == expected);
    QVERIFY(part->seek(frames / 3) && whole->seek(frames / 3));
    QVERIFY(render(*part, frames, 1000) == render(*whole, frames, 1000));
}

// The part holds the samples of what the song plays and no more: one piano
// key takes a sliver of the SoundFont, every key of every preset all of it.
void TestMidi::partHoldsWhatTheSongReaches()
{
    const std::optional<Sf2Headers> headers = Sf2Headers::read(findSoundFont(defaultSoundFontSearch()));
    QVERIFY(headers);
    const auto all = Sf2Part::make(*headers, std::vector<KeySet>(headers->presets().size(), KeySet().set()));
    QVERIFY2(all, "a sample of the installed SoundFont cannot be carried");

    const QByteArray bytes = restThenNote();
    const auto part = songPart(*smf::parse(view(bytes), kMidiRate).song);
    QVERIFY(part);
    QVERIFY(part->samples() >= 1);
    qInfo("C4 on the piano: %d samples, %.2f MB of %.1f MB", part->samples(), part->sampleBytes() / 1e6,
          all->sampleBytes() / 1e6);
    QVERIFY(part->sampleBytes() * 100 < all->sampleBytes());
    QVERIFY(part->size() < part->sampleBytes() + 100000); // the headers of the presets alone

    const smf::Song nothing = *smf::parse(view(QByteArray::fromHex("4d546864000000060000000100604d54726b00000004"
                                                                   "00ff2f00")),
                                          kMidiRate)
                                   .song;
    const auto silent = songPart(nothing);
    QVERIFY(silent);
    QCOMPARE(silent->samples(), 0); // the piano and the drum kit every channel starts with: no sample
}

// A SoundFont whose chunks do not hold together is not taken apart (a
// synth then loads the whole file, as FluidSynth sees fit): the first bytes
// of the installed one, cut inside its sample chunk or its header, a RIFF
// file of another kind, an empty file.
void TestMidi::brokenSoundFontIsNotTakenApart_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QFile real(QString::fromStdString(findSoundFont(defaultSoundFontSearch())));
    QVERIFY(real.open(QIODevice::ReadOnly));
    const QByteArray head = real.read(1 << 20);
    QTest::newRow("cut in its samples") << head;
    QTest::newRow("cut in its header") << head.left(10);
    QTest::newRow("another RIFF kind") << QByteArray("RIFF\x04\0\0\0WAVE", 12);
    QTest::newRow("empty") << QByteArray();
}

void TestMidi::brokenSoundFontIsNotTakenApart()
{
    QFETCH(QByteArray, bytes);
    const QString path = CORVANE_TEST_TMP "/midi-broken.sf2";
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
    f.close();
    QVERIFY(!Sf2Headers::read(path.toStdString()));
    QVERIFY(!Sf2Headers::read(CORVANE_TEST_TMP "/midi-not-there.sf2"));
}

void TestMidi::findsTheInstalledSoundFont()
{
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

void TestMidi::noSoundFontNamesThePackage()
{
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
