// The command line and the names that reach the program from outside: which
// arguments are options, which are files, what a path, a relative path or a
// URI names on this computer, and whether there is a display to open the
// window on.

#include "app/commandline.h"
#include "app/intake.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace corvane;

// Runs tables of inputs through the functions that turn program arguments, environment values and
// URIs into files to open, options to act on or refusals. Each slot ending in _data fills a table,
// and Qt Test calls the slot of the same name without that ending once per row, which fetches the
// row and compares results. The working directory and the environment values are handed in as
// parameters, so most rows depend on nothing on the machine; one test creates a real file, because
// there the answer turns on whether the name exists. The macro makes the enum known to Qt's type
// system, so it can serve as a table column.
Q_DECLARE_METATYPE(CommandLine::Action)

class TestCommandLine : public QObject {
    Q_OBJECT

  private slots:
    void parses_data()
    {
        // Column names and types must agree with the QFETCH lines in parses(), and each row must
        // stream its values in this order; Qt Test checks both at run time, not when compiling.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<CommandLine::Action>("action");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("error");
        using A = CommandLine::Action;
        QTest::newRow("nothing") << QStringList{} << A::Run << QStringList{} << "";
        QTest::newRow("a file") << QStringList{"song.mp3"} << A::Run << QStringList{"song.mp3"} << "";
        QTest::newRow("a URI") << QStringList{"file:///a%20b.mp3"} << A::Run << QStringList{"file:///a%20b.mp3"} << "";
        QTest::newRow("several files, in order")
            << QStringList{"b.wav", "a.mp3", "c.mid"} << A::Run << QStringList{"b.wav", "a.mp3", "c.mid"} << "";
        QTest::newRow("--help") << QStringList{"--help"} << A::Help << QStringList{} << "";
        // Files met before the option stay in the list although the action is Help, so a caller
        // has to look at the action before it uses the files.
        QTest::newRow("-h after a file") << QStringList{"a.mp3", "-h"} << A::Help << QStringList{"a.mp3"} << "";
        QTest::newRow("--version") << QStringList{"--version"} << A::Version << QStringList{} << "";
        QTest::newRow("-v") << QStringList{"-v"} << A::Version << QStringList{} << "";
        QTest::newRow("unknown long option")
            << QStringList{"--shuffle"} << A::Error << QStringList{} << "unknown option '--shuffle'";
        // An error keeps the files before it too: "a.mp3" is already collected when "-x" stops the
        // parse.
        QTest::newRow("unknown short option")
            << QStringList{"a.mp3", "-x"} << A::Error << QStringList{"a.mp3"} << "unknown option '-x'";
        // Options match as whole words. A prefix match would take "--helpme" for "--help" and hide
        // the typing mistake.
        QTest::newRow("help is not a prefix")
            << QStringList{"--helpme"} << A::Error << QStringList{} << "unknown option '--helpme'";
        // The "--" itself is dropped and what follows is taken as names, so "--help" here ends up
        // in the files and the action stays Run.
        QTest::newRow("-- ends the options")
            << QStringList{"--", "-x.wav", "--help"} << A::Run << QStringList{"-x.wav", "--help"} << "";
        QTest::newRow("a lone dash is a name") << QStringList{"-"} << A::Run << QStringList{"-"} << "";
        // Qt's own options have to be skipped together with their value: if only "-platform" were
        // dropped, "xcb" would be left as the first file to play.
        QTest::newRow("Qt's -platform and its value")
            << QStringList{"-platform", "xcb", "a.mp3"} << A::Run << QStringList{"a.mp3"} << "";
        // With "=" the value sits in the same argument, so the next one, "a.mp3", must not be
        // swallowed as well.
        QTest::newRow("Qt's --style=value")
            << QStringList{"--style=fusion", "a.mp3"} << A::Run << QStringList{"a.mp3"} << "";
        QTest::newRow("Qt's -session from a session manager")
            << QStringList{"-session", "10d2a5", "a.mp3"} << A::Run << QStringList{"a.mp3"} << "";
        QTest::newRow("Qt's -reverse") << QStringList{"-reverse"} << A::Run << QStringList{} << "";
        // Nothing follows "-display", so there is no value to skip; the parser must report this
        // rather than read past the end of the list.
        QTest::newRow("Qt's option without its value")
            << QStringList{"-display"} << A::Error << QStringList{} << "option '-display' needs a value";
    }
    void parses()
    {
        QFETCH(QStringList, args);
        QFETCH(CommandLine::Action, action);
        QFETCH(QStringList, files);
        QFETCH(QString, error);
        // Action, files and error are compared for every row, so the partial file lists of Help
        // and Error rows, and the empty error of good ones, are part of what callers may rely on.
        const CommandLine line = parseCommandLine(args);
        QCOMPARE(line.action, action);
        QCOMPARE(line.files, files);
        QCOMPARE(line.error, error);
    }

    void helpAndVersionSayWhatTheProgramIs()
    {
        QVERIFY(usageText().startsWith("Usage: corvane [OPTION]... [FILE]\n"));
        QVERIFY(usageText().contains("--help"));
        QVERIFY(usageText().contains("--version"));
        QVERIFY(usageText().endsWith('\n'));
        // Compared as a whole, newline included, so a change of the version number has to be made
        // here too.
        QCOMPARE(versionText(), QStringLiteral("Corvane 2.00\n"));
    }

    void displayMissing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM
        QTest::addColumn<QString>("display");  // DISPLAY
        QTest::addColumn<QString>("wayland");  // WAYLAND_DISPLAY
        QTest::addColumn<bool>("missing");
        QTest::newRow("neither set") << QStringList{} << ""
                                     << ""
                                     << "" << true;
        QTest::newRow("with a file") << QStringList{"a.mp3"} << ""
                                     << ""
                                     << "" << true;
        QTest::newRow("DISPLAY") << QStringList{} << ""
                                 << ":0"
                                 << "" << false;
        QTest::newRow("WAYLAND_DISPLAY") << QStringList{} << ""
                                         << ""
                                         << "wayland-0" << false;
        // The option does the work of DISPLAY: with all three variables empty, ":1" alone is
        // enough.
        QTest::newRow("-display on the command line") << QStringList{"-display", ":1"} << ""
                                                      << ""
                                                      << "" << false;
        QTest::newRow("QT_QPA_PLATFORM=xcb") << QStringList{} << "xcb"
                                             << ""
                                             << "" << true;
        // A list of platforms to try in turn; both entries need a display and neither variable
        // names one, so the result is still true.
        QTest::newRow("QT_QPA_PLATFORM=wayland;xcb") << QStringList{} << "wayland;xcb"
                                                     << ""
                                                     << "" << true;
        QTest::newRow("QT_QPA_PLATFORM=offscreen") << QStringList{} << "offscreen"
                                                   << ""
                                                   << "" << false;
        QTest::newRow("-platform offscreen") << QStringList{"-platform", "offscreen"} << ""
                                             << ""
                                             << "" << false;
        // The command line wins over the variable: xcb alone would give true, but vnc needs no
        // display to connect to.
        QTest::newRow("-platform=vnc over QT_QPA_PLATFORM=xcb") << QStringList{"-platform=vnc"} << "xcb"
                                                                << ""
                                                                << "" << false;
        // Two dashes work like one, and the part after the colon is a parameter of the platform,
        // so "xcb:foo" counts as xcb and overrides offscreen.
        QTest::newRow("-platform xcb over offscreen") << QStringList{"--platform", "xcb:foo"} << "offscreen"
                                                      << ""
                                                      << "" << true;
        // After "--" both words are file names, so no platform is chosen and the empty variables
        // decide.
        QTest::newRow("a file named -platform after --") << QStringList{"--", "-platform", "offscreen"} << ""
                                                         << ""
                                                         << "" << true;
    }
    void displayMissing()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, platform);
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(bool, missing);
        // The qualified name is needed: inside this slot a plain displayMissing would find the
        // slot itself, which takes no arguments.
        QCOMPARE(corvane::displayMissing(args, platform, display, wayland), missing);
    }

    void argumentNamesAFile_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("path");    // "" when refused
        QTest::addColumn<QString>("refusal"); // "" when taken
        // Must stay the same as the directory passed in argumentNamesAFile(), since the expected
        // paths are built from it.
        const QString cwd = QStringLiteral("/music/today");
        QTest::newRow("absolute path") << "/tmp/a b.mp3"
                                       << "/tmp/a b.mp3"
                                       << "";
        QTest::newRow("relative path") << "a.mp3" << cwd + "/a.mp3"
                                       << "";
        // Joined to the directory this is "/music/today/../old/./a.mp3"; ".." removes "today" and
        // "." vanishes. The text alone is worked on, as these folders need not exist.
        QTest::newRow("relative with dots") << "../old/./a.mp3"
                                            << "/music/old/a.mp3"
                                            << "";
        QTest::newRow("a lone dash") << "-" << cwd + "/-"
                                     << "";
        // Escapes are bytes of UTF-8, not characters: %C3%BC gives ü, %C3%9F gives ß and the three
        // bytes %E2%99%AA give ♪.
        QTest::newRow("file URI, escaped") << "file:///tmp/Gr%C3%BC%C3%9Fe%20%E2%99%AA.wav"
                                           << "/tmp/Grüße ♪.wav"
                                           << "";
        QTest::newRow("file URI, localhost") << "file://localhost/tmp/a.mp3"
                                             << "/tmp/a.mp3"
                                             << "";
        QTest::newRow("file URI, unescaped blank") << "file:///tmp/a b.mp3"
                                                   << "/tmp/a b.mp3"
                                                   << "";
        QTest::newRow("web address") << "https://example.org/a.mp3"
                                     << ""
                                     << "it is not a file on this computer";
        QTest::newRow("another computer's file") << "file://server/share/a.mp3"
                                                 << ""
                                                 << "it is not a file on this computer";
        // Unlike a bare relative path, a relative file URI is not joined to the working directory
        // but refused, with a reason of its own.
        QTest::newRow("relative file URI") << "file:a.mp3"
                                           << ""
                                           << "the address does not give the file's full path";
        QTest::newRow("sftp") << "sftp://host/a.mp3"
                              << ""
                              << "it is not a file on this computer";
        // Needs its own check: joined to the working directory, an empty name would give the
        // directory itself.
        QTest::newRow("empty") << ""
                               << ""
                               << "the file name is empty";
    }
    void argumentNamesAFile()
    {
        QFETCH(QString, argument);
        QFETCH(QString, path);
        QFETCH(QString, refusal);
        const LocalFile file = fileFromArgument(argument, QStringLiteral("/music/today"));
        // The refusal comes first because QCOMPARE leaves the slot at the first mismatch, so an
        // unexpected refusal shows its words instead of just an empty path.
        QCOMPARE(file.refusal, refusal);
        QCOMPARE(file.path, path);
    }

    // A name that looks like a URI but is a file where the program runs.
    void anExistingNameWithAColonIsAFile()
    {
        const QString dir = QStringLiteral(CORVANE_TEST_TMP "/commandline");
        QVERIFY(QDir().mkpath(dir));
        QFile f(dir + "/take:2.wav");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // By its form "take:2.wav" is a URI with the scheme "take"; the file found in dir settles
        // it as a name.
        QCOMPARE(fileFromArgument("take:2.wav", dir).path, dir + "/take:2.wav");
        // The same form without a file behind it is read as an address and refused, so
        // "take:3.wav" must not exist in dir.
        QCOMPARE(fileFromArgument("take:3.wav", dir).refusal, QStringLiteral("it is not a file on this computer"));
    }

    // What another program hands over must be a file URI with a full path.
    void uriFromAnotherProgram_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("file URI") << "file:///tmp/x.mp3"
                                  << "/tmp/x.mp3"
                                  << "";
        // The escapes decode to quotes, blanks, "$" and a line break, and the path must hold them
        // unchanged, as part of the name.
        QTest::newRow("quotes, $() and a newline") << "file:///tmp/%22it%27s%22%20%24(touch%20gotcha)%0A.wav"
                                                   << "/tmp/\"it's\" $(touch gotcha)\n.wav"
                                                   << "";
        // The same text is accepted by fileFromArgument; here there is no scheme, hence the
        // refusal.
        QTest::newRow("bare path") << "/tmp/x.mp3"
                                   << ""
                                   << "it is not a file on this computer";
        QTest::newRow("relative path") << "music/x.mp3"
                                       << ""
                                       << "it is not a file on this computer";
        QTest::newRow("web address") << "http://example.org/x.mp3"
                                     << ""
                                     << "it is not a file on this computer";
        // An unescaped "?" starts a query, so it cannot belong to the file name; dropping it
        // silently would open another file than the one named.
        QTest::newRow("query") << "file:///tmp/x.mp3?y=1"
                               << ""
                               << "the address names more than a file";
        QTest::newRow("empty") << ""
                               << ""
                               << "it is not a file on this computer";
        QTest::newRow("file: alone") << "file:"
                                     << ""
                                     << "the address does not give the file's full path";
    }
    void uriFromAnotherProgram()
    {
        QFETCH(QString, uri);
        QFETCH(QString, path);
        QFETCH(QString, refusal);
        // No directory is passed, so there is nothing a relative name could be resolved against.
        const LocalFile file = fileFromUri(uri);
        QCOMPARE(file.refusal, refusal);
        QCOMPARE(file.path, path);
    }
};

// Starts the tests with a QCoreApplication and no window system, so that they run where there is
// no display, the case displayMissing() is about.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_commandline.moc"
