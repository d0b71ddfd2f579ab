// The look-ahead peak limiter on signals whose every sample is known: quiet
// input passes bit for bit behind the fixed delay, loud input never leaves
// above the ceiling, the gain moves smoothly (no step a listener would hear
// as a click) and comes back once the loud part has passed.

#include "media/sources/limiter.h"

#include <QtTest>

#include <cmath>
#include <random>
#include <vector>

using namespace corvane::media;

namespace {

constexpr int kRate = 44100;

// Stereo: a sine of `amplitude` on the left, a cosine on the right.
std::vector<float> tone(int frames, double amplitude, double hz = 440)
{
    std::vector<float> out(2 * static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        out[2 * i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / kRate));
        out[2 * i + 1] = static_cast<float>(amplitude * std::cos(2 * M_PI * hz * i / kRate));
    }
    return out;
}

std::vector<float> limited(std::vector<float> in, int block)
{
    PeakLimiter limiter(kRate, 2);
    const auto frames = static_cast<std::int64_t>(in.size() / 2);
    for (std::int64_t at = 0; at < frames; at += block)
        limiter.process(in.data() + 2 * at, std::min<std::int64_t>(block, frames - at));
    return in;
}

float peak(const std::vector<float>& s)
{
    float p = 0;
    for (float v : s)
        p = std::max(p, std::fabs(v));
    return p;
}

} // namespace

class TestLimiter : public QObject {
    Q_OBJECT

  private slots:
    void delayIsAFewMilliseconds();
    void quietInputPassesUnchangedBehindTheDelay_data();
    void quietInputPassesUnchangedBehindTheDelay();
    void nothingLeavesAboveTheCeiling_data();
    void nothingLeavesAboveTheCeiling();
    void gainMovesSmoothlyAndComesBack();
    void resetStartsOverExactly();
};

void TestLimiter::delayIsAFewMilliseconds()
{
    const PeakLimiter limiter(kRate, 2);
    QVERIFY(limiter.delay() >= kRate / 1000);
    QVERIFY(limiter.delay() <= kRate / 100);
}

void TestLimiter::quietInputPassesUnchangedBehindTheDelay_data()
{
    QTest::addColumn<double>("amplitude");
    QTest::addColumn<int>("block");
    QTest::newRow("half scale, blocks of 512") << 0.5 << 512;
    QTest::newRow("just under the ceiling, one frame at a time") << double(PeakLimiter::kCeiling) << 1;
    QTest::newRow("silence") << 0.0 << 4096;
}

void TestLimiter::quietInputPassesUnchangedBehindTheDelay()
{
    QFETCH(double, amplitude);
    QFETCH(int, block);
    const std::vector<float> in = tone(kRate, amplitude);
    const std::vector<float> out = limited(in, block);
    const auto delay = static_cast<std::size_t>(PeakLimiter(kRate, 2).delay());
    for (std::size_t i = 0; i < 2 * delay; ++i)
        QCOMPARE(out[i], 0.0f);
    for (std::size_t i = 2 * delay; i < out.size(); ++i)
        if (out[i] != in[i - 2 * delay])
            QFAIL(qPrintable(QString("sample %1: %2, expected %3").arg(i).arg(out[i]).arg(in[i - 2 * delay])));
}

void TestLimiter::nothingLeavesAboveTheCeiling_data()
{
    QTest::addColumn<std::vector<float>>("in");
    QTest::newRow("a tone at 12 times full scale") << tone(kRate, 12.0);
    std::vector<float> clicks = tone(kRate, 0.3);
    for (std::size_t i = 1000; i < clicks.size(); i += 7919)
        clicks[i] = (i % 2) ? 40.0f : -40.0f; // single-sample spikes, either sign, either channel
    QTest::newRow("single-sample spikes in a quiet tone") << clicks;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    std::vector<float> loud(2 * kRate);
    for (float& v : loud)
        v = noise(rng);
    QTest::newRow("loud noise") << loud;
    std::vector<float> burst = tone(kRate, 0.2);
    for (std::size_t i = 2 * 20000; i < 2 * 20200; ++i)
        burst[i] *= 30.0f;
    QTest::newRow("a short burst") << burst;
}

void TestLimiter::nothingLeavesAboveTheCeiling()
{
    QFETCH(std::vector<float>, in);
    for (int block : {1, 64, 4096}) {
        const std::vector<float> out = limited(in, block);
        QVERIFY2(peak(out) <= PeakLimiter::kCeiling,
                 qPrintable(QString("block %1: peak %2").arg(block).arg(double(peak(out)), 0, 'g', 9)));
    }
}

// A burst 30 times too loud in a quiet tone: the burst is brought down to
// the ceiling; the gain ramps down before it over the look-ahead and never
// changes by more than 1/delay() per frame (a box-filtered ramp, no step a
// listener hears as a click); the tone is back at full level soon after.
void TestLimiter::gainMovesSmoothlyAndComesBack()
{
    const double amplitude = 0.25;
    const int frames = 2 * kRate;
    std::vector<float> in = tone(frames, amplitude, 100);
    const int from = 441 * 45, to = 441 * 47; // two periods, from a zero crossing
    for (int i = from; i < to; ++i) {
        in[2 * i] *= 30.0f;
        in[2 * i + 1] *= 30.0f;
    }
    const std::vector<float> out = limited(in, 256);
    const auto delay = static_cast<int>(PeakLimiter(kRate, 2).delay());
    QVERIFY(peak(out) <= PeakLimiter::kCeiling);
    QVERIFY2(peak(out) > 0.95f * PeakLimiter::kCeiling, "the burst is brought down to the ceiling, not far below");

    // The gain each frame got, from the channel further from zero.
    std::vector<double> gain;
    for (int i = 0; i + delay < frames; ++i) {
        const int c = std::fabs(in[2 * i]) > std::fabs(in[2 * i + 1]) ? 0 : 1;
        gain.push_back(double(out[2 * (i + delay) + c]) / in[2 * i + c]);
    }
    double steepest = 0;
    for (std::size_t i = 1; i < gain.size(); ++i)
        steepest = std::max(steepest, std::fabs(gain[i] - gain[i - 1]));
    QVERIFY2(steepest <= 1.0 / delay + 1e-6,
             qPrintable(QString("gain step %1, ramp %2").arg(steepest).arg(1.0 / delay)));
    QCOMPARE(gain[from - 2 * delay], 1.0); // untouched until the look-ahead sees the burst
    QVERIFY(gain[from - delay / 2] < 1.0); // already on its way down before the burst

    // A second after the burst the tone is back as it came in.
    double worst = 0;
    for (int i = to + kRate; i + delay < frames; ++i)
        worst = std::max(worst, double(std::fabs(out[2 * (i + delay)] - in[2 * i])));
    QVERIFY2(worst < 1e-4 * amplitude, qPrintable(QString("off by %1").arg(worst)));
}

void TestLimiter::resetStartsOverExactly()
{
    std::vector<float> in = tone(4000, 5.0);
    PeakLimiter limiter(kRate, 2);
    std::vector<float> first = in;
    limiter.process(first.data(), 4000);
    std::vector<float> again = in;
    limiter.reset();
    limiter.process(again.data(), 4000);
    QVERIFY(first == again);
}

QTEST_GUILESS_MAIN(TestLimiter)
#include "test_limiter.moc"
