// The sampled decoder on every sampled file in the shared test media that is
// not MPEG audio (the MP3 decoder's, tests/media/sources/mp3/) nor Ogg
// Vorbis or Opus (the Ogg decoder's, tests/media/sources/ogg/). What each
// file should do comes from MANIFEST.md at run time: the durations other
// decoders measured (ffmpeg, SoX, GStreamer, mpv) and, where they measured
// nothing, the manifest's own header parse. The few files where libsndfile
// 1.2 falls short of that are listed below with the reason.

#include "sampled_support.h"

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <map>

using namespace corvane::media;
using namespace corvane::media::testing;

namespace {

// The kind travels through the test table as an int and is cast back in sharedFile, which gives
// `seconds` and `tolerance` a different meaning for each value.
enum class Expect {
    Plays,     // about `seconds`, within `tolerance`
    PlaysUpTo, // something, but no more than `seconds` + `tolerance`
    Tiny,      // decoders found (next to) nothing: refused, or under 10 ms
    Refused,
};

struct Expectation {
    Expect kind = Expect::Refused;
    double seconds = 0;
    double tolerance = 0;
    QString basis; // why, for the failure message and the log
};

// Where libsndfile 1.2 does not do what the other decoders measured, and why.
// Each of these must still do the named alternative, cleanly.
enum class Instead {
    PlaysShort,  // plays something, but less than expected
    Refuses,     // refuses with a reason
    HeaderParse, // plays what the manifest's header parse says
};
struct Difference {
    Instead instead;
    const char* why;
};
// Keys are the folder and file name joined by a slash, exactly as sharedFile_data builds them. An
// entry replaces the manifest's expectation and is itself enforced: if a file listed as Refuses
// starts to open, its row fails and the entry has to go.
const std::map<QString, Difference> kLibsndfileDifferences = {
    {"github/qtmultimedia-tests/corrupt_datadesc_1_16_8000.le.wav",
     {Instead::Refuses, "libsndfile needs a 'data' chunk; only GStreamer plays the bytes behind the misspelt one"}},
    {"github/qtmultimedia-tests/isawav_2_24_44100_be.wav",
     {Instead::Refuses, "libsndfile does not read WAVE_FORMAT_EXTENSIBLE in big-endian RIFX (only SoX does)"}},
    {"github/qtmultimedia-tests/isawav_2_24_8000_be.wav",
     {Instead::Refuses, "libsndfile does not read WAVE_FORMAT_EXTENSIBLE in big-endian RIFX (only SoX does)"}},
    {"github/qtmultimedia-tests/isawav_2_32_44100_be.wav",
     {Instead::Refuses, "libsndfile does not read WAVE_FORMAT_EXTENSIBLE in big-endian RIFX (only SoX does)"}},
    {"github/qtmultimedia-tests/isawav_2_32_8000_be.wav",
     {Instead::Refuses, "libsndfile does not read WAVE_FORMAT_EXTENSIBLE in big-endian RIFX (only SoX does)"}},
    {"github/scipy-wav/test-44100Hz-be-1ch-4bytes.wav",
     {Instead::HeaderParse, "libsndfile reads this RIFX file despite its non-standard GUID, where the others refuse"}},
};

// Drops the last character as the unit without looking at it, so the caller checks for the "s"
// first. "2.5s" gives 2.5, and text that is no number gives -1, which the caller counts as a
// refusal.
double parseSeconds(const QString& token)
{
    bool ok = false;
    const double value = token.chopped(1).toDouble(&ok);
    return ok ? value : -1;
}

// Half a unit of the last printed digit of a figure like "12.3" or "0.0001".
double printedPrecision(const QString& figure)
{
    const auto dot = figure.indexOf(QLatin1Char('.'));
    // "12.3" has one decimal and gives 0.05. A figure without a point has none and gives 0.5.
    const auto decimals = dot < 0 ? 0 : figure.size() - dot - 1;
    return 0.5 * std::pow(10.0, -static_cast<double>(decimals));
}

// Derives an expectation from the manifest's format text alone. The tests run from most to least
// specific and the first match wins: a stated failure, an MPEG frame count, a printed duration,
// then a bound from the file size.
Expectation fromFormatColumn(const QString& format, qint64 bytes)
{
    // The figure must follow a separator and end the text or stand before a semicolon, so that
    // other numbers in the description are not taken for the duration.
    static const QRegularExpression kDuration(QStringLiteral("(?:;|,) ([0-9.]+) s(?:;|$)"));
    static const QRegularExpression kFrames(QStringLiteral("(\\d+) frames"));
    static const QRegularExpression kRate(QStringLiteral("(\\d+) Hz"));
    static const QRegularExpression kPcm(QStringLiteral("(\\d+) ch, (\\d+) Hz, (\\d+) bit"));
    if (format.contains(QLatin1String("no MPEG audio frame found")) || format.startsWith(QLatin1String("not RIFF")))
        return {Expect::Refused, 0, 0, QStringLiteral("the manifest's parse finds no audio")};
    // An MPEG frame holds a fixed number of samples per channel: 384 in layer I, 576 in layer III
    // of the lower-rate versions, and 1152 otherwise. A hundred MPEG-1 layer III frames at 44100
    // Hz can thus hold at most 100 * 1152 / 44100, about 2.61 s. Without both a frame count and a
    // rate the later patterns get their turn.
    if (format.startsWith(QLatin1String("MPEG"))) {
        const auto frames = kFrames.match(format);
        const auto rate = kRate.match(format);
        if (frames.hasMatch() && rate.hasMatch()) {
            const int perFrame =
                format.contains(QLatin1String(" L1"))                                                    ? 384
                : (format.contains(QLatin1String(" L3")) && !format.startsWith(QLatin1String("MPEG-1"))) ? 576
                                                                                                         : 1152;
            const double bound = frames.captured(1).toDouble() * perFrame / rate.captured(1).toDouble();
            return {Expect::PlaysUpTo, bound, 0.005,
                    QStringLiteral("no more than its %1 frames hold").arg(frames.captured(1))};
        }
    }
    const auto duration = kDuration.match(format);
    if (duration.hasMatch()) {
        // The tolerance is one percent, or the rounding of the printed figure plus 2 ms if that is
        // larger. For "0.5" the rounding wins with 0.05 + 0.002 = 0.052 s, and for "12.34" the
        // percentage wins with about 0.123 s.
        const double seconds = duration.captured(1).toDouble();
        return {Expect::Plays, seconds, std::max(0.01 * seconds, printedPrecision(duration.captured(1)) + 0.002),
                QStringLiteral("header parse: %1 s").arg(duration.captured(1))};
    }
    const auto pcm = kPcm.match(format);
    if (pcm.hasMatch()) {
        // `bytes` is the size of the whole file, header included, so the result can only be an
        // upper bound. Two channels at 8000 Hz and 16 bit make 32000 bytes per second, and a file
        // of 64044 bytes may play for about 2.001 s.
        const double bytesPerSecond =
            pcm.captured(1).toDouble() * pcm.captured(2).toDouble() * pcm.captured(3).toDouble() / 8;
        return {Expect::PlaysUpTo, static_cast<double>(bytes) / bytesPerSecond, 0.001,
                QStringLiteral("no more than its bytes hold")};
    }
    return {Expect::Refused, 0, 0, QStringLiteral("the manifest's parse finds no format")};
}

// Combines the manifest's format text with what the other decoders measured. The player's own
// limits come first, because a file outside them must be refused even where other decoders play
// it. The measurements come next, and the header parse serves only when no measurement counts.
Expectation expectationFor(const QString& format, const QString& decoders, qint64 bytes)
{
    static const QRegularExpression kChannels(QStringLiteral("(\\d+) ch\\b"));
    static const QRegularExpression kRate(QStringLiteral("(\\d+) Hz"));
    const auto channels = kChannels.match(format);
    const auto rate = kRate.match(format);
    // Only figures that the text really gives are tested. The 64-bit conversion keeps a broken
    // header value such as 4294967295 comparable, where an int could not hold it.
    if ((channels.hasMatch() &&
         (channels.captured(1).toLongLong() < 1 || channels.captured(1).toLongLong() > kMaxChannels)) ||
        (rate.hasMatch() && (rate.captured(1).toLongLong() < kMinRate || rate.captured(1).toLongLong() > kMaxRate)))
        return {Expect::Refused, 0, 0, QStringLiteral("channels or rate outside the player's limits")};

    // mpg123 reads MPEG audio only; what it makes of other files says nothing.
    const bool mpeg = format.startsWith(QLatin1String("MPEG"));
    std::vector<double> positive;
    int considered = 0;
    int zeros = 0;
    // Entries are separated by spaces and have the form name:value.
    for (const QString& entry : decoders.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0);
        const QString value = entry.section(QLatin1Char(':'), 1);
        if (name == QLatin1String("mpg") && !mpeg)
            continue;
        ++considered;
        // A value that is not a time in seconds counts as a refusal: it raises `considered` but
        // lands in neither `positive` nor `zeros`, and so weighs against agreement below.
        const double seconds = value.endsWith(QLatin1Char('s')) ? parseSeconds(value) : -1;
        if (seconds >= 0.005)
            positive.push_back(seconds);
        else if (seconds >= 0)
            ++zeros;
    }
    if (considered == 0)
        return fromFormatColumn(format, bytes);
    // A single decoder that opened the file and found next to nothing is enough for Tiny. Refused
    // needs all the counted ones to give no time at all.
    if (positive.empty())
        return zeros > 0 ? Expectation{Expect::Tiny, 0.01, 0, QStringLiteral("decoders found under 5 ms")}
                         : Expectation{Expect::Refused, 0, 0, QStringLiteral("every decoder refuses it")};

    // Tries each figure as a centre and keeps the largest group within 1.5 percent or 11 ms of it,
    // whichever is wider. For 2.00, 2.01 and 2.50 the reach around 2.00 is 0.03, so the group is
    // 2.00 and 2.01. On a tie the first group found stays.
    std::vector<double> cluster;
    for (double p : positive) {
        std::vector<double> members;
        for (double q : positive)
            if (std::abs(q - p) <= std::max(0.015 * p, 0.011))
                members.push_back(q);
        if (members.size() > cluster.size())
            cluster = members;
    }
    // `positive` is not empty here because of the return above, so both iterators can be
    // dereferenced.
    const auto [low, high] = std::minmax_element(positive.begin(), positive.end());
    // Agreement: every decoder but at most one lands on the same figure.
    if (cluster.size() >= 2 && cluster.size() + 1 >= static_cast<std::size_t>(considered)) {
        double sum = 0;
        for (double q : cluster)
            sum += q;
        // The expected length is the mean of the group, and half its spread widens the tolerance.
        // With 2.00 and 2.01 out of three decoders that is 2.005 s, give or take 0.02005 + 0.005 =
        // 0.02505 s.
        const double seconds = sum / static_cast<double>(cluster.size());
        const auto [cl, ch] = std::minmax_element(cluster.begin(), cluster.end());
        return {Expect::Plays, seconds, std::max(0.01 * seconds, 0.0075) + (*ch - *cl) / 2,
                QStringLiteral("%1 of %2 decoders agree").arg(cluster.size()).arg(considered)};
    }
    // Without agreement only the longest measurement can serve as a limit. Figures of 1, 2 and 3 s
    // allow anything above zero up to 3.03 s.
    return {Expect::PlaysUpTo, *high, std::max(0.01 * *high, 0.0075),
            QStringLiteral("decoders disagree (%1..%2 s)").arg(*low).arg(*high)};
}

// Suffixes such as .mp3 and .ogg are let in on purpose, since a name does not prove the content.
// sharedFile_data then drops the real MPEG and Ogg files by their format column. The comparison is
// case-sensitive.
bool isSampled(const QString& file)
{
    static const QStringList kSuffixes = {".wav", ".mp3", ".oga", ".ogg", ".flac", ".bit", ".pcm"};
    return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](const QString& s) { return file.endsWith(s); });
}

} // namespace

class TestSampledMedia : public QObject {
    Q_OBJECT

  private slots:
    void sharedFile_data();
    void sharedFile();
};

void TestSampledMedia::sharedFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<QString>("basis");
    QTest::addColumn<double>("headerSeconds"); // from the header parse alone, for HeaderParse rows
    QTest::addColumn<double>("headerTolerance");

    std::vector<ManifestRow> manifest;
    QVERIFY2(readManifest(manifest), "the shared media's MANIFEST.md is missing");
    int rows = 0;
    // Cell 1 holds the file name, 2 its size in bytes, 3 the format text and 5 the decoders'
    // measurements, so a row must have at least six cells.
    for (const auto& [folder, cells] : manifest) {
        const QString file = cells[1].trimmed();
        if (!isSampled(file) || isMpeg(cells[3].trimmed()) || isOggVorbisOrOpus(cells[3].trimmed()))
            continue;
        const Expectation e = expectationFor(cells[3].trimmed(), cells[5].trimmed(), cells[2].trimmed().toLongLong());
        // Computed for every row because the table has fixed columns, though only rows listed as
        // HeaderParse read it.
        const Expectation header = fromFormatColumn(cells[3].trimmed(), cells[2].trimmed().toLongLong());
        const QString path = folder + QLatin1Char('/') + file;
        QTest::newRow(qPrintable(path)) << path << static_cast<int>(e.kind) << e.seconds << e.tolerance << e.basis
                                        << header.seconds << header.tolerance;
        ++rows;
    }
    // Guards against a manifest that still reads but yields few rows, for instance after a change
    // to its layout. The test would otherwise pass with hardly any files tried.
    QVERIFY2(rows > 95, "the manifest lists fewer sampled files than expected");
}

void TestSampledMedia::sharedFile()
{
    QFETCH(QString, path);
    QFETCH(int, kind);
    QFETCH(double, seconds);
    QFETCH(double, tolerance);
    QFETCH(QString, basis);
    QFETCH(double, headerSeconds);
    QFETCH(double, headerTolerance);
    QVERIFY2(QFile::exists(mediaPath(path)), qPrintable(path));

    auto opened = openPath(mediaPath(path));
    // Stays at -1 when the file is refused. That value fails the Plays, PlaysUpTo and HeaderParse
    // checks, and passes Tiny, where a refusal is allowed.
    double played = -1;
    // decodeAll returns interleaved samples, hence the division by channels as well as by rate.
    // The cast comes first so that no fraction is lost: 88200 stereo samples at 44100 Hz are 1.0
    // s.
    if (opened.source)
        played = static_cast<double>(decodeAll(*opened.source).size()) / opened.source->format().channels /
                 opened.source->format().rate;
    const QString got = opened.source ? QStringLiteral("plays %1 s").arg(played, 0, 'f', 3)
                                      : QStringLiteral("refused: %1").arg(QString::fromStdString(opened.reason));
    // Logged before the checks, so the table has a line for files that fail them too.
    qInfo().noquote() << "sampled-table |" << path << "|" << got << "| expected:" << basis;
    if (!opened.source)
        QVERIFY2(!opened.reason.empty(), "refused without a reason");

    const auto difference = kLibsndfileDifferences.find(path);
    // A listed file is judged by its entry alone, and the return keeps the manifest's expectation
    // from being applied as well.
    if (difference != kLibsndfileDifferences.end()) {
        const QString why = QString::fromLatin1(difference->second.why);
        qInfo().noquote() << "sampled-table |" << path << "| libsndfile differs:" << why;
        switch (difference->second.instead) {
        case Instead::PlaysShort:
            QVERIFY2(played > 0 && played < seconds - tolerance, qPrintable(got + QStringLiteral("; listed: ") + why));
            break;
        case Instead::Refuses:
            QVERIFY2(!opened.source, qPrintable(got + QStringLiteral("; listed: ") + why));
            break;
        case Instead::HeaderParse:
            QVERIFY2(std::abs(played - headerSeconds) <= headerTolerance,
                     qPrintable(got + QStringLiteral("; listed: ") + why));
            break;
        }
        return;
    }
    switch (static_cast<Expect>(kind)) {
    case Expect::Plays:
        QVERIFY2(
            std::abs(played - seconds) <= tolerance,
            qPrintable(QStringLiteral("%1, expected %2 s ± %3 (%4)").arg(got).arg(seconds).arg(tolerance).arg(basis)));
        break;
    // Opening the file and then delivering nothing is a failure here, hence the lower limit.
    case Expect::PlaysUpTo:
        QVERIFY2(played > 0 && played <= seconds + tolerance,
                 qPrintable(QStringLiteral("%1, expected up to %2 s (%3)").arg(got).arg(seconds).arg(basis)));
        break;
    case Expect::Tiny:
        QVERIFY2(played < seconds,
                 qPrintable(QStringLiteral("%1, expected at most %2 s (%3)").arg(got).arg(seconds).arg(basis)));
        break;
    case Expect::Refused:
        QVERIFY2(!opened.source, qPrintable(QStringLiteral("%1, expected a refusal (%2)").arg(got, basis)));
        break;
    }
}

QTEST_GUILESS_MAIN(TestSampledMedia)
#include "test_sampled_media.moc"
