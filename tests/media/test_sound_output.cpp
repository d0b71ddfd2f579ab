// The media device into a real sound server: a null sink of this test's own
// server (no other test's sound reaches it), recorded from its monitor.

#include "media/device.h"
#include "media/engine.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"
#include "support/tones.h"

#include <QDir>
#include <QStandardPaths>
#include <QTest>

#include <sndfile.h>

#include <cmath>

using namespace corvane;
using namespace corvane::media;

namespace {

// Plays a generated tone through a real Device and judges it by what a recorder captures from the
// sink, not by the device's state alone. The private server is started once before the test and
// its sink named in the environment. The test then takes recorder positions around each command
// and checks the sound or silence after them.
QString toneFile(double seconds)
{
    return writeTone(QStringLiteral(CORVANE_TEST_TMP "/sound/tone-%1.wav").arg(seconds), 44100, 2, seconds, 12000);
}

// A failed QCOMPARE returns from this helper only: the failure is recorded, but the calling test
// carries on.
void write(Device& d, const char* word)
{
    QCOMPARE(d.put(kCommandId, Variant(word)), Status::Ok);
}

} // namespace

class SoundOutputTest : public QObject {
    Q_OBJECT
    PrivateSoundServer server_;

  private slots:
    void initTestCase()
    {
        // Skipping here, before the server is started, skips the whole class rather than failing
        // it on machines without the tools.
        for (const char* tool : {"pulseaudio", "pactl", "pacat", "parec"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));
        QVERIFY(server_.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
    }

    void soundArrivesPauseSilencesItAndPauseAgainResumes()
    {
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate)); // the sink is awake

        Device device;
        // Twenty seconds is meant to outlast the steps below, so that silence comes from the Pause
        // and not from the tone's end.
        device.put(kPathId, Variant(toneFile(20)));
        write(device, "Open");
        write(device, "Play");
        const std::size_t started = rec.frames();
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        QVERIFY2(rec.firstAbove(started, 0.1f) >= 0, "no sound arrived at the sink");
        const std::size_t sounding = rec.frames();
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 4));
        // A peak of 12000 out of 32768 is 0.37, an RMS of about 0.26, so 0.15 leaves room for
        // level differences but not for a broken-up tone.
        QVERIFY(rec.rms(sounding, rec.frames()) > 0.15); // a 440 Hz tone at -8.7 dB

        const std::size_t paused = rec.frames();
        write(device, "Pause");
        // Polled, since put may return before the engine has acted on the word.
        QTRY_COMPARE(device.engine().state(), State::Paused);
        // The recorder hears the sink a little late: wait for the silence
        // itself, then it must last.
        const long silent = rec.waitSilence(paused, SinkRecorder::kRate / 10);
        QVERIFY2(silent >= 0, "the sound did not stop");
        QVERIFY2(silent - long(paused) < long(SinkRecorder::kRate), "the sound went on for more than a second");
        QVERIFY(rec.waitUntil(silent + SinkRecorder::kRate / 2));
        // Comparing with 0.0 has no tolerance, so a single nonzero sample in the half second fails
        // it.
        QCOMPARE(rec.rms(silent, silent + SinkRecorder::kRate / 2), 0.0);

        const std::size_t again = rec.frames();
        write(device, "Pause");
        const long resumed = rec.waitAbove(again, 0.1f);
        QVERIFY2(resumed >= 0, "the second Pause did not resume");
        QVERIFY(rec.waitUntil(resumed + SinkRecorder::kRate / 2));
        // The first quarter second after the sound returns is left out, which keeps the resume's
        // ramp from lowering the level.
        QVERIFY(rec.rms(resumed + SinkRecorder::kRate / 4, resumed + SinkRecorder::kRate / 2) > 0.15);
        write(device, "Close");
        device.waitIdle();
    }
};

QTEST_GUILESS_MAIN(SoundOutputTest)
#include "test_sound_output.moc"
