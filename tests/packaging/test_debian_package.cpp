// The Debian package as a user gets it: its control fields, its files, then
// installed on this machine with apt, the installed /usr/bin program started
// on a private X server, a WAV and a MIDI file loaded through its dialog and
// heard at a private sound server's null sink, and the package removed again.
//
// Installs into /usr, so it runs only as root with CORVANE_PACKAGE_TEST=1
// (make package-test; make test when run as root); otherwise it exits with 77,
// which ctest reports as skipped. A corvane package that was installed before
// the test started is the machine owner's: the test then checks the package
// file only, and neither installs over it nor removes it.

#include "support/desktop.h"
#include "support/maps.h"
#include "support/player.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Checks a built Debian package in two stages: dpkg-deb reads the package file for its fields and
// contents, then apt installs it and the installed program is driven by simulated input while a
// recorder listens to its sound. External tools go through run(), which folds exit status and
// output into a Run. The stages share the machine's package state, so the test functions depend on
// their order: install, play, remove. main() decides whether to run at all and records whether the
// package was there beforehand, which guards the install and remove steps.
const QString kDeb = QStringLiteral(CORVANE_DEB_FILE);
const QString kPackage = QStringLiteral(CORVANE_DESKTOP_ID);
const QString kInstalled = QStringLiteral("/usr/bin/" CORVANE_DESKTOP_ID);
constexpr int kClientHeight = 71; // the window's area below its menu bar
constexpr double kToneHz = 440;

// The default exit code of -1 marks a program that gave no result of its own, which run() also
// returns for one that failed to start, crashed or ran out of time.
struct Run {
    int exitCode = -1;
    QString output;
};

// Runs a program to its end and blocks for up to timeoutMs, 90 s by default. If it does not end
// normally, its output is dropped and a short message takes its place, so callers can print output
// in either case.
Run run(const QString& program, const QStringList& args, int timeoutMs = 90000)
{
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    // Keeps debconf from asking questions during an install; nobody is there to answer, and a
    // prompt would hold the run until the timeout.
    env.insert("DEBIAN_FRONTEND", "noninteractive");
    p.setProcessEnvironment(env);
    // Error text joins the normal output, so a failed apt run shows its reason in the test
    // message.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        // Reaps the killed process before the QProcess goes out of scope.
        p.waitForFinished(5000);
        return {-1, program + " did not finish"};
    }
    return {p.exitCode(), QString::fromLocal8Bit(p.readAll())};
}

// Compares the full status text, so a package that was removed but left its configuration behind
// ("deinstall ok config-files") counts as not installed. An unknown package yields an error text,
// which does not match either.
bool installed()
{
    return run("dpkg-query", {"-W", "-f=${Status}", kPackage}).output == "install ok installed";
}

// Set once, before any test function runs.
bool preinstalled = false;

// A macro because QSKIP returns from the function it stands in: inside a helper function it would
// leave the helper and the test would go on. Place it before a step that changes the machine.
#define SKIP_IF_PREINSTALLED()                                                                                         \
    if (preinstalled)                                                                                                  \
    QSKIP("a " CORVANE_DESKTOP_ID " package was installed before the test: it is left as it is (remove it "            \
          "first to run this step)")

// 4 s of 440 Hz at half scale, 48 kHz mono.
QString tone()
{
    QDir().mkpath(CORVANE_TEST_TMP "/packaging");
    const QString path = QStringLiteral(CORVANE_TEST_TMP "/packaging/installed tone.wav");
    SF_INFO info{};
    info.samplerate = SinkRecorder::kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    // An empty path tells the caller that the file could not be created, for instance because the
    // directory is missing.
    if (!f)
        return {};
    std::vector<short> pcm(SinkRecorder::kRate * 4);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = short(16384 * std::sin(2 * M_PI * kToneHz * double(i) / SinkRecorder::kRate));
    // With one channel a frame is one sample, so the vector's size is also the frame count.
    sf_writef_short(f, pcm.data(), sf_count_t(pcm.size()));
    sf_close(f);
    return path;
}

// Upward zero crossings per second over [from, from + frames).
double frequency(const std::vector<float>& s, std::size_t from, std::size_t frames)
{
    int crossings = 0;
    // Starts one past `from` because each step looks at the sample before it. The bound on
    // s.size() protects against a short recording, but the division below still uses the full
    // `frames`, so such a recording reads as a lower frequency.
    for (std::size_t i = from + 1; i < from + frames && i < s.size(); ++i)
        crossings += s[i - 1] < 0 && s[i] >= 0;
    // Scales the count to one second: 220 crossings in 24000 frames at 48 kHz give 220 * 48000 /
    // 24000 = 440 Hz.
    return crossings * double(SinkRecorder::kRate) / double(frames);
}

// Returns the first unmet condition as text, or an empty string when the test may run. Root and
// the explicit opt-in are asked for before the tools, so an ordinary run ends here without having
// changed anything.
QString reasonToSkip()
{
    if (::geteuid() != 0)
        return "installs a package into /usr: runs only as root";
    if (qEnvironmentVariable("CORVANE_PACKAGE_TEST") != "1")
        return "installs a package into /usr: set CORVANE_PACKAGE_TEST=1 (make package-test)";
    for (const char* tool : {"apt-get", "dpkg-deb", "Xvfb", "icewm", "xdotool", "xprop", "pulseaudio", "parec"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return QString("needs %1").arg(tool);
    return {};
}

} // namespace

// Qt Test calls the private slots in the order they are declared. Moving the install or remove
// step changes what the slots between them find on the machine.
class DebianPackageTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(kDeb), qPrintable(kDeb + " is missing: build it first (make package)"));
        // The installed program finds its module by itself, not through the
        // build tree's CORVANE_MODULE_DIR (media/modules/module.h).
        qunsetenv("CORVANE_MODULE_DIR");
    }

    // A safety net for a run that failed between install and remove. After a successful removal
    // installed() is false and nothing is done; a package that was there before the test is left
    // alone.
    void cleanupTestCase()
    {
        if (!preinstalled && installed())
            run("apt-get", {"remove", "-y", kPackage});
    }

    void controlFieldsNameVersionAndDependencies_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("name") << "Package"
                              << "^" CORVANE_DESKTOP_ID "$";
        // The version is escaped because its dots would otherwise match any character: an
        // unescaped 1.2 would also accept 1x2.
        QTest::newRow("version") << "Version"
                                 << "^" + QRegularExpression::escape(CORVANE_VERSION) + "$";
        // The groups on both sides make the name match a whole entry of the comma-separated list,
        // so a longer package name that merely contains it does not pass. The trailing group also
        // demands an entry without a version.
        QTest::newRow("SoundFont") << "Depends"
                                   << "(^|, )fluid-soundfont-gm(,|$)";
        QTest::newRow("label font") << "Depends"
                                    << "(^|, )fonts-liberation(,|$)";
        // From the binary's own libraries (dpkg-shlibdeps), with versions.
        QTest::newRow("Qt Widgets") << "Depends"
                                    << "(^|, )libqt6widgets6 \\(>= [^)]+\\)";
        QTest::newRow("PulseAudio client") << "Depends"
                                           << "(^|, )libpulse0 \\(>= [^)]+\\)";
        QTest::newRow("ALSA") << "Depends"
                              << "(^|, )libasound2 \\(>= [^)]+\\)";
        QTest::newRow("libsndfile") << "Depends"
                                    << "(^|, )libsndfile1 \\(>= [^)]+\\)";
        QTest::newRow("FluidSynth") << "Depends"
                                    << "(^|, )libfluidsynth3 \\(>= [^)]+\\)";
        QTest::newRow("libvorbisfile") << "Depends"
                                       << "(^|, )libvorbisfile3 \\(>= [^)]+\\)";
        QTest::newRow("libopusfile") << "Depends"
                                     << "(^|, )libopusfile0 \\(>= [^)]+\\)";
    }
    void controlFieldsNameVersionAndDependencies()
    {
        QFETCH(QString, field);
        QFETCH(QString, pattern);
        // Asked for a single field, dpkg-deb prints just its value without the field name, which
        // lets the patterns anchor at the start.
        const Run f = run("dpkg-deb", {"--field", kDeb, field});
        QCOMPARE(f.exitCode, 0);
        const QString value = f.output.trimmed();
        QVERIFY2(value.contains(QRegularExpression(pattern)), qPrintable(field + ": " + value));
    }

    void holdsExactlyTheInstalledFiles()
    {
        const Run list = run("dpkg-deb", {"--contents", kDeb});
        QCOMPARE(list.exitCode, 0);
        QStringList files;
        for (const QString& line : list.output.split('\n', Qt::SkipEmptyParts))
            if (line.startsWith('-')) // regular files, not directories
                files.append(line.section(' ', -1));
        files.sort();
        // Must stay in the order sort() gives, which compares character by character: 128x128
        // comes before 16x16, and scalable after the digits. A new packaged file has to be added
        // here at its sorted place, since an extra file fails the test just as a missing one does.
        const QStringList expected{
            "./usr/bin/" CORVANE_DESKTOP_ID,
            "./usr/lib/corvane/modules/corvane-midi.so",
            "./usr/share/applications/" CORVANE_DESKTOP_ID ".desktop",
            "./usr/share/doc/" CORVANE_DESKTOP_ID "/changelog.gz",
            "./usr/share/doc/" CORVANE_DESKTOP_ID "/copyright",
            "./usr/share/icons/hicolor/128x128/apps/" CORVANE_DESKTOP_ID ".png",
            "./usr/share/icons/hicolor/16x16/apps/" CORVANE_DESKTOP_ID ".png",
            "./usr/share/icons/hicolor/256x256/apps/" CORVANE_DESKTOP_ID ".png",
            "./usr/share/icons/hicolor/32x32/apps/" CORVANE_DESKTOP_ID ".png",
            "./usr/share/icons/hicolor/48x48/apps/" CORVANE_DESKTOP_ID ".png",
            "./usr/share/icons/hicolor/64x64/apps/" CORVANE_DESKTOP_ID ".png",
            "./usr/share/icons/hicolor/scalable/apps/" CORVANE_DESKTOP_ID ".svg",
            "./usr/share/man/man1/" CORVANE_DESKTOP_ID ".1.gz",
            "./usr/share/metainfo/" CORVANE_DESKTOP_ID ".metainfo.xml",
        };
        QCOMPARE(files, expected);
    }

    void installsWithApt()
    {
        SKIP_IF_PREINSTALLED();
        // Leaving out recommended packages makes the later playback steps rely on what the
        // package's Depends field pulls in.
        const Run apt = run("apt-get", {"install", "-y", "--no-install-recommends", kDeb});
        QVERIFY2(apt.exitCode == 0, qPrintable(apt.output));
        QVERIFY(installed());
        QCOMPARE(run("dpkg-query", {"-W", "-f=${Version}", kPackage}).output, QStringLiteral(CORVANE_VERSION));
        QVERIFY(QFileInfo(kInstalled).isExecutable());
    }

    void installedProgramShowsItsWindowAndPlaysAFile()
    {
        SKIP_IF_PREINSTALLED();
        QVERIFY(installed());
        const QString file = tone();
        QVERIFY(!file.isEmpty());
        PrivateDesktop desktop;
        PrivateSoundServer sound;
        QVERIFY(desktop.start());
        QVERIFY(sound.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        SinkRecorder rec;
        QVERIFY(rec.start());

        // Declared after the desktop, the sound server and the recorder, so when a check fails and
        // returns early the player is destroyed, and thereby killed, before the servers it uses go
        // away.
        QProcess player;
        auto env = desktop.environment();
        env.insert("PULSE_SERVER", sound.server());
        player.setProcessEnvironment(env);
        player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        player.start(kInstalled, {});
        const QString window = desktop.waitWindow(CORVANE_NAME);
        QVERIFY2(!window.isEmpty(), "the installed program's window did not come up");
        // The name the program gives itself (from the project) reaches the desktop.
        QVERIFY(desktop.run("xprop", {"-id", window, "WM_CLASS"}).contains("\"" CORVANE_NAME "\""));
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));

        const auto g = desktop.geometry(window);
        // The vertical position is reckoned from the bottom edge, so the menu bar's height need
        // not be known: a window 95 high gives 95 - 71 + 40 + 12 = 76, which is 52 below the menu
        // bar.
        desktop.clickAt(window, 88 + 36, g.height - kClientHeight + 40 + 12); // Load
        QVERIFY2(!desktop.waitWindow("Open/Save").isEmpty(), "the open-file dialog did not come up");
        desktop.xdotool({"type", "--delay", "5", file});
        // Taken before Return is pressed, so a sound found after this mark follows the choice of
        // the file and an early start is not missed.
        const std::size_t chosen = rec.frames();
        desktop.xdotool({"key", "Return"});

        // No Play is pressed: the sound must follow from loading alone. The threshold of 0.3 lies
        // below the tone's peak of 0.5, and a negative result means that nothing reached it.
        const long start = rec.waitAbove(chosen, 0.3f);
        QVERIFY2(start >= 0, "no sound arrived at the sink after Load");
        QVERIFY(rec.waitUntil(start + 28800));
        // Skips the first 4800 frames (0.1 s) after the onset and measures the next 24000 (0.5 s),
        // well inside the 4 s tone. The bounds below reject a wrong level too: full scale would
        // give about 0.707.
        const double rms = rec.rms(start + 4800, start + 28800);
        QVERIFY2(rms > 0.3 && rms < 0.42, qPrintable(QString::number(rms))); // half scale: 0.354
        const double hz = frequency(rec.left(), std::size_t(start) + 4800, 24000);
        // Half a second holds about 220 crossings, each worth 2 Hz, so one crossing more or less
        // at the edges stays within the 10 Hz allowed.
        QVERIFY2(std::abs(hz - kToneHz) < 10, qPrintable(QString::number(hz)));

        // The key press goes to the window that has the focus, so the main window is activated
        // first and --sync waits until it is.
        desktop.xdotool({"windowactivate", "--sync", window});
        desktop.xdotool({"key", "alt+F4"});
        QVERIFY(player.waitForFinished(10000));
        // Closing the window must end the process normally; a crash on the way out would fail here
        // even though the sound was right.
        QCOMPARE(player.exitCode(), 0);
    }

    // The MIDI module and FluidSynth, loaded from /usr/lib/corvane/modules/ when the
    // file opens, and heard at the sink.
    void installedProgramPlaysAMidiFile()
    {
        QVERIFY(installed());
        PrivateDesktop desktop;
        PrivateSoundServer sound;
        QVERIFY(desktop.start());
        QVERIFY(sound.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        SinkRecorder rec;
        QVERIFY(rec.start());
        PlayerWindow app(desktop);
        QVERIFY2(app.launch(sound.server(), {}, kInstalled), "the installed program's window did not come up");
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        const qint64 pid = app.process().processId();
        // The synthesizer library must not be mapped before a MIDI file is opened. Together with
        // the opposite check at the end, this shows that it is loaded on demand and not linked
        // into the program.
        QVERIFY(mappedFile(pid, "libfluidsynth").isEmpty());
        QVERIFY(app.chooseFromFileMenu("l"));
        const std::size_t chosen = rec.frames();
        QVERIFY(app.choose(CORVANE_DATA_DIR "/debian/pianobooster/04-FrereJacques.mid"));
        // Waits for six seconds' worth of frames and then searches what was recorded from the mark
        // on, with a lower threshold than for the tone, whose level is known.
        QVERIFY(rec.waitFrames(SinkRecorder::kRate * 6));
        QVERIFY2(rec.firstAbove(chosen, 0.05f) >= 0, "no MIDI sound arrived at the sink");
        // The full path matters: a module of the same name loaded from the build tree would play
        // just as well but prove nothing about the package.
        QCOMPARE(mappedFile(pid, "corvane-midi.so"), QStringLiteral("/usr/lib/corvane/modules/corvane-midi.so"));
        QVERIFY(!mappedFile(pid, "libfluidsynth").isEmpty());
    }

    void removesWithApt()
    {
        SKIP_IF_PREINSTALLED();
        const Run apt = run("apt-get", {"remove", "-y", kPackage});
        QVERIFY2(apt.exitCode == 0, qPrintable(apt.output));
        // The package database and the file system are checked separately, since a package can be
        // marked as removed while files of it remain.
        QVERIFY(!installed());
        QVERIFY(!QFile::exists(kInstalled));
        QVERIFY(!QFile::exists("/usr/share/applications/" CORVANE_DESKTOP_ID ".desktop"));
    }
};

int main(int argc, char** argv)
{
    if (const QString why = reasonToSkip(); !why.isEmpty()) {
        std::printf("SKIP: %s\n", qPrintable(why));
        return 77;
    }
    // Must be settled before qExec: once the install step has run, installed() could no longer
    // tell the test's own package from the owner's.
    preinstalled = installed();
    if (preinstalled)
        std::printf("NOTE: %s is installed already; the test will not install or remove it\n", CORVANE_DESKTOP_ID);
    // The test process opens no window itself, so a QCoreApplication is enough; the display
    // belongs to the player it starts.
    QCoreApplication app(argc, argv);
    DebianPackageTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_debian_package.moc"
