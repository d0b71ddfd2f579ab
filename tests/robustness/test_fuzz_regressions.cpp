// Replays the inputs kept under fuzz/regressions/: the SMF reader's through
// the reader (with the fuzzer's own consistency checks), the open-and-render
// ones through media-render in a child process. None may crash or hang.

#include "fuzz/smf_invariants.h"
#include "robust_support.h"

#include <QDirIterator>
#include <QTest>

using namespace robust;

namespace {

QStringList inputs(const char* harness)
{
    QStringList files;
    QDirIterator it(QStringLiteral(CORVANE_SOURCE_DIR "/fuzz/regressions/") + harness, QDir::Files);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

} // namespace

class FuzzRegressionsTest : public QObject {
    Q_OBJECT
  private slots:
    void smfReader_data()
    {
        QTest::addColumn<QString>("file");
        const QStringList files = inputs("smf");
        QVERIFY(!files.isEmpty());
        for (const QString& f : files)
            QTest::newRow(qPrintable(QFileInfo(f).fileName())) << f;
    }
    void smfReader()
    {
        QFETCH(QString, file);
        const QByteArray bytes = readBytes(file);
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                 std::size_t(bytes.size()));
        for (int rate : {8000, 44100, 192000}) {
            const auto parsed = corvane::media::smf::parse(data, rate);
            if (!parsed.song) {
                QVERIFY(!parsed.reason.empty());
                continue;
            }
            const std::string wrong = corvane::fuzz::checkSong(*parsed.song);
            QVERIFY2(wrong.empty(), wrong.c_str());
            // Nothing in these inputs sounds for long: the reader must not
            // turn a corrupt length into hours.
            QVERIFY2(parsed.song->end < std::int64_t(rate) * 120, qPrintable(QString::number(parsed.song->end)));
        }
    }

    void openAndRender_data()
    {
        QTest::addColumn<QString>("file");
        QStringList files = inputs("open") + inputs("smf");
        QVERIFY(!files.isEmpty());
        for (const QString& f : files)
            QTest::newRow(qPrintable(QFileInfo(f).dir().dirName() + "/" + QFileInfo(f).fileName())) << f;
    }
    void openAndRender()
    {
        QFETCH(QString, file);
        const std::string out = CORVANE_TEST_TMP "/robustness/regression-out.wav";
        QDir().mkpath(CORVANE_TEST_TMP "/robustness");
        const ChildResult run = runChild({mediaRender(), QFile::encodeName(file).toStdString(), out});
        ::unlink(out.c_str());
        QVERIFY2(run.exited(0) || run.exited(1), qPrintable(run.describe() + ": " + run.err));
    }
};

QTEST_GUILESS_MAIN(FuzzRegressionsTest)
#include "test_fuzz_regressions.moc"
