// The media device through its real output into a real sound server, judged
// where the listener is: a null sink's monitor, recorded by a separate
// process. Every test runs against PulseAudio, against PipeWire (with
// pipewire-pulse and WirePlumber) through the PulseAudio output, and through
// our own PipeWire output into a PipeWire whose cycle is set as a desktop
// sets it; the edges and the end of a file there at 1024 and 2048 frames,
// with a second client that shortens the cycle, and from a 44.1 kHz file
// too (see Servers). Each server is started privately.
//
// At every transport edge the largest step between samples at the sink is
// no larger than the signal's own (plus the fade's slope), and the sound is
// gone soon after the word (see kSilentWithinMs); a pause resumes where it
// halted; the end of a file is heard whole; the stream shows who it is and
// its volume in the server, follows the server's routing, and costs no
// wake-ups while nothing sounds.

#include "media/device.h"
#include "media/engine.h"
#include "support/atsink.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <pulse/volume.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

using namespace corvane;
using namespace corvane::media;
using namespace atsink;
using Clock = std::chrono::steady_clock;

namespace {

QString tmpPath(const QString& name)
{
    return QStringLiteral(CORVANE_TEST_TMP "/at-sink/") + name;
}

const double kAllowedStep = allowedStep(Engine::kFadeMs);

// Context switches of this process's threads with these names.
std::uint64_t switchesOf(const std::vector<std::string>& names)
{
    std::uint64_t total = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        std::getline(comm, name);
        if (std::find(names.begin(), names.end(), name) == names.end())
            continue;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    if (d)
        closedir(d);
    return total;
}

} // namespace

class OutputAtSinkTest : public QObject {
    Q_OBJECT

    Servers servers_;
    std::vector<float> chirp_; // the samples of chirp.wav

    // Each test's own, made afresh for each row: the device under test and,
    // once record() has started it, the recorder at the sink. The device is
    // closed after the test, while the recorder still runs.
    std::unique_ptr<Device> device_;
    std::unique_ptr<TimedRecorder> rec_;
    std::mutex endedMutex_;
    Clock::time_point endedAt_{}; // see noteWhenEnded()

    Device& device() { return *device_; }
    TimedRecorder& rec() { return *rec_; }

    // Starts recording the sink (before the sound under test starts).
    bool record()
    {
        rec_ = std::make_unique<TimedRecorder>();
        return rec_->start(sink());
    }

    void write(const char* word) { QCOMPARE(device_->put(kCommandId, Variant(word)), Status::Ok); }

    // Opens the file `name` (written by initTestCase()).
    void open(const QString& name)
    {
        QCOMPARE(device_->put(kPathId, Variant(tmpPath(name))), Status::Ok);
        write("Open");
    }

    // Notes when the device says the sound Ended (set before the first
    // word to the device).
    void noteWhenEnded()
    {
        device_->setListener([this](const DeviceEvent& e) {
            if (e.kind == DeviceEvent::Kind::StateChanged && e.state == State::Ended) {
                std::lock_guard lock(endedMutex_);
                endedAt_ = Clock::now();
            }
        });
    }
    Clock::time_point endedAt()
    {
        std::lock_guard lock(endedMutex_);
        return endedAt_;
    }

    static QString sink() { return PrivateSoundServer::kSink; }

    // pactl against the row's server.
    static QString pactl(const QStringList& args, int* rc = nullptr)
    {
        QProcess p;
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start("pactl", args);
        const bool done = p.waitForFinished(5000);
        if (rc)
            *rc = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

    // The server's description of our stream (pactl list sink-inputs), or
    // "" when it has none.
    static QString ourStream()
    {
        for (const QString& block : pactl({"list", "sink-inputs"}).split("\n\n"))
            if (block.contains("application.name = \"Corvane\""))
                return block;
        return {};
    }

    // Plays the file `name` until its sound is heard and `seconds` more
    // have passed; the frame where it began.
    std::int64_t playUntilHeard(const QString& name, double seconds)
    {
        open(name);
        write("Play");
        const std::int64_t began = rec().waitAbove(rec().frames(), 0.05f);
        if (began >= 0)
            rec().waitUntil(began + std::int64_t(seconds * kRate));
        return began;
    }

  private slots:
    void initTestCase()
    {
        QDir().mkpath(tmpPath(""));
        if (!servers_.start())
            QSKIP("needs pulseaudio or pipewire");
        // The faults must show: no falling back (Servers::use() names the
        // row's output in CORVANE_OUTPUT).
        chirp_ = writeSignal(tmpPath("chirp.wav"), kRate, 6, chirp(kRate));
        writeSignal(tmpPath("ending.wav"), kRate, 2.3, toneFadingOut(kRate * 23 / 10, Engine::kFadeMs));
        // The same at 44.1 kHz, into the 48 kHz graph.
        const int cd = 44100, ending = cd * 23 / 10, ramp = cd * Engine::kFadeMs / 1000;
        writeSignal(tmpPath("ending 44.1 kHz.wav"), cd, 2.3, [=](std::int64_t i) {
            const double gain = i < ending - ramp ? 1.0 : double(ending - 1 - i) / double(ramp);
            return gain * sine(440, kLevel, cd)(i);
        });
        writeSignal(tmpPath("tone.wav"), kRate, 8, toneWithQuietStart());
        // Long enough to outlast every wait of the routing test on a slow
        // machine: their bounds add up to some 110 s.
        writeSignal(tmpPath("long tone.wav"), kRate, 150, sine(440, kLevel, kRate));
    }

    void cleanupTestCase() { servers_.stop(); }

    // Every test has a row for each server: the row's server is the one
    // played into, and a fresh device plays there.
    void init()
    {
        QFETCH(QString, server);
        ATSINK_USE(servers_, server);
        endedAt_ = {};
        device_ = std::make_unique<Device>();
    }

    void cleanup()
    {
        if (device_) {
            write("Close");
            device_->waitIdle();
        }
        device_.reset();
        rec_.reset();
    }

    void edgeIsSilentWithoutAClick_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("edge");
        // At the PipeWire output's other cycles, one edge of each kind: a
        // fade heard out (Stop and Close are Pause's), a restart, and a new
        // stream after the fade.
        for (const QString& server : Servers::rows(true))
            for (const char* edge : {"Pause", "Stop", "Close", "restart", "Load while playing"})
                if (server == "PipeWireOutput 1024" || !server.startsWith("PipeWireOutput") ||
                    (edge != QLatin1String("Stop") && edge != QLatin1String("Close")))
                    QTest::newRow(qPrintable(QString("%1, %2").arg(server, edge))) << server << edge;
    }
    void edgeIsSilentWithoutAClick()
    {
        QFETCH(QString, server);
        QFETCH(QString, edge);
        QVERIFY(record());
        open("tone.wav");
        write("Play");
        const std::int64_t began = rec().waitAbove(0, 0.1f);
        QVERIFY2(began >= 0, "no sound arrived");
        QVERIFY(rec().waitUntil(began + kRate)); // well into the loud part

        const auto t = Clock::now();
        if (edge == "restart") {
            write("Prev");
        } else if (edge == "Load while playing") {
            write("Close");
            open("tone.wav");
            write("Play");
        } else {
            write(qPrintable(edge));
        }
        verifyEdge(rec(), t, edge, edge == "restart", kAllowedStep, "the word");
    }

    void servers_data() { Servers::addRows(); }

    // A file played from its first frame is heard from its first frame, on a
    // new stream and on one that was halted (Stop, Prev, Play).
    void aStartFromTheFirstFrameIsWhole_data() { servers_data(); }
    void aStartFromTheFirstFrameIsWhole()
    {
        std::size_t first = 0; // the file's first sample above the threshold
        while (std::fabs(chirp_[first]) <= 1e-3f)
            ++first;
        QVERIFY(record());
        open("chirp.wav");
        for (const char* how : {"new stream", "after Stop, Prev"}) {
            if (std::string(how) != "new stream") {
                write("Stop");
                device().waitIdle();
                QVERIFY(rec().waitQuiet(rec().frames(), 100 * kMs) >= 0);
                write("Prev");
            }
            write("Play");
            const std::int64_t began = rec().waitAbove(rec().frames(), 1e-3f);
            QVERIFY(began >= 0);
            const Match m = locate(chirp_, rec().slice(began, began + 20 * kMs), 0, kRate / 10);
            qInfo("%s: the first sound heard is the file's frame %lld (its first is %zu)", how, (long long)m.offset,
                  first);
            QVERIFY(m.score > 0.999);
            QVERIFY2(std::llabs(m.offset - std::int64_t(first)) <= strictOr(1, 5 * kMs),
                     qPrintable(QString("%1 frames of the start were lost").arg(m.offset - std::int64_t(first))));
            QVERIFY(rec().waitFrames(kRate / 2));
        }
    }

    // The sound halts at a Pause and, at the second Pause, goes on from the
    // frame where it halted: nothing of the queued sound lost or repeated.
    void pauseThenPauseGoesOnWhereItHalted_data() { servers_data(); }
    void pauseThenPauseGoesOnWhereItHalted()
    {
        QVERIFY(record());
        const std::int64_t began = playUntilHeard("chirp.wav", 1.5);
        QVERIFY2(began >= 0, "no sound arrived");
        write("Pause");
        const std::int64_t gap = rec().waitQuiet(began, 100 * kMs);
        QVERIFY2(gap >= 0, "the sound did not halt");
        QVERIFY(rec().waitUntil(gap + 300 * kMs));
        const std::int64_t heardWhilePaused = device().heardFrame();
        write("Pause");
        const std::int64_t back = rec().waitAbove(gap + 100 * kMs, 1e-3f);
        QVERIFY2(back >= 0, "the second Pause did not resume");

        // Where the last unfaded stretch before the gap, and the first after
        // the resume's ramp, lie in the file.
        const int piece = 40 * kMs, margin = 8 * kMs;
        const auto before = rec().slice(gap - margin - piece, gap - margin);
        const auto after = rec().slice(back + margin, back + margin + piece);
        // The device's own idea of where it halted narrows the search; the
        // recording decides.
        const Match a = locate(chirp_, before, heardWhilePaused, kRate / 2);
        const Match b = locate(chirp_, after, heardWhilePaused, kRate / 2);
        QVERIFY2(a.score > 0.99 && b.score > 0.99, qPrintable(QString("matches %1, %2").arg(a.score).arg(b.score)));
        const std::int64_t halted = a.offset + piece + margin; // the file's frame where the sound went quiet
        const std::int64_t resumed = b.offset - margin;        // and where it came back
        qInfo("halted at frame %lld, resumed at %lld, heard frame while paused %lld", (long long)halted,
              (long long)resumed, (long long)heardWhilePaused);
        const int within = strictOr(10, 100) * kMs;
        QVERIFY2(std::llabs(resumed - halted) <= within,
                 qPrintable(QString("resumed %1 ms away from where it halted").arg(double(resumed - halted) / kMs)));
        QVERIFY(std::llabs(heardWhilePaused - halted) <= within);
    }

    // While it plays, heardFrame() is the frame reaching the sink.
    void heardFrameIsWhatTheSinkPlays_data() { servers_data(); }
    void heardFrameIsWhatTheSinkPlays()
    {
        QVERIFY(record());
        QVERIFY(playUntilHeard("chirp.wav", 1.0) >= 0);
        // Six readings while it plays, looked up afterwards; a stretch the
        // recorder itself lost (parec drops what it cannot hand on in time)
        // matches nowhere and is not counted.
        std::vector<std::pair<std::int64_t, std::int64_t>> readings; // heardFrame(), the sink's frame then
        for (int i = 0; i < 6; ++i) {
            const auto t = Clock::now();
            const std::int64_t heard = device().heardFrame();
            readings.push_back({heard, rec().frameAt(t)});
            QVERIFY(rec().waitFrames(kRate / 5));
        }
        // PipeWire moves in whole graph cycles: the latency it reports, and
        // its monitor, are each up to a cycle coarse.
        const std::int64_t slack = strictOr(15, 100) * kMs + 2 * Servers::cycleOf(QTest::currentDataTag());
        int matched = 0;
        for (const auto& [heard, at] : readings) {
            const int half = 20 * kMs;
            const Match m = locate(chirp_, rec().slice(at - half, at + half), heard, kRate / 2);
            if (m.score > 0.99) {
                ++matched;
                const std::int64_t playing = m.offset + half;
                qInfo("heardFrame() %lld, the sink played %lld", (long long)heard, (long long)playing);
                QVERIFY2(std::llabs(heard - playing) <= slack,
                         qPrintable(QString("%1 ms off").arg(double(heard - playing) / kMs)));
            }
        }
        QVERIFY2(matched >= 3, "the heard frame was nowhere near what the sink played");
        write("Close");
        device().waitIdle();
        QCOMPARE(device().heardFrame(), 0);
    }

    // A file that fades out by itself is heard to its last sample, and the
    // device says it ended only once it has been heard.
    void theEndOfAFileIsHeardWhole_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("file");
        // The PipeWire output's other cycles from the 44.1 kHz file alone.
        for (const QString& server : Servers::rows(true)) {
            if (!Servers::isNative(server) || server == "PipeWireOutput 1024")
                QTest::newRow(qPrintable(server)) << server << "ending.wav";
            if (Servers::isNative(server))
                QTest::newRow(qPrintable(server + ", 44.1 kHz")) << server << "ending 44.1 kHz.wav";
        }
    }
    void theEndOfAFileIsHeardWhole()
    {
        QFETCH(QString, file);
        QVERIFY(record());
        noteWhenEnded();
        open(file);
        write("Play");
        const std::int64_t began = rec().waitAbove(rec().frames(), 1e-3f);
        QVERIFY(began >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(device().state(), State::Ended, 10000);
        std::int64_t quiet = -1;
        const int rate = file.contains("44.1") ? 44100 : kRate;
        verifyHeardWhole(rec(), began, &quiet, kLevel * 2 * M_PI * 440.0 / rate);
        if (QTest::currentTestFailed())
            return;
        const std::int64_t endedFrame = rec().frameAt(endedAt());
        qInfo("Ended reported %.1f ms after the last sample was heard", double(endedFrame - quiet) / kMs);
        QVERIFY2(endedFrame >= quiet - 5 * kMs, "Ended came before the end was heard");
    }

    // The stream tells the desktop's mixer what it is.
    void theStreamSaysWhoItIs_data() { servers_data(); }
    void theStreamSaysWhoItIs()
    {
        open("tone.wav");
        write("Play");
        QTRY_VERIFY_WITH_TIMEOUT(!ourStream().isEmpty(), 5000);
        const QString stream = ourStream();
        QVERIFY2(stream.contains("application.icon_name = \"corvane\""), qPrintable(stream));
        QVERIFY2(stream.contains("media.role = \"music\""), qPrintable(stream));
        QVERIFY2(stream.contains("media.name = \"tone.wav\""), qPrintable(stream));
        write("Close");
        device().waitIdle();
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().isEmpty(), 5000); // closed: the stream is gone
    }

    // setVolume() is the stream's volume in the server: the mixer shows it,
    // the sink hears it, and the next file keeps it.
    void theVolumeIsTheStreamsOwn_data() { servers_data(); }
    void theVolumeIsTheStreamsOwn()
    {
        QVERIFY(record());
        auto level = [&] {
            const auto s = rec().slice(rec().frames() - kRate / 4, rec().frames());
            double sum = 0;
            for (float x : s)
                sum += double(x) * x;
            return std::sqrt(sum / double(s.size()));
        };
        QVERIFY(playUntilHeard("tone.wav", 1.0) >= 0);
        const double full = level();
        device().setVolume(0.5);
        QCOMPARE(device().volume(), 0.5);
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().contains(QRegularExpression("Volume: .* 50% ")), 5000);
        QVERIFY(rec().waitFrames(kRate / 2));
        // The mixer's 50% is the server's cubic curve: 0.125 in amplitude.
        const double expected = pa_sw_volume_to_linear(PA_VOLUME_NORM / 2);
        qInfo("level %.4f at full volume, %.4f at 0.5 (expected x%.3f)", full, level(), expected);
        QVERIFY(std::fabs(level() / full - expected) < 0.05 * expected);

        write("Close");
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().isEmpty(), 5000);
        QVERIFY(playUntilHeard("tone.wav", 1.0) >= 0);
        QVERIFY2(ourStream().contains(QRegularExpression("Volume: .* 50% ")), qPrintable(ourStream()));
        QVERIFY(std::fabs(level() / full - expected) < 0.05 * expected);

        // And back: the server may remember 50% for us, the device says 100%.
        device().setVolume(1.0);
        write("Close");
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().isEmpty(), 5000);
        QVERIFY(playUntilHeard("tone.wav", 1.0) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().contains(QRegularExpression("Volume: .* 100% ")), 5000);
        QVERIFY(rec().waitFrames(kRate / 2));
        QVERIFY(std::fabs(level() / full - 1.0) < 0.05);
    }

    // No fixed device: a new default sink, or a move in the mixer, takes the
    // playing stream along, and it keeps playing there. (Each recorder is
    // started after the change: its own streams would follow it too.)
    void followsTheServersRouting_data() { servers_data(); }
    void followsTheServersRouting()
    {
        int rc = -1;
        const QString module =
            pactl({"load-module", "module-null-sink", "sink_name=other_sink", "rate=48000", "channels=2"}, &rc)
                .trimmed();
        QCOMPARE(rc, 0);
        auto restore = qScopeGuard([&] {
            pactl({"set-default-sink", sink()});
            pactl({"unload-module", module});
        });
        const QString other = pactl({"list", "short", "sinks"}).section("other_sink", 0, 0).section('\n', -1).trimmed();
        auto ourSink = [] { return ourStream().section("Sink: ", 1).section('\n', 0, 0).trimmed(); };
        auto heardOn = [](const QString& name) {
            TimedRecorder rec;
            return rec.start(name) && rec.waitAbove(0, 0.1f, 15) >= 0;
        };
        open("long tone.wav");
        write("Play");
        QVERIFY2(heardOn(sink()), "no sound on the default sink");

        pactl({"set-default-sink", "other_sink"}, &rc);
        QCOMPARE(rc, 0);
        // The session manager moves it (WirePlumber, on PipeWire): on a busy
        // machine that can take a while.
        QTRY_COMPARE_WITH_TIMEOUT(ourSink(), other, 15000);
        QVERIFY2(heardOn("other_sink"), "the stream did not play on at the new default sink");

        // Back to the first default: the stream follows it again.
        pactl({"set-default-sink", sink()}, &rc);
        QCOMPARE(rc, 0);
        QTRY_VERIFY_WITH_TIMEOUT(ourSink() != other, 15000);
        QVERIFY2(heardOn(sink()), "the stream did not play on back at the first default");

        // A move in the mixer. Where the stream ends up is the server's
        // business: PulseAudio keeps it where it was put, WirePlumber may put
        // it back (it does on a slow machine, still busy with the change of
        // default). Ours is that it plays on wherever it settles.
        const QString index = ourStream().section('#', 1).section('\n', 0, 0).trimmed();
        pactl({"move-sink-input", index, "other_sink"}, &rc);
        QCOMPARE(rc, 0);
        QString settled;
        for (int waited = 0; waited < 15000 && settled.isEmpty(); waited += 1500) {
            const QString now = ourSink();
            QTest::qWait(1500);
            if (!now.isEmpty() && ourSink() == now)
                settled = now;
        }
        QVERIFY2(!settled.isEmpty(), "the stream did not settle on a sink");
        if (QTest::currentDataTag() == QLatin1String("PulseAudio"))
            QCOMPARE(settled, other);
        else if (settled != other)
            qInfo("the session manager put the moved stream back on sink %s", qPrintable(settled));
        QVERIFY2(heardOn(settled == other ? QStringLiteral("other_sink") : sink()), "the moved stream did not play on");
        QCOMPARE(device().state(), State::Playing);
        // Closed before the other sink goes.
        write("Close");
        device().waitIdle();
    }

    // Paused, stopped or at the end, the engine and sound threads sleep.
    void costsNoWakeUpsWhileNothingSounds_data() { servers_data(); }
    void costsNoWakeUpsWhileNothingSounds()
    {
        // PipeWire's data thread, which runs our PipeWire output's cycles,
        // is started from the engine thread and carries its name.
        const std::vector<std::string> threads{"corvane-engine", "corvane-sound"};
        QVERIFY(record());
        QVERIFY(playUntilHeard("tone.wav", 1.0) >= 0);
        std::uint64_t before = switchesOf(threads);
        QVERIFY(rec().waitFrames(2 * kRate));
        qInfo("playing: %.1f wake-ups a second", double(switchesOf(threads) - before) / 2);
        for (const char* word : {"Pause", "Stop"}) {
            write(word);
            device().waitIdle();
            QVERIFY(rec().waitFrames(kRate / 2)); // the stream has settled
            before = switchesOf(threads);
            QVERIFY(rec().waitFrames(2 * kRate));
            QCOMPARE(switchesOf(threads) - before, std::uint64_t(0));
            write("Play");
        }
        open("ending.wav");
        write("Play");
        QTRY_COMPARE_WITH_TIMEOUT(device().state(), State::Ended, 10000);
        QVERIFY(rec().waitFrames(kRate / 2));
        before = switchesOf(threads);
        QVERIFY(rec().waitFrames(2 * kRate));
        QCOMPARE(switchesOf(threads) - before, std::uint64_t(0));
    }
};

QTEST_GUILESS_MAIN(OutputAtSinkTest)
#include "test_output_at_sink.moc"
