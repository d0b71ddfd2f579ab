// The real program against a sound server that is missing, dies, loses its
// sink or freezes: the window keeps answering, File > Exit still ends the
// program, and once the server is back a press on Play plays again.
//
// "The window answers" is measured as the time from a click on the File menu
// to its popup being on screen. The longest of these is printed; no test
// fails on a time.

#include "support/desktop.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTest>

#include <sndfile.h>

#include <cmath>

namespace {

constexpr int kClientHeight = 71;  // the window's area below its menu bar

QString toneFile()
{
    QDir().mkpath(CORVANE_TEST_TMP "/e2e");
    const QString path = QStringLiteral(CORVANE_TEST_TMP "/e2e/fault tone.wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    std::vector<short> pcm(48000 * 40);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = short(16000 * std::sin(2 * M_PI * 440.0 * double(i) / 48000));
    sf_writef_short(f, pcm.data(), sf_count_t(pcm.size()));
    sf_close(f);
    return path;
}

}  // namespace

class SoundFaultsTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    QProcess player_;
    QString window_;
    qint64 longestStallMs_ = 0;
    QString longestWhere_;

    bool launch(const PrivateSoundServer& sound)
    {
        auto env = desktop_.environment();
        env.insert("PULSE_SERVER", sound.server());
        player_.setProcessEnvironment(env);
        player_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        player_.start(CORVANE_BINARY_DIR "/corvane", {});
        window_ = desktop_.waitWindow("Corvane");
        return !window_.isEmpty();
    }

    void clickButton(int left)
    {
        const auto g = desktop_.geometry(window_);
        desktop_.clickAt(window_, left + 36, g.height - kClientHeight + 40 + 12);
    }
    void clickPlay() { clickButton(8); }
    void clickPause() { clickButton(168); }

    bool load(const QString& file)
    {
        clickButton(88);
        if (desktop_.waitWindow("Open/Save").isEmpty())
            return false;
        desktop_.xdotool({"type", "--delay", "5", file});
        desktop_.xdotool({"key", "Return"});
        // The window takes clicks again once its modal dialog has gone.
        for (int waited = 0; waited < 15000 && !desktop_.findWindow("Open/Save").isEmpty(); waited += 50)
            QTest::qWait(50);
        return desktop_.findWindow("Open/Save").isEmpty();
    }

    int visibleWindows() const
    {
        return int(desktop_.run("xdotool", {"search", "--onlyvisible", "--class", "corvane"})
                       .split('\n', Qt::SkipEmptyParts)
                       .size());
    }

    // Opens the File menu and closes it again; returns the milliseconds the
    // popup took to appear (-1: it never did).
    qint64 probe(const char* where)
    {
        const int before = visibleWindows();
        QElapsedTimer t;
        t.start();
        desktop_.clickAt(window_, 15, 9);
        qint64 took = -1;
        while (t.elapsed() < 15000) {
            if (visibleWindows() > before) {
                took = t.elapsed();
                break;
            }
            QTest::qWait(5);
        }
        desktop_.xdotool({"key", "Escape"});
        for (int i = 0; i < 100 && visibleWindows() > before; ++i)
            QTest::qWait(50);
        if (took > longestStallMs_) {
            longestStallMs_ = took;
            longestWhere_ = where;
        }
        qInfo("window answered in %lld ms (%s)", took, where);
        if (player_.state() == QProcess::NotRunning) {
            qWarning("the program ended (%s): %s, exit code %d", where,
                     player_.exitStatus() == QProcess::CrashExit ? "crashed" : "exited", player_.exitCode());
            return -1;
        }
        return took;
    }

    void exitByMenu()
    {
        desktop_.clickAt(window_, 15, 9);
        QTest::qWait(300);
        desktop_.xdotool({"key", "e"});
        QVERIFY2(!desktop_.waitWindow("Quit").isEmpty(), "File > Exit asked nothing");
        desktop_.xdotool({"key", "Return"});
        QVERIFY2(player_.waitForFinished(15000), "File > Exit did not end the program");
        QCOMPARE(player_.exitStatus(), QProcess::NormalExit);
        QCOMPARE(player_.exitCode(), 0);
    }

    // Play pressed with the server there: the tone arrives at its sink.
    void playPlaysAgain()
    {
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        const std::size_t before = rec.frames();
        clickPlay();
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

    void cleanup()
    {
        if (player_.state() != QProcess::NotRunning) {
            player_.kill();
            player_.waitForFinished(5000);
        }
    }

    void noServerAtStartThenOneComes()
    {
        PrivateSoundServer sound;  // not started yet
        QVERIFY(launch(sound));
        QVERIFY(probe("no sound server") >= 0);
        QVERIFY(load(toneFile()));
        QVERIFY(probe("Load with no sound server") >= 0);
        clickPause();
        clickPause();
        QVERIFY(probe("Pause twice with no sound server") >= 0);
        QVERIFY(player_.state() == QProcess::Running);

        QVERIFY(sound.start());
        playPlaysAgain();
        exitByMenu();
    }

    void serverKilledWhilePlayingThenRestarted()
    {
        PrivateSoundServer sound;
        QVERIFY(sound.start());
        QVERIFY(launch(sound));
        QVERIFY(load(toneFile()));
        QTest::qWait(1000);
        sound.kill();
        QVERIFY(probe("server killed while playing") >= 0);
        clickPlay();
        QVERIFY(probe("Play with the server gone") >= 0);
        QVERIFY(sound.start());
        playPlaysAgain();
        exitByMenu();
    }

    void sinkRemovedWhilePlaying()
    {
        PrivateSoundServer sound;
        QVERIFY(sound.start());
        QVERIFY(launch(sound));
        QVERIFY(load(toneFile()));
        QTest::qWait(1000);
        QProcess pactl;
        pactl.start("pactl", {"-s", sound.server(), "unload-module", "module-null-sink"});
        QVERIFY(pactl.waitForFinished(5000));
        QCOMPARE(pactl.exitCode(), 0);
        QVERIFY(probe("sink removed while playing") >= 0);
        clickPlay();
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
        QVERIFY(launch(sound));
        QVERIFY(load(toneFile()));
        QTest::qWait(1000);
        sound.freeze();
        QVERIFY(probe("server frozen") >= 0);
        clickPause();
        QVERIFY(probe("Pause with the server frozen") >= 0);
        clickPlay();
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
