// The program as installed plays a MIDI file: laid out by `cmake --install`
// under a temporary prefix, and the Debian package unpacked into a temporary
// root (dpkg-deb -x; nothing goes into /usr). The installed program loads
// its own MIDI module from <prefix>/lib/corvane/modules/, not the build tree's, and
// only once the MIDI file opens; the package depends on what the program
// links and what its module loads, which dpkg-shlibdeps sees in the program
// and in the module.

#include "support/desktop.h"
#include "support/maps.h"
#include "support/player.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

const QString kRoot = QStringLiteral(CORVANE_TEST_TMP "/packaging/installed-midi");
const QString kMidi = QStringLiteral(CORVANE_DATA_DIR "/debian/pianobooster/04-FrereJacques.mid");

struct Run {
    int exitCode = -1;
    QString output;
};

Run run(const QString& program, const QStringList& args)
{
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove("DESTDIR");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), QString::fromLocal8Bit(p.readAll())};
}

} // namespace

class InstalledMidiTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PrivateSoundServer sound_;
    PlayerWindow app_{desktop_};

  private slots:
    void initTestCase()
    {
        for (const char* tool : {"Xvfb", "icewm", "xdotool", "xwininfo", "pulseaudio", "parec"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("needs %1").arg(tool)));
        // The installed program finds its module by itself, not through the
        // build tree's CORVANE_MODULE_DIR (media/modules/module.h).
        qunsetenv("CORVANE_MODULE_DIR");
        QDir(kRoot).removeRecursively();
        QVERIFY(QDir().mkpath(kRoot));
        QVERIFY(desktop_.start());
        QVERIFY(sound_.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
    }

    // The next program must not find this one's window.
    void cleanup()
    {
        app_.kill();
        for (int waited = 0; waited < 5000 && !desktop_.findWindow("Corvane").isEmpty(); waited += 50)
            QTest::qWait(50);
    }

    void installedProgramPlaysAMidiFile_data()
    {
        QTest::addColumn<QString>("layout"); // "install" or "deb"
        QTest::newRow("Debian package, unpacked") << "deb";
        QTest::newRow("cmake --install") << "install";
    }
    void installedProgramPlaysAMidiFile()
    {
        QFETCH(QString, layout);
        QString prefix;
        if (layout == "install") {
            prefix = kRoot + "/prefix";
            const Run install = run(CORVANE_CMAKE, {"--install", CORVANE_BINARY_DIR, "--prefix", prefix});
            QVERIFY2(install.exitCode == 0, qPrintable(install.output));
        } else {
            if (!QFile::exists(CORVANE_DEB_FILE))
                QSKIP("the Debian package is not built (make package)");
            const Run unpack = run("dpkg-deb", {"-x", CORVANE_DEB_FILE, kRoot + "/deb"});
            QVERIFY2(unpack.exitCode == 0, qPrintable(unpack.output));
            prefix = kRoot + "/deb/usr";
        }
        const QString program = prefix + "/bin/" CORVANE_DESKTOP_ID;
        QVERIFY(QFileInfo(program).isExecutable());

        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(app_.launch(sound_.server(), {}, program));
        const qint64 pid = app_.process().processId();
        QVERIFY(rec.waitFrames(SinkRecorder::kRate));
        QVERIFY(mappedFile(pid, "libfluidsynth").isEmpty());

        const std::size_t chosen = rec.frames();
        QVERIFY(app_.chooseFromFileMenu("l"));
        QVERIFY2(app_.choose(kMidi), "the open-file dialog did not come up or go");
        QVERIFY(rec.waitFrames(SinkRecorder::kRate * 6));
        const long start = rec.firstAbove(chosen, 0.02f);
        QVERIFY2(start >= 0, "no sound arrived at the sink after Load");
        // Its tune, after a count-in of soft clicks, at the level of music.
        double loudest = 0;
        for (std::size_t at = std::size_t(start); at + SinkRecorder::kRate / 5 < rec.frames();
             at += SinkRecorder::kRate / 5)
            loudest = std::max(loudest, rec.rms(at, at + SinkRecorder::kRate / 5));
        QVERIFY2(loudest > 0.05, qPrintable(QString("loudest 0.2 s at %1 RMS").arg(loudest)));
        const QString module = mappedFile(pid, "corvane-midi.so");
        QCOMPARE(QFileInfo(module).canonicalPath(), QFileInfo(prefix + "/lib/corvane/modules").canonicalFilePath());
        QVERIFY(!mappedFile(pid, "libfluidsynth").isEmpty());

        // And it ends as a user ends it, while the MIDI file plays.
        desktop_.xdotool({"windowactivate", "--sync", app_.window()});
        desktop_.xdotool({"key", "alt+F4"});
        QVERIFY(app_.process().waitForFinished(10000));
        QCOMPARE(app_.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app_.process().exitCode(), 0);
    }

    void packageDependsOnWhatItLinksAndLoads_data()
    {
        QTest::addColumn<QString>("package");
        for (const char* p :
             {"libfluidsynth3", "libmpg123-0", "libsoxr0", "libsndfile1", "libvorbisfile3", "libopusfile0"})
            QTest::newRow(p) << p;
    }
    void packageDependsOnWhatItLinksAndLoads()
    {
        QFETCH(QString, package);
        if (!QFile::exists(CORVANE_DEB_FILE))
            QSKIP("the Debian package is not built (make package)");
        const Run depends = run("dpkg-deb", {"--field", CORVANE_DEB_FILE, "Depends"});
        QCOMPARE(depends.exitCode, 0);
        const QRegularExpression pattern("(^|, )" + QRegularExpression::escape(package) + " \\(>= [^)]+\\)(,|$)");
        QVERIFY2(depends.output.trimmed().contains(pattern), qPrintable(depends.output));
    }
};

QTEST_GUILESS_MAIN(InstalledMidiTest)
#include "test_installed_midi.moc"
