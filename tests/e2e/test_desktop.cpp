// The real program as the desktop reaches it, on a private X server with a
// window manager and a session bus, and a private sound server whose null
// sink is recorded: the media controls driven by playerctl (the status it
// reports matches what the sink hears), the command line (and no display),
// a second launch, launches without a session bus, a file dragged onto the
// window from another program, files that cannot play by each way in while
// a song plays on, and a cancelled Load that says nothing.

#include "support/desktop.h"
#include "support/player.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"
#include "support/tones.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

namespace {

const QString kDir = QStringLiteral(CORVANE_TEST_TMP "/e2e-desktop");
const QString kProgram = QStringLiteral(CORVANE_BINARY_DIR "/corvane");
// What a program that plays says on stderr, and nothing else: the output it
// plays through.
const QString kOutputLine = QStringLiteral("^corvane: sound through PulseAudio\\n$");

// 8 s of 440 Hz, loud for its first half second, quiet after.
QString markedTone()
{
    return writeTone(kDir + "/marked tone.wav", 48000, 1, 8, [](std::size_t i) { return i < 24000 ? 26000 : 6000; });
}
QString steadyTone(const QString& name, int amplitude = 12000)
{
    return writeTone(kDir + '/' + name, 48000, 1, 8, amplitude);
}
bool loud(double rms)
{
    return rms > 0.4;
}
bool quiet(double rms)
{
    return rms > 0.05 && rms < 0.2;
}

} // namespace

class DesktopTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PrivateSoundServer sound_;
    PlayerWindow app_{desktop_};
    QList<QProcess*> others_;

    QString playerctl(const QStringList& args)
    {
        return desktop_.run("playerctl", QStringList{"--player=corvane"} + args).trimmed();
    }
    bool statusBecomes(const QString& status)
    {
        return QTest::qWaitFor([&] { return playerctl({"status"}) == status; }, 10000);
    }
    int windowsNamed(const QString& name) const { return int(desktop_.findWindows(name).size()); }
    // Sound above `level` after `from`; true once it has arrived.
    static bool soundAfter(SinkRecorder& rec, std::size_t from, float level, int timeoutMs = 8000)
    {
        return QTest::qWaitFor([&] { return rec.firstAbove(from, level) >= 0; }, timeoutMs);
    }
    // A tenth of a second of exact silence at the sink, after `from`.
    static bool silenceAfter(SinkRecorder& rec, std::size_t from, int timeoutMs = 5000)
    {
        const std::size_t window = SinkRecorder::kRate / 10;
        return QTest::qWaitFor(
            [&] {
                const std::size_t n = rec.frames();
                return n >= from + window && rec.rms(n - window, n) == 0.0;
            },
            timeoutMs);
    }
    // Starts the program with `args` and `env`, kept until cleanup.
    QProcess* start(const QStringList& args, QProcessEnvironment env)
    {
        auto* p = new QProcess;
        env.insert("PULSE_SERVER", sound_.server());
        p->setProcessEnvironment(env);
        p->start(kProgram, args);
        others_ << p;
        return p;
    }
    // Drags `urls` (none: text) from another program onto the window over X
    // (XDND); what the drag source says the target did ("copy", "ignore").
    QString dragOnto(const QString& window, const QStringList& urls)
    {
        auto* source = new QProcess;
        others_ << source;
        source->setProcessEnvironment(desktop_.environment());
        source->start(CORVANE_BINARY_DIR "/tests/corvane-dragsource", urls);
        const QString from = desktop_.waitWindow("Drag source");
        if (from.isEmpty())
            return "no drag source";
        const auto s = desktop_.geometry(from);
        const auto t = desktop_.geometry(window);
        desktop_.xdotool({"mousemove", "--sync", QString::number(s.x + 100), QString::number(s.y + 60)});
        desktop_.xdotool({"mousedown", "1"});
        // Over the window in steps, as a hand moves, ending on its label.
        for (int i = 1; i <= 10; ++i) {
            const int x = s.x + 100 + (t.x + 160 - s.x - 100) * i / 10;
            const int y = s.y + 60 + (t.y + t.height - 55 - s.y - 60) * i / 10;
            desktop_.xdotool({"mousemove", "--sync", QString::number(x), QString::number(y)});
            QTest::qWait(30);
        }
        QTest::qWait(200); // the target answers the drag's position
        desktop_.xdotool({"mouseup", "1"});
        if (!source->waitForFinished(10000))
            return "the drag did not end";
        return QString::fromLocal8Bit(source->readAllStandardOutput()).trimmed();
    }
    // The bad-file box over the window, closed with OK.
    bool boxUpAndClosed()
    {
        if (!QTest::qWaitFor([&] { return windowsNamed("Corvane") == 2; }, 10000))
            return false;
        desktop_.xdotool({"key", "Return"});
        return QTest::qWaitFor([&] { return windowsNamed("Corvane") == 1; }, 10000);
    }
    bool quitOverTheBus()
    {
        int rc = -1;
        desktop_.run("dbus-send",
                     {"--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.corvane", "/org/mpris/MediaPlayer2",
                      "org.mpris.MediaPlayer2.Quit"},
                     &rc);
        return rc == 0;
    }

  private slots:
    void initTestCase()
    {
        for (const char* tool : {"Xvfb", "icewm", "xdotool", "xwininfo", "pulseaudio", "parec", "playerctl",
                                 "dbus-daemon", "dbus-send", "pactl"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QFAIL(qPrintable(QString("needs %1 (scripts/deps.txt)").arg(tool)));
        QDir(kDir).removeRecursively();
        QVERIFY(QDir().mkpath(kDir));
        QVERIFY(desktop_.start());
        QVERIFY(sound_.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
    }

    void cleanup()
    {
        app_.kill();
        app_.forwardErrors = true;
        for (QProcess* p : others_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
        others_.clear();
        QTRY_COMPARE_WITH_TIMEOUT(windowsNamed("Corvane"), 0, 15000);
    }

    // Each playerctl command, the status it then reports, and what the sink hears.
    void playerctlDrivesTheProgramAndTheSinkAgrees()
    {
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        std::size_t mark = rec.frames();
        QVERIFY(app_.launch(sound_.server(), {markedTone()}));
        QVERIFY2(soundAfter(rec, mark, 0.3f), "the file given on the command line did not play");
        const long start = rec.firstAbove(mark, 0.3f);
        QVERIFY(loud(rec.rms(start, start + 4800)));
        QVERIFY(statusBecomes("Playing"));
        QCOMPARE(playerctl({"metadata", "title"}), QStringLiteral("marked tone.wav"));

        QVERIFY(rec.waitFrames(SinkRecorder::kRate)); // into the quiet part
        playerctl({"pause"});
        QCOMPARE(playerctl({"status"}), QStringLiteral("Paused"));
        mark = rec.frames();
        QVERIFY2(silenceAfter(rec, mark), "still sounding after pause");

        playerctl({"play"}); // resumes in the quiet part
        QCOMPARE(playerctl({"status"}), QStringLiteral("Playing"));
        mark = rec.frames();
        QVERIFY(soundAfter(rec, mark, 0.05f));
        long at = rec.firstAbove(mark, 0.05f);
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 4));
        QVERIFY(quiet(rec.rms(at + 2400, at + 9600)));

        playerctl({"play-pause"});
        QCOMPARE(playerctl({"status"}), QStringLiteral("Paused"));
        QVERIFY2(silenceAfter(rec, rec.frames()), "still sounding after play-pause");
        playerctl({"play-pause"});
        QCOMPARE(playerctl({"status"}), QStringLiteral("Playing"));
        QVERIFY(soundAfter(rec, rec.frames(), 0.05f));

        playerctl({"stop"});
        QCOMPARE(playerctl({"status"}), QStringLiteral("Stopped"));
        QVERIFY2(silenceAfter(rec, rec.frames()), "still sounding after stop");
        playerctl({"play"}); // from the beginning: the loud part again
        QCOMPARE(playerctl({"status"}), QStringLiteral("Playing"));
        mark = rec.frames();
        QVERIFY2(soundAfter(rec, mark, 0.3f), "play after stop did not start from the beginning");
        at = rec.firstAbove(mark, 0.3f);
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 4));
        QVERIFY(loud(rec.rms(at, at + 4800)));

        // Another file over the media controls.
        const QString other = steadyTone("other tone.wav", 16000);
        playerctl({"open", QUrl::fromLocalFile(other).toString(QUrl::FullyEncoded)});
        QTRY_COMPARE(playerctl({"metadata", "title"}), QStringLiteral("other tone.wav"));
        QVERIFY(statusBecomes("Playing"));
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        const double full = rec.rms(rec.frames() - 9600, rec.frames());
        QVERIFY2(full > 0.3 && full < 0.38, qPrintable(QString::number(full))); // 16000 / 32768 / sqrt 2

        QVERIFY(quitOverTheBus());
        QVERIFY(app_.process().waitForFinished(10000));
        QCOMPARE(app_.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app_.process().exitCode(), 0);
    }

    void volumeIsTheStreamsInTheSoundServer()
    {
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        QVERIFY(app_.launch(sound_.server(), {steadyTone("steady tone.wav")}));
        QVERIFY(statusBecomes("Playing"));
        QCOMPARE(playerctl({"volume"}), QStringLiteral("1.000000"));
        QVERIFY(soundAfter(rec, 0, 0.1f));
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        const double before = rec.rms(rec.frames() - 9600, rec.frames());
        playerctl({"volume", "0.5"});
        QCOMPARE(playerctl({"volume"}), QStringLiteral("0.500000"));
        // The desktop's volume control shows the same figure ...
        QTRY_VERIFY2(desktop_.run("pactl", {"-s", sound_.server(), "list", "sink-inputs"}).contains(" 50% "),
                     qPrintable(desktop_.run("pactl", {"-s", sound_.server(), "list", "sink-inputs"})));
        // ... and the sink hears it quieter.
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        const double after = rec.rms(rec.frames() - 9600, rec.frames());
        QVERIFY2(after > 0.02 * before && after < 0.6 * before, qPrintable(QString("%1 -> %2").arg(before).arg(after)));
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode"); // -1: keeps running with its window
        QTest::addColumn<QString>("out");  // a pattern its standard output matches
        QTest::addColumn<QString>("err");  // ... and its standard error
        QTest::addColumn<bool>("plays");
        QTest::addColumn<bool>("box");     // the bad-file box is up over the window
        QTest::addColumn<bool>("display"); // DISPLAY is set (else neither it nor WAYLAND_DISPLAY)
        const QString tone = steadyTone("argument tone.wav");
        QTest::newRow("--help") << QStringList{"--help"} << 0 << "^Usage: corvane \\[OPTION\\]... \\[FILE\\]\n"
                                << "^$" << false << false << true;
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "^Corvane 2\\.00\n$"
                                   << "^$" << false << false << true;
        QTest::newRow("a bad option") << QStringList{"--loud"} << 2 << "^$"
                                      << "^corvane: unknown option '--loud'\nUsage: corvane" << false << false << true;
        QTest::newRow("a file") << QStringList{tone} << -1 << "^$" << kOutputLine << true << false << true;
        QTest::newRow("a file URI") << QStringList{QUrl::fromLocalFile(tone).toString(QUrl::FullyEncoded)} << -1 << "^$"
                                    << kOutputLine << true << false << true;
        QTest::newRow("several files: the first") << QStringList{tone, kDir + "/nowhere.wav"} << -1 << "^$"
                                                  << "one file at a time" << true << false << true;
        QTest::newRow("a missing file") << QStringList{kDir + "/nowhere.wav"} << -1 << "^$"
                                        << "^corvane: cannot play \"" + QRegularExpression::escape(kDir) +
                                               "/nowhere.wav\": "
                                        << false << true << true;
        QTest::newRow("a web address") << QStringList{"https://example.org/a.mp3"} << -1 << "^$"
                                       << "^corvane: cannot play \"https://example.org/a.mp3\": it is not a file"
                                       << false << true << true;
        const QString noDisplay =
            "^corvane: no display to open the window on \\(DISPLAY or WAYLAND_DISPLAY is not set\\)\n$";
        QTest::newRow("no display") << QStringList{tone} << 1 << "^$" << noDisplay << false << false << false;
        QTest::newRow("--version without a display") << QStringList{"--version"} << 0 << "^Corvane 2\\.00\n$"
                                                     << "^$" << false << false << false;
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(bool, plays);
        QFETCH(bool, box);
        QFETCH(bool, display);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        const std::size_t mark = rec.frames();
        QProcessEnvironment env = desktop_.environment();
        if (!display) {
            env.remove("DISPLAY");
            env.remove("WAYLAND_DISPLAY");
        }
        QProcess* p = start(args, env);
        if (exitCode >= 0) {
            QVERIFY(p->waitForFinished(10000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), exitCode);
            QCOMPARE(windowsNamed("Corvane"), 0);
        } else {
            QVERIFY2(!desktop_.waitWindow("Corvane").isEmpty(), "no window");
            if (plays)
                QVERIFY2(soundAfter(rec, mark, 0.1f), "nothing was heard");
            if (box) {
                QTRY_COMPARE(windowsNamed("Corvane"), 2); // the window and its box
                desktop_.xdotool({"key", "Return"});      // OK
                QTRY_COMPARE(windowsNamed("Corvane"), 1);
            }
            QVERIFY(p->state() == QProcess::Running);
            QVERIFY(quitOverTheBus());
            QVERIFY(p->waitForFinished(10000));
            QCOMPARE(p->exitCode(), 0);
            if (!plays)
                QCOMPARE(rec.firstAbove(mark, 0.01f), -1L);
        }
        const QString stdOut = QString::fromLocal8Bit(p->readAllStandardOutput());
        const QString stdErr = QString::fromLocal8Bit(p->readAllStandardError());
        QVERIFY2(stdOut.contains(QRegularExpression(out)), qPrintable(stdOut));
        QVERIFY2(stdErr.contains(QRegularExpression(err)), qPrintable(stdErr));
    }

    void aSecondLaunchHandsItsFileOverAndRaisesTheWindow()
    {
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        QVERIFY(app_.launch(sound_.server()));
        QVERIFY(statusBecomes("Stopped"));
        // Another program's window in front of it, and active.
        auto* other = new QProcess;
        others_ << other;
        other->setProcessEnvironment(desktop_.environment());
        other->start(CORVANE_BINARY_DIR "/tests/corvane-dragsource", {});
        const QString front = desktop_.waitWindow("Drag source");
        QVERIFY(!front.isEmpty());
        const auto g = desktop_.geometry(app_.window());
        desktop_.xdotool({"windowmove", "--sync", front, QString::number(g.x + 40), QString::number(g.y)});
        desktop_.xdotool({"windowactivate", "--sync", front});
        QTRY_COMPARE(desktop_.run("xdotool", {"getactivewindow"}).trimmed(), front);

        const std::size_t mark = rec.frames();
        const QString tone = steadyTone("handed tone.wav");
        QDir::setCurrent(kDir); // a relative name is the second launch's own
        QProcess* second = start({"handed tone.wav"}, desktop_.environment());
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(second->readAllStandardError()), QString());
        QVERIFY2(soundAfter(rec, mark, 0.1f), "the running program did not play the file handed over");
        QCOMPARE(playerctl({"metadata", "xesam:url"}), QUrl::fromLocalFile(tone).toString(QUrl::FullyEncoded));
        QTRY_COMPARE(desktop_.run("xdotool", {"getactivewindow"}).trimmed(), app_.window()); // raised
        QCOMPARE(windowsNamed("Corvane"), 1);
        QVERIFY(app_.process().state() == QProcess::Running);

        // With no file: the window comes forward, nothing else.
        QProcess* third = start({}, desktop_.environment());
        QVERIFY(third->waitForFinished(10000));
        QCOMPARE(third->exitCode(), 0);
        QCOMPARE(windowsNamed("Corvane"), 1);
        QCOMPARE(playerctl({"status"}), QStringLiteral("Playing"));
    }

    // While a 44.1 kHz song plays, files that cannot play come by each way
    // in from outside: each brings up the box and the terminal line, a
    // second launch says the same in its own terminal and exits 1, and the
    // song is still heard at the sink with its title; Play then still plays
    // it from the beginning. One window for the whole table: each row costs
    // a second or two.
    void filesThatCannotPlayLeaveTheSongPlaying()
    {
        QFile(kDir + "/empty.mp3").open(QIODevice::WriteOnly);
        QFile text(kDir + "/text.mp3");
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(QByteArray("Shopping list:\n- milk\n").repeated(20));
        text.close();
        QVERIFY(QDir().mkpath(kDir + "/a folder"));
        const QStringList bad{kDir + "/empty.mp3", kDir + "/text.mp3", kDir + "/a folder", kDir + "/missing.wav"};
        const QString song = writeTone(kDir + "/long song.wav", 44100, 1, 60, 12000);

        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        app_.forwardErrors = false;
        QVERIFY(app_.launch(sound_.server(), {song}));
        QVERIFY2(soundAfter(rec, 0, 0.1f), "the song did not start");
        QVERIFY(statusBecomes("Playing"));
        // The first program's stderr so far: once the output it plays
        // through, then a line for each file refused.
        QString heard;
        for (const char* way : {"a second launch", "playerctl open", "drop"}) {
            for (const QString& file : bad) {
                const QString row = QString("%1, %2").arg(way, QFileInfo(file).fileName());
                const QString line = "corvane: cannot play \"" + file + "\": ";
                if (QLatin1String(way) == "a second launch") {
                    QProcess* second = start({file}, desktop_.environment());
                    QVERIFY2(second->waitForFinished(10000), qPrintable(row));
                    QCOMPARE(second->exitCode(), 1);
                    const QString said = QString::fromLocal8Bit(second->readAllStandardError());
                    QVERIFY2(said.startsWith(line) && said.count('\n') == 1 && said.endsWith('\n'), qPrintable(said));
                } else if (QLatin1String(way) == "playerctl open") {
                    playerctl({"open", QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
                } else if (file.endsWith("folder")) {
                    continue; // the drag cursor refuses a folder (above)
                } else {
                    QCOMPARE(dragOnto(app_.window(), {QUrl::fromLocalFile(file).toString()}), QString("copy"));
                }
                QVERIFY2(boxUpAndClosed(), qPrintable(row));
                QTRY_VERIFY2((heard += QString::fromLocal8Bit(app_.process().readAllStandardError())).endsWith('\n') &&
                                 heard.section('\n', -2, -2).startsWith(line),
                             qPrintable(row + ": " + heard));
                const std::size_t mark = rec.frames();
                QVERIFY(rec.waitFrames(SinkRecorder::kRate / 4));
                const double level = rec.rms(mark, mark + SinkRecorder::kRate / 4);
                QVERIFY2(level > 0.2, qPrintable(QString("%1: the song is not heard (%2)").arg(row).arg(level)));
                QCOMPARE(playerctl({"status"}), QStringLiteral("Playing"));
                QCOMPARE(playerctl({"metadata", "title"}), QStringLiteral("long song.wav"));
            }
        }
        QCOMPARE(heard.count("corvane: cannot play "), 11);
        QCOMPARE(heard.count('\n'), 12);
        const double before = playerctl({"position"}).toDouble();
        QVERIFY2(before > 2, qPrintable(QString::number(before)));
        app_.clickPlay(); // from the beginning
        QTRY_VERIFY(playerctl({"position"}).toDouble() < before - 1);
        QCOMPARE(playerctl({"status"}), QStringLiteral("Playing"));
    }

    // Load, then Cancel: nothing on the terminal, with no file before, and
    // with a file before that could not play (the dialog keeps its name).
    void aCancelledLoadSaysNothing()
    {
        QFile(kDir + "/empty.mp3").open(QIODevice::WriteOnly);
        app_.forwardErrors = false;
        QVERIFY(app_.launch(sound_.server()));
        QVERIFY(statusBecomes("Stopped"));
        app_.clickLoad();
        QVERIFY(app_.cancel());
        QTest::qWait(300); // the device has answered the name kept ("")
        QCOMPARE(QString::fromLocal8Bit(app_.process().readAllStandardError()), QString());

        // Away first: xdotool's mousemove --sync to where the pointer already
        // is waits for a move that never comes.
        desktop_.xdotool({"mousemove", "0", "0"});
        QVERIFY(app_.load(kDir + "/empty.mp3"));
        QVERIFY(boxUpAndClosed());
        QString said;
        QTRY_VERIFY2((said += QString::fromLocal8Bit(app_.process().readAllStandardError())).endsWith('\n'),
                     qPrintable(said));
        QVERIFY2(said.startsWith("corvane: cannot play \"" + kDir + "/empty.mp3\": ") && said.count('\n') == 1,
                 qPrintable(said));
        desktop_.xdotool({"mousemove", "0", "0"});
        app_.clickLoad();
        QVERIFY(app_.cancel());
        QTest::qWait(300);
        QCOMPARE(windowsNamed("Corvane"), 1); // no box either
        QCOMPARE(QString::fromLocal8Bit(app_.process().readAllStandardError()), QString());
    }

    void withoutASessionBusEachLaunchIsOnItsOwn_data()
    {
        QTest::addColumn<QString>("address"); // "-": none given
        QTest::newRow("no bus address") << "-";
        QTest::newRow("a bus nobody answers on") << "unix:path=" + kDir + "/no-bus";
    }
    void withoutASessionBusEachLaunchIsOnItsOwn()
    {
        QFETCH(QString, address);
        QProcessEnvironment env = desktop_.environment();
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        if (address != "-")
            env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        QDir().mkpath(kDir + "/runtime");
        env.insert("XDG_RUNTIME_DIR", kDir + "/runtime"); // no bus socket there
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        QProcess* first = start({}, env);
        QVERIFY(!desktop_.waitWindow("Corvane").isEmpty());
        const std::size_t mark = rec.frames();
        QProcess* second = start({steadyTone("alone tone.wav")}, env);
        QTRY_COMPARE(windowsNamed("Corvane"), 2);
        QVERIFY(soundAfter(rec, mark, 0.1f));
        QVERIFY(first->state() == QProcess::Running && second->state() == QProcess::Running);
        // Nothing of theirs is on the desktop's bus.
        QCOMPARE(desktop_.run("playerctl", {"--list-all"}).trimmed(), QString());
    }

    // Another program drags onto the window over X (XDND): a file is taken
    // and plays; text is refused and nothing happens.
    void aFileDraggedFromAnotherProgramPlays_data()
    {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("plays");
        QTest::newRow("a file") << QStringList{QUrl::fromLocalFile(steadyTone("dragged tone.wav")).toString()} << "copy"
                                << true;
        QTest::newRow("text") << QStringList{} << "ignore" << false;
        QTest::newRow("a web address") << QStringList{"https://example.org/a.mp3"} << "ignore" << false;
    }
    void aFileDraggedFromAnotherProgramPlays()
    {
        QFETCH(QStringList, urls);
        QFETCH(QString, action);
        QFETCH(bool, plays);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        QVERIFY(app_.launch(sound_.server()));
        const std::size_t mark = rec.frames();
        QCOMPARE(dragOnto(app_.window(), urls), action);
        if (plays) {
            QVERIFY2(soundAfter(rec, mark, 0.1f), "the dropped file was not heard");
            QCOMPARE(playerctl({"metadata", "title"}), QStringLiteral("dragged tone.wav"));
        } else {
            QVERIFY(rec.waitFrames(SinkRecorder::kRate));
            QCOMPARE(rec.firstAbove(mark, 0.01f), -1L);
            QCOMPARE(playerctl({"status"}), QStringLiteral("Stopped"));
            QCOMPARE(windowsNamed("Corvane"), 1); // no box either
        }
    }
};

QTEST_GUILESS_MAIN(DesktopTest)
#include "test_desktop.moc"
