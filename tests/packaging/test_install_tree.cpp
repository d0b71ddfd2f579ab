// What `cmake --install` lays out: exactly the program, its MIDI
// module, its desktop entry, its icons, its AppStream metadata, its manual page and its copyright and
// changelog, each in the place the freedesktop and Debian standards name,
// and the desktop's caches refreshed there (GIO then offers the program);
// every icon is the pixel-art source, enlarged by a whole factor, pixel for
// pixel, and so is the SVG as a real renderer draws it; both metadata files
// pass their reference validators.

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QXmlStreamReader>

namespace {

struct Run {
    int exitCode = -1;
    QString output; // standard output and error together
};

Run run(const QString& program, const QStringList& args,
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    env.remove("DESTDIR"); // the tree goes exactly under the given prefix
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), QString::fromLocal8Bit(p.readAll())};
}

// The kinds of file the entry must name: what shared-mime-info calls MP3,
// WAV, MIDI, FLAC, Ogg Vorbis, Opus and AIFF, and their common aliases.
const QStringList kMimeTypes{"audio/mpeg",   "audio/mp3",      "audio/x-mp3", "audio/x-mpeg",       "audio/x-wav",
                             "audio/wav",    "audio/vnd.wave", "audio/midi",  "audio/x-midi",       "audio/flac",
                             "audio/x-flac", "audio/ogg",      "audio/x-ogg", "audio/x-vorbis+ogg", "audio/x-opus+ogg",
                             "audio/x-aiff", "audio/x-aifc"};

const QString kApplications = QStringLiteral("share/applications/" CORVANE_DESKTOP_ID ".desktop");
const QString kMetainfo = QStringLiteral("share/metainfo/" CORVANE_DESKTOP_ID ".metainfo.xml");
const QString kScalable = QStringLiteral("share/icons/hicolor/scalable/apps/" CORVANE_DESKTOP_ID ".svg");
const QString kManPage = QStringLiteral("share/man/man1/" CORVANE_DESKTOP_ID ".1.gz");
const QString kDocs = QStringLiteral("share/doc/" CORVANE_DESKTOP_ID "/");
const QString kCopyright = kDocs + "copyright";
QString iconPath(int size)
{
    return QStringLiteral("share/icons/hicolor/%1x%1/apps/" CORVANE_DESKTOP_ID ".png").arg(size);
}
const QList<int> kIconSizes{16, 32, 48, 64, 128, 256};

// The checked-in picture of the given size.
QImage pixelArt(int size)
{
    const QString xpm = QStringLiteral(CORVANE_SOURCE_DIR "/resources/corvane-%1.xpm").arg(size);
    return QImage(xpm).convertToFormat(QImage::Format_ARGB32);
}
// A drawing enlarged by a whole factor, each pixel a block.
QImage enlarged(const QImage& art, int factor)
{
    QImage out(art.size() * factor, QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x)
            out.setPixel(x, y, art.pixel(x / factor, y / factor));
    return out;
}

// The SVG's rectangles painted on a grid of its own size, without a renderer.
QImage svgGrid(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QXmlStreamReader xml(&f);
    QImage grid;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const auto a = xml.attributes();
        if (xml.name() == QLatin1String("svg")) {
            grid = QImage(a.value("width").toInt(), a.value("height").toInt(), QImage::Format_ARGB32);
            grid.fill(Qt::transparent);
        } else if (xml.name() == QLatin1String("rect")) {
            const QColor c(a.value("fill").toString());
            for (int x = a.value("x").toInt(); x < a.value("x").toInt() + a.value("width").toInt(); ++x)
                for (int y = a.value("y").toInt(); y < a.value("y").toInt() + a.value("height").toInt(); ++y)
                    grid.setPixel(x, y, c.rgba());
        }
    }
    return xml.hasError() ? QImage() : grid;
}

// The keys of a desktop entry's [Desktop Entry] group, as written.
QMap<QString, QString> desktopEntry(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QMap<QString, QString> keys;
    QString group;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith('['))
            group = line;
        else if (group == "[Desktop Entry]" && line.contains('='))
            keys.insert(line.section('=', 0, 0), line.section('=', 1));
    }
    return keys;
}

// The AppStream document's elements as "path=text" and "path@attr=value"
// lines, e.g. "component/releases/release@version=2.00".
QStringList flatten(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QXmlStreamReader xml(&f);
    QStringList path, lines;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            path.append(xml.name().toString());
            for (const auto& a : xml.attributes())
                lines.append(path.join('/') + '@' + a.name().toString() + '=' + a.value().toString());
        } else if (xml.isEndElement()) {
            path.removeLast();
        } else if (xml.isCharacters() && !xml.isWhitespace()) {
            lines.append(path.join('/') + '=' + xml.text().toString().simplified());
        }
    }
    return xml.hasError() ? QStringList{"parse error: " + xml.errorString()} : lines;
}

} // namespace

class InstallTreeTest : public QObject {
    Q_OBJECT

    QString prefix_ = QStringLiteral(CORVANE_TEST_TMP "/packaging/install");

  private slots:
    void initTestCase()
    {
        QDir(prefix_).removeRecursively();
        const Run install = run(CORVANE_CMAKE, {"--install", CORVANE_BINARY_DIR, "--prefix", prefix_});
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));
    }

    void laysOutExactlyTheProgramAndItsDesktopFiles()
    {
        QStringList files;
        QDirIterator it(prefix_, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(QDir(prefix_).relativeFilePath(it.next()));
        files.sort();
        QStringList expected{"bin/" CORVANE_DESKTOP_ID,
                             kApplications,
                             kMetainfo,
                             kScalable,
                             kManPage,
                             kCopyright,
                             kDocs + "changelog.gz",
                             "lib/corvane/modules/corvane-midi.so",
                             "share/applications/mimeinfo.cache",     // update-desktop-database
                             "share/icons/hicolor/icon-theme.cache"}; // gtk-update-icon-cache
        for (int size : kIconSizes)
            expected << iconPath(size);
        expected.sort();
        QCOMPARE(files, expected);
        QVERIFY(QFileInfo(prefix_ + "/bin/" CORVANE_DESKTOP_ID).isExecutable());
    }

    void iconsArePixelArtSourceAtTheirSize_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("drawing"); // the XPM it comes from
        QTest::newRow("16x16") << 16 << 16;
        QTest::newRow("32x32") << 32 << 32;
        QTest::newRow("48x48: the 16 px drawing, 3 x") << 48 << 16;
        QTest::newRow("64x64: the 32 px drawing, 2 x") << 64 << 32;
        QTest::newRow("128x128: 4 x") << 128 << 32;
        QTest::newRow("256x256: 8 x") << 256 << 32;
    }
    void iconsArePixelArtSourceAtTheirSize()
    {
        QFETCH(int, size);
        QFETCH(int, drawing);
        const QImage source = enlarged(pixelArt(drawing), size / drawing);
        QImageReader reader(prefix_ + '/' + iconPath(size));
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage png = reader.read().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(png.size(), QSize(size, size));
        QCOMPARE(png, source);
        QCOMPARE(qAlpha(png.pixel(0, 0)), 0); // the corners are transparent
    }

    void scalableIconIsTheDrawingsPixels() { QCOMPARE(svgGrid(prefix_ + '/' + kScalable), pixelArt(32)); }

    // As the desktop draws it (librsvg, through gdk-pixbuf), at its own size
    // and at the largest the menus use.
    void scalableIconRendersAsThePixelArt_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("32") << 32;
        QTest::newRow("96") << 96;
        QTest::newRow("256") << 256;
    }
    void scalableIconRendersAsThePixelArt()
    {
        QFETCH(int, size);
        if (QStandardPaths::findExecutable("gdk-pixbuf-thumbnailer").isEmpty())
            QFAIL("gdk-pixbuf-thumbnailer is missing (libgdk-pixbuf2.0-bin, in scripts/deps.txt)");
        const QString png = QStringLiteral(CORVANE_TEST_TMP "/packaging/svg-%1.png").arg(size);
        QFile::remove(png);
        const Run render = run("gdk-pixbuf-thumbnailer", {"-s", QString::number(size), prefix_ + '/' + kScalable, png});
        QVERIFY2(render.exitCode == 0, qPrintable(render.output));
        const QImage drawn = QImage(png).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(drawn.size(), QSize(size, size));
        QCOMPARE(drawn, enlarged(pixelArt(32), size / 32));
    }

    // Qt's own ICO reader, not ours, decodes the Windows icon.
    void windowsIconHoldsBothSizes()
    {
        QImageReader reader(CORVANE_ICO, "ico");
        QCOMPARE(reader.imageCount(), 2);
        for (int size : {16, 32}) {
            QVERIFY(reader.jumpToImage(size == 16 ? 0 : 1));
            const QImage source = pixelArt(size);
            const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
            QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
            QCOMPARE(image, source);
        }
    }

    void desktopEntryPassesTheValidator()
    {
        const Run check = run("desktop-file-validate", {prefix_ + '/' + kApplications});
        QCOMPARE(check.exitCode, 0);
        QCOMPARE(check.output, QString()); // not even a hint
    }

    // With the prefix's data folders first, as a desktop session that has
    // ~/.local or /usr/local in XDG_DATA_DIRS reads them: the install's own
    // cache names the program for the kind, with no cache run by hand.
    void gioOffersTheProgramForTheKindsItPlays()
    {
        if (QStandardPaths::findExecutable("gio").isEmpty())
            QFAIL("gio is missing (Debian package libglib2.0-bin, in scripts/deps.txt)");
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_DIRS", prefix_ + "/share:/usr/share");
        env.insert("XDG_DATA_HOME", prefix_ + "/no-data-home");
        env.insert("PATH", prefix_ + "/bin:" + env.value("PATH")); // the entry's TryExec
        const Run gio = run("gio", {"mime", "audio/mpeg"}, env);
        QCOMPARE(gio.exitCode, 0);
        const QString registered = gio.output.section("Registered applications:", 1).section(":\n", 0, 0);
        QVERIFY2(registered.contains(QStringLiteral("\t" CORVANE_DESKTOP_ID ".desktop\n")), qPrintable(gio.output));
    }

    void desktopEntryOpensFilesOfTheKindsItPlays()
    {
        const auto entry = desktopEntry(prefix_ + '/' + kApplications);
        QCOMPARE(entry.value("Name"), QStringLiteral(CORVANE_NAME));
        QCOMPARE(entry.value("Exec"), QStringLiteral(CORVANE_DESKTOP_ID " %U")); // files and file URIs
        QCOMPARE(entry.value("TryExec"), QStringLiteral(CORVANE_DESKTOP_ID));
        QCOMPARE(entry.value("Icon"), QStringLiteral(CORVANE_DESKTOP_ID));
        QCOMPARE(entry.value("Type"), QStringLiteral("Application"));
        QCOMPARE(entry.value("Categories"), QStringLiteral("AudioVideo;Audio;Player;"));
        QCOMPARE(entry.value("MimeType"), kMimeTypes.join(';') + ';');
        // The comment names every kind it plays.
        for (const char* kind : {"MP3", "WAV", "MIDI", "FLAC", "Ogg Vorbis", "Opus", "AIFF"})
            QVERIFY2(entry.value("Comment").contains(QLatin1String(kind)), kind);
    }

    // As lintian checks it: man's own warnings, then the sections a reader looks for.
    void manualPageRendersWithoutWarnings()
    {
        QProcess man;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", "C.UTF-8");
        env.insert("MANWIDTH", "80");
        env.insert("MANROFFSEQ", "");
        man.setProcessEnvironment(env);
        man.start("man", {"--warnings", "-E", "UTF-8", "-l", "-Tutf8", prefix_ + '/' + kManPage});
        QVERIFY(man.waitForFinished(30000));
        QCOMPARE(man.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(man.readAllStandardError()), QString());
        const QString page = QString::fromUtf8(man.readAllStandardOutput()).remove(QRegularExpression(".\x08"));
        for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS"})
            QVERIFY2(
                page.contains(QRegularExpression(QString("^%1$").arg(heading), QRegularExpression::MultilineOption)),
                heading);
        QVERIFY(page.contains("corvane - small desktop audio player"));
        QVERIFY(page.contains("--version"));
        QVERIFY(page.contains("fluid-soundfont-gm"));
        QVERIFY(page.contains("playerctl --player=corvane play-pause"));
    }

    void metainfoPassesTheValidator()
    {
        if (QStandardPaths::findExecutable("appstreamcli").isEmpty())
            QFAIL("appstreamcli is missing (Debian package appstream, in scripts/deps.txt)");
        // With the network: an address it names must be there.
        const Run check = run("appstreamcli", {"validate", "--pedantic", "--no-color", prefix_ + '/' + kMetainfo});
        QVERIFY2(check.exitCode == 0, qPrintable(check.output));
        QVERIFY2(!check.output.contains(QRegularExpression("^[EWIP]:", QRegularExpression::MultilineOption)),
                 qPrintable(check.output));
    }

    void metainfoNamesTheProgramAndItsRelease_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("id") << "component/id=" CORVANE_APPSTREAM_ID;
        QTest::newRow("kind") << "component@type=desktop-application";
        QTest::newRow("name") << "component/name=" CORVANE_NAME;
        QTest::newRow("launchable") << "component/launchable=" CORVANE_DESKTOP_ID ".desktop";
        QTest::newRow("release") << "component/releases/release@version=" CORVANE_VERSION;
        QTest::newRow("content rating") << "component/content_rating@type=oars-1.1";
        QTest::newRow("licence") << "component/project_license=GPL-3.0-or-later";
    }
    void metainfoNamesTheProgramAndItsRelease()
    {
        QFETCH(QString, line);
        const QStringList lines = flatten(prefix_ + '/' + kMetainfo);
        QVERIFY2(lines.contains(line), qPrintable(lines.join('\n')));
    }

    // Debian's machine-readable format: the format line, then one Files
    // paragraph for everything, under the licence the repository's LICENSE holds.
    void copyrightFileNamesTheLicenceInDebiansFormat()
    {
        QFile f(prefix_ + '/' + kCopyright);
        QVERIFY(f.open(QIODevice::ReadOnly | QIODevice::Text));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY(text.startsWith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
        QVERIFY(text.contains("\nFiles: *\n"));
        QCOMPARE(text.count(QRegularExpression("^License: GPL-3\\+$", QRegularExpression::MultilineOption)), 2);
        QFile license(CORVANE_SOURCE_DIR "/LICENSE");
        QVERIFY(license.open(QIODevice::ReadOnly | QIODevice::Text));
        QVERIFY(license.readLine().trimmed() == "GNU GENERAL PUBLIC LICENSE");
        QVERIFY(license.readLine().trimmed() == "Version 3, 29 June 2007");
    }

    void metainfoProvidesTheSameMediaTypes()
    {
        QStringList types;
        for (const QString& line : flatten(prefix_ + '/' + kMetainfo))
            if (line.startsWith("component/provides/mediatype="))
                types << line.section('=', 1);
        QCOMPARE(types, kMimeTypes);
    }

    // The repository has no public home: no address is made up for one, and
    // no screenshot is named that nobody publishes.
    void metainfoNamesNoAddressItCannotKeep()
    {
        const QStringList lines = flatten(prefix_ + '/' + kMetainfo);
        QCOMPARE(lines.filter(QRegularExpression("^component/url")), QStringList{});
        QCOMPARE(lines.filter(QRegularExpression("^component/screenshots")), QStringList{});
        QFile f(prefix_ + '/' + kMetainfo);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY2(!text.contains("example.org") && !text.contains("http"), text.constData());
    }
};

QTEST_GUILESS_MAIN(InstallTreeTest)
#include "test_install_tree.moc"
