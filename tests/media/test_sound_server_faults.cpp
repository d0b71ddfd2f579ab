// The media device against a sound server that dies, comes back or is
// missing: nothing crashes or hangs, and Play plays again once it is there.
// The same for our PipeWire output against a PipeWire daemon of the test's
// own (with WirePlumber and pipewire-pulse, whose monitor is recorded).

#include "media/device.h"
#include "media/engine.h"
#include "support/pipewireserver.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"
#include "support/tones.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <sndfile.h>

#include <cmath>

using namespace corvane;
using namespace corvane::media;

namespace {

QString toneFile()
{
    return writeTone(QStringLiteral(CORVANE_TEST_TMP "/faults/tone.wav"), 48000, 1, 30, 12000);
}

void write(Device& d, const char* word)
{
    QCOMPARE(d.put(kCommandId, Variant(word)), Status::Ok);
}

void openAndPlay(Device& d)
{
    QCOMPARE(d.put(kPathId, Variant(toneFile())), Status::Ok);
    write(d, "Open");
    write(d, "Play");
}

// pactl against `server`: its output, and its exit status in `rc`.
QString pactl(const PrivateSoundServer& server, QStringList args, int* rc)
{
    QProcess p;
    p.start("pactl", QStringList{"-s", server.server()} + args);
    const bool done = p.waitForFinished(5000);
    *rc = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

} // namespace

class SoundServerFaultsTest : public QObject {
    Q_OBJECT
  private slots:
    void init()
    {
        if (QStandardPaths::findExecutable("pulseaudio").isEmpty())
            QSKIP("needs pulseaudio");
        qputenv("CORVANE_OUTPUT", "pulse"); // no falling back to ALSA: the fault must show
    }

    void survivesTheServerDyingAndPlaysAgainWhenItIsBack()
    {
        PrivateSoundServer server;
        QVERIFY(server.start());
        Device device;
        openAndPlay(device);
        QTRY_COMPARE(device.engine().state(), State::Playing);
        QTRY_VERIFY(device.heardFrame() > 4800); // a tenth of a second has gone out

        server.kill();
        QTRY_VERIFY_WITH_TIMEOUT(device.engine().state() != State::Playing, 10000);

        QVERIFY(server.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        const std::size_t before = rec.frames();
        write(device, "Prev");
        write(device, "Play");
        QTRY_COMPARE(device.engine().state(), State::Playing);
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        QVERIFY2(rec.firstAbove(before, 0.1f) >= 0, "no sound after the server came back");
        write(device, "Close");
        device.waitIdle();
    }

    void noServerAtStartThenPlayOnceItIsThere()
    {
        PrivateSoundServer server;
        qputenv("PULSE_SERVER", server.server().toUtf8()); // nobody listens there yet
        Device device;
        openAndPlay(device);
        device.waitIdle();
        QCOMPARE(device.engine().state(), State::Stopped); // the Play could not sound

        QVERIFY(server.start());
        write(device, "Prev");
        write(device, "Play");
        device.waitIdle();
        QCOMPARE(device.engine().state(), State::Playing);
        write(device, "Close");
        device.waitIdle();
    }

    void thePipeWireOutputSurvivesTheDaemonDyingAndPlaysAgainWhenItIsBack()
    {
        if (!PrivatePipeWire::available())
            QSKIP("needs pipewire, wireplumber and pipewire-pulse");
        PrivatePipeWire server(1024, false);
        QVERIFY(server.start());
        qputenv("CORVANE_OUTPUT", "pipewire");
        qputenv("PIPEWIRE_REMOTE", server.remote().toUtf8());
        auto restore = qScopeGuard([] { qunsetenv("PIPEWIRE_REMOTE"); });
        Device device;
        openAndPlay(device);
        QTRY_COMPARE(device.engine().state(), State::Playing);
        QTRY_VERIFY(device.heardFrame() > 4800); // a tenth of a second has gone out

        server.killDaemon();
        QTRY_VERIFY_WITH_TIMEOUT(device.engine().state() != State::Playing, 10000);

        QVERIFY(server.restartDaemon());
        qputenv("CORVANE_SINK", PrivatePipeWire::kSink);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        const std::size_t before = rec.frames();
        write(device, "Prev");
        write(device, "Play");
        QTRY_COMPARE(device.engine().state(), State::Playing);
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        QVERIFY2(rec.firstAbove(before, 0.1f) >= 0, "no sound after the daemon came back");
    }

    // A stream that its server stops reading while the device says Playing
    // (moved here to a sink that writes into a pipe nobody reads, which
    // stops once the pipe is full: a stall of the server's, whatever its
    // cause) is started again by the output from the frame last heard, on a
    // stream the server routes anew: the sound comes back by itself.
    void aStalledStreamPlaysAgainByItself()
    {
        PrivateSoundServer server;
        QVERIFY(server.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        Device device;
        openAndPlay(device);
        QVERIFY2(rec.waitAbove(0, 0.1f) >= 0, "no sound arrived");

        int rc = -1;
        const QString fifo = QStringLiteral(CORVANE_TEST_TMP "/faults/stalling.fifo");
        QFile::remove(fifo);
        const QString module =
            pactl(server, {"load-module", "module-pipe-sink", "sink_name=stalling_sink", "file=" + fifo}, &rc)
                .trimmed();
        QCOMPARE(rc, 0);
        auto unload = qScopeGuard([&] { pactl(server, {"unload-module", module}, &rc); });
        QString index;
        for (const QString& entry : pactl(server, {"list", "sink-inputs"}, &rc).split("Sink Input #"))
            if (entry.contains("application.name = \"Corvane\""))
                index = entry.section('\n', 0, 0).trimmed();
        QVERIFY(!index.isEmpty());
        pactl(server, {"move-sink-input", index, "stalling_sink"}, &rc);
        QCOMPARE(rc, 0);

        const long quiet = rec.waitSilence(rec.frames(), SinkRecorder::kRate / 10);
        QVERIFY2(quiet >= 0, "the moved stream still sounded at the sink");
        // 0.5 s past the latency, a timing reply or two, and a new stream.
        const long back = rec.waitAbove(std::size_t(quiet), 0.1f, 5000);
        QVERIFY2(back >= 0, "the stalled stream never played again");
        qInfo("sound again %.0f ms after the sink fell silent", double(back - quiet) * 1000 / SinkRecorder::kRate);
        QCOMPARE(device.engine().state(), State::Playing);
        const std::int64_t heard = device.heardFrame();
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        QVERIFY2(device.heardFrame() >= heard + SinkRecorder::kRate * 4 / 10, "the heard frame did not run on");
        write(device, "Close");
        device.waitIdle();
    }

    void aFrozenPipeWireDaemonDoesNotBlockTheWrites()
    {
        if (!PrivatePipeWire::available())
            QSKIP("needs pipewire, wireplumber and pipewire-pulse");
        PrivatePipeWire server(1024, false);
        QVERIFY(server.start());
        qputenv("CORVANE_OUTPUT", "pipewire");
        qputenv("PIPEWIRE_REMOTE", server.remote().toUtf8());
        auto restore = qScopeGuard([&] {
            server.thaw();
            qunsetenv("PIPEWIRE_REMOTE");
        });
        Device device;
        openAndPlay(device);
        QTRY_COMPARE(device.engine().state(), State::Playing);
        server.freeze();
        for (const char* w : {"Pause", "Pause", "Stop", "Prev", "Play", "Close"})
            write(device, w);
        // The engine's waits on the frozen daemon have deadlines: it gets
        // through every word while the daemon is still frozen.
        QTRY_COMPARE_WITH_TIMEOUT(device.engine().state(), State::Closed, 10000);
        server.thaw();
        device.waitIdle();
    }

    void aFrozenServerDoesNotBlockTheWrites()
    {
        PrivateSoundServer server;
        QVERIFY(server.start());
        Device device;
        openAndPlay(device);
        QTRY_COMPARE(device.engine().state(), State::Playing);
        server.freeze();
        // Writes only queue: they return while the engine may be stuck on
        // the frozen server.
        for (const char* w : {"Pause", "Pause", "Stop", "Prev", "Play", "Close"})
            write(device, w);
        server.thaw();
        device.waitIdle();
        QCOMPARE(device.engine().state(), State::Closed);
    }
};

QTEST_GUILESS_MAIN(SoundServerFaultsTest)
#include "test_sound_server_faults.moc"
