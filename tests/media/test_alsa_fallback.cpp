// With no sound server answering, the device plays straight into ALSA's
// default device. The device here is ALSA's own `file` plugin, set up by an
// ALSA configuration of the test's own (ALSA_CONFIG_PATH): it writes every
// frame it is given to a file, in front of a `null` device, and the test
// reads back what arrived.
//
// A device that stops taking sound is the same plugin writing into a FIFO
// that the test holds open and never reads: once the FIFO is full, ALSA's
// drain blocks in the plugin. Stop and Close still end within the output's
// deadlines, and the worker left behind closes the device once the FIFO is
// read again.
//
// A device that stops playing without blocking is alsa-plugins' `pulse`
// device into a private PulseAudio, its stream moved there to a sink that
// writes into a pipe nobody reads: its delay stands still, and the stall
// guard starts it again (judged at the private server's null sink).

#include "media/device.h"
#include "media/output/alsa_output.h"
#include "support/signals.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"
#include "support/stderrcapture.h"
#include "support/tones.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::media;

namespace {

constexpr int kRate = 44100;

#ifndef CORVANE_TEST_TIMING
#define CORVANE_TEST_TIMING 1
#endif
// How soon a stalled device sounds again, at most: past the stall's half
// second and a period (125 ms), the guard's look, the device started again
// and a period queued before it starts. Under the sanitizers only a guard
// that never fires fails it.
constexpr double kBackWithinMs = CORVANE_TEST_TIMING ? 2500 : 6000;

QString tmpPath(const QString& name)
{
    return QStringLiteral(CORVANE_TEST_TMP "/alsa/") + name;
}

void write(Device& d, const char* word)
{
    QCOMPARE(d.put(kCommandId, Variant(word)), Status::Ok);
}

// What the file plugin received, as 32-bit floats.
std::vector<float> arrived()
{
    QFile f(tmpPath("arrived.raw"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    std::vector<float> s(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(s.data(), bytes.constData(), s.size() * sizeof(float));
    return s;
}

} // namespace

class AlsaFallbackTest : public QObject {
    Q_OBJECT

    std::vector<float> ramp_;
    PrivateSoundServer pulse_; // started by the test that plays through it

    // Plays the ramp to its end and closes, so the plugin has written all.
    void playToTheEnd(Device& device)
    {
        QCOMPARE(device.put(kPathId, Variant(tmpPath("ramp.wav"))), Status::Ok);
        write(device, "Open");
        write(device, "Play");
        device.waitIdle();
        QTRY_COMPARE_WITH_TIMEOUT(device.state(), State::Ended, 10000);
    }

  private slots:
    void initTestCase()
    {
        QDir().mkpath(tmpPath(""));
        QFile conf(tmpPath("asound.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(QStringLiteral("pcm.!default {\n"
                                  "    type file\n"
                                  "    slave.pcm \"discard\"\n"
                                  "    file \"%1\"\n"
                                  "    format \"raw\"\n"
                                  "}\n"
                                  "pcm.discard {\n"
                                  "    type null\n"
                                  "}\n"
                                  "pcm.at48k {\n"
                                  "    type plug\n"
                                  "    slave { pcm \"discard\" rate 48000 }\n"
                                  "}\n"
                                  "pcm.stuck {\n"
                                  "    type file\n"
                                  "    slave.pcm \"discard\"\n"
                                  "    file \"%2\"\n"
                                  "    format \"raw\"\n"
                                  "}\n"
                                  "pcm.viapulse {\n"
                                  "    type pulse\n"
                                  "    server \"%3\"\n"
                                  "}\n")
                       .arg(tmpPath("arrived.raw"), tmpPath("unread.fifo"), pulse_.server())
                       .toUtf8());
        conf.close();
        // ALSA reads its configuration once, on first use: before any device.
        qputenv("ALSA_CONFIG_PATH", tmpPath("asound.conf").toUtf8());
        // Nothing listens at this address: no server answers.
        qputenv("PULSE_SERVER", ("unix:" + tmpPath("no-server")).toUtf8());
        qunsetenv("CORVANE_OUTPUT");
        // A ramp whose every sample differs, never reaching 1.
        ramp_ = writeSignal(tmpPath("ramp.wav"), kRate, 0.5,
                            [](std::int64_t i) { return double(i % 20000) / 20000.0 - 0.5; });
    }

    // The rate a device plays at without converting is the one the engine
    // converts to; a device that takes any rate (the file plugin here) gets
    // the file's own, frame for frame.
    void theDeviceSaysTheRateItPlaysAt()
    {
        QCOMPARE(AlsaOutput("at48k").nativeRate(), 48000);
        QCOMPARE(AlsaOutput("default").nativeRate(), 0);
        QCOMPARE(AlsaOutput("no-such-device").nativeRate(), 0);
    }

    void everyFrameArrivesInOrder()
    {
        QFile::remove(tmpPath("arrived.raw"));
        Device device;
        playToTheEnd(device);
        write(device, "Close");
        device.waitIdle();
        const auto got = arrived();
        QCOMPARE(got.size(), ramp_.size());
        QVERIFY(got == ramp_); // bit-exact: a start from the first frame has no ramp of its own
    }

    void theVolumeIsAppliedAsASoundServerWould()
    {
        QFile::remove(tmpPath("arrived.raw"));
        Device device;
        device.setVolume(0.5);
        playToTheEnd(device);
        write(device, "Close");
        device.waitIdle();
        const auto got = arrived();
        QCOMPARE(got.size(), ramp_.size());
        // A mixer's 50% is 0.125 in amplitude (the cubic curve).
        for (std::size_t i = 0; i < got.size(); i += 997)
            QVERIFY(std::fabs(got[i] - ramp_[i] * 0.125f) < 1e-6f);
    }

    void playsAgainFromTheFirstFrameAfterTheEnd()
    {
        QFile::remove(tmpPath("arrived.raw"));
        Device device;
        playToTheEnd(device);
        write(device, "Prev");
        write(device, "Play");
        device.waitIdle();
        QTRY_COMPARE_WITH_TIMEOUT(device.state(), State::Ended, 10000);
        write(device, "Close");
        device.waitIdle();
        const auto got = arrived();
        QCOMPARE(got.size(), 2 * ramp_.size());
        QVERIFY(std::equal(ramp_.begin(), ramp_.end(), got.begin()));
        QVERIFY(std::equal(ramp_.begin(), ramp_.end(), got.begin() + std::ptrdiff_t(ramp_.size())));
    }

    void aDeviceThatBlocksInItsDrainDoesNotHangTheEngine()
    {
        // 0.5 s of float stereo is three times what the FIFO holds: the
        // plugin hands it over in its drain, and blocks there.
        const QByteArray fifo = QFile::encodeName(tmpPath("unread.fifo"));
        ::unlink(fifo.constData());
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // held, not read
        QVERIFY(reader >= 0);
        {
            Device device(std::make_unique<AlsaOutput>("stuck"));
            QCOMPARE(device.put(kPathId, Variant(tmpPath("ramp.wav"))), Status::Ok);
            write(device, "Open");
            write(device, "Play");
            device.waitIdle();
            QTest::qWait(300); // the ramp is written; the drain at its end has blocked
            QCOMPARE(device.state(), State::Playing);

            QElapsedTimer took;
            took.start();
            write(device, "Stop");
            device.waitIdle();
            const qint64 stopMs = took.restart();
            write(device, "Close");
            device.waitIdle();
            const qint64 closeMs = took.elapsed();
            qInfo("Stop took %lld ms, Close %lld ms", stopMs, closeMs);
            // The halt's wait and the join's wait, each with a second to spare.
            QVERIFY2(stopMs < AlsaOutput::kHaltWaitMs + 1000, qPrintable(QString("Stop took %1 ms").arg(stopMs)));
            QVERIFY2(closeMs < AlsaOutput::kJoinWaitMs + 1000, qPrintable(QString("Close took %1 ms").arg(closeMs)));
            QCOMPARE(device.state(), State::Closed);
        }
        // Read again, the device returns, and the worker left behind closes
        // it: the FIFO then has no writer (end of file).
        char bytes[65536];
        bool gone = false;
        for (int waited = 0; waited < 5000 && !gone; waited += 10) {
            const auto n = ::read(reader, bytes, sizeof bytes);
            gone = n == 0;
            if (n < 0)
                QTest::qWait(10);
        }
        ::close(reader);
        QVERIFY2(gone, "the device was never closed");
    }

    // Stalled twice: the sound comes back each time, and the line that
    // says so comes once.
    void aDeviceThatStopsPlayingIsStartedAgain()
    {
        if (QStandardPaths::findExecutable("pulseaudio").isEmpty())
            QSKIP("needs pulseaudio");
        if (!QFile::exists("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so"))
            QSKIP("needs alsa-plugins' pulse device (libasound2-plugins)");
        const QByteArray noServer = qgetenv("PULSE_SERVER");
        auto restore = qScopeGuard([&] {
            pulse_.kill();
            qputenv("PULSE_SERVER", noServer);
        });
        QVERIFY(pulse_.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        StderrCapture err(tmpPath("stall-stderr.txt"));
        Device device(std::make_unique<AlsaOutput>("viapulse"));
        QCOMPARE(device.put(kPathId, Variant(writeTone(tmpPath("tone.wav"), 48000, 2, 20, 12000))), Status::Ok);
        write(device, "Open");
        write(device, "Play");
        QVERIFY2(rec.waitAbove(0, 0.1f) >= 0, "no sound arrived");
        QString module;
        for (int stall = 0; stall < 2; ++stall) {
            QVERIFY(moveToAStuckSink(&module));
            const long quiet = rec.waitSilence(rec.frames(), SinkRecorder::kRate / 10);
            QVERIFY2(quiet >= 0, "the stalled device still sounded at the sink");
            const long back = rec.waitAbove(std::size_t(quiet), 0.1f, 5000);
            QVERIFY2(back >= 0, "the stalled device never played again");
            const double ms = double(back - quiet) * 1000 / SinkRecorder::kRate;
            qInfo("stall %d: sound again %.0f ms after the sink fell silent", stall + 1, ms);
            QVERIFY2(ms < kBackWithinMs, qPrintable(QString("sound again only after %1 ms").arg(ms)));
            QCOMPARE(device.state(), State::Playing);
            const std::int64_t heard = device.heardFrame();
            // A second, whole: the new stream is not taken for a stalled one
            // (a second stall plays its stream longer than the new one had).
            QVERIFY(rec.waitFrames(SinkRecorder::kRate));
            const long gap = rec.waitSilence(std::size_t(back), SinkRecorder::kRate / 100, 0);
            QVERIFY2(gap < 0 || gap > back + SinkRecorder::kRate, "the sound stopped again once it was back");
            QVERIFY2(device.heardFrame() >= heard + 48000 * 4 / 10, "the heard frame did not run on");
        }
        write(device, "Close");
        device.waitIdle();
        QCOMPARE(err.text().count("corvane: the sound device stopped playing; starting it again\n"), 1);
    }

  private:
    // The ALSA device's stream in the private server moved to a sink that
    // writes into a pipe nobody reads (made once, in `module`).
    bool moveToAStuckSink(QString* module)
    {
        auto pactl = [this](const QStringList& args, int* rc) {
            QProcess p;
            p.start("pactl", QStringList{"-s", pulse_.server()} + args);
            const bool done = p.waitForFinished(5000);
            *rc = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
            return QString::fromLocal8Bit(p.readAllStandardOutput());
        };
        int rc = -1;
        if (module->isEmpty()) {
            const QString fifo = tmpPath("stalling.fifo");
            QFile::remove(fifo);
            *module = pactl({"load-module", "module-pipe-sink", "sink_name=stalling_sink", "file=" + fifo}, &rc);
            if (rc != 0)
                return false;
        }
        QString index;
        for (const QString& entry : pactl({"list", "sink-inputs"}, &rc).split("Sink Input #"))
            if (entry.contains("application.name = \"ALSA plug-in"))
                index = entry.section('\n', 0, 0).trimmed();
        pactl({"move-sink-input", index, "stalling_sink"}, &rc);
        return !index.isEmpty() && rc == 0;
    }
};

QTEST_GUILESS_MAIN(AlsaFallbackTest)
#include "test_alsa_fallback.moc"
