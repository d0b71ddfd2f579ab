// The real program's transport edges, heard where the listener is: every
// way a user ends or restarts the sound (the Pause, Stop and Play buttons,
// Load while playing, File > Exit answered Yes, the close box) and the end
// of a file that fades out by itself, recorded at the null sink of a private
// PulseAudio and of a private PipeWire (with pipewire-pulse and WirePlumber).
//
// At each edge the largest step between samples is no larger than the
// signal's own (plus the fade's slope): no click. The sound is gone soon
// after the moment the X server had the click or key, and a restart sounds
// the file's first frames soon after it (see kSilentWithinMs); the end of
// a file is heard whole.

#include "support/desktop.h"
#include "support/pipewireserver.h"
#include "support/player.h"
#include "support/signals.h"
#include "support/soundserver.h"
#include "support/timedrecorder.h"

#include <QStandardPaths>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr int kMs = kRate / 1000;
constexpr int kFadeMs = 5;
constexpr double kLevel = 0.5;
const double kOwnStep = kLevel * 2 * M_PI * 440.0 / kRate;
const double kAllowedStep = kOwnStep * 1.05 + kLevel / (kFadeMs * kMs);

// How soon after the word the sound must be gone, and a restart heard. How
// soon it is in fact (20 ms on PulseAudio, a few graph cycles more on
// PipeWire, whose PulseAudio service reads a whole cycle at a time) is the
// bench's to measure ("edges at the sink"): a loaded machine adds tens of
// milliseconds to any figure. The bound here is one that only a fault
// passes: the server's queued second played out, or no fade at the speaker.
constexpr double kSilentWithinMs = 250;

QString tmpPath(const QString& name)
{
    return QStringLiteral(CORVANE_TEST_TMP "/e2e-edges/") + name;
}

// Clicks and keys through XTest on a connection of the test's own; each
// returns the moment the X server had the event.
class XInput {
public:
    ~XInput()
    {
        if (dpy_)
            XCloseDisplay(dpy_);
    }
    bool open(const QString& display)
    {
        dpy_ = XOpenDisplay(display.toLocal8Bit().constData());
        int event = 0, error = 0, major = 0, minor = 0;
        return dpy_ && XTestQueryExtension(dpy_, &event, &error, &major, &minor);
    }
    // Moves the pointer there first, and lets the widget under it see it.
    void moveTo(int x, int y)
    {
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, 0);
        XSync(dpy_, False);
        QTest::qWait(100);
    }
    Clock::time_point click()
    {
        XTestFakeButtonEvent(dpy_, 1, True, 0);
        XTestFakeButtonEvent(dpy_, 1, False, 0);
        XSync(dpy_, False);
        return Clock::now();
    }
    Clock::time_point key(const char* keysym)
    {
        const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysym));
        XTestFakeKeyEvent(dpy_, code, True, 0);
        XTestFakeKeyEvent(dpy_, code, False, 0);
        XSync(dpy_, False);
        return Clock::now();
    }

private:
    Display* dpy_ = nullptr;
};

}  // namespace

class EdgesAtSinkTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PlayerWindow app_{desktop_};
    XInput input_;
    std::unique_ptr<PrivateSoundServer> pulse_;
    std::unique_ptr<PrivatePipeWire> pipewire_;

    QString serverOf(const QString& kind) const
    {
        if (kind == "PulseAudio")
            return pulse_ ? pulse_->server() : QString();
        return pipewire_ ? pipewire_->server() : QString();
    }

    // Where a push button's centre is on the screen (see PlayerWindow).
    QPoint button(int left) const
    {
        const auto g = desktop_.geometry(app_.window());
        return {g.x + left + 36, g.y + g.height - PlayerWindow::kClientHeight + 40 + 12};
    }

private slots:
    void initTestCase()
    {
        for (const char* tool : {"Xvfb", "icewm", "xdotool", "xwininfo", "parec", "pacat"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));
        QVERIFY(desktop_.start());
        QVERIFY(input_.open(desktop_.display()));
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
        writeSignal(tmpPath("tone.wav"), kRate, 10, [](std::int64_t i) {
            // The first 0.3 s quieter, so a restart shows where the file begins.
            return (i < kRate * 3 / 10 ? 0.25 : 1.0) * sine(440, kLevel, kRate)(i);
        });
        const std::int64_t ending = kRate * 23 / 10;
        writeSignal(tmpPath("ending.wav"), kRate, 2.3, [ending](std::int64_t i) {
            const std::int64_t ramp = kFadeMs * kMs;
            const double gain = i < ending - ramp ? 1.0 : double(ending - 1 - i) / double(ramp);
            return gain * sine(440, kLevel, kRate)(i);
        });
    }

    void cleanup() { app_.kill(); }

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
            for (const char* edge : {"Pause", "Stop", "restart (Play while playing)", "Load while playing",
                                     "File > Exit, Yes", "close box"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(server, edge))) << server << edge;
    }
    void edgeIsSilentWithoutAClick()
    {
        QFETCH(QString, server);
        QFETCH(QString, edge);
        if (serverOf(server).isEmpty())
            QSKIP("that server cannot run here");
        qputenv("PULSE_SERVER", serverOf(server).toUtf8());
        TimedRecorder rec;
        QVERIFY(rec.start(PrivateSoundServer::kSink));
        QVERIFY(app_.launch(serverOf(server)));
        const std::int64_t chosen = rec.frames();
        QVERIFY(app_.load(tmpPath("tone.wav")));
        const std::int64_t began = rec.waitAbove(chosen, 0.05f);
        QVERIFY2(began >= 0, "no sound arrived");
        QVERIFY(rec.waitUntil(began + kRate * 3 / 2));

        Clock::time_point t;
        if (edge == "Pause" || edge == "Stop" || edge.startsWith("restart") || edge == "Load while playing") {
            const int left = edge == "Pause" ? 168 : edge == "Stop" ? 248 : edge == "Load while playing" ? 88 : 8;
            const QPoint at = button(left);
            input_.moveTo(at.x(), at.y());
            t = input_.click();
        } else if (edge == "File > Exit, Yes") {
            QVERIFY(app_.chooseFromFileMenu("e"));
            QVERIFY2(!desktop_.waitWindow("Quit").isEmpty(), "File > Exit asked nothing");
            t = input_.key("Return");
        } else {
            // The close box of IceWM's title bar (see PlayerWindow).
            const auto g = desktop_.geometry(app_.window());
            input_.moveTo(g.x + g.width - 11, g.y - 9);
            t = input_.click();
        }
        const std::int64_t at = rec.frameAt(t);
        QVERIFY(at >= 0);
        const auto around = rec.slice(at - 50 * kMs, at + 600 * kMs);
        const std::vector<float> after(around.begin() + 50 * kMs, around.end());
        const double step = largestStep(around);
        qInfo("%s: largest step %.4f (the tone's own %.4f, allowed %.4f)", qPrintable(edge), step, kOwnStep,
              kAllowedStep);
        QVERIFY2(step <= kAllowedStep, qPrintable(QString("a click: a step of %1").arg(step)));

        if (edge.startsWith("restart")) {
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
            qInfo("restart: the file's first frames heard %.1f ms after the click", double(restart) / kMs);
            QVERIFY2(restart < std::size_t(kSilentWithinMs * kMs), "the restarted sound came late or not at all");
        } else {
            std::size_t quiet = 0;
            for (std::size_t run = 0; quiet < after.size() && run < 5 * kMs; ++quiet)
                run = std::fabs(after[quiet]) <= 1e-4f ? run + 1 : 0;
            const double silentMs = double(quiet - 5 * kMs) / kMs;
            qInfo("%s: silent %.1f ms after the event", qPrintable(edge), silentMs);
            QVERIFY2(silentMs <= kSilentWithinMs,
                     qPrintable(QString("still sounding %1 ms after the event").arg(silentMs)));
        }
        if (edge == "File > Exit, Yes" || edge == "close box") {
            QVERIFY(app_.process().waitForFinished(10000));
            QCOMPARE(app_.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(app_.process().exitCode(), 0);
        }
    }

    void theEndOfAFileIsHeardWhole_data()
    {
        QTest::addColumn<QString>("server");
        QTest::newRow("PulseAudio") << "PulseAudio";
        QTest::newRow("PipeWire") << "PipeWire";
    }
    void theEndOfAFileIsHeardWhole()
    {
        QFETCH(QString, server);
        if (serverOf(server).isEmpty())
            QSKIP("that server cannot run here");
        qputenv("PULSE_SERVER", serverOf(server).toUtf8());
        TimedRecorder rec;
        QVERIFY(rec.start(PrivateSoundServer::kSink));
        QVERIFY(app_.launch(serverOf(server)));
        const std::int64_t chosen = rec.frames();
        QVERIFY(app_.load(tmpPath("ending.wav")));
        const std::int64_t began = rec.waitAbove(chosen, 1e-3f);
        QVERIFY2(began >= 0, "no sound arrived");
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
    }
};

QTEST_GUILESS_MAIN(EdgesAtSinkTest)
#include "test_edges_at_sink.moc"
