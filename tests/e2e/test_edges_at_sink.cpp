// The real program's transport edges, heard where the listener is: every
// way a user ends or restarts the sound (the Pause, Stop and Play buttons,
// Load while playing, File > Exit answered Yes, the close box, and the
// signals that ask a program to end: SIGTERM, SIGINT, SIGHUP) and the end
// of a file that fades out by itself, recorded at the null sink of a private
// PulseAudio and of a private PipeWire (with pipewire-pulse and WirePlumber),
// and through our own PipeWire output at a 1024-frame cycle (its other
// cycles are test_output_at_sink's, which needs no window to ask).
//
// At each edge the largest step between samples is no larger than the
// signal's own (plus the fade's slope): no click. The sound is gone soon
// after the moment the X server had the click or key, and a restart sounds
// the file's first frames soon after it (see kSilentWithinMs); the end of
// a file is heard whole.

#include "media/engine.h"
#include "support/atsink.h"
#include "support/desktop.h"
#include "support/player.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <thread>

#include <csignal>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using Clock = std::chrono::steady_clock;
using namespace atsink;

namespace {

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

// Milliseconds from `t` until the child `pid` has ended (a zombie its
// QProcess has not reaped yet, or gone), watched every millisecond; -1 when
// it still runs `limitMs` after `t`.
double msUntilEnded(pid_t pid, Clock::time_point t, int limitMs)
{
    const QString stat = QString("/proc/%1/stat").arg(pid);
    for (;;) {
        QFile f(stat);
        const QByteArray line = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        const qsizetype paren = line.lastIndexOf(')');
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (paren < 0 || line.mid(paren + 2, 1) == "Z")
            return ms;
        if (ms > limitMs)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

class EdgesAtSinkTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PlayerWindow app_{desktop_};
    XInput input_;
    Servers servers_;
    std::unique_ptr<TimedRecorder> rec_; // each test's own, at the sink of the row's server
    std::int64_t launched_ = 0;          // the frames recorded once the program ran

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
        if (!servers_.start())
            QSKIP("needs pulseaudio or pipewire");
        writeSignal(tmpPath("tone.wav"), kRate, 10, toneWithQuietStart());
        writeSignal(tmpPath("ending.wav"), kRate, 2.3, toneFadingOut(kRate * 23 / 10, corvane::media::Engine::kFadeMs));
    }

    // Every test has a row for each server: the program plays into the
    // row's server, recorded at its sink from before it starts.
    void init()
    {
        QFETCH(QString, server);
        ATSINK_USE(servers_, server);
        rec_ = std::make_unique<TimedRecorder>();
        QVERIFY(rec_->start(PrivateSoundServer::kSink));
        QVERIFY(app_.launch(servers_.address(server)));
        launched_ = rec_->frames();
    }

    void cleanup()
    {
        app_.kill();
        rec_.reset();
    }

    void cleanupTestCase() { servers_.stop(); }

    void edgeIsSilentWithoutAClick_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("edge");
        for (const QString& server : Servers::rows()) {
            for (const char* edge : {"Pause", "Stop", "restart (Play while playing)", "Load while playing",
                                     "File > Exit, Yes", "close box"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(server, edge))) << server << edge;
            // A signal ends the program through Exit's own path, whose fade
            // each server's "File > Exit, Yes" row judges: one server's rows
            // are enough for the signals.
            if (server == "PulseAudio")
                for (const char* edge : {"SIGTERM", "SIGINT", "SIGHUP"})
                    QTest::newRow(qPrintable(QString("%1, %2").arg(server, edge))) << server << edge;
        }
    }
    void edgeIsSilentWithoutAClick()
    {
        QFETCH(QString, server);
        QFETCH(QString, edge);
        QVERIFY(app_.load(tmpPath("tone.wav")));
        const std::int64_t began = rec_->waitAbove(launched_, 0.05f);
        QVERIFY2(began >= 0, "no sound arrived");
        QVERIFY(rec_->waitUntil(began + kRate * 3 / 2));

        Clock::time_point t;
        if (edge == "Pause" || edge == "Stop" || edge.startsWith("restart") || edge == "Load while playing") {
            const int left = edge == "Pause" ? 168 : edge == "Stop" ? 248 : edge == "Load while playing" ? 88 : 8;
            const QPoint at = button(left);
            input_.moveTo(at.x(), at.y());
            t = input_.click();
        } else if (edge == "File > Exit, Yes") {
            QVERIFY(app_.chooseFromFileMenu("e"));
            QVERIFY2(!desktop_.waitWindow("Quit").isEmpty(),
                     qPrintable("File > Exit asked nothing: " + desktop_.describeWindows("Quit")));
            t = input_.key("Return");
        } else if (edge.startsWith("SIG")) {
            const int sig = edge == "SIGTERM" ? SIGTERM : edge == "SIGINT" ? SIGINT : SIGHUP;
            const auto pid = pid_t(app_.process().processId());
            ::kill(pid, sig);
            t = Clock::now();
            // The program's end waits at most a second for the fade (the
            // media device's bound); only a fault takes longer.
            const double endedMs = msUntilEnded(pid, t, strictOr(1000, 5000));
            qInfo("%s: the program ended %.1f ms after the signal", qPrintable(edge), endedMs);
            QVERIFY2(endedMs >= 0, "the program had not ended a second after the signal");
        } else {
            // The close box of IceWM's title bar (see PlayerWindow).
            const auto g = desktop_.geometry(app_.window());
            input_.moveTo(g.x + g.width - 11, g.y - 9);
            t = input_.click();
        }
        verifyEdge(*rec_, t, edge, edge.startsWith("restart"), allowedStep(corvane::media::Engine::kFadeMs),
                   "the event");
        if (QTest::currentTestFailed())
            return;
        if (edge == "File > Exit, Yes" || edge == "close box" || edge.startsWith("SIG")) {
            QVERIFY(app_.process().waitForFinished(10000));
            QCOMPARE(app_.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(app_.process().exitCode(), 0);
        }
    }

    void theEndOfAFileIsHeardWhole_data() { Servers::addRows(); }
    void theEndOfAFileIsHeardWhole()
    {
        QVERIFY(app_.load(tmpPath("ending.wav")));
        const std::int64_t began = rec_->waitAbove(launched_, 1e-3f);
        QVERIFY2(began >= 0, "no sound arrived");
        verifyHeardWhole(*rec_, began);
    }
};

QTEST_GUILESS_MAIN(EdgesAtSinkTest)
#include "test_edges_at_sink.moc"
