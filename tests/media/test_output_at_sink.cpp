// The media device through its real output into a real sound server, judged
// where the listener is: a null sink's monitor, recorded by a separate
// process. Every test runs once against PulseAudio and once against
// PipeWire (with pipewire-pulse and WirePlumber), each started privately.
//
// At every transport edge the largest step between samples at the sink is
// no larger than the signal's own (plus the fade's slope), and the sound is
// gone soon after the word (see kSilentWithinMs); a pause resumes where it halted; the end
// of a file is heard whole; the stream shows who it is and its volume in
// the server, follows the server's routing, and costs no wake-ups while
// nothing sounds.

#include "media/device.h"
#include "media/engine.h"
#include "support/pipewireserver.h"
#include "support/signals.h"
#include "support/soundserver.h"
#include "support/timedrecorder.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <pulse/volume.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

using namespace corvane;
using namespace corvane::media;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr int kMs = kRate / 1000;

// How soon after the word the sound must be gone, and a restart heard. How
// soon it is in fact (20 ms on PulseAudio, a few graph cycles more on
// PipeWire, whose PulseAudio service reads a whole cycle at a time) is the
// bench's to measure ("edges at the sink"): a loaded machine adds tens of
// milliseconds to any figure. The bound here is one that only a fault
// passes: the server's queued second played out, or no fade at the speaker.
constexpr double kSilentWithinMs = 250;

QString tmpPath(const QString& name)
{
    return QStringLiteral(CORVANE_TEST_TMP "/at-sink/") + name;
}

void write(Device& d, const char* word)
{
    QCOMPARE(d.put(Device::kCommandId, Variant(word)), Status::Ok);
}

void open(Device& d, const QString& path)
{
    QCOMPARE(d.put(Device::kPathId, Variant(path)), Status::Ok);
    write(d, "Open");
}

// The 440 Hz tone at 0.5 the edges are judged on: its own largest step,
// and what a 5 ms ramp from its peak adds.
constexpr double kLevel = 0.5;
const double kOwnStep = kLevel * 2 * M_PI * 440.0 / kRate;
const double kAllowedStep = kOwnStep * 1.05 + kLevel / (Engine::kFadeMs * kMs);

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

}  // namespace

class OutputAtSinkTest : public QObject {
    Q_OBJECT

    std::unique_ptr<PrivateSoundServer> pulse_;
    std::unique_ptr<PrivatePipeWire> pipewire_;
    std::vector<float> chirp_;  // the samples of chirp.wav

    // Points PULSE_SERVER at the row's server; false (and the test skips)
    // when that server could not run here.
    bool use(const QString& server)
    {
        if (server == "PulseAudio") {
            if (!pulse_)
                return false;
            qputenv("PULSE_SERVER", pulse_->server().toUtf8());
        } else {
            if (!pipewire_)
                return false;
            qputenv("PULSE_SERVER", pipewire_->server().toUtf8());
        }
        return true;
    }

    void addServers()
    {
        QTest::addColumn<QString>("server");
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

    // Plays `path` until its sound is heard and `seconds` more have passed;
    // the frame where it began.
    static std::int64_t playUntilHeard(Device& device, TimedRecorder& rec, const QString& path, double seconds)
    {
        open(device, path);
        write(device, "Play");
        const std::int64_t began = rec.waitAbove(rec.frames(), 0.05f);
        if (began >= 0)
            rec.waitUntil(began + std::int64_t(seconds * kRate));
        return began;
    }

private slots:
    void initTestCase()
    {
        QDir().mkpath(tmpPath(""));
        if (!QStandardPaths::findExecutable("pulseaudio").isEmpty()) {
            pulse_ = std::make_unique<PrivateSoundServer>();
            if (!pulse_->start())
                pulse_.reset();
        }
        if (PrivatePipeWire::available()) {
            pipewire_ = std::make_unique<PrivatePipeWire>();
            if (!pipewire_->start()) {
                qWarning("PipeWire could not start here");
                pipewire_.reset();
            }
        }
        if (!pulse_ && !pipewire_)
            QSKIP("needs pulseaudio or pipewire");
        // The faults must show: no falling back to ALSA.
        qputenv("CORVANE_OUTPUT", "pulse");
        chirp_ = writeSignal(tmpPath("chirp.wav"), kRate, 6, chirp(kRate));
        const std::int64_t ending = kRate * 23 / 10;
        writeSignal(tmpPath("ending.wav"), kRate, 2.3, [ending](std::int64_t i) {
            // It fades out by itself over its last 5 ms.
            const std::int64_t ramp = Engine::kFadeMs * kMs;
            const double gain = i < ending - ramp ? 1.0 : double(ending - 1 - i) / double(ramp);
            return gain * sine(440, kLevel, kRate)(i);
        });
        writeSignal(tmpPath("tone.wav"), kRate, 8, [](std::int64_t i) {
            // The first 0.3 s quieter, so a restart shows where the file begins.
            return (i < kRate * 3 / 10 ? 0.25 : 1.0) * sine(440, kLevel, kRate)(i);
        });
    }

    void cleanupTestCase()
    {
        pipewire_.reset();
        pulse_.reset();
    }

    void edgeIsSilentWithoutAClick_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("edge");
        for (const char* server : {"PulseAudio", "PipeWire"})
            for (const char* edge : {"Pause", "Stop", "Close", "restart", "Load while playing"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(server, edge))) << server << edge;
    }
    void edgeIsSilentWithoutAClick()
    {
        QFETCH(QString, server);
        QFETCH(QString, edge);
        if (!use(server))
            QSKIP("that server cannot run here");
        TimedRecorder rec;
        QVERIFY(rec.start(sink()));
        Device device;
        open(device, tmpPath("tone.wav"));
        write(device, "Play");
        const std::int64_t began = rec.waitAbove(0, 0.1f);
        QVERIFY2(began >= 0, "no sound arrived");
        QVERIFY(rec.waitUntil(began + kRate));  // well into the loud part

        const auto t = Clock::now();
        if (edge == "restart") {
            write(device, "Prev");
        } else if (edge == "Load while playing") {
            write(device, "Close");
            open(device, tmpPath("tone.wav"));
            write(device, "Play");
        } else {
            write(device, qPrintable(edge));
        }
        const std::int64_t at = rec.frameAt(t);
        QVERIFY(at >= 0);
        const auto around = rec.slice(at - 50 * kMs, at + 600 * kMs);
        const std::vector<float> after(around.begin() + 50 * kMs, around.end());
        const double step = largestStep(around);
        qInfo("%s: largest step %.4f (the tone's own %.4f, allowed %.4f)", qPrintable(edge), step, kOwnStep,
              kAllowedStep);
        QVERIFY2(step <= kAllowedStep, qPrintable(QString("a click: a step of %1").arg(step)));

        // When the sound goes quiet: the first 5 ms of silence after the word.
        std::size_t quiet = 0;
        for (std::size_t run = 0; quiet < after.size() && run < 5 * kMs; ++quiet)
            run = std::fabs(after[quiet]) <= 1e-4f ? run + 1 : 0;
        const double silentMs = double(quiet - 5 * kMs) / kMs;
        if (edge == "restart") {
            // No silence to wait out: the fade ends, then the file's quiet
            // first frames follow.
            // The file's first 0.3 s peak at 0.125: the restart is where five
            // milliseconds in a row peak there (a fade passes it in one).
            auto peak = [&](std::size_t from) {
                float m = 0;
                for (int i = 0; i < kMs; ++i)
                    m = std::max(m, std::fabs(after[from + i]));
                return m;
            };
            std::size_t restart = 0;
            for (int steady = 0; restart + 6 * kMs < after.size() && steady < 5; restart += kMs)
                steady = peak(restart + 5 * kMs) > 0.1f && peak(restart + 5 * kMs) < 0.15f ? steady + 1 : 0;
            qInfo("restart: the file's first frames heard %.1f ms after the word", double(restart) / kMs);
            QVERIFY2(restart < std::size_t(kSilentWithinMs * kMs), "the restarted sound came late or not at all");
        } else {
            qInfo("%s: silent %.1f ms after the word", qPrintable(edge), silentMs);
            QVERIFY2(silentMs <= kSilentWithinMs,
                     qPrintable(QString("still sounding %1 ms after the word").arg(silentMs)));
        }
        write(device, "Close");
        device.waitIdle();
    }

    void servers_data()
    {
        QTest::addColumn<QString>("server");
        QTest::newRow("PulseAudio") << "PulseAudio";
        QTest::newRow("PipeWire") << "PipeWire";
    }

    // A file played from its first frame is heard from its first frame, on a
    // new stream and on one that was halted (Stop, Prev, Play).
    void aStartFromTheFirstFrameIsWhole_data() { servers_data(); }
    void aStartFromTheFirstFrameIsWhole()
    {
        QFETCH(QString, server);
        if (!use(server))
            QSKIP("that server cannot run here");
        std::size_t first = 0;  // the file's first sample above the threshold
        while (std::fabs(chirp_[first]) <= 1e-3f)
            ++first;
        TimedRecorder rec;
        QVERIFY(rec.start(sink()));
        Device device;
        open(device, tmpPath("chirp.wav"));
        for (const char* how : {"new stream", "after Stop, Prev"}) {
            if (std::string(how) != "new stream") {
                write(device, "Stop");
                device.waitIdle();
                QVERIFY(rec.waitQuiet(rec.frames(), 100 * kMs) >= 0);
                write(device, "Prev");
            }
            write(device, "Play");
            const std::int64_t began = rec.waitAbove(rec.frames(), 1e-3f);
            QVERIFY(began >= 0);
            const Match m = locate(chirp_, rec.slice(began, began + 20 * kMs), 0, kRate / 10);
            qInfo("%s: the first sound heard is the file's frame %lld (its first is %zu)", how, (long long)m.offset,
                  first);
            QVERIFY(m.score > 0.999);
            QVERIFY2(std::llabs(m.offset - std::int64_t(first)) <= 1,
                     qPrintable(QString("%1 frames of the start were lost").arg(m.offset - std::int64_t(first))));
            QVERIFY(rec.waitFrames(kRate / 2));
        }
        write(device, "Close");
        device.waitIdle();
    }

    // The sound halts at a Pause and, at the second Pause, goes on from the
    // frame where it halted: nothing of the queued sound lost or repeated.
    void pauseThenPauseGoesOnWhereItHalted_data() { servers_data(); }
    void pauseThenPauseGoesOnWhereItHalted()
    {
        QFETCH(QString, server);
        if (!use(server))
            QSKIP("that server cannot run here");
        TimedRecorder rec;
        QVERIFY(rec.start(sink()));
        Device device;
        const std::int64_t began = playUntilHeard(device, rec, tmpPath("chirp.wav"), 1.5);
        QVERIFY2(began >= 0, "no sound arrived");
        write(device, "Pause");
        const std::int64_t gap = rec.waitQuiet(began, 100 * kMs);
        QVERIFY2(gap >= 0, "the sound did not halt");
        QVERIFY(rec.waitUntil(gap + 300 * kMs));
        const std::int64_t heardWhilePaused = device.heardFrame();
        write(device, "Pause");
        const std::int64_t back = rec.waitAbove(gap + 100 * kMs, 1e-3f);
        QVERIFY2(back >= 0, "the second Pause did not resume");

        // Where the last unfaded stretch before the gap, and the first after
        // the resume's ramp, lie in the file.
        const int piece = 40 * kMs, margin = 8 * kMs;
        const auto before = rec.slice(gap - margin - piece, gap - margin);
        const auto after = rec.slice(back + margin, back + margin + piece);
        // The device's own idea of where it halted narrows the search; the
        // recording decides.
        const Match a = locate(chirp_, before, heardWhilePaused, kRate / 2);
        const Match b = locate(chirp_, after, heardWhilePaused, kRate / 2);
        QVERIFY2(a.score > 0.99 && b.score > 0.99, qPrintable(QString("matches %1, %2").arg(a.score).arg(b.score)));
        const std::int64_t halted = a.offset + piece + margin;  // the file's frame where the sound went quiet
        const std::int64_t resumed = b.offset - margin;         // and where it came back
        qInfo("halted at frame %lld, resumed at %lld, heard frame while paused %lld", (long long)halted,
              (long long)resumed, (long long)heardWhilePaused);
        QVERIFY2(std::llabs(resumed - halted) <= 10 * kMs,
                 qPrintable(QString("resumed %1 ms away from where it halted").arg(double(resumed - halted) / kMs)));
        QVERIFY(std::llabs(heardWhilePaused - halted) <= 10 * kMs);
        write(device, "Close");
        device.waitIdle();
    }

    // While it plays, heardFrame() is the frame reaching the sink.
    void heardFrameIsWhatTheSinkPlays_data() { servers_data(); }
    void heardFrameIsWhatTheSinkPlays()
    {
        QFETCH(QString, server);
        if (!use(server))
            QSKIP("that server cannot run here");
        TimedRecorder rec;
        QVERIFY(rec.start(sink()));
        Device device;
        QVERIFY(playUntilHeard(device, rec, tmpPath("chirp.wav"), 1.0) >= 0);
        // Six readings while it plays, looked up afterwards; a stretch the
        // recorder itself lost (parec drops what it cannot hand on in time)
        // matches nowhere and is not counted.
        std::vector<std::pair<std::int64_t, std::int64_t>> readings;  // heardFrame(), the sink's frame then
        for (int i = 0; i < 6; ++i) {
            const auto t = Clock::now();
            const std::int64_t heard = device.heardFrame();
            readings.push_back({heard, rec.frameAt(t)});
            QVERIFY(rec.waitFrames(kRate / 5));
        }
        int matched = 0;
        for (const auto& [heard, at] : readings) {
            const int half = 20 * kMs;
            const Match m = locate(chirp_, rec.slice(at - half, at + half), heard, kRate / 2);
            if (m.score > 0.99) {
                ++matched;
                const std::int64_t playing = m.offset + half;
                qInfo("heardFrame() %lld, the sink played %lld", (long long)heard, (long long)playing);
                QVERIFY2(std::llabs(heard - playing) <= 15 * kMs,
                         qPrintable(QString("%1 ms off").arg(double(heard - playing) / kMs)));
            }
        }
        QVERIFY2(matched >= 3, "the heard frame was nowhere near what the sink played");
        write(device, "Close");
        device.waitIdle();
        QCOMPARE(device.heardFrame(), 0);
    }

    // A file that fades out by itself is heard to its last sample, and the
    // device says it ended only once it has been heard.
    void theEndOfAFileIsHeardWhole_data() { servers_data(); }
    void theEndOfAFileIsHeardWhole()
    {
        QFETCH(QString, server);
        if (!use(server))
            QSKIP("that server cannot run here");
        TimedRecorder rec;
        QVERIFY(rec.start(sink()));
        Device device;
        std::mutex m;
        Clock::time_point endedAt{};
        device.setListener([&](const DeviceEvent& e) {
            if (e.kind == DeviceEvent::Kind::StateChanged && e.state == State::Ended) {
                std::lock_guard lock(m);
                endedAt = Clock::now();
            }
        });
        open(device, tmpPath("ending.wav"));
        write(device, "Play");
        const std::int64_t began = rec.waitAbove(rec.frames(), 1e-3f);
        QVERIFY(began >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(device.state(), State::Ended, 10000);
        const std::int64_t quiet = rec.waitQuiet(began, 200 * kMs);
        QVERIFY(quiet > began);
        const auto heard = rec.slice(began - kMs, quiet + 100 * kMs);
        const double lengthMs = double(soundEnd(heard) - soundStart(heard)) / kMs;
        qInfo("heard %.2f ms of the 2300 ms file; largest step %.4f", lengthMs, largestStep(heard));
        QVERIFY2(std::fabs(lengthMs - 2300) <= 1.0, qPrintable(QString("heard %1 ms").arg(lengthMs)));
        std::size_t at = 1;
        for (std::size_t i = 1; i < heard.size(); ++i)
            if (std::fabs(heard[i] - heard[i - 1]) > std::fabs(heard[at] - heard[at - 1]))
                at = i;
        QVERIFY2(largestStep(heard) <= kOwnStep * 1.05,
                 qPrintable(QString("a step of %1, %2 ms into the sound, from %3 to %4")
                                .arg(largestStep(heard))
                                .arg(double(at) / kMs)
                                .arg(heard[at - 1])
                                .arg(heard[at])));
        std::lock_guard lock(m);
        const std::int64_t endedFrame = rec.frameAt(endedAt);
        qInfo("Ended reported %.1f ms after the last sample was heard", double(endedFrame - quiet) / kMs);
        QVERIFY2(endedFrame >= quiet - 5 * kMs, "Ended came before the end was heard");
    }

    // The stream tells the desktop's mixer what it is.
    void theStreamSaysWhoItIs_data() { servers_data(); }
    void theStreamSaysWhoItIs()
    {
        QFETCH(QString, server);
        if (!use(server))
            QSKIP("that server cannot run here");
        Device device;
        open(device, tmpPath("tone.wav"));
        write(device, "Play");
        QTRY_VERIFY_WITH_TIMEOUT(!ourStream().isEmpty(), 5000);
        const QString stream = ourStream();
        QVERIFY2(stream.contains("application.icon_name = \"corvane\""), qPrintable(stream));
        QVERIFY2(stream.contains("media.role = \"music\""), qPrintable(stream));
        QVERIFY2(stream.contains("media.name = \"tone.wav\""), qPrintable(stream));
        write(device, "Close");
        device.waitIdle();
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().isEmpty(), 5000);  // closed: the stream is gone
    }

    // setVolume() is the stream's volume in the server: the mixer shows it,
    // the sink hears it, and the next file keeps it.
    void theVolumeIsTheStreamsOwn_data() { servers_data(); }
    void theVolumeIsTheStreamsOwn()
    {
        QFETCH(QString, server);
        if (!use(server))
            QSKIP("that server cannot run here");
        TimedRecorder rec;
        QVERIFY(rec.start(sink()));
        Device device;
        auto level = [&] {
            const auto s = rec.slice(rec.frames() - kRate / 4, rec.frames());
            double sum = 0;
            for (float x : s)
                sum += double(x) * x;
            return std::sqrt(sum / double(s.size()));
        };
        QVERIFY(playUntilHeard(device, rec, tmpPath("tone.wav"), 1.0) >= 0);
        const double full = level();
        device.setVolume(0.5);
        QCOMPARE(device.volume(), 0.5);
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().contains(QRegularExpression("Volume: .* 50% ")), 5000);
        QVERIFY(rec.waitFrames(kRate / 2));
        // The mixer's 50% is the server's cubic curve: 0.125 in amplitude.
        const double expected = pa_sw_volume_to_linear(PA_VOLUME_NORM / 2);
        qInfo("level %.4f at full volume, %.4f at 0.5 (expected x%.3f)", full, level(), expected);
        QVERIFY(std::fabs(level() / full - expected) < 0.05 * expected);

        write(device, "Close");
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().isEmpty(), 5000);
        QVERIFY(playUntilHeard(device, rec, tmpPath("tone.wav"), 1.0) >= 0);
        QVERIFY2(ourStream().contains(QRegularExpression("Volume: .* 50% ")), qPrintable(ourStream()));
        QVERIFY(std::fabs(level() / full - expected) < 0.05 * expected);

        // And back: the server may remember 50% for us, the device says 100%.
        device.setVolume(1.0);
        write(device, "Close");
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().isEmpty(), 5000);
        QVERIFY(playUntilHeard(device, rec, tmpPath("tone.wav"), 1.0) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().contains(QRegularExpression("Volume: .* 100% ")), 5000);
        QVERIFY(rec.waitFrames(kRate / 2));
        QVERIFY(std::fabs(level() / full - 1.0) < 0.05);
        write(device, "Close");
        device.waitIdle();
    }

    // No fixed device: a new default sink, or a move in the mixer, takes the
    // playing stream along, and it keeps playing there. (Each recorder is
    // started after the change: its own streams would follow it too.)
    void followsTheServersRouting_data() { servers_data(); }
    void followsTheServersRouting()
    {
        QFETCH(QString, server);
        if (!use(server))
            QSKIP("that server cannot run here");
        int rc = -1;
        const QString module =
            pactl({"load-module", "module-null-sink", "sink_name=other_sink", "rate=48000", "channels=2"}, &rc).trimmed();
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
        Device device;
        open(device, tmpPath("tone.wav"));
        write(device, "Play");
        QVERIFY2(heardOn(sink()), "no sound on the default sink");

        pactl({"set-default-sink", "other_sink"}, &rc);
        QCOMPARE(rc, 0);
        // The session manager moves it (WirePlumber, on PipeWire): on a busy
        // machine that can take a while.
        QTRY_COMPARE_WITH_TIMEOUT(ourSink(), other, 15000);
        QVERIFY2(heardOn("other_sink"), "the stream did not play on at the new default sink");

        const QString index = ourStream().section('#', 1).section('\n', 0, 0).trimmed();
        pactl({"move-sink-input", index, sink()}, &rc);
        QCOMPARE(rc, 0);
        QTRY_VERIFY_WITH_TIMEOUT(ourSink() != other, 15000);
        QVERIFY2(heardOn(sink()), "the moved stream did not play on");
        QCOMPARE(device.state(), State::Playing);
        write(device, "Close");
        device.waitIdle();
    }

    // Paused, stopped or at the end, the engine and sound threads sleep.
    void costsNoWakeUpsWhileNothingSounds_data() { servers_data(); }
    void costsNoWakeUpsWhileNothingSounds()
    {
        QFETCH(QString, server);
        if (!use(server))
            QSKIP("that server cannot run here");
        const std::vector<std::string> threads{"corvane-engine", "corvane-sound"};
        TimedRecorder rec;
        QVERIFY(rec.start(sink()));
        Device device;
        QVERIFY(playUntilHeard(device, rec, tmpPath("tone.wav"), 1.0) >= 0);
        std::uint64_t before = switchesOf(threads);
        QVERIFY(rec.waitFrames(2 * kRate));
        qInfo("playing: %.1f wake-ups a second", double(switchesOf(threads) - before) / 2);
        for (const char* word : {"Pause", "Stop"}) {
            write(device, word);
            device.waitIdle();
            QVERIFY(rec.waitFrames(kRate / 2));  // the stream has settled
            before = switchesOf(threads);
            QVERIFY(rec.waitFrames(2 * kRate));
            QCOMPARE(switchesOf(threads) - before, std::uint64_t(0));
            write(device, "Play");
        }
        open(device, tmpPath("ending.wav"));
        write(device, "Play");
        QTRY_COMPARE_WITH_TIMEOUT(device.state(), State::Ended, 10000);
        QVERIFY(rec.waitFrames(kRate / 2));
        before = switchesOf(threads);
        QVERIFY(rec.waitFrames(2 * kRate));
        QCOMPARE(switchesOf(threads) - before, std::uint64_t(0));
    }
};

QTEST_GUILESS_MAIN(OutputAtSinkTest)
#include "test_output_at_sink.moc"
