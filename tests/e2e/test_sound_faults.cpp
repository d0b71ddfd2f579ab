// The real program against a sound server that is missing, dies, loses its
// sink or freezes: the window keeps answering, File > Exit still ends the
// program, and once the server is back a press on Play plays again. ALSA is
// configured (ALSA_CONFIG_PATH) with a default device that cannot open, so
// a Play with no server finds nothing at all: its box says so, once, and OK
// closes it.
//
// "The window answers" is measured as the time from a click on the File menu
// (through XTest, from this process) to its popup being mapped. A healthy
// window is measured the same way first, in the same run: under a fault the
// window must answer no more than 100 ms later than that.

#include "support/desktop.h"
#include "support/player.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"
#include "support/tones.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include <sndfile.h>

#include <cmath>

namespace {

QString toneFile()
{
    return writeTone(QStringLiteral(CORVANE_TEST_TMP "/e2e/fault tone.wav"), 48000, 1, 40, 16000);
}

} // namespace

class SoundFaultsTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PlayerWindow app_{desktop_};
    double healthyMs_ = 0;
    double longestStallMs_ = 0;
    QString longestWhere_;

    // Opens the File menu and closes it again; returns the milliseconds from
    // the click to the menu on screen (-1: it never came, or the program
    // ended).
    double probe(const char* where)
    {
        const double took = app_.openFileMenu();
        if (took >= 0 && !app_.closeMenu())
            qWarning("the menu did not close (%s)", where);
        if (took > longestStallMs_) {
            longestStallMs_ = took;
            longestWhere_ = where;
        }
        qInfo("window answered in %.1f ms (%s)", took, where);
        if (app_.process().state() == QProcess::NotRunning) {
            qWarning("the program ended (%s): %s, exit code %d", where,
                     app_.process().exitStatus() == QProcess::CrashExit ? "crashed" : "exited",
                     app_.process().exitCode());
            return -1;
        }
        return took;
    }

    // The window answers a fault no more than kSlackMs later than a healthy
    // window answered in this same run.
    static constexpr double kSlackMs = 100;
    bool answers(const char* where)
    {
        const double took = probe(where);
        if (took < 0)
            return false;
        if (took > healthyMs_ + kSlackMs) {
            qWarning("%s: the window took %.1f ms to answer, a healthy one %.1f ms", where, took, healthyMs_);
            return false;
        }
        return true;
    }

    // The box that says nothing could play (the window's own and the box
    // are both named "Corvane"): it comes, and Return (OK) closes it.
    bool noOutputBoxCame(const char* where)
    {
        auto shown = [this] { return desktop_.findWindows("Corvane").size(); };
        for (int waited = 0; shown() < 2; waited += 50) {
            if (waited > 10000) {
                qWarning("%s: no box said that nothing could play: %s", where,
                         qPrintable(desktop_.describeWindows("Corvane")));
                return false;
            }
            QTest::qWait(50);
        }
        desktop_.xdotool({"key", "Return"});
        for (int waited = 0; shown() > 1; waited += 50) {
            if (waited > 5000) {
                qWarning("%s: Return did not close the box", where);
                return false;
            }
            QTest::qWait(50);
        }
        return true;
    }

    // Loads the tone and waits until it is heard at the server's sink.
    void loadAndHear(const PrivateSoundServer& sound)
    {
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        qputenv("PULSE_SERVER", sound.server().toUtf8());
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        const std::size_t before = rec.frames();
        QVERIFY(app_.load(toneFile()));
        QVERIFY2(rec.waitAbove(before, 0.2f) >= 0, "the tone did not arrive");
    }

    void exitByMenu()
    {
        QVERIFY2(app_.chooseFromFileMenu("e"), "the File menu did not open");
        QVERIFY2(!desktop_.waitWindow("Quit").isEmpty(),
                 qPrintable("File > Exit asked nothing: " + desktop_.describeWindows("Quit")));
        desktop_.xdotool({"key", "Return"});
        QVERIFY2(app_.process().waitForFinished(15000), "File > Exit did not end the program");
        QCOMPARE(app_.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app_.process().exitCode(), 0);
    }

    // Play pressed with the server there: the tone arrives at its sink.
    void playPlaysAgain()
    {
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        const std::size_t before = rec.frames();
        app_.clickPlay();
        QVERIFY2(rec.waitAbove(before, 0.2f) >= 0, "no sound after Play with the server back");
    }

  private slots:
    void initTestCase()
    {
        for (const char* tool : {"Xvfb", "icewm", "xdotool", "xwininfo", "pulseaudio", "parec", "pactl"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));
        // No card 99 answers, and no null device stands behind it.
        const QString alsa = QStringLiteral(CORVANE_TEST_TMP "/e2e/no-device.conf");
        QDir().mkpath(QFileInfo(alsa).path());
        QFile conf(alsa);
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("pcm.!default {\n    type hw\n    card 99\n}\n");
        conf.close();
        qputenv("ALSA_CONFIG_PATH", QFile::encodeName(alsa)); // the desktop's programs get it
        QVERIFY(desktop_.start());

        // How quickly a healthy window answers, on this machine, now.
        PrivateSoundServer sound;
        QVERIFY(sound.start());
        QVERIFY(app_.launch(sound.server()));
        loadAndHear(sound);
        for (int i = 0; i < 5; ++i) {
            const double took = probe("healthy, playing");
            QVERIFY(took >= 0);
            healthyMs_ = std::max(healthyMs_, took);
        }
        longestStallMs_ = 0;
        app_.kill();
        qInfo("a healthy window answers in at most %.1f ms", healthyMs_);
    }

    void cleanup() { app_.kill(); }

    void noServerAtStartThenOneComes()
    {
        PrivateSoundServer sound; // not started yet
        QVERIFY(app_.launch(sound.server()));
        QVERIFY(answers("no sound server"));
        QVERIFY(app_.load(toneFile()));
        QVERIFY(noOutputBoxCame("Load with no sound server"));
        QVERIFY(answers("Load with no sound server"));
        app_.clickPause();
        app_.clickPause();
        QVERIFY(answers("Pause twice with no sound server"));
        QVERIFY(app_.process().state() == QProcess::Running);

        QVERIFY(sound.start());
        playPlaysAgain();
        exitByMenu();
    }

    void serverKilledWhilePlayingThenRestarted()
    {
        PrivateSoundServer sound;
        QVERIFY(sound.start());
        QVERIFY(app_.launch(sound.server()));
        loadAndHear(sound);
        sound.kill();
        QVERIFY(answers("server killed while playing"));
        app_.clickPlay();
        QVERIFY(noOutputBoxCame("Play with the server gone"));
        QVERIFY(answers("Play with the server gone"));
        QVERIFY(sound.start());
        playPlaysAgain();
        exitByMenu();
    }

    void sinkRemovedWhilePlaying()
    {
        PrivateSoundServer sound;
        QVERIFY(sound.start());
        QVERIFY(app_.launch(sound.server()));
        loadAndHear(sound);
        QProcess pactl;
        pactl.start("pactl", {"-s", sound.server(), "unload-module", "module-null-sink"});
        QVERIFY(pactl.waitForFinished(5000));
        QCOMPARE(pactl.exitCode(), 0);
        QVERIFY(answers("sink removed while playing"));
        app_.clickPlay();
        QVERIFY(answers("Play with no sink"));
        pactl.start("pactl", {"-s", sound.server(), "load-module", "module-null-sink",
                              QString("sink_name=%1").arg(PrivateSoundServer::kSink), "rate=48000", "channels=2"});
        QVERIFY(pactl.waitForFinished(5000));
        playPlaysAgain();
        exitByMenu();
    }

    void serverFrozenWhilePlaying()
    {
        PrivateSoundServer sound;
        QVERIFY(sound.start());
        QVERIFY(app_.launch(sound.server()));
        loadAndHear(sound);
        sound.freeze();
        QVERIFY(answers("server frozen"));
        app_.clickPause();
        QVERIFY(answers("Pause with the server frozen"));
        app_.clickPlay();
        QVERIFY(answers("Play with the server frozen"));
        exitByMenu();
        sound.thaw();
    }

    void cleanupTestCase()
    {
        qInfo("longest time to answer under a fault: %.1f ms (%s); healthy: %.1f ms", longestStallMs_,
              qPrintable(longestWhere_), healthyMs_);
    }
};

QTEST_GUILESS_MAIN(SoundFaultsTest)
#include "test_sound_faults.moc"
