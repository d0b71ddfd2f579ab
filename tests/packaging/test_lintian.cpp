// Debian's package checker on the package: the .deb made from the build's
// own CPack configuration (the one `make package` makes), packed into the
// test's folder so the check never sees a stale one, then lintian with every
// check (--pedantic) reports no error and no warning. The informational
// tags it gives are printed.

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

Run run(const QString& program, const QStringList& args, const QString& dir = {})
{
    QProcess p;
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    p.start(program, args);
    if (!p.waitForFinished(240000) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

} // namespace

class LintianTest : public QObject {
    Q_OBJECT

    QString deb_;

  private slots:
    void initTestCase()
    {
        for (const char* tool : {"lintian", "dpkg-deb"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QFAIL(qPrintable(QString("%1 is missing (scripts/deps.txt)").arg(tool)));
        const QString dir = QStringLiteral(CORVANE_TEST_TMP "/packaging/lintian");
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
        const Run pack = run(CORVANE_CPACK, {"--config", CORVANE_BINARY_DIR "/CPackConfig.cmake", "-B", dir}, dir);
        QVERIFY2(pack.exitCode == 0, qPrintable(pack.out + pack.err));
        deb_ = dir + "/" + QFileInfo(CORVANE_DEB_FILE).fileName();
        QVERIFY2(QFileInfo::exists(deb_), qPrintable(pack.out));
    }

    void reportsNoErrorAndNoWarning()
    {
        const Run lint = run("lintian", {"--pedantic", "--display-info", "--no-tag-display-limit", deb_});
        const QStringList tags = lint.out.split('\n', Qt::SkipEmptyParts);
        for (const QString& tag : tags)
            qInfo("%s", qPrintable(tag));
        QVERIFY2(tags.filter(QRegularExpression("^[EW]: ")).isEmpty(), qPrintable(lint.out + lint.err));
        QVERIFY2(lint.exitCode == 0, qPrintable(lint.out + lint.err));
    }
};

QTEST_GUILESS_MAIN(LintianTest)
#include "test_lintian.moc"
