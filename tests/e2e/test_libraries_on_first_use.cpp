// The real program links its sound output and its sampled, MPEG and Ogg
// decoders and maps FluidSynth only when a MIDI file needs it: its window up
// and idle, libpulse, libasound, libsndfile, libmpg123, libvorbisfile and
// libopusfile are mapped, no MIDI module, no
// FluidSynth; an MP3 plays and still brings no FluidSynth; a MIDI file loaded
// through the dialog plays at the sink, at the level of other music played
// the same way, and only then are the MIDI module and FluidSynth mapped. Read
// from the running program's /proc/<pid>/maps.

#include "support/desktop.h"
#include "support/maps.h"
#include "support/player.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include <cmath>

namespace {

const QString kMidi = QStringLiteral(CORVANE_DATA_DIR "/debian/pianobooster/04-FrereJacques.mid");
const QString kMp3 = QStringLiteral(CORVANE_DATA_DIR "/github/sdl_mixer-examples/music.mp3");

} // namespace

class LibrariesOnFirstUseTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PrivateSoundServer sound_;
    PlayerWindow app_{desktop_};

    // Loads `file` through File > Load and returns the RMS heard over 3 s
    // from `skip` seconds after its first sound; then stops it, and waits
    // for the silence at the sink.
    double playedLevel(SinkRecorder& rec, const QString& file, double skip)
    {
        const std::size_t chosen = rec.frames();
        if (!app_.chooseFromFileMenu("l") || !app_.choose(file) ||
            !rec.waitFrames(std::size_t((skip + 5) * SinkRecorder::kRate)))
            return -1;
        const long start = rec.firstAbove(chosen, 0.01f);
        const auto from = std::size_t(start + skip * SinkRecorder::kRate);
        const double level = start < 0 ? 0 : rec.rms(from, from + 3 * SinkRecorder::kRate);
        app_.clickStop();
        for (int waited = 0; waited < 5000; waited += 100) {
            const std::size_t mark = rec.frames();
            rec.waitFrames(SinkRecorder::kRate / 10);
            if (rec.rms(mark, rec.frames()) == 0)
                break;
        }
        return level;
    }

  private slots:
    void initTestCase()
    {
        for (const char* tool : {"Xvfb", "icewm", "xdotool", "xwininfo", "pulseaudio", "parec"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));
        QVERIFY(desktop_.start());
        QVERIFY(sound_.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
    }

    void cleanup() { app_.kill(); }

    void librariesAreMappedOnlyOnceAFileNeedsThem()
    {
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(app_.launch(sound_.server()));
        const qint64 pid = app_.process().processId();
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        QVERIFY(!mappedFile(pid, "libQt6Widgets").isEmpty()); // the maps are read at all
        for (const char* linked :
             {"libpulse", "libasound", "libsndfile", "libmpg123", "libsoxr", "libvorbisfile", "libopusfile"})
            QVERIFY2(!mappedFile(pid, linked).isEmpty(), linked);
        for (const char* lazy : {"libfluidsynth", "corvane-midi.so", "libinstpatch"})
            QVERIFY2(mappedFile(pid, lazy).isEmpty(), lazy);

        const double mp3 = playedLevel(rec, kMp3, 1.0);
        QVERIFY2(mp3 > 0.05, qPrintable(QString("MP3 at %1 RMS").arg(mp3)));
        QVERIFY(mappedFile(pid, "corvane-midi.so").isEmpty());
        QVERIFY(mappedFile(pid, "libfluidsynth").isEmpty());

        const double midi = playedLevel(rec, kMidi, 3.0); // past its count-in
        const QString module = mappedFile(pid, "corvane-midi.so");
        QVERIFY(!mappedFile(pid, "libfluidsynth").isEmpty());
        QCOMPARE(QFileInfo(module).canonicalPath(),
                 QFileInfo(CORVANE_BINARY_DIR "/lib/corvane/modules").canonicalFilePath());
        // Near the MP3's level to the listener, a pop mix: less than 10 dB
        // under it, and not above it. FluidSynth's own gain would leave the
        // MIDI file 15 dB and more below; the player sets kMidiGain
        // (sources/soundfont.h).
        qInfo("heard: MP3 at %.3f RMS, MIDI at %.3f RMS", mp3, midi);
        QVERIFY2(midi > mp3 / std::sqrt(10.0) && midi < mp3 * 1.4,
                 qPrintable(QString("MIDI at %1 RMS, MP3 at %2").arg(midi).arg(mp3)));
    }
};

QTEST_GUILESS_MAIN(LibrariesOnFirstUseTest)
#include "test_libraries_on_first_use.moc"
