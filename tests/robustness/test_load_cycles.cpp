// A thousand Loads in one process, as the window does them (Close, path,
// Open, Play) on one device with a null output: the resident memory after
// the thousandth is what it was after the hundredth, give or take a little.
// The sanitizer build's LeakSanitizer checks the same run for leaks at exit.

#include "media/device.h"
#include "media/engine.h"
#include "media/output/null_output.h"
#include "midi_fixtures.h"
#include "robust_support.h"

#include <QTest>

using namespace corvane;
using namespace corvane::media;
using namespace robust;

namespace {

long residentKiB()
{
    QFile f("/proc/self/statm");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// One Load, with this thread as the audio side: the device carries the
// words out on this thread (its output is driven by its caller), then a
// little of the fade of the Close and of the new sound is rendered.
void load(Device& device, NullOutput& out, const QString& path)
{
    QCOMPARE(device.put(kCommandId, Variant("Close")), Status::Ok);
    QCOMPARE(device.put(kPathId, Variant(path)), Status::Ok);
    QCOMPARE(device.put(kCommandId, Variant("Open")), Status::Ok);
    QCOMPARE(device.put(kCommandId, Variant("Play")), Status::Ok);
    device.waitIdle();
    QCOMPARE(device.state(), State::Playing);
    std::vector<float> buf(2 * 256);
    const int channels = std::max(1, device.engine().format().channels);
    for (int i = 0; i < 4; ++i)
        out.pull(buf.data(), 128 * 2 / channels, channels);
}

} // namespace

class LoadCyclesTest : public QObject {
    Q_OBJECT
  private slots:
    void rssStaysFlat_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("cycles");
        QTest::addColumn<long>("marginKiB");
        const QString dir = QStringLiteral(CORVANE_TEST_TMP "/robustness/cycles");
        QVERIFY(writeBytes(dir + "/tone.wav", toneWav(2.0)));
        QVERIFY(writeBytes(dir + "/scale.mid", midi::scale()));
        QTest::newRow("wav") << dir + "/tone.wav" << 1000 << 2048L;
        // Each MIDI Open makes a FluidSynth instance: fewer cycles, and room
        // for the SoundFont's sample cache filling up.
        QTest::newRow("midi") << dir + "/scale.mid" << 300 << 4096L;
        QTest::newRow("mp3") << QStringLiteral(CORVANE_DATA_DIR "/npm/audio-lena/lena.mp3") << 1000 << 2048L;
    }

    void rssStaysFlat()
    {
        QFETCH(QString, path);
        QFETCH(int, cycles);
        QFETCH(long, marginKiB);
        auto output = std::make_unique<NullOutput>();
        NullOutput& out = *output;
        Device device(std::move(output));
        long atTenth = 0;
        for (int i = 1; i <= cycles; ++i) {
            load(device, out, path);
            if (QTest::currentTestFailed())
                return;
            if (i == cycles / 10)
                atTenth = residentKiB();
        }
        const long atEnd = residentKiB();
        qInfo("%s: RSS %ld KiB after %d loads, %ld KiB after %d", qPrintable(QFileInfo(path).fileName()), atTenth,
              cycles / 10, atEnd, cycles);
        // AddressSanitizer keeps freed memory in quarantine, so resident
        // memory grows there by design; its LeakSanitizer checks this run at exit.
        if (kSanitized)
            return;
        QVERIFY2(atEnd - atTenth < marginKiB, qPrintable(QString("grew by %1 KiB").arg(atEnd - atTenth)));
    }
};

QTEST_GUILESS_MAIN(LoadCyclesTest)
#include "test_load_cycles.moc"
