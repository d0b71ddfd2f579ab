// The sampled decoder on signals the test writes itself: exact values, tones
// at many rates and channel counts, detection by content, MPEG audio left to
// the MP3 decoder, tags and length, and rewind. (Ogg Vorbis and Opus are the
// Ogg decoder's: tests/media/sources/ogg/.)

#include "sampled_support.h"

#include <QtTest>

#include <cstdint>

using namespace corvane::media;
using namespace corvane::media::testing;

namespace {

// A wrapping ramp with a per-channel offset, `bits` wide, as a 32-bit sample.
std::int32_t rampValue(int frame, int channel, int bits)
{
    // Calculated in 64 bits so that neither the span nor the product can overflow for wide ramps.
    const std::int64_t span = std::int64_t{1} << bits;
    // Values run from -span/2 to span/2 - 1. Since 37 is odd and the span a power of two, a
    // channel passes through every value before one repeats. For 8 bits, frame 10 and channel 1:
    // 370 + 4099 = 4469, which leaves 117 modulo 256, and 117 - 128 = -11.
    return static_cast<std::int32_t>((std::int64_t{frame} * 37 + std::int64_t{channel} * 4099) % span - span / 2);
}

} // namespace

// Qt Test runs each slot once for every row that its partner ending in _data adds. The inputs are
// either written to temporary files or taken from the shared media, and all are opened through
// openPath.
class TestSampledSignals : public QObject {
    Q_OBJECT

  private slots:
    void rampDecodesBitExactly_data();
    void rampDecodesBitExactly();
    void toneHasLengthAndFrequency_data();
    void toneHasLengthAndFrequency();
    void contentDecidesNotName();
    void mpegAudioIsLeftToTheMp3Decoder_data();
    void mpegAudioIsLeftToTheMp3Decoder();
    void tagsAndLengthComeFromTheFile_data();
    void tagsAndLengthComeFromTheFile();
    void rewindGivesFirstFramesAgain_data();
    void rewindGivesFirstFramesAgain();
    void blockSizeDoesNotChangeOutput_data();
    void blockSizeDoesNotChangeOutput();
    void seekGivesTheFramesFromThere_data();
    void seekGivesTheFramesFromThere();
};

void TestSampledSignals::rampDecodesBitExactly_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("bits"); // width of the ramp's values
    QTest::newRow("wav pcm16") << (SF_FORMAT_WAV | SF_FORMAT_PCM_16) << 16;
    QTest::newRow("flac pcm16") << (SF_FORMAT_FLAC | SF_FORMAT_PCM_16) << 16;
    QTest::newRow("wav pcm24") << (SF_FORMAT_WAV | SF_FORMAT_PCM_24) << 24;
    QTest::newRow("flac pcm24") << (SF_FORMAT_FLAC | SF_FORMAT_PCM_24) << 24;
    // The ramp stays at 24 bits although the file holds 32, because a float has a 24-bit
    // significand and could not represent wider values exactly.
    QTest::newRow("wav pcm32") << (SF_FORMAT_WAV | SF_FORMAT_PCM_32) << 24;
    QTest::newRow("wav u8") << (SF_FORMAT_WAV | SF_FORMAT_PCM_U8) << 8;
    QTest::newRow("wav float") << (SF_FORMAT_WAV | SF_FORMAT_FLOAT) << 16;
    QTest::newRow("aiff pcm16") << (SF_FORMAT_AIFF | SF_FORMAT_PCM_16) << 16;
}

void TestSampledSignals::rampDecodesBitExactly()
{
    QFETCH(int, format);
    QFETCH(int, bits);
    constexpr int kFrames = 9001; // several read blocks and an odd tail
    constexpr int kChannels = 2;
    // The row's tag goes into the name, so each format gets its own file, and the common suffix
    // gives no hint of the format.
    const QString path = tmpPath(QStringLiteral("ramp-%1.snd").arg(QTest::currentDataTag()).replace(' ', '-'));
    // Moves the ramp to the top of the 32-bit sample, where a narrower format keeps its bits, so
    // nothing is lost on writing. For 16 bits the factor is 65536, and the lowest value, -32768,
    // becomes exactly the smallest 32-bit integer. Multiplying avoids shifting a negative number.
    QVERIFY(writeIntSignal(path, format, 44100, kChannels, kFrames,
                           [bits](int i, int c) { return rampValue(i, c, bits) * (1 << (32 - bits)); }));

    auto opened = openPath(path);
    QVERIFY2(opened.source, opened.reason.c_str());
    QCOMPARE(opened.source->format(), (AudioFormat{44100, kChannels}));
    QCOMPARE(opened.source->kind(), "sndfile");
    const auto data = decodeAll(*opened.source, 1000);
    // 9001 frames of two channels are 18002 samples. Comparing the count first catches a lost tail
    // and keeps the loop below within the data.
    QCOMPARE(data.size(), std::size_t{kFrames * kChannels});
    // Full scale maps to 1.0, so for 16 bits the factor is 1/32768 and -32768 becomes -1.0. The
    // factor is a power of two and the ramp has at most 24 bits, so the product is exact and the
    // loop can compare floats for equality.
    const float scale = 1.0f / static_cast<float>(1 << (bits - 1));
    for (int i = 0; i < kFrames; ++i)
        for (int c = 0; c < kChannels; ++c)
            if (data[static_cast<std::size_t>(i * kChannels + c)] != static_cast<float>(rampValue(i, c, bits)) * scale)
                QFAIL(qPrintable(QStringLiteral("frame %1 channel %2: %3, expected %4")
                                     .arg(i)
                                     .arg(c)
                                     .arg(data[static_cast<std::size_t>(i * kChannels + c)])
                                     .arg(static_cast<float>(rampValue(i, c, bits)) * scale)));
}

// These rows include A-law and mu-law, which do not keep exact values, so the test looks at length
// and pitch instead of single samples.
void TestSampledSignals::toneHasLengthAndFrequency_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    QTest::newRow("wav pcm16 8000 mono") << wav16 << 8000 << 1;
    QTest::newRow("wav pcm16 11025 stereo") << wav16 << 11025 << 2;
    QTest::newRow("wav pcm16 22050 6ch") << wav16 << 22050 << 6;
    QTest::newRow("wav pcm16 96000 stereo") << wav16 << 96000 << 2;
    QTest::newRow("wav pcm16 192000 6ch") << wav16 << 192000 << 6;
    QTest::newRow("wav pcm24 44100 stereo") << (SF_FORMAT_WAV | SF_FORMAT_PCM_24) << 44100 << 2;
    QTest::newRow("wav float 48000 mono") << (SF_FORMAT_WAV | SF_FORMAT_FLOAT) << 48000 << 1;
    QTest::newRow("wav double 32000 stereo") << (SF_FORMAT_WAV | SF_FORMAT_DOUBLE) << 32000 << 2;
    QTest::newRow("wav u8 8000 mono") << (SF_FORMAT_WAV | SF_FORMAT_PCM_U8) << 8000 << 1;
    QTest::newRow("wav a-law 8000 mono") << (SF_FORMAT_WAV | SF_FORMAT_ALAW) << 8000 << 1;
    QTest::newRow("wav mu-law 8000 stereo") << (SF_FORMAT_WAV | SF_FORMAT_ULAW) << 8000 << 2;
    QTest::newRow("flac pcm16 48000 6ch") << (SF_FORMAT_FLAC | SF_FORMAT_PCM_16) << 48000 << 6;
    QTest::newRow("flac pcm24 96000 stereo") << (SF_FORMAT_FLAC | SF_FORMAT_PCM_24) << 96000 << 2;
    QTest::newRow("aiff pcm16 44100 mono") << (SF_FORMAT_AIFF | SF_FORMAT_PCM_16) << 44100 << 1;
}

void TestSampledSignals::toneHasLengthAndFrequency()
{
    QFETCH(int, format);
    QFETCH(int, rate);
    QFETCH(int, channels);
    // A different pitch in each channel makes swapped or mixed channels show up in the crossing
    // counts.
    constexpr double kBaseHz = 200.0; // channel c plays (c + 1) * 200 Hz
    // Three quarters of a second in whole frames, rounded down: 8000 Hz gives 6000 frames and
    // 11025 Hz gives 8268.
    const int frames = rate * 3 / 4;
    const QString path = tmpPath(QStringLiteral("tone-%1.snd").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY(writeTone(path, format, rate, channels, frames, kBaseHz));

    auto opened = openPath(path);
    QVERIFY2(opened.source, opened.reason.c_str());
    QCOMPARE(opened.source->format(), (AudioFormat{rate, channels}));
    const auto data = decodeAll(*opened.source);
    const auto decodedFrames = static_cast<std::int64_t>(data.size()) / channels;
    QCOMPARE(decodedFrames, std::int64_t{frames});

    const double seconds = static_cast<double>(decodedFrames) / rate;
    for (int c = 0; c < channels; ++c) {
        // A sine crosses zero twice per cycle. Channel 0 over 0.75 s should give 2 * 200 * 0.75 =
        // 300 crossings, and the check below allows 300 * 0.02 + 2 = 8 either way. The fixed 2
        // covers the ends of the signal.
        const double expected = 2 * kBaseHz * (c + 1) * seconds;
        const int crossings = zeroCrossings(data, channels, c);
        QVERIFY2(std::abs(crossings - expected) <= expected * 0.02 + 2,
                 qPrintable(
                     QStringLiteral("channel %1: %2 zero crossings, expected %3").arg(c).arg(crossings).arg(expected)));
    }
}

// Opens the same bytes under a right and a wrong suffix and demands identical output from both.
void TestSampledSignals::contentDecidesNotName()
{
    const QString wav = tmpPath(QStringLiteral("named-right.wav"));
    QVERIFY(writeIntSignal(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, 3000,
                           [](int i, int) { return rampValue(i, 0, 16) * 65536; }));
    const QString wavAsMp3 = tmpPath(QStringLiteral("really-a-wav.mp3"));
    // QFile::copy does not overwrite, so this fails if the target already exists.
    QVERIFY(QFile::copy(wav, wavAsMp3));
    auto right = openPath(wav);
    auto wrong = openPath(wavAsMp3);
    QVERIFY2(wrong.source, wrong.reason.c_str());
    QVERIFY(right.source);
    QCOMPARE(decodeAll(*wrong.source), decodeAll(*right.source));
}

void TestSampledSignals::mpegAudioIsLeftToTheMp3Decoder_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("MP3 with ID3v2") << mediaPath(QStringLiteral("npm/audio-lena/lena.mp3"));
    QTest::newRow("bare MPEG-1 layer III") << mediaPath(QStringLiteral("github/minimp3-vectors/l3-si.bit"));
    QTest::newRow("MPEG-1 layer II") << mediaPath(QStringLiteral("github/minimp3-vectors/l2-fl10.bit"));
}

// libsndfile would open these, and stop at the first change of format or
// bad frame; the MP3 decoder is the one that plays them.
void TestSampledSignals::mpegAudioIsLeftToTheMp3Decoder()
{
    QFETCH(QString, path);
    auto opened = openPath(path);
    QVERIFY(!opened.source);
    // The code matters as well as the refusal: it is the one that random bytes get in the
    // bad-input test, not Unsupported or Damaged.
    QCOMPARE(opened.error, OpenError::NotSound);
}

// An empty string in the title or artist column means that the source must report that tag as
// empty, not that the check is skipped.
void TestSampledSignals::tagsAndLengthComeFromTheFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("artist");
    QTest::addColumn<qint64>("frames"); // as SoX counts them (soxi -s)
    QTest::newRow("WAV with a LIST INFO chunk") << mediaPath("npm/audio-lena/lena.wav") << "Oh lad le"
                                                << "Lena Stolze" << qint64(541184);
    QTest::newRow("FLAC with Vorbis comments") << mediaPath("npm/audio-lena/lena.flac") << "Oh lad le"
                                               << "Lena Stolze" << qint64(541184);
    QTest::newRow("float WAV, title only") << mediaPath("npm/audio-lena/lena-32.wav") << "Oh lad le"
                                           << "" << qint64(541184);
    QTest::newRow("WAV with an ID3v2.3 chunk, 8 bit")
        << mediaPath("github/mutagen/silence-2s-PCM-16000-08-ID3v23.wav") << "Silence"
        << "piman, jzig" << qint64(32000);
    QTest::newRow("WAV without tags") << mediaPath("github/sdl_mixer-examples/sword.wav") << ""
                                      << "" << qint64(45657);
}

void TestSampledSignals::tagsAndLengthComeFromTheFile()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QFETCH(QString, artist);
    QFETCH(qint64, frames);
    auto opened = openPath(path);
    QVERIFY2(opened.source, opened.reason.c_str());
    const Tags tags = opened.source->tags();
    QCOMPARE(QString::fromStdString(tags.title), title);
    QCOMPARE(QString::fromStdString(tags.artist), artist);
    // The length is in frames, not samples, so it does not depend on the channel count. The next
    // check therefore divides the decoded samples by the channels before comparing.
    QCOMPARE(opened.source->length(), frames);
    // The length is what the stream really holds.
    QCOMPARE(static_cast<qint64>(decodeAll(*opened.source).size()) / opened.source->format().channels, frames);
}

// Both files are written here, before the first row runs, and the rows carry only their paths. One
// is stereo and 16 bit, the other mono and 24 bit, at different rates.
void TestSampledSignals::rewindGivesFirstFramesAgain_data()
{
    QTest::addColumn<QString>("path");
    const QString wav = tmpPath(QStringLiteral("rewind.wav"));
    writeTone(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 30000, 440.0);
    const QString flac = tmpPath(QStringLiteral("rewind.flac"));
    writeTone(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 1, 30000, 440.0);
    QTest::newRow("wav") << wav;
    QTest::newRow("flac") << flac;
}

void TestSampledSignals::rewindGivesFirstFramesAgain()
{
    QFETCH(QString, path);
    // The opener is handed over as a function, so the shared check can open the file itself,
    // through the same path as the other tests here.
    verifyRewindGivesFirstFramesAgain(openPath, path);
}

// Uses existing files from the shared media, one uncompressed and one FLAC, where the decoder's
// own blocks need not line up with the size of a read.
void TestSampledSignals::blockSizeDoesNotChangeOutput_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("wav") << mediaPath(QStringLiteral("github/sdl_mixer-examples/sword.wav"));
    QTest::newRow("flac") << mediaPath(QStringLiteral("npm/audio-lena/lena.flac"));
}

void TestSampledSignals::blockSizeDoesNotChangeOutput()
{
    QFETCH(QString, path);
    verifyBlockSizeDoesNotChangeOutput(openPath, path);
}

void TestSampledSignals::seekGivesTheFramesFromThere_data()
{
    QTest::addColumn<QString>("path");
    // Every frame different, so that a frame out of place shows.
    auto ramp = [](int i, int c) { return std::int32_t(((i * 7 + c * 1000) % 65536 - 32768) * 65536); };
    // The ramp's samples are multiples of 65536, so they use only the top 16 bits and fit both the
    // 16-bit WAV and the 24-bit FLAC without rounding. Frame 1 of channel 1, for example, is (1007
    // - 32768) * 65536.
    const QString wav = tmpPath(QStringLiteral("seek.wav"));
    writeIntSignal(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 100000, ramp);
    const QString flac = tmpPath(QStringLiteral("seek.flac"));
    writeIntSignal(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 2, 100000, ramp);
    QTest::newRow("wav") << wav;
    QTest::newRow("flac") << flac;
    // Adds a FLAC file that this test did not write, so seeking is not tried only on files laid
    // out by the library that also reads them.
    QTest::newRow("flac from elsewhere") << mediaPath(QStringLiteral("npm/audio-lena/lena.flac"));
}

void TestSampledSignals::seekGivesTheFramesFromThere()
{
    QFETCH(QString, path);
    verifySeekGivesTheFramesFromThere(openPath, path);
}

QTEST_GUILESS_MAIN(TestSampledSignals)
#include "test_sampled_signals.moc"
