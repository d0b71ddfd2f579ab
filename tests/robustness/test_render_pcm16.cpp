// media-render --pcm16: the same render as the float one, in 16-bit samples.
// Each file is rendered both ways; the 16-bit WAV has the float WAV's rate,
// channels and length, and every sample is the float sample times 32768,
// rounded to the nearest integer (ties to even) and clamped to the 16-bit
// range. A generated float WAV holds the edge cases: samples beyond full
// scale both ways, and exact halves of a step.

#include "robust_support.h"

#include <QTest>

#include <algorithm>
#include <cfenv>
#include <cmath>

using namespace robust;

namespace {

std::string dir()
{
    return CORVANE_TEST_TMP "/robustness/pcm16";
}

// Full scale and beyond, halves of a 16-bit step (0.5 -> 0, 1.5 -> 2,
// 2.5 -> 2, and the same below 0), and a quiet ramp between them.
std::string edgesWav()
{
    const std::string path = dir() + "/edges.wav";
    std::vector<float> s = {
        1.0f,         -1.0f,         1.5f,         -1.5f,         32767.5f / 32768, -32768.5f / 32768,
        0.5f / 32768, -0.5f / 32768, 1.5f / 32768, -1.5f / 32768, 2.5f / 32768,     -2.5f / 32768};
    for (int i = 0; i < 4000; ++i)
        s.push_back(std::sin(float(i) * 0.01f) * 0.3f);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return {};
    sf_writef_float(f, s.data(), sf_count_t(s.size() / 2));
    sf_close(f);
    return path;
}

struct Wav {
    SF_INFO info{};
    std::vector<float> floats;
    std::vector<short> shorts;
};

// The WAV's samples as stored: floats from a float WAV, shorts from a
// 16-bit one (libsndfile reads either kind unscaled).
bool readWav(const std::string& path, Wav& w)
{
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.info);
    if (!f)
        return false;
    const auto n = std::size_t(w.info.frames * w.info.channels);
    if ((w.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        w.shorts.resize(n);
        sf_readf_short(f, w.shorts.data(), w.info.frames);
    } else {
        w.floats.resize(n);
        sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
        sf_readf_float(f, w.floats.data(), w.info.frames);
    }
    sf_close(f);
    return true;
}

} // namespace

class TestRenderPcm16 : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QVERIFY(QDir().mkpath(QString::fromStdString(dir()))); }

    void samplesAreTheFloatRenderRounded_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("Ogg Vorbis chain") << QStringLiteral(CORVANE_DATA_DIR "/corvane/vorbis-chain.ogg");
        QTest::newRow("Opus, damaged pages") << QStringLiteral(CORVANE_DATA_DIR "/corvane/opus-damaged.opus");
        QTest::newRow("float WAV beyond full scale") << QString();
    }

    void samplesAreTheFloatRenderRounded()
    {
        QFETCH(QString, file);
        const std::string in = file.isEmpty() ? edgesWav() : file.toStdString();
        QVERIFY(!in.empty());
        const std::string f32 = dir() + "/f32.wav";
        const std::string s16 = dir() + "/s16.wav";
        const ChildResult a = runChild({mediaRender(), in, f32});
        QVERIFY2(a.exited(0), qPrintable(a.describe() + ": " + a.err));
        const ChildResult b = runChild({mediaRender(), "--pcm16", in, s16});
        QVERIFY2(b.exited(0), qPrintable(b.describe() + ": " + b.err));

        Wav f, s;
        QVERIFY(readWav(f32, f));
        QVERIFY(readWav(s16, s));
        QCOMPARE(f.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        QCOMPARE(s.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        QCOMPARE(s.info.samplerate, f.info.samplerate);
        QCOMPARE(s.info.channels, f.info.channels);
        QVERIFY(f.info.frames > 0);
        QCOMPARE(s.info.frames, f.info.frames);
        QCOMPARE(std::fegetround(), FE_TONEAREST); // std::nearbyint below: ties to even
        std::size_t clipped = 0;
        for (std::size_t i = 0; i < f.floats.size(); ++i) {
            const double want = std::clamp(std::nearbyint(double(f.floats[i]) * 32768), -32768.0, 32767.0);
            if (s.shorts[i] != want)
                QFAIL(qPrintable(QString("sample %1: %2 rendered as %3, want %4")
                                     .arg(i)
                                     .arg(double(f.floats[i]), 0, 'g', 9)
                                     .arg(s.shorts[i])
                                     .arg(want)));
            clipped += std::abs(f.floats[i]) > 1.0f;
        }
        if (file.isEmpty()) {
            // The float render keeps what the file holds, beyond full scale
            // too (1.5, -1.5, -32768.5 / 32768), so the loop above did see
            // the clamp and the halves.
            QCOMPARE(clipped, std::size_t(3));
            QCOMPARE(s.shorts[4], short(32767));
            QCOMPARE(s.shorts[6], short(0));
            QCOMPARE(s.shorts[8], short(2));
            QCOMPARE(s.shorts[10], short(2));
            QCOMPARE(s.shorts[11], short(-2));
        }
    }
};

QTEST_GUILESS_MAIN(TestRenderPcm16)
#include "test_render_pcm16.moc"
