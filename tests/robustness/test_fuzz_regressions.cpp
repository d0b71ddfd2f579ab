// Replays the inputs kept under fuzz/regressions/: the SMF reader's through
// the reader (with the fuzzer's own consistency checks), the open-and-render
// ones through media-render in a child process (none may crash or hang), and
// the decoders' own through the harnesses' rewind check: a rewind reads the
// same frames again, bit for bit.

#include "fuzz/smf_invariants.h"
#include "media/sources/mp3.h"
#include "robust_support.h"

#include <QDirIterator>
#include <QTest>

#include <fcntl.h>

#include <cstring>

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

// What the harnesses read before and after the rewind: up to `limit` frames.
std::vector<float> readSome(corvane::media::Source& source, std::int64_t limit)
{
    const int channels = source.format().channels;
    std::vector<float> all;
    std::vector<float> block(std::size_t(1000) * channels);
    while (std::int64_t(all.size()) / channels < limit) {
        const std::int64_t got = source.read(block.data(), 1000);
        all.insert(all.end(), block.begin(), block.begin() + got * channels);
        if (got < 1000)
            break;
    }
    return all;
}

// "" when a rewind gives the frames of the first read again.
QString rewindFault(corvane::media::OpenResult opened, std::int64_t limit)
{
    if (!opened.source)
        return opened.reason.empty() ? "refused without a reason" : "";
    const std::vector<float> first = readSome(*opened.source, limit);
    if (!opened.source->rewind())
        return "rewind failed";
    const std::vector<float> again = readSome(*opened.source, limit);
    if (first.size() != again.size() || std::memcmp(first.data(), again.data(), first.size() * sizeof(float)) != 0)
        return QString("rewind gave other frames (%1 floats, then %2)").arg(first.size()).arg(again.size());
    return "";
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

    void rewindGivesTheSameFrames_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("mp3");
        for (const char* harness : {"open", "mp3"}) {
            const QStringList files = inputs(harness);
            QVERIFY(!files.isEmpty());
            for (const QString& f : files)
                QTest::newRow(qPrintable(QString(harness) + "/" + QFileInfo(f).fileName()))
                    << f << (std::strcmp(harness, "mp3") == 0);
        }
    }
    // As fuzz_open and fuzz_mp3 check it, with their read limits; the MP3
    // decoder both as a file that looked like MPEG audio and as one that did not.
    void rewindGivesTheSameFrames()
    {
        QFETCH(QString, file);
        QFETCH(bool, mp3);
        const std::string path = QFile::encodeName(file).toStdString();
        if (!mp3) {
            const QString fault = rewindFault(corvane::media::openSource(path), 16384);
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
            return;
        }
        for (bool expectMpeg : {true, false}) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            const QString fault = rewindFault(corvane::media::openMp3(fd, expectMpeg), 1 << 16);
            QVERIFY2(fault.isEmpty(), qPrintable(QString("expectMpeg=%1: %2").arg(expectMpeg).arg(fault)));
        }
    }

    void openAndRender_data()
    {
        QTest::addColumn<QString>("file");
        QStringList files = inputs("open") + inputs("mp3") + inputs("smf");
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
