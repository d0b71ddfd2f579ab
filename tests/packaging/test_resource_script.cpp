// The Windows resource script, compiled with MinGW's windres where it is
// installed: the compiled resources hold the icon in both sizes and a version
// record whose file and product version and product name come from the
// project. The .res file is read here resource by resource, the version
// record block by block.

#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <cstring>

namespace {

constexpr quint16 kIcon = 3, kGroupIcon = 14, kVersion = 16;

struct Resource {
    quint16 type = 0; // ordinal types only; named ones stay 0
    QByteArray data;
};

quint16 u16(const QByteArray& d, qsizetype at)
{
    return at + 2 <= d.size() ? quint16(quint8(d[at]) | quint8(d[at + 1]) << 8) : 0;
}
quint32 u32(const QByteArray& d, qsizetype at)
{
    return quint32(u16(d, at)) | quint32(u16(d, at + 2)) << 16;
}
qsizetype align4(qsizetype at)
{
    return (at + 3) & ~qsizetype(3);
}

// A UTF-16 string ending in a zero word at `at`; `end` gets the offset after it.
QString utf16z(const QByteArray& d, qsizetype at, qsizetype* end)
{
    QString s;
    for (; at + 2 <= d.size() && u16(d, at) != 0; at += 2)
        s.append(QChar(u16(d, at)));
    *end = at + 2;
    return s;
}

// A .res file: a sequence of DWORD-aligned entries, each a header (data
// size, header size, type, name, ...) followed by its data.
QList<Resource> readRes(const QByteArray& d)
{
    QList<Resource> out;
    for (qsizetype at = 0; at + 8 <= d.size();) {
        const quint32 dataSize = u32(d, at);
        const quint32 headerSize = u32(d, at + 4);
        if (headerSize < 8 || quint64(at) + headerSize + dataSize > quint64(d.size()))
            return {};
        Resource r;
        if (u16(d, at + 8) == 0xFFFF)
            r.type = u16(d, at + 10);
        r.data = d.mid(at + headerSize, dataSize);
        if (dataSize > 0)
            out.append(r);
        at = align4(at + headerSize + dataSize);
    }
    return out;
}

// A version-record block: length, value length, type (1 = text), key, value,
// children. Collected as "path/key" -> value for text values.
void readBlock(const QByteArray& d, qsizetype at, const QString& path, QMap<QString, QByteArray>& out)
{
    const qsizetype end = std::min<qsizetype>(at + u16(d, at), d.size());
    const quint16 valueLength = u16(d, at + 2);
    const bool text = u16(d, at + 4) == 1;
    qsizetype p = 0;
    const QString key = path + '/' + utf16z(d, at + 6, &p);
    p = align4(p);
    const qsizetype valueBytes = text ? 2 * valueLength : valueLength;
    out.insert(key, d.mid(p, valueBytes));
    for (p = align4(p + valueBytes); p + 6 <= end && u16(d, p) > 0; p = align4(p + u16(d, p)))
        readBlock(d, p, key, out);
}

QString text(const QByteArray& utf16)
{
    QString s;
    for (qsizetype i = 0; i + 1 < utf16.size() && u16(utf16, i) != 0; i += 2)
        s.append(QChar(u16(utf16, i)));
    return s;
}

QString compile(const QString& format, const QString& out)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The host's C preprocessor: the script includes no system header.
    p.start(CORVANE_WINDRES, {"--preprocessor=" CORVANE_CPP, "-O", format, "-i", CORVANE_RC, "-o", out});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return "windres did not finish";
    return p.exitCode() == 0 ? QString() : QString::fromLocal8Bit(p.readAll());
}

} // namespace

class ResourceScriptTest : public QObject {
    Q_OBJECT

    QList<Resource> resources_;

    QList<Resource> ofType(quint16 type) const
    {
        QList<Resource> found;
        for (const Resource& r : resources_)
            if (r.type == type)
                found.append(r);
        return found;
    }

  private slots:
    void initTestCase()
    {
        QDir().mkpath(CORVANE_TEST_TMP "/packaging");
        const QString res = CORVANE_TEST_TMP "/packaging/corvane.res";
        const QString why = compile("res", res);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QFile f(res);
        QVERIFY(f.open(QIODevice::ReadOnly));
        resources_ = readRes(f.readAll());
        QVERIFY(!resources_.isEmpty());
    }

    void compilesToAnObjectTheLinkerTakes()
    {
        const QString obj = CORVANE_TEST_TMP "/packaging/corvane-rc.o";
        const QString why = compile("coff", obj);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QFile f(obj);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray coff = f.readAll();
        QCOMPARE(u16(coff, 0), quint16(0x8664)); // COFF machine: x86-64
        QVERIFY(coff.contains(".rsrc"));
    }

    void iconGroupHoldsBothSizes()
    {
        const QList<Resource> groups = ofType(kGroupIcon);
        QCOMPARE(groups.size(), 1);
        const QByteArray& g = groups[0].data;
        QCOMPARE(u16(g, 2), quint16(1)); // icons, not cursors
        QCOMPARE(u16(g, 4), quint16(2));
        QList<int> sizes;
        for (int i = 0; i < 2; ++i) {
            const qsizetype entry = 6 + 14 * i;
            QCOMPARE(quint8(g[entry]), quint8(g[entry + 1])); // square
            QCOMPARE(u16(g, entry + 6), quint16(32));         // bits per pixel
            sizes.append(quint8(g[entry]));
        }
        QCOMPARE(sizes, QList<int>({16, 32}));

        const QList<Resource> icons = ofType(kIcon);
        QCOMPARE(icons.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(u32(icons[i].data, 0), quint32(40)); // a DIB header
            QCOMPARE(int(u32(icons[i].data, 4)), sizes[i]);
        }
    }

    void versionRecordGivesFileAndProductVersionAndName_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        const QString table = "/VS_VERSION_INFO/StringFileInfo/040904B0/";
        QTest::newRow("FileVersion") << table + "FileVersion" << CORVANE_VERSION;
        QTest::newRow("ProductVersion") << table + "ProductVersion" << CORVANE_VERSION;
        QTest::newRow("ProductName") << table + "ProductName" << CORVANE_NAME;
        QTest::newRow("OriginalFilename") << table + "OriginalFilename" << CORVANE_DESKTOP_ID ".exe";
    }
    void versionRecordGivesFileAndProductVersionAndName()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        const QList<Resource> versions = ofType(kVersion);
        QCOMPARE(versions.size(), 1);
        QMap<QString, QByteArray> blocks;
        readBlock(versions[0].data, 0, QString(), blocks);
        QVERIFY2(blocks.contains(key), qPrintable(QStringList(blocks.keys()).join(", ")));
        QCOMPARE(text(blocks.value(key)), value);
    }

    // The numeric version beside the strings: "2.00" is 2.0.0.0.
    void versionRecordNumbersMatchTheText()
    {
        const QList<Resource> versions = ofType(kVersion);
        QCOMPARE(versions.size(), 1);
        QMap<QString, QByteArray> blocks;
        readBlock(versions[0].data, 0, QString(), blocks);
        const QByteArray fixed = blocks.value("/VS_VERSION_INFO");
        QCOMPARE(fixed.size(), 52);
        QCOMPARE(u32(fixed, 0), quint32(0xFEEF04BD));
        const QStringList parts = QStringLiteral(CORVANE_VERSION).split('.');
        const quint32 ms = quint32(parts.value(0).toUInt()) << 16 | parts.value(1).toUInt();
        QCOMPARE(u32(fixed, 8), ms);  // file version, high word pair
        QCOMPARE(u32(fixed, 12), 0u); // and low
        QCOMPARE(u32(fixed, 16), ms); // product version
        QCOMPARE(u32(fixed, 20), 0u);
    }
};

int main(int argc, char** argv)
{
    if (std::strlen(CORVANE_WINDRES) == 0 || !QFile::exists(CORVANE_WINDRES)) {
        std::printf("SKIP: needs x86_64-w64-mingw32-windres (Debian package binutils-mingw-w64-x86-64) and cpp\n");
        return 77;
    }
    QCoreApplication app(argc, argv);
    ResourceScriptTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_resource_script.moc"
