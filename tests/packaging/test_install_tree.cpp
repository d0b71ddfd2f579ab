// What `cmake --install` lays out: exactly the program, its decoder modules,
// its desktop entry, its two icons and its AppStream metadata, each in the
// place the freedesktop standards name; the icons equal the pixel-art source pixel for pixel; both
// metadata files pass their reference validators.

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QXmlStreamReader>

namespace {

struct Run {
    int exitCode = -1;
    QString output;  // standard output and error together
};

Run run(const QString& program, const QStringList& args)
{
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove("DESTDIR");  // the tree goes exactly under the given prefix
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), QString::fromLocal8Bit(p.readAll())};
}

const QString kApplications = QStringLiteral("share/applications/" CORVANE_DESKTOP_ID ".desktop");
const QString kMetainfo = QStringLiteral("share/metainfo/" CORVANE_DESKTOP_ID ".metainfo.xml");
QString iconPath(int size)
{
    return QStringLiteral("share/icons/hicolor/%1x%1/apps/" CORVANE_DESKTOP_ID ".png").arg(size);
}

// The checked-in picture of the given size.
QImage pixelArt(int size)
{
    const QString xpm = QStringLiteral(CORVANE_SOURCE_DIR "/resources/corvane-%1.xpm").arg(size);
    return QImage(xpm).convertToFormat(QImage::Format_ARGB32);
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

}  // namespace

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
        QStringList expected{"bin/" CORVANE_DESKTOP_ID, kApplications, iconPath(16), iconPath(32), kMetainfo,
                             "lib/corvane/corvane-decoders.so", "lib/corvane/corvane-midi.so"};
        expected.sort();
        QCOMPARE(files, expected);
        QVERIFY(QFileInfo(prefix_ + "/bin/" CORVANE_DESKTOP_ID).isExecutable());
    }

    void iconsArePixelArtSourceAtTheirSize_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("16x16") << 16;
        QTest::newRow("32x32") << 32;
    }
    void iconsArePixelArtSourceAtTheirSize()
    {
        QFETCH(int, size);
        const QImage source = pixelArt(size);
        QImageReader reader(prefix_ + '/' + iconPath(size));
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage png = reader.read().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(png.size(), QSize(size, size));
        QCOMPARE(png, source);
        QCOMPARE(qAlpha(png.pixel(0, 0)), 0);  // the corners are transparent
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
        QCOMPARE(check.output, QString());  // not even a hint
    }

    void desktopEntryStartsTheProgramWithoutArguments()
    {
        const auto entry = desktopEntry(prefix_ + '/' + kApplications);
        QCOMPARE(entry.value("Name"), QStringLiteral(CORVANE_NAME));
        QCOMPARE(entry.value("Exec"), QStringLiteral(CORVANE_DESKTOP_ID));  // no %f or %u
        QCOMPARE(entry.value("Icon"), QStringLiteral(CORVANE_DESKTOP_ID));
        QCOMPARE(entry.value("Type"), QStringLiteral("Application"));
        QCOMPARE(entry.value("Categories"), QStringLiteral("AudioVideo;Audio;Player;"));
    }

    void metainfoPassesTheValidator()
    {
        if (QStandardPaths::findExecutable("appstreamcli").isEmpty())
            QFAIL("appstreamcli is missing (Debian package appstream, in scripts/deps.txt)");
        const Run check =
            run("appstreamcli", {"validate", "--no-net", "--pedantic", "--no-color", prefix_ + '/' + kMetainfo});
        QVERIFY2(check.exitCode == 0, qPrintable(check.output));
        QVERIFY2(!check.output.contains(QRegularExpression("^[EWIP]:", QRegularExpression::MultilineOption)),
                 qPrintable(check.output));
    }

    void metainfoNamesTheProgramItsReleaseAndScreenshot_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("id") << "component/id=" CORVANE_APPSTREAM_ID;
        QTest::newRow("kind") << "component@type=desktop-application";
        QTest::newRow("name") << "component/name=" CORVANE_NAME;
        QTest::newRow("launchable") << "component/launchable=" CORVANE_DESKTOP_ID ".desktop";
        QTest::newRow("release") << "component/releases/release@version=" CORVANE_VERSION;
        QTest::newRow("screenshot") << "component/screenshots/screenshot@type=default";
        QTest::newRow("content rating") << "component/content_rating@type=oars-1.1";
    }
    void metainfoNamesTheProgramItsReleaseAndScreenshot()
    {
        QFETCH(QString, line);
        const QStringList lines = flatten(prefix_ + '/' + kMetainfo);
        QVERIFY2(lines.contains(line), qPrintable(lines.join('\n')));
    }

    // The metadata gives the screenshot's size; it is the one in docs/.
    void metainfoScreenshotSizeIsTheCheckedInScreenshots()
    {
        const QStringList lines = flatten(prefix_ + '/' + kMetainfo);
        const QImage shot(CORVANE_SOURCE_DIR "/docs/screenshot.png");
        QVERIFY(!shot.isNull());
        const QString image = "component/screenshots/screenshot/image@";
        QVERIFY(lines.contains(image + "width=" + QString::number(shot.width())));
        QVERIFY(lines.contains(image + "height=" + QString::number(shot.height())));
        const QRegularExpression url("^component/screenshots/screenshot/image=https://\\S+\\.png$");
        QCOMPARE(lines.filter(url).size(), 1);
    }
};

QTEST_GUILESS_MAIN(InstallTreeTest)
#include "test_install_tree.moc"
