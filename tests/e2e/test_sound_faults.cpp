// The real program against a sound server that is missing, dies, loses its
// sink or freezes: the window keeps answering, File > Exit still ends the
// program, and once the server is back a press on Play plays again.
//
// "The window answers" is measured as the time from a click on the File menu
// to its popup being on screen. The longest of these is printed; no test
// fails on a time.

#include "support/desktop.h"
#include "support/player.h"
#include "support/sinkrecorder.h"
#include "support/tones.h"
#include "support/soundserver.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTest>

#include <sndfile.h>

#include <cmath>

namespace {

QString toneFile()
{
    return writeTone(QStringLiteral(CORVANE_TEST_TMP "/e2e/fault tone.wav"), 48000, 1, 40, 16000);
}

}  // namespace

class SoundFaultsTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PlayerWindow app_{desktop_};
    qint64 longestStallMs_ = 0;
    QString longestWhere_;




    QStringList visibleWindows() const
    {
        return desktop_.run("xdotool", {"search", "--onlyvisible", "--class", "corvane"})
            .split('\n', Qt::SkipEmptyParts);
    }
    // True when a window is visible that was not among `before` (another of
    // the program's windows may be going away at the same time).
    bool newWindowSince(const QStringList& before) const
    {
        const QStringList now = visibleWindows();
        return std::any_of(now.begin(), now.end(), [&](const QString& id) { return !before.contains(id); });
    }

    // Opens the File menu and closes it again; returns the milliseconds the
    // popup took to appear (-1: it never did).
    qint64 probe(const char* where)
    {
        const QStringList before = visibleWindows();
        QElapsedTimer t;
        t.start();
        app_.openFileMenu();
        qint64 took = -1;
        while (t.elapsed() < 15000) {
            if (newWindowSince(before)) {
                took = t.elapsed();
                break;
            }
            QTest::qWait(5);
        }
        desktop_.xdotool({"key", "Escape"});
        for (int i = 0; i < 100 && newWindowSince(before); ++i)
            QTest::qWait(50);
        if (took > longestStallMs_) {
            longestStallMs_ = took;
            longestWhere_ = where;
        }
        qInfo("window answered in %lld ms (%s)", took, where);
        if (app_.process().state() == QProcess::NotRunning) {
            qWarning("the program ended (%s): %s, exit code %d", where,
                     app_.process().exitStatus() == QProcess::CrashExit ? "crashed" : "exited", app_.process().exitCode());
            return -1;
        }
        return took;
    }

    void exitByMenu()
    {
        app_.openFileMenu();
        QTest::qWait(300);
        desktop_.xdotool({"key", "e"});
        QVERIFY2(!desktop_.waitWindow("Quit").isEmpty(), "File > Exit asked nothing");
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
        QVERIFY(rec.waitFrames(SinkRecorder::kRate * 2));
        QVERIFY2(rec.firstAbove(before, 0.2f) >= 0, "no sound after Play with the server back");
    }

private slots:
    void initTestCase()
    {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "pulseaudio", "parec", "pactl"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));
        QVERIFY(desktop_.start());
    }

    void cleanup() { app_.kill(); }

    void noServerAtStartThenOneComes()
    {
        PrivateSoundServer sound;  // not started yet
        QVERIFY(app_.launch(sound.server()));
        QVERIFY(probe("no sound server") >= 0);
        QVERIFY(app_.load(toneFile()));
        QVERIFY(probe("Load with no sound server") >= 0);
        app_.clickPause();
        app_.clickPause();
        QVERIFY(probe("Pause twice with no sound server") >= 0);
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
        QVERIFY(app_.load(toneFile()));
        QTest::qWait(1000);
        sound.kill();
        QVERIFY(probe("server killed while playing") >= 0);
        app_.clickPlay();
        QVERIFY(probe("Play with the server gone") >= 0);
        QVERIFY(sound.start());
        playPlaysAgain();
        exitByMenu();
    }

    void sinkRemovedWhilePlaying()
    {
        PrivateSoundServer sound;
        QVERIFY(sound.start());
        QVERIFY(app_.launch(sound.server()));
        QVERIFY(app_.load(toneFile()));
        QTest::qWait(1000);
        QProcess pactl;
        pactl.start("pactl", {"-s", sound.server(), "unload-module", "module-null-sink"});
        QVERIFY(pactl.waitForFinished(5000));
        QCOMPARE(pactl.exitCode(), 0);
        QVERIFY(probe("sink removed while playing") >= 0);
        app_.clickPlay();
        QVERIFY(probe("Play with no sink") >= 0);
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
        QVERIFY(app_.load(toneFile()));
        QTest::qWait(1000);
        sound.freeze();
        QVERIFY(probe("server frozen") >= 0);
        app_.clickPause();
        QVERIFY(probe("Pause with the server frozen") >= 0);
        app_.clickPlay();
        QVERIFY(probe("Play with the server frozen") >= 0);
        exitByMenu();
        sound.thaw();
    }

    void cleanupTestCase()
    {
        qInfo("longest GUI stall measured: %lld ms (%s)", longestStallMs_, qPrintable(longestWhere_));
    }
};

QTEST_GUILESS_MAIN(SoundFaultsTest)
#include "test_sound_faults.moc"
