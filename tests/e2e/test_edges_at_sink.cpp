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

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QRegularExpression>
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

// pactl against the row's server (PULSE_SERVER); its output, and its exit
// status in `rc`.
QString pactl(const QStringList& args, int* rc = nullptr)
{
    QProcess p;
    p.start("pactl", args);
    const bool done = p.waitForFinished(5000);
    if (rc)
        *rc = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The program's stream in the server: a field of its `pactl list
// sink-inputs` entry ("index", "volume" as a fraction, "object.id"), or ""
// when it has none.
QString ourStream(const char* field)
{
    for (const QString& entry : pactl({"list", "sink-inputs"}).split("Sink Input #")) {
        if (!entry.contains("application.name = \"Corvane\""))
            continue;
        if (QString(field) == "index")
            return entry.section('\n', 0, 0).trimmed();
        if (QString(field) == "corked") {
            const auto m = QRegularExpression("Corked: (\\w+)").match(entry);
            return m.hasMatch() ? m.captured(1) : QString();
        }
        if (QString(field) == "volume") {
            const auto m = QRegularExpression("Volume: [^\n]*?(\\d+)%").match(entry);
            return m.hasMatch() ? QString::number(m.captured(1).toDouble() / 100) : QString();
        }
        const auto m = QRegularExpression(QString(field) + " = \"([^\"]*)\"").match(entry);
        return m.hasMatch() ? m.captured(1) : QString();
    }
    return {};
}

// The media controls' Position, in seconds, at the moment the answer was
// made (the middle of a quick call); false when no quick answer came.
bool positionNow(const QString& busAddress, double* seconds, Clock::time_point* at)
{
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, "edges-at-sink");
    for (int tries = 0; tries < 5; ++tries) {
        QDBusMessage get = QDBusMessage::createMethodCall("org.mpris.MediaPlayer2.corvane", "/org/mpris/MediaPlayer2",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.mpris.MediaPlayer2.Player") << QStringLiteral("Position");
        const auto before = Clock::now();
        const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
        const auto after = Clock::now();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            continue;
        // A call that took long says little of when it was answered.
        if (after - before > std::chrono::milliseconds(10))
            continue;
        *seconds = reply.arguments()[0].value<QDBusVariant>().variant().toLongLong() / 1e6;
        *at = before + (after - before) / 2;
        return true;
    }
    return false;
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
        writeSignal(tmpPath("tone44.wav"), 44100, 4, sine(440, kLevel, 44100));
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

    void theFirstStartAfterAnIdleWindowIsHeardWhereItSays_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("way");
        for (const QString& server : Servers::names())
            for (const char* way : {"second launch", "Load", "OpenUri"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(server, way))) << server << way;
    }
    // What an idle window changes at the server is the sink: after a few
    // seconds with nothing to play a desktop's server suspends it, and the
    // first stream of the run starts on a suspended sink that wakes for it.
    // Here the sink is suspended by hand (the recorder at its monitor keeps
    // an idle one awake) and woken once the program's stream runs.
    // On PipeWire's row the first start is on a running sink: its sink,
    // suspended by hand and woken, gave its monitor's recorder no sound.
    void theFirstStartAfterAnIdleWindowIsHeardWhereItSays()
    {
        QFETCH(QString, server);
        QFETCH(QString, way);
        const bool suspend = server == "PulseAudio";
        int rc = 0;
        if (suspend)
            pactl({"suspend-sink", PrivateSoundServer::kSink, "1"}, &rc);
        QCOMPARE(rc, 0);
        QTest::qWait(500);
        const QString file = tmpPath("tone.wav");
        QProcess second;
        if (way == "second launch") {
            auto env = desktop_.environment();
            env.insert("PULSE_SERVER", qEnvironmentVariable("PULSE_SERVER"));
            second.setProcessEnvironment(env);
            second.setWorkingDirectory(tmpPath(""));
            second.start(CORVANE_BINARY_DIR "/corvane", {"tone.wav"});
            QVERIFY(second.waitForFinished(15000));
        } else if (way == "Load") {
            QVERIFY(app_.load(file));
        } else {
            desktop_.run("playerctl", {"--player=corvane", "open", "file://" + file}, &rc);
            QCOMPARE(rc, 0);
        }
        // Through PulseAudio the program's stream may be there already,
        // corked (opened once its window was painted): it counts once it runs.
        const bool started =
            QTest::qWaitFor([&] { return !ourStream("index").isEmpty() && ourStream("corked") != "yes"; }, 5000);
        if (suspend)
            pactl({"suspend-sink", PrivateSoundServer::kSink, "0"}, &rc);
        QVERIFY2(started, "the program started no stream");
        QCOMPARE(rc, 0);

        const std::int64_t began = rec_->waitAbove(launched_, 0.05f);
        QVERIFY2(began >= 0, "no sound arrived");
        // From the first tenth of a second on: the position neither runs
        // ahead (a timing reply from before the sink woke) nor waits.
        for (double when : {0.1, 0.5, 1.5}) {
            QVERIFY(rec_->waitUntil(began + std::int64_t(when * kRate)));
            double said = 0;
            Clock::time_point at;
            QVERIFY2(positionNow(desktop_.busAddress(), &said, &at), "the media controls gave no quick Position");
            QVERIFY(rec_->waitUntil(rec_->frames() + kRate / 10));
            const double heard = double(rec_->frameAt(at) - began) / kRate;
            qInfo("%.1f s in: the media controls say %.3f s, the sink heard %.3f s", when, said, heard);
            QVERIFY2(std::fabs(said - heard) <= strictOr(0.05, 0.5),
                     qPrintable(QString("said %1 s where %2 s was heard").arg(said).arg(heard)));
        }
    }

    void theMixersVolumeIsTheVolume_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("mixer");
        QTest::addColumn<double>("volume");
        // (WirePlumber restores the last row's volume for the next: each row
        // sets one of its own.)
        for (const QString& server : Servers::names()) {
            QTest::newRow(qPrintable(server + ", pactl")) << server << "pactl" << 0.5;
            if (server == "PipeWire")
                QTest::newRow(qPrintable(server + ", wpctl")) << server << "wpctl" << 0.25;
        }
    }
    void theMixersVolumeIsTheVolume()
    {
        QFETCH(QString, server);
        QFETCH(QString, mixer);
        QFETCH(double, volume);
        QVERIFY2(mixer != "wpctl" || !QStandardPaths::findExecutable("wpctl").isEmpty(), "needs wpctl (wireplumber)");
        // The server keeps each program's volume: PulseAudio through
        // module-stream-restore (a desktop loads it; this test's server
        // does for this test), PipeWire through WirePlumber.
        int rc = -1;
        const QString restore =
            server == "PulseAudio" ? pactl({"load-module", "module-stream-restore"}, &rc).trimmed() : QString();
        QVERIFY(server != "PulseAudio" || rc == 0);
        // Back to full, to be kept so for the tests after this one.
        auto unload = qScopeGuard([&] {
            if (const QString index = ourStream("index"); !index.isEmpty())
                pactl({"set-sink-input-volume", index, "100%"});
            if (!restore.isEmpty())
                pactl({"unload-module", restore});
        });
        QVERIFY(app_.load(tmpPath("tone.wav")));
        QVERIFY2(rec_->waitAbove(launched_, 0.05f) >= 0, "no sound arrived");
        QVERIFY(QTest::qWaitFor([] { return !ourStream("index").isEmpty(); }, 5000));
        // Every PropertiesChanged of Volume, as playerctl follows them.
        QProcess follow;
        follow.setProcessEnvironment(desktop_.environment());
        follow.start("playerctl", {"--player=corvane", "--follow", "volume"});
        QVERIFY(follow.waitForStarted());
        QString told;
        QVERIFY(QTest::qWaitFor([&] { return !(told += follow.readAllStandardOutput()).isEmpty(); }, 5000));
        auto toldIt = [&] {
            told += QString::fromLocal8Bit(follow.readAllStandardOutput());
            for (const QString& line : told.split('\n', Qt::SkipEmptyParts))
                if (std::fabs(line.toDouble() - volume) < 0.01)
                    return true;
            return false;
        };
        QVERIFY(!toldIt());

        if (mixer == "pactl") {
            pactl({"set-sink-input-volume", ourStream("index"), QString("%1%").arg(volume * 100)}, &rc);
        } else {
            // wpctl reaches the private PipeWire through its runtime folder,
            // the one that holds the PulseAudio service's socket.
            QProcess wpctl;
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_RUNTIME_DIR", servers_.address(server).mid(5).section("/pulse/native", 0, 0));
            wpctl.setProcessEnvironment(env);
            wpctl.start("wpctl", {"set-volume", ourStream("object.id"), QString::number(volume)});
            QVERIFY(wpctl.waitForFinished(5000));
            rc = wpctl.exitCode();
        }
        QCOMPARE(rc, 0);
        QVERIFY2(QTest::qWaitFor(toldIt, 5000), qPrintable("the media controls told: " + told.simplified()));
        QCOMPARE(desktop_.run("playerctl", {"--player=corvane", "volume"}).trimmed().toDouble(), volume);
        follow.kill();
        follow.waitForFinished();

        // The next file, at another rate (a stream of its own), keeps it.
        const QString before = ourStream("index");
        QVERIFY(app_.load(tmpPath("tone44.wav")));
        QVERIFY(QTest::qWaitFor([&] { return !ourStream("index").isEmpty() && ourStream("index") != before; }, 5000));
        QCOMPARE(ourStream("volume").toDouble(), volume);
        QCOMPARE(desktop_.run("playerctl", {"--player=corvane", "volume"}).trimmed().toDouble(), volume);

        // A new run's first stream keeps the volume the server restores.
        app_.kill();
        QVERIFY(QTest::qWaitFor([] { return ourStream("index").isEmpty(); }, 5000));
        QVERIFY(app_.launch(servers_.address(server)));
        QVERIFY(app_.load(tmpPath("tone.wav")));
        QVERIFY(QTest::qWaitFor([] { return !ourStream("index").isEmpty(); }, 5000));
        QCOMPARE(ourStream("volume").toDouble(), volume);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return desktop_.run("playerctl", {"--player=corvane", "volume"}).trimmed().toDouble() == volume;
            },
            5000));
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
