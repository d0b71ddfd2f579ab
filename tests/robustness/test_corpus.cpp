// Every file of the test media and a set of broken files, each played through
// media-render (the device's own path, in a child process so that a crash
// fails one row instead of the whole run): it plays as long as other players
// play it, plays the good part, or is refused with one line naming it; it
// never crashes, hangs, or grows without bound.

#include "broken_files.h"
#include "manifest.h"
#include "robust_support.h"

#include "media/sources/smf.h"

#include <QDirIterator>
#include <QTest>

#include <atomic>
#include <map>
#include <thread>

#include <sched.h>

using namespace robust;

namespace {

// Rows longer than this are played only this far (Stop at this time) and
// checked to be still sounding; MIDI rows also have their parsed length
// checked against the manifest.
constexpr double kPartialSeconds = 150;

long memoryLimitKiB()
{
    return kInstrumented ? 2L << 20 : 512L << 10;
}

struct Row {
    QString name;
    QString path;
    Expect expect;
    bool partial = false;
    ChildResult run;
    Rendered out;
};

QString corpusDir()
{
    return QStringLiteral(CORVANE_TEST_TMP "/robustness/corpus");
}

// What is wrong with the row's outcome, or "" when it is what was expected.
QString outcomeError(const Row& r)
{
    const Expect& e = r.expect;
    const double got = r.out.seconds();
    const QString range = QString("want %1..%2 s").arg(e.lo).arg(e.hi);
    if (r.run.exitCode == 1) {
        const bool mayRefuse = e.kind == Expect::Refused || e.kind == Expect::RefusedOrLittle ||
                               e.kind == Expect::PlaysOrRefused || e.kind == Expect::Anything;
        return mayRefuse ? QString() : "refused, but " + range;
    }
    if (r.partial)
        return got >= kPartialSeconds ? QString() : "ended before the partial render's stop";
    switch (e.kind) {
    case Expect::Refused:
        return "played";
    case Expect::Plays:
    case Expect::PlaysGoodPart:
    case Expect::PlaysOrRefused:
        return got >= e.lo && got <= e.hi ? QString() : range;
    case Expect::RefusedOrLittle:
    case Expect::Anything:
        return e.hi <= 0 || got <= e.hi ? QString() : QString("want at most %1 s").arg(e.hi);
    }
    return {};
}

} // namespace

class CorpusTest : public QObject {
    Q_OBJECT

    std::vector<Row> rows_;
    std::map<QString, int> refusedBy_;
    int played_ = 0;
    int partial_ = 0;
    long peakKiB_ = 0;
    double slowestMs_ = 0;
    QString slowest_;

    void collect();
    void runAll();

  private slots:
    void initTestCase();
    void file_data();
    void file();
    void longFilesParseToTheirLength_data();
    void longFilesParseToTheirLength();
    void cleanupTestCase();
};

void CorpusTest::collect()
{
    const QString media = QStringLiteral(CORVANE_DATA_DIR);
    const auto manifest = readManifest(media + "/MANIFEST.md");
    QVERIFY2(!manifest.isEmpty(), "no MANIFEST.md in the test media");
    QDirIterator it(media, QDir::Files, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext())
        files << it.next();
    files.sort();
    for (const QString& path : files) {
        const QString key = QDir(media).relativeFilePath(path);
        if (key == "MANIFEST.md")
            continue;
        Row row;
        row.name = key;
        row.path = path;
        if (manifest.contains(key))
            row.expect = expectWithTone(manifest[key]);
        else
            row.expect = {Expect::Anything, 0, 0, "not in the manifest"};
        rows_.push_back(row);
    }
    QDir().mkpath(corpusDir());
    std::vector<Fixture> made = sampledFixtures(media, manifest);
    for (Fixture& f : midiFixtures(media, manifest))
        made.push_back(std::move(f));
    for (const Fixture& f : made) {
        const QString path = corpusDir() + "/" + f.name + ".bin";
        QVERIFY(writeBytes(path, f.bytes));
        Row row;
        row.name = "made/" + f.name;
        row.path = path;
        row.expect = f.expect;
        rows_.push_back(row);
    }
    for (Row& r : rows_)
        r.partial =
            (r.expect.kind == Expect::Plays || r.expect.kind == Expect::PlaysGoodPart) && r.expect.lo > kPartialSeconds;
}

void CorpusTest::runAll()
{
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < rows_.size();) {
            Row& r = rows_[i];
            const std::string out = (corpusDir() + QString("/out-%1.wav").arg(i)).toStdString();
            std::vector<std::string> argv{mediaRender(), QFile::encodeName(r.path).toStdString(), out};
            if (r.partial)
                argv.push_back("Stop@" + std::to_string(kPartialSeconds));
            r.run = runChild(argv);
            if (r.run.exited(0))
                r.out = readRendered(out);
            if (r.run.exited(0) && r.expect.toneHz > 0)
                r.out.peakHz = spectrumPeakHz(out);
            ::unlink(out.c_str());
        }
    };
    std::vector<std::thread> pool;
    // As many as the CPUs this process may run on (taskset, a container's
    // share), not the machine's: more only make each render slower.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    const unsigned n = std::clamp(unsigned(usable), 1u, 8u);
    for (unsigned i = 0; i < n; ++i)
        pool.emplace_back(worker);
    for (std::thread& t : pool)
        t.join();
}

void CorpusTest::initTestCase()
{
    QVERIFY2(QFileInfo(QString::fromStdString(mediaRender())).isExecutable(), "media-render is not built");
    collect();
    runAll();
}

void CorpusTest::file_data()
{
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < rows_.size(); ++i)
        QTest::newRow(qPrintable(rows_[i].name)) << int(i);
}

void CorpusTest::file()
{
    QFETCH(int, index);
    const Row& r = rows_[std::size_t(index)];
    const ChildResult& run = r.run;
    const double got = r.out.seconds();
    const QString what = QString("%1 [%2; %3]: %4, %5 s rendered, stderr: %6")
                             .arg(r.name, kindName(r.expect.kind), r.expect.basis, run.describe())
                             .arg(got, 0, 'f', 3)
                             .arg(QString::fromLocal8Bit(run.err.trimmed().right(300)));
    peakKiB_ = std::max(peakKiB_, run.peakKiB);
    if (run.wallMs > slowestMs_) {
        slowestMs_ = run.wallMs;
        slowest_ = r.name;
    }

    QVERIFY2(run.started && !run.timedOut && run.signal == 0, qPrintable(what));
    QVERIFY2(run.exitCode == 0 || run.exitCode == 1, qPrintable(what));
    QVERIFY2(run.peakKiB < memoryLimitKiB(), qPrintable(what + QString(" peak %1 KiB").arg(run.peakKiB)));
    QVERIFY2(strayLines(run.err).isEmpty(), qPrintable(what));

    const auto ours = ourLines(run.err);
    if (run.exitCode == 1) {
        QVERIFY2(ours.size() == 1, qPrintable(what));
        QVERIFY2(ours[0].contains(QFile::encodeName(r.path)), qPrintable(what));
        const QString reason = QString::fromLocal8Bit(ours[0].mid(ours[0].indexOf("\": ") + 3));
        ++refusedBy_[reason];
        if (!r.expect.says.isEmpty())
            QCOMPARE(reason, r.expect.says);
    } else {
        QVERIFY2(ours.isEmpty(), qPrintable(what));
        QVERIFY2(r.out.ok, qPrintable(what + " (no readable output)"));
        ++played_;
        partial_ += r.partial;
    }
    const QString wrong = outcomeError(r);
    QVERIFY2(wrong.isEmpty(), qPrintable(what + " (" + wrong + ")"));
    if (r.expect.toneHz > 0) {
        // A steady tone: as long as the reference tool says to 1 %, at its
        // pitch to the spectrum's 5 Hz.
        qInfo("%s: %.4f s at %d Hz (reference %.4f s), peak at %.0f Hz (the tone's %.0f Hz)", qPrintable(r.name), got,
              r.out.rate, r.expect.toneSeconds, r.out.peakHz, r.expect.toneHz);
        QVERIFY2(std::fabs(got - r.expect.toneSeconds) <= 0.01 * r.expect.toneSeconds, qPrintable(what));
        QVERIFY2(std::fabs(r.out.peakHz - r.expect.toneHz) <= 5, qPrintable(what));
    }
}

void CorpusTest::longFilesParseToTheirLength_data()
{
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].partial && rows_[i].path.endsWith(".mid"))
            QTest::newRow(qPrintable(rows_[i].name)) << int(i);
}

// The part of a long MIDI file the corpus row did not render: the reader's
// length for the whole file lies within what the other players made of it.
void CorpusTest::longFilesParseToTheirLength()
{
    QFETCH(int, index);
    const Row& r = rows_[std::size_t(index)];
    const QByteArray bytes = readBytes(r.path);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const auto parsed = corvane::media::smf::parse({data, std::size_t(bytes.size())}, 44100);
    QVERIFY2(parsed.song, qPrintable(QString::fromStdString(parsed.reason)));
    const double seconds = double(parsed.song->end) / 44100;
    QVERIFY2(seconds >= r.expect.lo && seconds <= r.expect.hi,
             qPrintable(QString("%1 s, want %2..%3 s").arg(seconds).arg(r.expect.lo).arg(r.expect.hi)));
}

void CorpusTest::cleanupTestCase()
{
    int refused = 0;
    for (const auto& [reason, count] : refusedBy_)
        refused += count;
    qInfo("corpus: %d files, %d played (%d of them long, played for their first %g s), %d refused", int(rows_.size()),
          played_, partial_, kPartialSeconds, refused);
    for (const auto& [reason, count] : refusedBy_)
        qInfo("  refused %3d x %s", count, qPrintable(reason));
    qInfo("corpus: largest peak RSS %ld KiB; slowest file %.0f ms (%s)", peakKiB_, slowestMs_, qPrintable(slowest_));
}

QTEST_GUILESS_MAIN(CorpusTest)
#include "test_corpus.moc"
