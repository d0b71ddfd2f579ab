// The Ogg decoder on streams the test makes itself with oggenc and opusenc:
// lengths to the sample, channels in WAV's order, chains of links in other
// formats (at the first link's format, each at its pitch, for its length),
// Opus's output gain, tags, detection by content, rewind, read sizes and
// seeking.

#include "ogg_support.h"

#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace corvane::media;
using namespace corvane::media::testing;

namespace {

// Channel c of the tones plays kHz[c].
// (Channel 3, a 5.1 or 7.1 stream's LFE, which encoders keep to the lowest
// frequencies, a low one.)
const std::vector<double> kHz = {300, 500, 700, 80, 1100, 1300, 1500, 1700};

// The first `channels` entries of kHz, so a 5.1 stream gets 300, 500, 700, 80, 1100 and 1300 Hz
// and the low tone falls on channel 3. `channels` must not exceed the table's eight entries, or
// the range runs past its end.
std::vector<double> tonesFor(int channels)
{
    return {kHz.begin(), kHz.begin() + channels};
}

// Every channel at its tone, over frames [from, to).
void verifyPitch(const std::vector<float>& data, int rate, int channels, const std::vector<double>& hz,
                 std::int64_t from, std::int64_t to)
{
    // A failing QVERIFY2 returns from this helper only: QtTest records the failure, but the
    // calling test goes on with its next statement.
    for (int c = 0; c < channels; ++c) {
        // The modulo lets a list shorter than the channel count repeat. The chain test passes a
        // single frequency and so expects it in every channel.
        const double want = hz[std::size_t(c) % hz.size()];
        const double got = peakHz(data, channels, c, rate, from, to - from);
        // Half a percent either way: 1.5 Hz at 300 Hz, 0.4 Hz at 80 Hz. The tones in kHz lie much
        // further apart than that, so two swapped channels fail here.
        QVERIFY2(std::abs(got - want) <= want * 0.005,
                 qPrintable(QString("channel %1 of %2 at %3..%4: peak at %5 Hz, want %6 Hz")
                                .arg(c)
                                .arg(channels)
                                .arg(from)
                                .arg(to)
                                .arg(got)
                                .arg(want)));
    }
}

// `from` and `to` index interleaved samples, not frames; for a mono stream the two are the same.
// `to` must be greater than `from`, since their difference is the divisor.
double rms(const std::vector<float>& data, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(data[i]) * data[i];
    return std::sqrt(sum / double(to - from));
}

// A copy of `opus` whose OpusHead says `gainQ8` (dB in Q7.8), its page's CRC
// made right again.
QString withOutputGain(const QString& opus, int gainQ8, const QString& name)
{
    QByteArray bytes = readWhole(opus);
    // OpusHead is the whole of the first page's content, so patching page 0 is enough; the audio
    // pages stay as they are.
    QByteArray page = oggPage(bytes, 0);
    // An Ogg page header is 27 fixed bytes, the last of them the segment count, then one length
    // byte per segment. With one segment the body starts at 28. The cast keeps a count above 127
    // from turning negative where char is signed.
    const int body = 27 + static_cast<std::uint8_t>(page[26]);
    // An empty name tells the caller that the input was no Opus stream; it checks for that before
    // opening the file.
    if (page.mid(body, 8) != "OpusHead")
        return {};
    // The gain is a signed 16-bit number, low byte first, at offset 16 of OpusHead, after the
    // magic (8 bytes), version (1), channel count (1), pre-skip (2) and input rate (4). 1541 is
    // 0x0605 and is stored as 05 06; -3082 is 0xF3F6 and is stored as F6 F3.
    page[body + 16] = char(gainQ8 & 0xff);
    page[body + 17] = char((gainQ8 >> 8) & 0xff);
    // The CRC covers the body as well as the header, so it has to be computed after both gain
    // bytes are set. With the old one a reader would take the page for damaged.
    bytes.replace(0, page.size(), withCrc(page));
    const QString path = tmpPath(name);
    return writeWhole(path, bytes) ? path : QString();
}

} // namespace

// QtTest runs the private slots in the order declared here, initTestCase before the rest. A slot
// named with _data fills the table for the slot of the same name, which then runs once for each
// row and takes its values with QFETCH. The column names and types given there must match those
// fetched.
class TestOggSignals : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void vorbisPlaysTheSamplesEncoded_data();
    void vorbisPlaysTheSamplesEncoded();
    void opusPlaysAt48kHz_data();
    void opusPlaysAt48kHz();
    void chainsPlayEveryLinkAtTheFirstFormat_data();
    void chainsPlayEveryLinkAtTheFirstFormat();
    void opusOutputGainIsApplied_data();
    void opusOutputGainIsApplied();
    void tagsComeFromTheComments_data();
    void tagsComeFromTheComments();
    void contentDecidesTheCodec_data();
    void contentDecidesTheCodec();
    void aStreamBehindAnotherStreamsFirstPageIsFound();
    void rewindGivesFirstFramesAgain_data();
    void rewindGivesFirstFramesAgain();
    void blockSizeDoesNotChangeOutput_data();
    void blockSizeDoesNotChangeOutput();
    void seekGoesToTheFrame_data();
    void seekGoesToTheFrame();
    void seekInADamagedStream_data();
    void seekInADamagedStream();
};

// Encodes a tenth of a second with each tool. When initTestCase fails, QtTest runs none of the
// other slots, so a machine without the encoders reports one clear cause instead of a failure in
// every test.
void TestOggSignals::initTestCase()
{
    QVERIFY2(!vorbisTone("check", 44100, 1, 4410, {440}).isEmpty(), "oggenc could not encode (is it installed?)");
    QVERIFY2(!opusTone("check", 48000, 1, 4800, {440}).isEmpty(), "opusenc could not encode (is it installed?)");
}

// The rows with three, six and eight channels are the ones that test the reordering: Vorbis stores
// the centre second, WAV third. Mono and stereo are alike in both.
void TestOggSignals::vorbisPlaysTheSamplesEncoded_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::newRow("8 kHz mono") << 8000 << 1;
    QTest::newRow("22.05 kHz stereo") << 22050 << 2;
    QTest::newRow("44.1 kHz stereo") << 44100 << 2;
    QTest::newRow("48 kHz 3 ch") << 48000 << 3;
    QTest::newRow("48 kHz 5.1") << 48000 << 6;
    QTest::newRow("44.1 kHz 7.1") << 44100 << 8;
    QTest::newRow("96 kHz stereo") << 96000 << 2;
}

// Vorbis's granule positions trim the last block: N frames in, N out, the
// length known before playing agrees, and each channel arrives in WAV's
// order (oggenc takes a WAV's channels in WAV's order and stores them in
// Vorbis's).
void TestOggSignals::vorbisPlaysTheSamplesEncoded()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    // The odd 17 keeps the length off a block boundary, so the end has to be trimmed. At 44.1 kHz
    // this gives 33075 + 17 = 33092 frames, and Vorbis blocks are powers of two from 64 up.
    const int frames = rate * 3 / 4 + 17;
    // The row's name goes into the file name, so that rows do not overwrite each other's files;
    // the prefix keeps them apart from the Opus test's, which has some of the same row names.
    const QString ogg = vorbisTone(QString("vorbis-%1").arg(QTest::currentDataTag()).replace(' ', '_'), rate, channels,
                                   frames, tonesFor(channels), {"-q", "4"});
    QVERIFY(!ogg.isEmpty());
    auto opened = openPath(ogg);
    QVERIFY2(opened.source, opened.reason.c_str());
    QCOMPARE(QString(opened.source->kind()), QString("vorbis"));
    QCOMPARE(opened.source->format(), (AudioFormat{rate, channels}));
    // Asked before anything is decoded, so the figure cannot come from having counted the frames
    // played.
    QCOMPARE(opened.source->length(), std::int64_t{frames});
    const auto data = decodeAll(*opened.source);
    QCOMPARE(framesOf(data, *opened.source), std::int64_t{frames});
    // Leaves out 50 ms at each end, where the tone starts and stops abruptly, so that the peak is
    // measured on the steady part: frames 2205 to 30887 of 33092 at 44.1 kHz.
    verifyPitch(data, rate, channels, tonesFor(channels), rate / 20, frames - rate / 20);
}

// `rate` is the rate of the WAV given to opusenc, not the one the source reports, which is 48 kHz
// in every row.
void TestOggSignals::opusPlaysAt48kHz_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::newRow("48 kHz stereo") << 48000 << 2;
    QTest::newRow("48 kHz mono") << 48000 << 1;
    QTest::newRow("44.1 kHz stereo in") << 44100 << 2;
    QTest::newRow("16 kHz mono in") << 16000 << 1;
    QTest::newRow("48 kHz 5.1") << 48000 << 6;
}

// Opus decodes at 48 kHz whatever rate went in: the length is the input's
// in 48 kHz frames (opusenc's pre-skip and end trimming), and each channel
// arrives in WAV's order.
void TestOggSignals::opusPlaysAt48kHz()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    const int frames = rate * 3 / 4 + 17;
    // 48 kbit/s for each channel, so 288 for 5.1: the rate grows with the channels and each tone
    // keeps enough bits to be found.
    const QString opus = opusTone(QString("opus-%1").arg(QTest::currentDataTag()).replace(' ', '_'), rate, channels,
                                  frames, tonesFor(channels), {"--bitrate", QString::number(48 * channels)});
    QVERIFY(!opus.isEmpty());
    auto opened = openPath(opus);
    QVERIFY2(opened.source, opened.reason.c_str());
    QCOMPARE(QString(opened.source->kind()), QString("opus"));
    QCOMPARE(opened.source->format(), (AudioFormat{48000, channels}));
    const auto data = decodeAll(*opened.source);
    const std::int64_t decoded = framesOf(data, *opened.source);
    // The input's duration in 48 kHz frames: 12017 frames at 16 kHz become 36051, and 33092 at
    // 44.1 kHz become 36018.5, rounded to 36019.
    const auto expected = std::int64_t(std::llround(double(frames) * 48000 / rate));
    // The conversion to 48 kHz need not round the way this sum does, hence the two frames of
    // slack. length() gets none below: it has to equal what was decoded.
    QVERIFY2(std::abs(decoded - expected) <= 2,
             qPrintable(QString("%1 frames decoded, %2 expected").arg(decoded).arg(expected)));
    QCOMPARE(opened.source->length(), decoded);
    verifyPitch(data, 48000, channels, tonesFor(channels), 2400, decoded - 2400);
}

// `rates` and `channels` run in parallel, one entry per link, and must be equally long. The first
// entry of `channels` fixes the output's channel count, and for Vorbis the first of `rates` its
// rate; later entries make the decoder resample, remix, do both or do neither.
void TestOggSignals::chainsPlayEveryLinkAtTheFirstFormat_data()
{
    QTest::addColumn<bool>("opus");
    QTest::addColumn<QList<int>>("rates");
    QTest::addColumn<QList<int>>("channels");
    using L = QList<int>;
    QTest::newRow("vorbis: 44.1 stereo, 48 stereo") << false << L{44100, 48000} << L{2, 2};
    QTest::newRow("vorbis: 48 mono, 44.1 stereo") << false << L{48000, 44100} << L{1, 2};
    QTest::newRow("vorbis: 22.05 mono, 22.05 stereo") << false << L{22050, 22050} << L{1, 2};
    QTest::newRow("vorbis: 44.1 stereo, 22.05 mono, 22.05 mono, 44.1 stereo")
        << false << L{44100, 22050, 22050, 44100} << L{2, 1, 1, 2};
    QTest::newRow("vorbis: three links alike") << false << L{32000, 32000, 32000} << L{2, 2, 2};
    QTest::newRow("opus: stereo, mono") << true << L{48000, 48000} << L{2, 1};
    QTest::newRow("opus: mono, stereo, mono") << true << L{48000, 24000, 48000} << L{1, 2, 1};
}

// Links put end to end: every one plays, at the first link's format, each at
// its own pitch and for its own length (in the first link's frames), the
// length known before playing is what plays, and no boundary clicks.
void TestOggSignals::chainsPlayEveryLinkAtTheFirstFormat()
{
    QFETCH(bool, opus);
    QFETCH(QList<int>, rates);
    QFETCH(QList<int>, channels);
    // Turns the row's name into one fit for a file: "opus: stereo, mono" becomes
    // "opus_stereo_mono".
    const QString tag = QString(QTest::currentDataTag()).replace(QRegularExpression("[^a-z0-9]+"), "_");
    QStringList links;
    std::vector<std::int64_t> ends; // each link's end, in the first link's frames
    // An Opus link decodes at 48 kHz whatever the rate of its WAV, so the chain's rate is not
    // taken from `rates` there.
    const int first = opus ? 48000 : rates[0];
    std::int64_t at = 0;
    for (int i = 0; i < rates.size(); ++i) {
        // Half a second each, fading in and out over 10 ms so that the
        // boundaries are quiet; link i at 400 + 150 i Hz.
        const int frames = rates[i] / 2;
        const QString wav = tmpPath(QString("chain-%1-%2.wav").arg(tag).arg(i));
        const double hz = 400 + 150 * i;
        // The second argument is ignored, so every channel carries the same tone. A link then
        // keeps its pitch when it is remixed from mono to stereo or back.
        QVERIFY(writeIntSignal(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rates[i], channels[i], frames, [&](int n, int) {
            // The gain rises from 0 at the first frame to 1 after 10 ms and falls back to 0 at the
            // last frame, frames - 1. At 48 kHz the ramp is 480 frames long, with 0.5 at frame
            // 240.
            const double fade = std::min({1.0, n / (0.01 * rates[i]), (frames - 1 - n) / (0.01 * rates[i])});
            return static_cast<std::int32_t>(fade * 0.5 * 2147483647.0 * std::sin(2 * M_PI * hz * n / rates[i]));
        }));
        const QString out = tmpPath(QString("chain-%1-%2.%3").arg(tag).arg(i).arg(opus ? "opus" : "ogg"));
        QVERIFY(opus ? runTool("opusenc", {"--quiet", "--bitrate", "64", wav, out})
                     : runTool("oggenc", {"-Q", "-q", "4", "-o", out, wav}));
        links << out;
        // A link's frames at its own decoded rate, scaled to the first link's. After a 44.1 kHz
        // link, a 48 kHz Vorbis link of 24000 frames counts as 22050. For Opus the WAV's frames
        // are first turned into 48 kHz ones: 12000 at 24 kHz become 24000.
        at += std::llround(double(opus ? std::llround(frames * 48000.0 / rates[i]) : frames) * first /
                           (opus ? 48000 : rates[i]));
        ends.push_back(at);
    }
    const QString chain = chained("chain-" + tag + (opus ? ".opus" : ".ogg"), links);
    auto opened = openPath(chain);
    QVERIFY2(opened.source, opened.reason.c_str());
    Source& source = *opened.source;
    QCOMPARE(source.format(), (AudioFormat{first, channels[0]}));
    const auto data = decodeAll(source, 777);
    const std::int64_t frames = framesOf(data, source);
    QCOMPARE(source.length(), frames);
    // Each link may be off by a rounding or so where it is resampled, so the slack grows with the
    // chain: four frames for two links, eight for four.
    QVERIFY2(std::abs(frames - ends.back()) <= 2 * rates.size(),
             qPrintable(QString("%1 frames, expected %2").arg(frames).arg(ends.back())));
    std::int64_t start = 0;
    for (int i = 0; i < rates.size(); ++i) {
        // 20 ms, twice the length of the fade, so that neither the fades nor a neighbouring link's
        // tone enter the measurement.
        const std::int64_t margin = first / 50;
        verifyPitch(data, first, channels[0], {400.0 + 150 * i}, start + margin, ends[std::size_t(i)] - margin);
        start = ends[std::size_t(i)];
    }
    // The tone's own largest step, against that across each boundary.
    for (int c = 0; c < channels[0]; ++c) {
        const double own = largestStep(data, channels[0], c, 0, frames);
        for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
            const double step = largestStep(data, channels[0], c, ends[i] - first / 50, ends[i] + first / 50);
            QVERIFY2(
                step <= own,
                qPrintable(QString("a step of %1 at boundary %2, the tone's largest %3").arg(step).arg(i).arg(own)));
        }
    }
}

// Q7.8 means 256 steps to the decibel: 1541 / 256 is 6.02 dB, about twice the amplitude, and -3082
// / 256 is -12.04 dB, about a quarter.
void TestOggSignals::opusOutputGainIsApplied_data()
{
    QTest::addColumn<int>("gainQ8");
    QTest::newRow("+6.02 dB") << 1541;
    QTest::newRow("-12.04 dB") << -3082;
}

// RFC 7845, 5.1: the header's output gain scales what plays.
void TestOggSignals::opusOutputGainIsApplied()
{
    QFETCH(int, gainQ8);
    const QString plain = opusTone("gain", 48000, 1, 48000, {440}, {"--bitrate", "64"});
    QVERIFY(!plain.isEmpty());
    const QString gained = withOutputGain(plain, gainQ8, QString("gain-%1.opus").arg(gainQ8));
    QVERIFY(!gained.isEmpty());
    auto a = openPath(plain);
    auto b = openPath(gained);
    QVERIFY2(a.source && b.source, "could not open the files");
    const auto quiet = decodeAll(*a.source);
    const auto loud = decodeAll(*b.source);
    // The gain may change only the level. Equal sizes also mean that the two RMS windows below
    // cover the same stretch of sound.
    QCOMPARE(loud.size(), quiet.size());
    // Leaves out 4800 samples, 100 ms of this mono stream, at each end. Comparing with the
    // unpatched file cancels whatever the encoder did to the level, leaving just the header's
    // gain.
    const double ratio = rms(loud, 4800, loud.size() - 4800) / rms(quiet, 4800, quiet.size() - 4800);
    const double want = std::pow(10.0, gainQ8 / 256.0 / 20);
    QVERIFY2(std::abs(ratio - want) <= want * 0.01, qPrintable(QString("level x%1, want x%2").arg(ratio).arg(want)));
}

// The encoders run while this table is being built, so the files exist before the first row is
// tested.
void TestOggSignals::tagsComeFromTheComments_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("artist");
    QTest::newRow("lena.ogg") << mediaPath("npm/audio-lena/lena.ogg") << "Oh lad le"
                              << "Lena Stolze";
    const QString utf8 = QString::fromUtf8("Grüße, 東京");
    QTest::newRow("oggenc, UTF-8") << vorbisTone("tags-utf8", 44100, 1, 4410, {440}, {"-t", utf8, "-a", "Ünïcode"})
                                   << utf8 << QString::fromUtf8("Ünïcode");
    QTest::newRow("keys in lower case") << vorbisTone("tags-lower", 44100, 1, 4410, {440},
                                                      {"-c", "title=small", "-c", "artist=letters"})
                                        << "small"
                                        << "letters";
    QTest::newRow("opusenc") << opusTone("tags-opus", 48000, 1, 4800, {440}, {"--title", utf8, "--artist", "Opus"})
                             << utf8 << "Opus";
    QTest::newRow("none") << vorbisTone("tags-none", 44100, 1, 4410, {440}) << ""
                          << "";
    // The tags sit in the second link alone, so the source must look past an untagged first link
    // to report them, and do so before any audio is decoded.
    const QString untagged = vorbisTone("tags-first", 44100, 1, 4410, {440});
    const QString tagged = vorbisTone("tags-second", 44100, 1, 4410, {440}, {"-t", "Second", "-a", "Link"});
    QTest::newRow("a chain whose first link has none") << chained("tags-chain.ogg", {untagged, tagged}) << "Second"
                                                       << "Link";
}

void TestOggSignals::tagsComeFromTheComments()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QFETCH(QString, artist);
    auto opened = openPath(path);
    QVERIFY2(opened.source, opened.reason.c_str());
    QCOMPARE(QString::fromStdString(opened.source->tags().title), title);
    QCOMPARE(QString::fromStdString(opened.source->tags().artist), artist);
}

void TestOggSignals::contentDecidesTheCodec_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("codec");
    const QByteArray vorbis = readWhole(mediaPath("corvane/vorbis-chain.ogg"));
    const QByteArray opus = readWhole(mediaPath("corvane/opus-chain.opus"));
    QTest::newRow("Vorbis") << vorbis.left(int(kOggHeadBytes)) << int(OggCodec::Vorbis);
    QTest::newRow("Opus") << opus.left(int(kOggHeadBytes)) << int(OggCodec::Opus);
    QTest::newRow("Vorbis, its first page only") << oggPage(vorbis, 0) << int(OggCodec::Vorbis);
    // The Vorbis page's header takes 28 bytes, so 40 leave 12 of the first packet: enough for its
    // type byte and "vorbis", though the packet is incomplete.
    QTest::newRow("Vorbis, cut inside its first packet") << vorbis.left(40) << int(OggCodec::Vorbis);
    // Shorter than the 27 fixed bytes of a page header, so even the segment count is absent and
    // the body cannot be located.
    QTest::newRow("cut inside the page header") << vorbis.left(20) << int(OggCodec::None);
    QByteArray notFirst = oggPage(vorbis, 0);
    notFirst[5] = 0; // no "beginning of stream" flag
    QTest::newRow("a page that begins no stream") << notFirst << int(OggCodec::None);
    QByteArray speex = oggPage(vorbis, 0);
    // Offset 28 is where the packet starts after a header with one segment. The seven bytes
    // replace the type byte and "vorbis" one for one, so the page keeps its size.
    speex.replace(28, 7, "Speex  ");
    QTest::newRow("Speex") << speex << int(OggCodec::None);
    QByteArray flac = oggPage(vorbis, 0);
    // The literal is in two pieces because the F of FLAC is a hex digit and would otherwise be
    // read as part of the \x7f escape.
    flac.replace(28, 5,
                 "\x7f"
                 "FLAC");
    QTest::newRow("Ogg FLAC (libsndfile's)") << flac << int(OggCodec::None);
    QTest::newRow("WAV") << readWhole(mediaPath("npm/audio-lena/lena.wav")).left(4096) << int(OggCodec::None);
    QTest::newRow("nothing") << QByteArray() << int(OggCodec::None);
}

void TestOggSignals::contentDecidesTheCodec()
{
    QFETCH(QByteArray, head);
    QFETCH(int, codec);
    // The codec travels through the table as an int, so OggCodec needs no registration with Qt's
    // type system. The bytes are passed as a view of `head`, which lives until the call is over.
    QCOMPARE(int(oggCodecOf({reinterpret_cast<const std::uint8_t*>(head.constData()), std::size_t(head.size())})),
             codec);
}

// A multiplexed file: another stream's first page (an Ogg Skeleton head)
// before the Vorbis stream's, and its last page at the end.
void TestOggSignals::aStreamBehindAnotherStreamsFirstPageIsFound()
{
    const QByteArray vorbis = readWhole(mediaPath("npm/audio-lena/lena.ogg"));
    // Capture pattern, version 0 and the flag for the beginning of a stream. The explicit size is
    // needed because the version is a zero byte, at which a plain C string would end.
    QByteArray head("OggS\x00\x02", 6);
    head += QByteArray(8, '\0');               // granule position
    // The serial number is what tells interleaved streams apart, so it must differ from the Vorbis
    // stream's.
    head += QByteArray("\x21\x43\x65\x07", 4); // serial number
    head += QByteArray(4, '\0');               // page sequence number
    head += QByteArray(4, '\0');               // CRC
    head += QByteArray("\x01\x40", 2);         // one segment of 64 bytes
    // 8 + 4 + 52 bytes make up the 64 that the segment table promises; change one and the other
    // has to follow, or the next page is looked for in the wrong place.
    head += QByteArray("fishead\0", 8) + QByteArray("\x03\x00\x00\x00", 4) + QByteArray(52, '\0');
    // Copying the fixed header gives the closing page the same serial number, which ties it to the
    // first stream. Only the fields that differ are then set.
    QByteArray tail = head.left(27);
    tail[5] = 0x04; // end of stream
    tail[18] = 1;   // its second page
    tail[26] = 0;   // no segments
    const QString path = tmpPath("multiplexed.ogg");
    // The CRCs go in last, over the finished pages. The foreign first page stands ahead of the
    // Vorbis one, as all beginning pages must come before any stream's data, and the file ends on
    // a page that is not Vorbis's.
    QVERIFY(writeWhole(path, withCrc(head) + vorbis + withCrc(tail)));
    QCOMPARE(codecOf(path), OggCodec::Vorbis);
    auto plain = openPath(mediaPath("npm/audio-lena/lena.ogg"));
    auto muxed = openPath(path);
    QVERIFY2(muxed.source, muxed.reason.c_str());
    // Sample for sample the same as the plain file: the foreign pages may add, drop or shift
    // nothing.
    QVERIFY(decodeAll(*muxed.source) == decodeAll(*plain.source));
}

void TestOggSignals::rewindGivesFirstFramesAgain_data()
{
    QTest::addColumn<QString>("path");
    for (const Fixture& f : fixtures())
        QTest::newRow(f.file) << mediaPath(f.file);
    QTest::newRow("lena.ogg") << mediaPath("npm/audio-lena/lena.ogg");
}

void TestOggSignals::rewindGivesFirstFramesAgain()
{
    QFETCH(QString, path);
    verifyRewindGivesFirstFramesAgain(openPath, path);
}

void TestOggSignals::blockSizeDoesNotChangeOutput_data()
{
    // Uses the same rows, so a file added to the rewind test is also read with different block
    // sizes.
    rewindGivesFirstFramesAgain_data();
}

void TestOggSignals::blockSizeDoesNotChangeOutput()
{
    QFETCH(QString, path);
    verifyBlockSizeDoesNotChangeOutput(openPath, path);
}

// The frames are chosen around the links' limits: the Vorbis chain's second link starts at 132300
// and its end is 220500; the Opus chain's second link starts at 144000. Frame 170001 is thus 37701
// frames into a resampled link.
void TestOggSignals::seekGoesToTheFrame_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("frame");
    QTest::addColumn<double>("tolerance"); // 0: bit for bit
    const QString vorbis = mediaPath("corvane/vorbis-chain.ogg");
    const QString opus = mediaPath("corvane/opus-chain.opus");
    const QString lena = mediaPath("npm/audio-lena/lena.ogg");
    QTest::newRow("vorbis, first frame") << vorbis << qint64(0) << 0.0;
    QTest::newRow("vorbis, first link") << vorbis << qint64(1234) << 0.0;
    // The 4000 frames read after this seek cross the boundary: 100 come from the first link and
    // 3900 from the second.
    QTest::newRow("vorbis, late in the first link") << vorbis << qint64(132300 - 100) << 0.0;
    QTest::newRow("vorbis, the second link's first frame") << vorbis << qint64(132300) << 0.0;
    QTest::newRow("vorbis, in the second link (resampled)") << vorbis << qint64(170001) << 0.0;
    QTest::newRow("vorbis, its last frame") << vorbis << qint64(220500 - 1) << 0.0;
    QTest::newRow("vorbis, its end") << vorbis << qint64(220500) << 0.0;
    // Seeking to the end or beyond has to succeed, and reading then gives nothing: the expected
    // stretch is empty in both rows.
    QTest::newRow("vorbis, past its end") << vorbis << qint64(999999) << 0.0;
    QTest::newRow("lena.ogg, middle") << lena << qint64(300007) << 0.0;
    QTest::newRow("opus, first link") << opus << qint64(50000) << 0.0;
    QTest::newRow("opus, within its first second") << opus << qint64(20000) << 0.0;
    QTest::newRow("opus, the second link's first frame") << opus << qint64(144000) << 0.0;
    QTest::newRow("opus, in the second link (remixed)") << opus << qint64(200000) << 0.0;
}

// After seek(frame), read() gives the frames from `frame` on as reading
// from the start gives them; then a rewind gives the first ones again.
void TestOggSignals::seekGoesToTheFrame()
{
    QFETCH(QString, path);
    QFETCH(qint64, frame);
    QFETCH(double, tolerance);
    auto whole = openPath(path);
    QVERIFY2(whole.source, whole.reason.c_str());
    const auto all = decodeAll(*whole.source);
    const int channels = whole.source->format().channels;
    const std::int64_t total = framesOf(all, *whole.source);

    auto opened = openPath(path);
    Source& source = *opened.source;
    // Reading first means that the seek starts from a decoder already in mid-stream, whose
    // leftover state must not leak into what follows.
    decodeFrames(source, 5000);
    QVERIFY(source.seek(frame));
    const auto got = decodeFrames(source, 4000);
    // Clamped to the end, so that both iterators below stay within `all`. For the last frame,
    // 220499, the stretch runs to min(224499, 220500) and holds one frame.
    const std::int64_t from = std::min<std::int64_t>(frame, total);
    const std::vector<float> want(all.begin() + from * channels,
                                  all.begin() + std::min<std::int64_t>(from + 4000, total) * channels);
    // Has to come before the loop, which uses got's size to index `want`.
    QCOMPARE(got.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    if (tolerance == 0)
        QVERIFY2(got == want, qPrintable(QString("differs by up to %1").arg(worst)));
    else
        QVERIFY2(worst <= tolerance, qPrintable(QString("differs by up to %1").arg(worst)));
    // Runs after rows that ended at the stream's end too, so rewinding has to work from there as
    // well as from the middle.
    QVERIFY(source.rewind());
    const auto head = decodeFrames(source, 1000);
    QVERIFY(std::equal(head.begin(), head.end(), all.begin()));
}

void TestOggSignals::seekInADamagedStream_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("vorbis") << mediaPath("corvane/vorbis-damaged.ogg");
    QTest::newRow("opus") << mediaPath("corvane/opus-damaged.opus");
}

// Before the damage, as reading on; once the damage has been met, also past
// it: the frames reading on from frame 0 gives, the lost pages not counted.
void TestOggSignals::seekInADamagedStream()
{
    QFETCH(QString, path);
    auto whole = openPath(path);
    QVERIFY2(whole.source, whole.reason.c_str());
    const int rate = whole.source->format().rate;
    const auto all = decodeAll(*whole.source);
    auto opened = openPath(path);
    Source& source = *opened.source;
    // The order matters. The first target, one second in, is sought before the damage has been
    // met; the second, 7000 frames before the end of what plays, after one pass through it; the
    // third goes back before it again. The 7000 leave room for the 4000 frames read.
    for (const std::int64_t frame : {std::int64_t(rate), framesOf(all, source) - 7000, std::int64_t(rate) / 2}) {
        QVERIFY(source.seek(frame));
        const auto got = decodeFrames(source, 4000);
        // Both damaged fixtures are expected to be stereo: the 2 here and in the offset below is
        // their channel count.
        QCOMPARE(got.size(), std::size_t(4000 * 2));
        QVERIFY2(std::equal(got.begin(), got.end(), all.begin() + frame * 2),
                 qPrintable(QString("after seek(%1)").arg(frame)));
        // Reads on to the end, so that the next seek starts from there with the lost pages already
        // found.
        decodeAll(source); // through the damage
    }
}

// The guiless form creates a QCoreApplication, so the tests need no display. The moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestOggSignals)
#include "test_ogg_signals.moc"
