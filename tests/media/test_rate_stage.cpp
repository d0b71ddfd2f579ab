// Files at other rates than the output's, through the device's own path
// offline, into an output that runs at 48 kHz as a sound server does: the
// engine converts them (media/ratestage.h) to the right pitch and length
// with the end flushed, a restart gives the same frames again bit for bit, a
// resume goes on from the frame where the sound halted, and a file at the
// output's rate passes through untouched.

#include "media/device.h"
#include "media/engine.h"
#include "media/offline.h"
#include "media/ratestage.h"
#include "support/signals.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace corvane::media;

namespace {

constexpr int kOut = 48000;
const int kFade = kOut * Engine::kFadeMs / 1000;

QString tmpPath(const QString& name)
{
    return QStringLiteral(CORVANE_TEST_TMP "/rate-stage/") + name;
}

// `seconds` of a sine at `hz`, 0.5, fading out by itself over its last 5 ms.
std::vector<float> writeTone(const QString& path, int rate, double hz, double seconds)
{
    const auto frames = static_cast<std::int64_t>(seconds * rate);
    const std::int64_t ramp = rate * Engine::kFadeMs / 1000;
    return writeSignal(path, rate, seconds, [=](std::int64_t i) {
        const double gain = i < frames - ramp ? 1.0 : double(frames - 1 - i) / double(ramp);
        return gain * sine(hz, 0.5, rate)(i);
    });
}

std::vector<float> render(const QString& path, int outputRate, const std::vector<std::pair<const char*, double>>& words)
{
    OfflineRender r(path.toStdString(), outputRate);
    for (auto& [w, s] : words)
        r.schedule(w, s);
    if (!r.open())
        return {};
    return r.renderAll(kOut * 30);
}

// The frequency, to 1 Hz, where the spectrum of s[from, from + n) peaks
// between 50 Hz and 2 kHz (n is a quarter of a second).
int peakHz(const std::vector<float>& s, std::size_t from, std::size_t n, int rate)
{
    auto power = [&](int hz) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * hz / rate;
        for (std::size_t i = 0; i < n; ++i) {
            re += s[from + i] * std::cos(w * double(i));
            im += s[from + i] * std::sin(w * double(i));
        }
        return re * re + im * im;
    };
    // In steps of half the window's main lobe (8 Hz wide over 0.25 s), then
    // to 1 Hz around the highest.
    auto highest = [&](int lo, int hi, int step) {
        int best = lo;
        double most = -1;
        for (int hz = lo; hz <= hi; hz += step)
            if (const double p = power(hz); p > most) {
                most = p;
                best = hz;
            }
        return best;
    };
    const int coarse = highest(50, 2000, 4);
    return highest(coarse - 4, coarse + 4, 1);
}

// Half a second of the fading tone at 44.1 kHz, generated, that can seek
// to any frame (the stage's own behaviour, apart from any decoder's).
class ToneSource final : public Source {
  public:
    AudioFormat format() const override { return {44100, 1}; }
    std::int64_t read(float* out, std::int64_t frames) override
    {
        const std::int64_t n = std::clamp<std::int64_t>(kFrames - at_, 0, frames);
        for (std::int64_t i = 0; i < n; ++i, ++at_)
            out[i] = float(tone_(at_));
        return n;
    }
    bool rewind() override { return seek(0); }
    bool seek(std::int64_t frame) override
    {
        at_ = std::clamp<std::int64_t>(frame, 0, kFrames);
        return true;
    }
    const char* kind() const override { return "tone"; }

  private:
    static constexpr std::int64_t kFrames = 22050;
    std::function<double(std::int64_t)> tone_ = sine(440, 0.5, 44100);
    std::int64_t at_ = 0;
};

} // namespace

class RateStageTest : public QObject {
    Q_OBJECT
  private slots:
    void playsAtTheOutputsRateAtItsPitchAndLength_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("hz");
        QTest::addColumn<int>("channels");
        for (int rate : {1000, 8000, 22050, 44100, 96000, 352800, 384000, 768000})
            QTest::newRow(qPrintable(QString("%1 Hz").arg(rate))) << rate << (rate < 8000 ? 220 : 440) << 1;
    }
    void playsAtTheOutputsRateAtItsPitchAndLength()
    {
        QFETCH(int, rate);
        QFETCH(int, hz);
        const QString path = tmpPath(QString("tone-%1.wav").arg(rate));
        const auto file = writeTone(path, rate, hz, 0.5);
        OfflineRender r(path.toStdString(), kOut);
        QVERIFY(r.open());
        QCOMPARE(r.format().rate, kOut);
        const auto out = r.renderAll(kOut * 10);
        const auto expected = std::llround(double(file.size()) * kOut / rate);
        qInfo("%zu frames at %d Hz became %zu at %d Hz (expected %lld)", file.size(), rate, out.size(), kOut,
              (long long)expected);
        QVERIFY(std::llabs(std::int64_t(out.size()) - expected) <= 1);
        QCOMPARE(peakHz(out, kOut / 8, kOut / 4, kOut), hz);
        // The end is there to its last frame, the resampler's tail flushed:
        // the fade-out the file ends with, with no step above the tone's own,
        // down to nothing.
        const double own = 0.5 * 2 * M_PI * hz / kOut;
        QVERIFY2(largestStep(out, out.size() - 20 * kOut / 1000) <= own * 1.05,
                 qPrintable(QString("step %1, own %2").arg(largestStep(out, out.size() - 20 * kOut / 1000)).arg(own)));
        QVERIFY2(std::fabs(out.back()) < 0.01, qPrintable(QString("ends at %1").arg(out.back())));
        QVERIFY(soundEnd(out, 0.05f) > out.size() - 5 * kOut / 1000);
    }

    // Prev while playing: the fade, then the file's first frames again,
    // exactly as the first time.
    void aRestartGivesTheSameFramesAgain()
    {
        const QString path = tmpPath("restart.wav");
        writeTone(path, 44100, 440, 0.5);
        const auto plain = render(path, kOut, {});
        const auto out = render(path, kOut, {{"Prev", 0.25}, {"Play", 0.25}});
        QVERIFY(!plain.empty());
        std::size_t restart = kOut / 4 + kFade;
        while (restart < out.size() && out[restart] == 0.0f)
            ++restart;
        QCOMPARE(out.size() - restart, plain.size());
        QVERIFY(std::equal(plain.begin(), plain.end(), out.begin() + std::ptrdiff_t(restart)));
    }

    // Pause, then Pause: the sound goes on from the frame after the fade,
    // and the heard frame is the file's.
    void aResumeGoesOnWhereTheSoundHalted()
    {
        const QString path = tmpPath("resume.wav");
        writeTone(path, 44100, 440, 1.0);
        const auto plain = render(path, kOut, {});
        OfflineRender r(path.toStdString(), kOut);
        r.schedule("Pause", 0.3);
        r.schedule("Pause", 0.6);
        QVERIFY(r.open());
        std::vector<float> out(std::size_t(kOut / 2));
        QCOMPARE(r.render(out.data(), kOut / 2), std::int64_t(kOut / 2));
        const int at = kOut * 3 / 10;
        const auto heard = r.device().heardFrame();
        qInfo("paused: heard frame %lld of the file, the output's %d", (long long)heard, at + kFade);
        QVERIFY(std::llabs(heard - std::llround((at + kFade) * 44100.0 / kOut)) <= 1);
        QVERIFY(std::equal(plain.begin(), plain.begin() + at, out.begin()));
        const auto rest = r.renderAll(kOut * 10);
        out.insert(out.end(), rest.begin(), rest.end());
        const int resumed = kOut * 6 / 10;
        // After the resume's ramp the frames are the plain render's, bit for
        // bit, from the frame after the fade.
        for (int i = kFade; i < kFade + 100; ++i)
            QCOMPARE(out[std::size_t(resumed + i)], plain[std::size_t(at + kFade + i)]);
        QCOMPARE(out.size(), plain.size() + std::size_t(resumed - at - kFade));
    }

    // The stage on its own: a rewind gives the first frames again bit for
    // bit, and a seek the same frames each time, those the file has there.
    void aRewindOrASeekResetsTheStage()
    {
        std::unique_ptr<Source> tone = std::make_unique<ToneSource>();
        auto stage = RateStage::make(tone, kOut);
        QVERIFY(stage);
        QCOMPARE(stage->format(), (AudioFormat{kOut, 1}));
        auto readAll = [&] {
            std::vector<float> all(static_cast<std::size_t>(kOut));
            all.resize(std::size_t(stage->read(all.data(), kOut)));
            return all;
        };
        const auto first = readAll();
        QCOMPARE(first.size(), std::size_t(kOut / 2));
        QVERIFY(stage->rewind());
        QCOMPARE(readAll(), first);
        const int at = kOut / 5;
        QVERIFY(stage->seek(at));
        const auto sought = readAll();
        QVERIFY(stage->seek(at));
        QCOMPARE(readAll(), sought);
        QCOMPARE(sought.size(), first.size() - std::size_t(at));
        // Past the resampler's own start, the frames the file has there.
        double worst = 0;
        for (std::size_t i = 200; i < sought.size() - 200; ++i)
            worst = std::max(worst, double(std::fabs(sought[i] - first[i + std::size_t(at)])));
        QVERIFY2(worst < 1e-3, qPrintable(QString("off by %1").arg(worst)));
        QCOMPARE(stage->fileFrame(at), std::int64_t(at * 44100 / kOut));
    }

    // A file at the output's own rate is not converted: its frames pass
    // through bit for bit.
    void aFileAtTheOutputsRatePassesThrough()
    {
        const QString path = tmpPath("same.wav");
        const auto file = writeTone(path, kOut, 440, 0.5);
        QCOMPARE(render(path, kOut, {}), file);
        QCOMPARE(render(path, 0, {}), file);
    }

    void theRateChosen_data()
    {
        QTest::addColumn<int>("file");
        QTest::addColumn<int>("native");
        QTest::addColumn<int>("played");
        QTest::newRow("the output's own") << 44100 << 48000 << 48000;
        QTest::newRow("unknown: the file's") << 44100 << 0 << 44100;
        QTest::newRow("unknown, 384 kHz: the file's") << 384000 << 0 << 384000;
        QTest::newRow("unknown, 768 kHz: 48 kHz") << 768000 << 0 << 48000;
        QTest::newRow("768 kHz, the output's own") << 768000 << 96000 << 96000;
    }
    void theRateChosen()
    {
        QFETCH(int, file);
        QFETCH(int, native);
        QFETCH(int, played);
        QCOMPARE(RateStage::playRate(file, native), played);
    }
};

QTEST_GUILESS_MAIN(RateStageTest)
#include "test_rate_stage.moc"
