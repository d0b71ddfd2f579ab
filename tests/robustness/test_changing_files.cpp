// A file that changes while it plays: cut short, cut to nothing, deleted,
// replaced, overwritten. The sound ends or goes on; nothing crashes. Driven
// through OfflineRender in steps: half a second, the change, the rest.

#include "media/offline.h"
#include "midi_fixtures.h"
#include "robust_support.h"

#include <QTest>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>

using namespace robust;
using corvane::media::OfflineRender;

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 3.0;
constexpr int kHeader = 44;

QString dir()
{
    return QStringLiteral(CORVANE_TEST_TMP "/robustness/changing");
}

using Change = std::function<void(const QString& path)>;

// Renders the rest on a thread of its own, so that a render that never ends
// fails the test instead of hanging it. A stuck render is leaked on purpose:
// its thread still uses it.
bool renderRestWithin(std::unique_ptr<OfflineRender>& render, std::int64_t maxFrames, std::vector<float>& out)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::vector<float>>();
    OfflineRender* r = render.get();
    std::thread worker([r, maxFrames, done, result] {
        *result = r->renderAll(maxFrames);
        done->store(true);
    });
    for (int i = 0; i < (kInstrumented ? 600 : 200) && !done->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done->load()) {
        worker.detach();
        (void)render.release();
        return false;
    }
    worker.join();
    out = std::move(*result);
    return true;
}

void cutTo(const QString& path, qint64 bytes)
{
    QVERIFY(::truncate(QFile::encodeName(path).constData(), bytes) == 0);
}

} // namespace

class ChangingFilesTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { QDir().mkpath(dir()); }

    void changedWhilePlaying_data()
    {
        QTest::addColumn<Change>("change");
        // Seconds that come out in all: 1 s, then Prev, then what the file
        // still gives from its start (all of it when the old inode lives on).
        QTest::addColumn<double>("atLeast");
        QTest::addColumn<double>("atMost");

        const double all = 1.0 + kSeconds + 0.02; // plus a fade and a block
        QTest::newRow("cut at 1 s") << Change([](const QString& p) { cutTo(p, kHeader + kRate * 2); }) << 1.0 << all;
        QTest::newRow("cut to nothing") << Change([](const QString& p) { cutTo(p, 0); }) << 0.5 << all;
        QTest::newRow("deleted") << Change([](const QString& p) { QVERIFY(QFile::remove(p)); }) << all - 0.02 << all;
        QTest::newRow("replaced by a shorter file") << Change([](const QString& p) {
            const QString fresh = p + ".new";
            QVERIFY(writeBytes(fresh, toneWav(0.2)));
            QVERIFY(::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(p).constData()) == 0);
        }) << all - 0.02 << all;
        QTest::newRow("overwritten with noise in place") << Change([](const QString& p) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::ReadWrite));
            std::mt19937 rng(7);
            QByteArray noise(int(f.size()), 0);
            for (char& c : noise)
                c = char(rng());
            QVERIFY(f.write(noise) == noise.size());
        }) << 0.5 << all;
    }

    void changedWhilePlaying()
    {
        QFETCH(Change, change);
        QFETCH(double, atLeast);
        QFETCH(double, atMost);
        const QString path = dir() + "/tone.wav";
        QVERIFY(writeBytes(path, toneWav(kSeconds, kRate)));

        auto render = std::make_unique<OfflineRender>(QFile::encodeName(path).toStdString());
        QVERIFY(render->open());
        std::vector<float> half(kRate / 2);
        QCOMPARE(render->render(half.data(), kRate / 2), kRate / 2);
        change(path);
        // A restart after the change reads the file again from its start.
        render->schedule("Prev", 1.0);
        std::vector<float> rest;
        QVERIFY2(renderRestWithin(render, kRate * 10, rest),
                 "the render hung (see the report: Prev as the sound ends)");
        const double total = double(render->framesRendered()) / kRate;
        QVERIFY2(total >= atLeast && total <= atMost, qPrintable(QString("%1 s").arg(total)));
        QVERIFY(std::all_of(rest.begin(), rest.end(), [](float s) { return std::isfinite(s) && std::abs(s) <= 1.0f; }));
    }

    // A MIDI file is read whole when it opens: deleting or cutting it later
    // changes nothing.
    void midiGoesOnWhenItsFileGoes()
    {
        const QString path = dir() + "/scale.mid";
        QVERIFY(writeBytes(path, midi::scale()));
        OfflineRender render(QFile::encodeName(path).toStdString());
        QVERIFY(render.open());
        std::vector<float> head(2 * kRate / 2);
        QCOMPARE(render.render(head.data(), kRate / 2), kRate / 2);
        QVERIFY(QFile::remove(path));
        render.renderAll(kRate * 30);
        const double total = double(render.framesRendered()) / kRate;
        QVERIFY2(total > midi::kScaleSeconds, qPrintable(QString("%1 s").arg(total)));
    }

    void compressedFileCutWhilePlaying_data()
    {
        QTest::addColumn<QString>("file");
        for (const char* f : {"lena.mp3", "lena.flac", "lena.ogg"})
            QTest::newRow(f) << QString(f);
    }

    void compressedFileCutWhilePlaying()
    {
        QFETCH(QString, file);
        const QString path = dir() + "/cut-" + file;
        QVERIFY(writeBytes(path, readBytes(CORVANE_DATA_DIR "/npm/audio-lena/" + file)));
        const qint64 size = QFileInfo(path).size();
        QVERIFY(size > 0);
        OfflineRender render(QFile::encodeName(path).toStdString());
        QVERIFY(render.open());
        std::vector<float> head(std::size_t(render.format().channels) * kRate);
        QCOMPARE(render.render(head.data(), kRate), kRate);
        cutTo(path, size / 3);
        render.schedule("Prev", 3.0);
        render.renderAll(kRate * 60);
        const double total = double(render.framesRendered()) / kRate;
        // The second it had played, then up to 3 s, then the restart plays at
        // most the third of the file that is left.
        QVERIFY2(total >= 1.0 && total <= 3.0 + 12.3 / 3 + 0.5, qPrintable(QString("%1 s").arg(total)));
    }
};

QTEST_GUILESS_MAIN(ChangingFilesTest)
#include "test_changing_files.moc"
