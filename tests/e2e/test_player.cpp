// The real program, driven as a user drives it: real clicks and keys on a
// private X server with a window manager, the real dialog, and the sound
// recorded where it arrives, at a private sound server's null sink.

#include "support/desktop.h"
#include "support/player.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"
#include "support/tones.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <sndfile.h>

#include <cmath>

namespace {

// 8 s of 440 Hz whose first half second is loud and the rest quiet, so the
// recording shows where the file starts again.
QString markedTone()
{
    return writeTone(QStringLiteral(CORVANE_TEST_TMP "/e2e/marked tone.wav"), 48000, 1, 8,
                     [](std::size_t i) { return i < 24000 ? 26000 : 6000; });
}

} // namespace

class PlayerTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PrivateSoundServer sound_;
    PlayerWindow app_{desktop_};

    // For the log: a window's places, "WxH+X+Y" each.
    static QString places(const std::vector<QRect>& rects)
    {
        QStringList out;
        for (const QRect& r : rects)
            out << QString("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
        return "frame places while mapped: " + (out.isEmpty() ? QString("none seen") : out.join(", "));
    }

    // The loud first half second of the file is at 0.56 RMS, the rest at 0.13.
    static bool loud(double rms) { return rms > 0.4; }
    static bool quiet(double rms) { return rms > 0.05 && rms < 0.2; }

    // After Pause or Stop: the sound ends within a second of the click (a
    // tenth of a second of exact silence begins), and nothing more of it
    // arrives in the half second after.
    static void expectSilenceThatLasts(SinkRecorder& rec, std::size_t clicked)
    {
        const long silent = rec.waitSilence(clicked, SinkRecorder::kRate / 10);
        QVERIFY2(silent >= 0, "the sound did not stop");
        QVERIFY2(silent - long(clicked) < SinkRecorder::kRate, "the sound went on for more than a second");
        QVERIFY(rec.waitUntil(silent + SinkRecorder::kRate / 2));
        QCOMPARE(rec.rms(silent, silent + SinkRecorder::kRate / 2), 0.0);
    }

  private slots:
    void initTestCase()
    {
        for (const char* tool : {"Xvfb", "icewm", "xdotool", "xwininfo", "pulseaudio", "parec"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));
        QVERIFY(desktop_.start());
        QVERIFY(sound_.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
    }

    void cleanup() { app_.kill(); }

    void windowOpensCentredAtItsFixedSize()
    {
        QVERIFY(app_.launch(sound_.server()));
        const auto g = desktop_.geometry(app_.window());
        QCOMPARE(g.width, 327);
        QVERIFY(g.height > PlayerWindow::kClientHeight &&
                g.height < PlayerWindow::kClientHeight + 40); // plus the menu bar
        QVERIFY(std::abs(g.x + g.width / 2 - 640) <= 2);
        QVERIFY(std::abs(g.y + g.height / 2 - 512) <= 30); // the title bar is the window manager's
        // IceWM's frame is centred on the screen (it has no task bar here)
        // from the moment it is mapped, and is never moved: its place at the
        // map is the only one, sampled right after the window came and
        // again over the next two seconds; the window's inside stays put.
        const QRect screen(0, 0, 1280, 1024), inside(g.x, g.y, g.width, g.height);
        const std::vector<QRect> mapped = app_.framePlaces();
        QVERIFY2(mapped.size() == 1, qPrintable(places(mapped)));
        QVERIFY2(mapped.front() != inside && mapped.front().contains(inside),
                 qPrintable("no frame around the window: " + places(mapped)));
        QVERIFY2((mapped.front().center() - screen.center()).manhattanLength() <= 1, qPrintable(places(mapped)));
        for (int sample = 0; sample < 4; ++sample) {
            QTest::qWait(500);
            QCOMPARE(places(app_.framePlaces()), places(mapped));
            QVERIFY(desktop_.geometry(app_.window()) == g);
        }
        QDir().mkpath(CORVANE_TEST_TMP "/e2e");
        QVERIFY(desktop_.screenshot(CORVANE_TEST_TMP "/e2e/window.png"));
    }

    void loadPauseResumeRestartStopAndExitWhilePlaying()
    {
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(app_.launch(sound_.server()));
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));

        const std::size_t chosen = rec.frames();
        QVERIFY2(app_.load(markedTone()), "the open-file dialog did not come up or go");

        // The sound arrives, loud at first, then quiet.
        const long start = rec.waitAbove(chosen, 0.3f);
        QVERIFY2(start >= 0, "no sound arrived after Load");
        QVERIFY(rec.waitUntil(start + 48000));
        QVERIFY(loud(rec.rms(start, start + 4800)));
        QVERIFY(quiet(rec.rms(start + 36000, start + 48000)));

        app_.clickPause();
        std::size_t mark = rec.frames();
        expectSilenceThatLasts(rec, mark);
        if (QTest::currentTestFailed())
            return;

        app_.clickPause(); // a second Pause resumes where it halted: quiet part
        mark = rec.frames();
        long resumed = rec.waitAbove(mark, 0.05f);
        QVERIFY2(resumed >= 0, "the second Pause did not resume");
        QVERIFY(rec.waitUntil(resumed + SinkRecorder::kRate / 4));
        QVERIFY(quiet(rec.rms(resumed + 480, resumed + SinkRecorder::kRate / 4)));

        app_.clickPlay(); // from the first sample again: loud part
        mark = rec.frames();
        const long again = rec.waitAbove(mark, 0.3f);
        QVERIFY2(again >= 0, "Play did not start the file again from its beginning");
        QVERIFY(rec.waitUntil(again + 4800));
        QVERIFY(loud(rec.rms(again, again + 4800)));

        app_.clickStop();
        expectSilenceThatLasts(rec, rec.frames());
        if (QTest::currentTestFailed())
            return;

        app_.clickPlay();
        QVERIFY2(rec.waitAbove(rec.frames(), 0.3f) >= 0, "Play after Stop played nothing");
        // File > Exit while it plays, answered Yes with Return (the default).
        QVERIFY2(app_.chooseFromFileMenu("e"), "the File menu did not open");
        QVERIFY2(!desktop_.waitWindow("Quit").isEmpty(),
                 qPrintable("File > Exit asked nothing: " + desktop_.describeWindows("Quit")));
        desktop_.xdotool({"key", "Return"});
        QVERIFY(app_.process().waitForFinished(10000));
        QCOMPARE(app_.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app_.process().exitCode(), 0);
    }

    void fileLoadPlaysMp3AndMidi_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("MP3") << CORVANE_DATA_DIR "/github/sdl_mixer-examples/music.mp3";
        QTest::newRow("MIDI") << CORVANE_DATA_DIR "/debian/pianobooster/01-StartWithMiddleC.mid";
    }
    void fileLoadPlaysMp3AndMidi()
    {
        QFETCH(QString, file);
        if (!QFile::exists(file))
            QSKIP("the shared media are not there");
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(app_.launch(sound_.server()));
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        QVERIFY2(app_.chooseFromFileMenu("l"), "the File menu did not open");
        const std::size_t chosen = rec.frames();
        QVERIFY(app_.choose(file));
        const long start = rec.waitAbove(chosen, 0.02f);
        QVERIFY2(start >= 0, "nothing arrived at the sink");
        QVERIFY(rec.waitUntil(start + 2 * SinkRecorder::kRate));
        QVERIFY(rec.rms(start, start + 2 * SinkRecorder::kRate) > 0.003); // MIDI at the synth's default gain is quiet
    }

    void exitAnsweredNoChangesNothing()
    {
        QVERIFY(app_.launch(sound_.server()));
        QVERIFY(app_.chooseFromFileMenu("e"));
        QVERIFY2(!desktop_.waitWindow("Quit").isEmpty(), qPrintable(desktop_.describeWindows("Quit")));
        desktop_.xdotool({"key", "n"}); // the No button's access key
        QTRY_VERIFY(desktop_.findWindow("Quit").isEmpty());
        // Still running, and answering: its menu opens again.
        QVERIFY(app_.openFileMenu() >= 0);
        QVERIFY(app_.closeMenu());
        QCOMPARE(app_.process().state(), QProcess::Running);
        QVERIFY(!desktop_.findWindow("Corvane").isEmpty());
    }

    void closingTheWindowEndsTheProgramWithoutAQuestion_data()
    {
        QTest::addColumn<bool>("closeBox"); // else the window manager's Alt+F4
        QTest::newRow("close box, while a sound plays") << true;
        QTest::newRow("Alt+F4") << false;
    }
    void closingTheWindowEndsTheProgramWithoutAQuestion()
    {
        QFETCH(bool, closeBox);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(app_.launch(sound_.server()));
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        const std::size_t chosen = rec.frames();
        QVERIFY(app_.load(markedTone()));
        QVERIFY2(rec.waitAbove(chosen, 0.3f) >= 0, "it does not play");
        // A close that the window manager does not pass on (rare, on a
        // loaded machine, with the window still shown, focused and with
        // nothing over it) is asked once more, as a user would; a
        // program that took the close and then hung in its exit still fails.
        for (int tries = 0; tries < 2; ++tries) {
            if (closeBox) {
                app_.clickCloseBox();
            } else {
                desktop_.xdotool({"windowactivate", "--sync", app_.window()});
                desktop_.xdotool({"key", "alt+F4"});
            }
            if (app_.process().waitForFinished(5000) || desktop_.findWindow("Corvane").isEmpty())
                break;
            qInfo("the window is still up 5 s after the close (%s): again", qPrintable(app_.describeScreen()));
        }
        QVERIFY2(app_.process().state() == QProcess::NotRunning || app_.process().waitForFinished(10000),
                 qPrintable(app_.describeScreen()));
        QCOMPARE(app_.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app_.process().exitCode(), 0);
        QVERIFY(desktop_.findWindow("Quit").isEmpty());
    }
};

QTEST_GUILESS_MAIN(PlayerTest)
#include "test_player.moc"
