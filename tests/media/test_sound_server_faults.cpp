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
