// The real program, driven as a user drives it: real clicks and keys on a
// private X server with a window manager, the real dialog, and the sound
// recorded where it arrives, at a private sound server's null sink.

#include "support/desktop.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTest>

#include <sndfile.h>

#include <cmath>

namespace {

constexpr int kClientHeight = 71;  // the window's area below its menu bar

// 8 s of 440 Hz whose first half second is loud and the rest quiet, so the
// recording shows where the file starts again.
QString markedTone()
{
    QDir().mkpath(CORVANE_TEST_TMP "/e2e");
    const QString path = QStringLiteral(CORVANE_TEST_TMP "/e2e/marked tone.wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    std::vector<short> pcm(48000 * 8);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = short((i < 24000 ? 26000 : 6000) * std::sin(2 * M_PI * 440.0 * double(i) / 48000));
    sf_writef_short(f, pcm.data(), sf_count_t(pcm.size()));
    sf_close(f);
    return path;
}

}  // namespace

class PlayerTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PrivateSoundServer sound_;
    QProcess player_;
    QString window_;

    bool launch()
    {
        auto env = desktop_.environment();
        env.insert("PULSE_SERVER", sound_.server());
        player_.setProcessEnvironment(env);
        player_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        player_.start(CORVANE_BINARY_DIR "/corvane", {});
        window_ = desktop_.waitWindow("Corvane");
        return !window_.isEmpty();
    }

    // A push button's centre, relative to the window's inside (the client
    // area lies below the menu bar).
    void clickButton(int left)
    {
        const auto g = desktop_.geometry(window_);
        desktop_.clickAt(window_, left + 36, g.height - kClientHeight + 40 + 12);
    }
    void clickPlay() { clickButton(8); }
    void clickLoad() { clickButton(88); }
    void clickPause() { clickButton(168); }
    void clickStop() { clickButton(248); }

    // The loud first half second of the file is at 0.56 RMS, the rest at 0.13.
    static bool loud(double rms) { return rms > 0.4; }
    static bool quiet(double rms) { return rms > 0.05 && rms < 0.2; }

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

    void cleanup()
    {
        if (player_.state() != QProcess::NotRunning) {
            player_.kill();
            player_.waitForFinished(5000);
        }
    }

    void windowOpensCentredAtItsFixedSize()
    {
        QVERIFY(launch());
        const auto g = desktop_.geometry(window_);
        QCOMPARE(g.width, 327);
        QVERIFY(g.height > kClientHeight && g.height < kClientHeight + 40);  // plus the menu bar
        QVERIFY(std::abs(g.x + g.width / 2 - 640) <= 2);
        QVERIFY(std::abs(g.y + g.height / 2 - 512) <= 30);  // the title bar is the window manager's
        QDir().mkpath(CORVANE_TEST_TMP "/e2e");
        QVERIFY(desktop_.screenshot(CORVANE_TEST_TMP "/e2e/window.png"));
    }

    void loadPauseResumeRestartStopAndExitWhilePlaying()
    {
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(launch());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));

        clickLoad();
        const QString dialog = desktop_.waitWindow("Open/Save");
        QVERIFY2(!dialog.isEmpty(), "the open-file dialog did not come up");
        desktop_.xdotool({"type", "--delay", "5", markedTone()});
        const std::size_t chosen = rec.frames();
        desktop_.xdotool({"key", "Return"});

        // The sound arrives, loud at first, then quiet.
        QVERIFY(rec.waitFrames(SinkRecorder::kRate * 3 / 2));
        const long start = rec.firstAbove(chosen, 0.3f);
        QVERIFY2(start >= 0, "no sound arrived after Load");
        QVERIFY(loud(rec.rms(start, start + 4800)));
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        QVERIFY(quiet(rec.rms(start + 36000, start + 48000)));

        clickPause();
        QTest::qWait(400);
        std::size_t mark = rec.frames();
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        QCOMPARE(rec.rms(mark, rec.frames()), 0.0);

        clickPause();  // a second Pause resumes where it halted: quiet part
        QTest::qWait(400);
        mark = rec.frames();
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 4));
        QVERIFY(quiet(rec.rms(mark, rec.frames())));

        clickPlay();  // from the first sample again: loud part
        mark = rec.frames();
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        const long again = rec.firstAbove(mark, 0.3f);
        QVERIFY2(again >= 0, "Play did not start the file again from its beginning");
        QVERIFY(loud(rec.rms(again, again + 4800)));

        clickStop();
        QTest::qWait(400);
        mark = rec.frames();
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        QCOMPARE(rec.rms(mark, rec.frames()), 0.0);

        clickPlay();
        QTest::qWait(500);
        // File > Exit while it plays, answered Yes with Return (the default).
        desktop_.clickAt(window_, 15, 9);
        QTest::qWait(300);
        desktop_.xdotool({"key", "e"});
        QVERIFY2(!desktop_.waitWindow("Quit").isEmpty(), "File > Exit asked nothing");
        desktop_.xdotool({"key", "Return"});
        QVERIFY(player_.waitForFinished(10000));
        QCOMPARE(player_.exitStatus(), QProcess::NormalExit);
        QCOMPARE(player_.exitCode(), 0);
    }

    void fileLoadPlaysMp3AndMidi_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("MP3") << CORVANE_MEDIA_DIR "/github/sdl_mixer-examples/music.mp3";
        QTest::newRow("MIDI") << CORVANE_MEDIA_DIR "/debian/pianobooster/01-StartWithMiddleC.mid";
    }
    void fileLoadPlaysMp3AndMidi()
    {
        QFETCH(QString, file);
        if (!QFile::exists(file))
            QSKIP("the shared media are not there");
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(launch());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        desktop_.clickAt(window_, 15, 9);  // File
        QTest::qWait(300);
        desktop_.xdotool({"key", "l"});  // Load
        QVERIFY(!desktop_.waitWindow("Open/Save").isEmpty());
        desktop_.xdotool({"type", "--delay", "5", file});
        const std::size_t chosen = rec.frames();
        desktop_.xdotool({"key", "Return"});
        QVERIFY(rec.waitFrames(SinkRecorder::kRate * 3));
        QVERIFY2(rec.firstAbove(chosen, 0.02f) >= 0, "nothing arrived at the sink");
        QVERIFY(rec.rms(chosen, rec.frames()) > 0.003);  // MIDI at the synth's default gain is quiet
    }

    void exitAnsweredNoChangesNothing()
    {
        QVERIFY(launch());
        desktop_.clickAt(window_, 15, 9);
        QTest::qWait(300);
        desktop_.xdotool({"key", "e"});
        QVERIFY(!desktop_.waitWindow("Quit").isEmpty());
        desktop_.xdotool({"key", "n"});  // the No button's access key
        QTRY_VERIFY(desktop_.findWindow("Quit").isEmpty());
        QVERIFY(!player_.waitForFinished(500));
        QVERIFY(!desktop_.findWindow("Corvane").isEmpty());
    }

    void closingTheWindowEndsTheProgramWithoutAQuestion()
    {
        QVERIFY(launch());
        desktop_.xdotool({"windowactivate", "--sync", window_});
        desktop_.xdotool({"key", "alt+F4"});  // the window manager's close
        QVERIFY(player_.waitForFinished(10000));
        QCOMPARE(player_.exitCode(), 0);
        QVERIFY(desktop_.findWindow("Quit").isEmpty());
    }
};

QTEST_GUILESS_MAIN(PlayerTest)
#include "test_player.moc"
