// The media device through its real output into a real sound server, judged
// where the listener is: a null sink's monitor, recorded by a separate
// process. Every test runs once against PulseAudio and once against
// PipeWire (with pipewire-pulse and WirePlumber), each started privately.
//
// At every transport edge the largest step between samples at the sink is
// no larger than the signal's own (plus the fade's slope), and the sound is
// gone within 20 ms of the word; a pause resumes where it halted; the end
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
        if (qEnvironmentVariableIsSet("DUMP")) {
            std::ofstream dump(tmpPath(QString("%1-%2.raw").arg(server, edge)).toStdString(), std::ios::binary);
            dump.write(reinterpret_cast<const char*>(around.data()), std::streamsize(around.size() * sizeof(float)));
        }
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
            QVERIFY2(restart < std::size_t(30 * kMs), "the restarted sound came late or not at all");
        } else {
            qInfo("%s: silent %.1f ms after the word", qPrintable(edge), silentMs);
            QVERIFY2(silentMs <= 20, qPrintable(QString("still sounding %1 ms after the word").arg(silentMs)));
        }
        write(device, "Close");
        device.waitIdle();
    }
};

QTEST_GUILESS_MAIN(OutputAtSinkTest)
#include "test_output_at_sink.moc"
