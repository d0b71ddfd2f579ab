// The media device against a sound server that dies, comes back or is
// missing: nothing crashes or hangs, and Play plays again once it is there.
// The same for our PipeWire output against a PipeWire daemon of the test's
// own (with WirePlumber and pipewire-pulse, whose monitor is recorded).

#include "media/device.h"
#include "media/engine.h"
#include "support/pipewireserver.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"
#include "support/stderrcapture.h"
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

#ifndef CORVANE_TEST_TIMING
#define CORVANE_TEST_TIMING 1
#endif
// How soon our PipeWire stream sounds again after a stall, at most: past
// the stall's half second, the graph's delay, the guard's look (every
// 0.2 s) and a new stream's start (0.65 to 0.8 s measured). Under the
// sanitizers only a guard that never fires fails it. PulseAudio's guard
// looks every 0.5 s and its pipe sink holds 0.35 s: 1 to 2 s, now and
// then up to 4 s beside another test; it keeps the wait of 5 s.
constexpr double kBackWithinMs = CORVANE_TEST_TIMING ? 2000 : 5000;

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

// The row's server, played into by the output that goes with it: a private
// PulseAudio through our PulseAudio output, or a private PipeWire (its
// daemon alone killed, frozen or restarted) through our PipeWire output.
class FaultyServer {
  public:
    explicit FaultyServer(const QString& row) : pipeWire_(row == "PipeWire") {}
    ~FaultyServer()
    {
        thaw();
        qunsetenv("PIPEWIRE_REMOTE");
    }

    bool start()
    {
        if (!pipeWire_)
            return pulse_.start();
        if (!pw_.start())
            return false;
        qputenv("CORVANE_OUTPUT", "pipewire");
        qputenv("PIPEWIRE_REMOTE", pw_.remote().toUtf8());
        return true;
    }
    void kill() { pipeWire_ ? pw_.killDaemon() : pulse_.kill(); }
    bool startAgain() { return pipeWire_ ? pw_.restartDaemon() : pulse_.start(); }
    // Makes the server stop playing our stream, which it keeps (see
    // aStalledStreamPlaysAgainByItself).
    bool stallOurStream() { return pipeWire_ ? unlinkOurStream() : moveOurStreamToAStuckSink(); }
    void freeze()
    {
        pipeWire_ ? pw_.freeze() : pulse_.freeze();
        frozen_ = true;
    }
    void thaw()
    {
        if (frozen_)
            pipeWire_ ? pw_.thaw() : pulse_.thaw();
        frozen_ = false;
    }
    static const char* sink() { return PrivateSoundServer::kSink; }

  private:
    bool moveOurStreamToAStuckSink()
    {
        int rc = -1;
        if (stuckModule_.isEmpty()) {
            const QString fifo = QStringLiteral(CORVANE_TEST_TMP "/faults/stalling.fifo");
            QFile::remove(fifo);
            stuckModule_ =
                pactl(pulse_, {"load-module", "module-pipe-sink", "sink_name=stalling_sink", "file=" + fifo}, &rc)
                    .trimmed();
            if (rc != 0)
                return false;
        }
        QString index;
        for (const QString& entry : pactl(pulse_, {"list", "sink-inputs"}, &rc).split("Sink Input #"))
            if (entry.contains("application.name = \"Corvane\""))
                index = entry.section('\n', 0, 0).trimmed();
        pactl(pulse_, {"move-sink-input", index, "stalling_sink"}, &rc);
        return !index.isEmpty() && rc == 0;
    }
    // Every link from our stream's ports ("corvane:...") removed.
    bool unlinkOurStream()
    {
        QProcess list;
        list.start("pw-link", {"-l"});
        if (!list.waitForFinished(5000))
            return false;
        QString port;
        int removed = 0;
        for (const QString& line : QString::fromLocal8Bit(list.readAllStandardOutput()).split('\n')) {
            if (!line.startsWith(' ')) {
                port = line.trimmed();
            } else if (port.startsWith("corvane:") && line.contains("|->")) {
                const QString to = line.section("|->", 1).trimmed();
                removed += QProcess::execute("pw-link", {"-d", port, to}) == 0;
            }
        }
        return removed > 0;
    }

    bool pipeWire_;
    bool frozen_ = false;
    QString stuckModule_;
    PrivateSoundServer pulse_;
    PrivatePipeWire pw_{1024, false};
};

void addServerRows()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("PulseAudio") << "PulseAudio";
    QTest::newRow("PipeWire") << "PipeWire";
}

} // namespace

class SoundServerFaultsTest : public QObject {
    Q_OBJECT
  private slots:
    void init()
    {
        // No falling back to ALSA: the fault must show.
        qputenv("CORVANE_OUTPUT", "pulse");
        if (QString(QTest::currentDataTag()).startsWith("PipeWire")) {
            if (!PrivatePipeWire::available())
                QSKIP("needs pipewire, wireplumber and pipewire-pulse");
        } else if (QStandardPaths::findExecutable("pulseaudio").isEmpty()) {
            QSKIP("needs pulseaudio");
        }
    }

    void survivesTheServerDyingAndPlaysAgainWhenItIsBack_data() { addServerRows(); }
    void survivesTheServerDyingAndPlaysAgainWhenItIsBack()
    {
        QFETCH(QString, server);
        FaultyServer faulty(server);
        QVERIFY(faulty.start());
        Device device;
        openAndPlay(device);
        QTRY_COMPARE(device.engine().state(), State::Playing);
        QTRY_VERIFY(device.heardFrame() > 4800); // a tenth of a second has gone out

        faulty.kill();
        QTRY_VERIFY_WITH_TIMEOUT(device.engine().state() != State::Playing, 10000);

        QVERIFY(faulty.startAgain());
        qputenv("CORVANE_SINK", FaultyServer::sink());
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

    // A stream that its server stops playing while the device says Playing
    // is started again by the output from the frame last heard, on a stream
    // the server routes anew: the sound comes back by itself, and the line
    // that says so comes once however often it stalls. PulseAudio's stream
    // is moved to a sink that writes into a pipe nobody reads, which stops
    // once the pipe is full; our PipeWire stream has its links to the sink
    // removed (pw-link -d), which leaves it out of the graph (without the
    // guard the sink then stays silent: 5 s measured, pw-play alike).
    void aStalledStreamPlaysAgainByItself_data() { addServerRows(); }
    void aStalledStreamPlaysAgainByItself()
    {
        QFETCH(QString, server);
        FaultyServer faulty(server);
        QVERIFY(faulty.start());
        if (server == "PipeWire" && QStandardPaths::findExecutable("pw-link").isEmpty())
            QSKIP("needs pw-link");
        qputenv("CORVANE_SINK", FaultyServer::sink());
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        StderrCapture err(QStringLiteral(CORVANE_TEST_TMP "/faults/stall-stderr.txt"));
        Device device;
        openAndPlay(device);
        QVERIFY2(rec.waitAbove(0, 0.1f) >= 0, "no sound arrived");
        for (int stall = 0; stall < 2; ++stall) {
            QVERIFY(faulty.stallOurStream());
            const long quiet = rec.waitSilence(rec.frames(), SinkRecorder::kRate / 10);
            QVERIFY2(quiet >= 0, "the stalled stream still sounded at the sink");
            // 0.5 s past the latency, the guard's look, and a new stream.
            const long back = rec.waitAbove(std::size_t(quiet), 0.1f, 5000);
            QVERIFY2(back >= 0, "the stalled stream never played again");
            const double ms = double(back - quiet) * 1000 / SinkRecorder::kRate;
            qInfo("stall %d: sound again %.0f ms after the sink fell silent", stall + 1, ms);
            if (server == "PipeWire")
                QVERIFY2(ms < kBackWithinMs, qPrintable(QString("sound again only after %1 ms").arg(ms)));
            QCOMPARE(device.engine().state(), State::Playing);
            const std::int64_t heard = device.heardFrame();
            // A second, whole: the new stream is not taken for a stalled one
            // (a second stall plays its stream longer than the new one had).
            QVERIFY(rec.waitFrames(SinkRecorder::kRate));
            const long gap = rec.waitSilence(std::size_t(back), SinkRecorder::kRate / 100, 0);
            QVERIFY2(gap < 0 || gap > back + SinkRecorder::kRate, "the sound stopped again once it was back");
            QVERIFY2(device.heardFrame() >= heard + SinkRecorder::kRate * 4 / 10, "the heard frame did not run on");
        }
        write(device, "Close");
        device.waitIdle();
        QCOMPARE(err.text().count("corvane: the sound server stopped playing the stream; starting it again\n"), 1);
    }

    // The engine's waits on a frozen server have deadlines: it gets
    // through every word while the server is still frozen, and the writes
    // only queue. Also once the stall guard has found the frozen stream
    // (its new stream is not taken: the output is lost, bounded).
    void aFrozenServerDoesNotBlockTheEngine_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("stillMs"); // how long the frozen server plays nothing before the words
        QTest::newRow("PulseAudio") << "PulseAudio" << 0;
        QTest::newRow("PipeWire") << "PipeWire" << 0;
        QTest::newRow("PipeWire, after the stall guard's look") << "PipeWire" << 1500;
    }
    void aFrozenServerDoesNotBlockTheEngine()
    {
        QFETCH(QString, server);
        QFETCH(int, stillMs);
        FaultyServer faulty(server);
        QVERIFY(faulty.start());
        Device device;
        openAndPlay(device);
        QTRY_COMPARE(device.engine().state(), State::Playing);
        faulty.freeze();
        QTest::qWait(stillMs);
        for (const char* w : {"Pause", "Pause", "Stop", "Prev", "Play", "Close"})
            write(device, w);
        QTRY_COMPARE_WITH_TIMEOUT(device.engine().state(), State::Closed, 15000);
        faulty.thaw();
        device.waitIdle();
        QCOMPARE(device.engine().state(), State::Closed);
    }
};

QTEST_GUILESS_MAIN(SoundServerFaultsTest)
#include "test_sound_server_faults.moc"
