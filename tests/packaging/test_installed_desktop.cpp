// What a desktop makes of the installed files, in a throwaway root of the
// test's own (cmake --install to a temporary prefix, never /usr), with the
// XDG data folders pointed there: the MIME cache built from the desktop
// entry names the program for every kind it plays, GIO and xdg-utils list it
// as a handler, and launching the entry with a file (as a file manager's
// "Open With" does) plays that file, heard at a private sound server's sink.

#include "support/desktop.h"
#include "support/sinkrecorder.h"
#include "support/soundserver.h"
#include "support/tones.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

namespace {

const QString kRoot = QStringLiteral(CORVANE_TEST_TMP "/packaging/desktop-root");
const QString kPrefix = kRoot + "/usr";
const QString kEntry = kPrefix + "/share/applications/" CORVANE_DESKTOP_ID ".desktop";

const QStringList kKinds{"audio/mpeg", "audio/x-wav",        "audio/midi",       "audio/flac",
                         "audio/ogg",  "audio/x-vorbis+ogg", "audio/x-opus+ogg", "audio/x-aiff",
                         "audio/mp3",  "audio/x-flac",       "audio/x-midi",     "audio/wav"};

struct Run {
    int exitCode = -1;
    QString output;
};

// Only the throwaway root's XDG folders, its bin first on PATH.
QProcessEnvironment xdg(QProcessEnvironment env = QProcessEnvironment::systemEnvironment())
{
    env.insert("XDG_DATA_DIRS", kPrefix + "/share:/usr/share");
    env.insert("XDG_DATA_HOME", kRoot + "/data-home");
    env.insert("XDG_CONFIG_HOME", kRoot + "/config-home");
    env.insert("XDG_CONFIG_DIRS", kRoot + "/config-dirs");
    env.insert("HOME", kRoot + "/home");
    env.insert("PATH", kPrefix + "/bin:" + env.value("PATH"));
    env.remove("XDG_CURRENT_DESKTOP");
    env.remove("DESTDIR");
    return env;
}

Run run(const QString& program, const QStringList& args, const QProcessEnvironment& env = xdg())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), QString::fromLocal8Bit(p.readAll())};
}

} // namespace

class InstalledDesktopTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        for (const char* tool : {"update-desktop-database", "gio", "xdg-mime", "playerctl", "Xvfb", "pulseaudio"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QFAIL(qPrintable(QString("%1 is missing (scripts/deps.txt)").arg(tool)));
        QDir(kRoot).removeRecursively();
        for (const char* dir : {"/data-home", "/config-home", "/config-dirs", "/home"})
            QVERIFY(QDir().mkpath(kRoot + dir));
        const Run install = run(CORVANE_CMAKE, {"--install", CORVANE_BINARY_DIR, "--prefix", kPrefix});
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));
        const Run cache = run("update-desktop-database", {kPrefix + "/share/applications"});
        QVERIFY2(cache.exitCode == 0, qPrintable(cache.output));
    }

    void mimeCacheNamesTheProgramForEveryKind_data()
    {
        QTest::addColumn<QString>("kind");
        for (const QString& k : kKinds)
            QTest::newRow(qPrintable(k)) << k;
    }
    void mimeCacheNamesTheProgramForEveryKind()
    {
        QFETCH(QString, kind);
        QFile cache(kPrefix + "/share/applications/mimeinfo.cache");
        QVERIFY(cache.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(cache.readAll()).split('\n');
        const QStringList line = lines.filter(QRegularExpression("^" + QRegularExpression::escape(kind) + "="));
        QCOMPARE(line.size(), 1);
        QVERIFY2(line.front().section('=', 1).split(';').contains(CORVANE_DESKTOP_ID ".desktop"),
                 qPrintable(line.front()));
    }

    void gioListsItAsAHandler_data() { mimeCacheNamesTheProgramForEveryKind_data(); }
    void gioListsItAsAHandler()
    {
        QFETCH(QString, kind);
        const Run gio = run("gio", {"mime", kind});
        QCOMPARE(gio.exitCode, 0);
        const QString registered = gio.output.section("Registered applications:", 1).section("Recommended", 0, 0);
        QVERIFY2(registered.contains(CORVANE_DESKTOP_ID ".desktop"), qPrintable(gio.output));
    }

    void xdgMimeFindsIt()
    {
        const Run query = run("xdg-mime", {"query", "default", "audio/mpeg"});
        QCOMPARE(query.exitCode, 0);
        QCOMPARE(query.output.trimmed(), QStringLiteral(CORVANE_DESKTOP_ID ".desktop"));
    }

    // Without the program on PATH the desktop hides the entry (TryExec).
    // PATH is a folder of nothing: a Corvane installed in /usr (the user's,
    // or another test run's package stage) must not count.
    void anEntryWhoseProgramIsGoneIsHidden()
    {
        QProcessEnvironment env = xdg();
        QVERIFY(QDir().mkpath(kRoot + "/empty-bin"));
        env.insert("PATH", kRoot + "/empty-bin");
        const Run gio = run("gio", {"mime", "audio/mpeg"}, env);
        QVERIFY2(!gio.output.contains(CORVANE_DESKTOP_ID ".desktop"), qPrintable(gio.output));
    }

    // "Open With": GIO runs the entry's Exec line with the file.
    void launchingTheEntryWithAFilePlaysIt()
    {
        PrivateDesktop desktop;
        PrivateSoundServer sound;
        QVERIFY(desktop.start());
        QVERIFY(sound.start());
        qputenv("CORVANE_SINK", PrivateSoundServer::kSink);
        SinkRecorder rec;
        QVERIFY(rec.start());
        QVERIFY(rec.waitFrames(SinkRecorder::kRate / 2));
        const QString file = writeTone(kRoot + "/home/Music/a tone, for \"Open With\".wav", 48000, 1, 6, 12000);
        QProcessEnvironment env = xdg(desktop.environment());
        env.insert("PULSE_SERVER", sound.server());
        const std::size_t mark = rec.frames();
        const Run launch = run("gio", {"launch", kEntry, file}, env);
        QVERIFY2(launch.exitCode == 0, qPrintable(launch.output));
        QVERIFY(!desktop.waitWindow(CORVANE_NAME).isEmpty());
        QVERIFY2(QTest::qWaitFor([&] { return rec.firstAbove(mark, 0.1f) >= 0; }, 10000), "nothing was heard");
        const Run url = run("playerctl", {"--player=" CORVANE_DESKTOP_ID, "metadata", "xesam:url"}, env);
        QCOMPARE(url.output.trimmed(), QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded));
        // It is the installed program that runs.
        const Run pid = run("dbus-send",
                            {"--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                             "string:org.mpris.MediaPlayer2." CORVANE_DESKTOP_ID},
                            env);
        const QString id = pid.output.trimmed().section(' ', -1);
        QCOMPARE(QFileInfo("/proc/" + id + "/exe").canonicalFilePath(),
                 QFileInfo(kPrefix + "/bin/" CORVANE_DESKTOP_ID).canonicalFilePath());
        const Run quit = run("dbus-send",
                             {"--session", "--print-reply", "--dest=org.mpris.MediaPlayer2." CORVANE_DESKTOP_ID,
                              "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Quit"},
                             env);
        QCOMPARE(quit.exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists("/proc/" + id), 10000);
    }
};

QTEST_GUILESS_MAIN(InstalledDesktopTest)
#include "test_installed_desktop.moc"
