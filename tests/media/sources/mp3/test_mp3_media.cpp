// The MP3 decoder on every MPEG file of the test media. What each should do
// comes from MANIFEST.md at run time: where mpg123 decoded it, the same
// length within one MPEG frame (the printed figure's rounding on top); where
// mpg123 decoded nothing, a refusal or no more than any decoder played;
// where no decoder was run, no more than the frames the manifest's frame
// walk counted, and no fewer than those frames less a header frame, a cut
// last frame and the encoder's delay and padding (under 2304 samples).
// The one file where Corvane does otherwise is listed with the reason.

#include "mp3_support.h"

#include <QHash>
#include <QRegularExpression>
#include <QtTest>

using namespace corvane::media;
using namespace corvane::media::testing;

namespace {

struct Expectation {
    bool mayRefuse = false;
    bool mustRefuse = false;
    double lo = 0, hi = 0; // seconds, when it plays
    QString basis;
};

// One frame's samples for the stream the format column names.
// Also gives the frame count of its frame walk (-1 when not given) and the
// sample rate.
double frameSeconds(const QString& format, int& frames, double& rate)
{
    const auto m = QRegularExpression(R"(^MPEG-(1|2|2\.5) L([123]), (\d+) Hz)").match(format);
    if (!m.hasMatch())
        return 0;
    const auto n = QRegularExpression(R"((\d+) frames)").match(format);
    frames = n.hasMatch() ? n.captured(1).toInt() : -1;
    rate = m.captured(3).toDouble();
    const int layer = m.captured(2).toInt();
    const int samples = layer == 1 ? 384 : (layer == 3 && m.captured(1) != "1") ? 576 : 1152;
    return samples / m.captured(3).toDouble();
}

Expectation expectationFor(const QString& format, const QString& decoders)
{
    constexpr double kRounding = 0.005; // figures are printed to 0.01 s
    int frames = -1;
    double rate = 0;
    const double frame = frameSeconds(format, frames, rate);
    double mpg = -1, most = 0;
    for (const QString& entry : decoders.split(' ', Qt::SkipEmptyParts)) {
        const QString value = entry.section(':', 1);
        if (!value.endsWith('s'))
            continue;
        const double seconds = value.chopped(1).toDouble();
        if (entry.startsWith("mpg:"))
            mpg = seconds;
        most = std::max(most, seconds);
    }
    if (mpg > 0)
        return {false, false, mpg - frame - kRounding, mpg + frame + kRounding,
                QString("mpg123 -w: %1 s, within one frame").arg(mpg)};
    if (mpg == 0)
        return {true, most == 0, 0, most + frame + kRounding,
                QString("mpg123 decoded nothing; others at most %1 s").arg(most)};
    if (frame > 0 && frames > 0) {
        const double lo = std::max(0.0, (frames - 2) * frame - 2304 / rate);
        return {true, false, lo - kRounding, frames * frame + kRounding,
                QString("%1 frames in the manifest's frame walk").arg(frames)};
    }
    return {true, true, 0, 0, "no MPEG audio frame in the manifest's frame walk"};
}

// Where Corvane refuses what mpg123 plays, and why.
const QHash<QString, const char*> kRefusedWhereMpg123Plays = {
    {"github/minimp3-vectors/l3-nonstandard-big-iscf.bit",
     "it starts with 7 bytes that are not MPEG audio, and a stream found behind such bytes must decode cleanly "
     "for its first frames (the rule that keeps raw PCM from playing as noise); mpg123 plays two frames and "
     "stops at the kilobyte of junk behind them"},
};

} // namespace

class TestMp3Media : public QObject {
    Q_OBJECT

  private slots:
    void sharedFile_data();
    void sharedFile();
};

void TestMp3Media::sharedFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("mayRefuse");
    QTest::addColumn<bool>("mustRefuse");
    QTest::addColumn<double>("lo");
    QTest::addColumn<double>("hi");
    QTest::addColumn<QString>("basis");

    std::vector<ManifestRow> manifest;
    QVERIFY2(readManifest(manifest), "the test media's MANIFEST.md is missing");
    int rows = 0;
    for (const auto& [folder, cells] : manifest) {
        if (!isMpeg(cells[3].trimmed()))
            continue;
        const QString path = folder + '/' + cells[1].trimmed();
        Expectation e = expectationFor(cells[3].trimmed(), cells[5].trimmed());
        if (const auto why = kRefusedWhereMpg123Plays.find(path); why != kRefusedWhereMpg123Plays.end())
            e = {true, true, 0, 0, QString("refused: ") + *why};
        QTest::newRow(qPrintable(path)) << path << e.mayRefuse << e.mustRefuse << e.lo << e.hi << e.basis;
        ++rows;
    }
    QVERIFY2(rows > 80, "the manifest lists fewer MPEG files than expected");
}

void TestMp3Media::sharedFile()
{
    QFETCH(QString, path);
    QFETCH(bool, mayRefuse);
    QFETCH(bool, mustRefuse);
    QFETCH(double, lo);
    QFETCH(double, hi);
    QFETCH(QString, basis);
    QVERIFY2(QFile::exists(mediaPath(path)), qPrintable(path));

    auto opened = openPath(mediaPath(path));
    double played = -1;
    if (opened.source)
        played = double(framesOf(decodeAll(*opened.source), *opened.source)) / opened.source->format().rate;
    const QString got = opened.source ? QStringLiteral("plays %1 s").arg(played, 0, 'f', 3)
                                      : QStringLiteral("refused: %1").arg(QString::fromStdString(opened.reason));
    qInfo().noquote() << "mp3-table |" << path << "|" << got << "| expected:" << basis;
    if (!opened.source) {
        QVERIFY2(mayRefuse, qPrintable(got + ", expected " + basis));
        QVERIFY(opened.error == OpenError::Damaged || opened.error == OpenError::NotSound);
        return;
    }
    QVERIFY2(!mustRefuse, qPrintable(got + ", expected a refusal: " + basis));
    QVERIFY2(played >= lo && played <= hi,
             qPrintable(QStringLiteral("%1, expected %2..%3 s (%4)").arg(got).arg(lo).arg(hi).arg(basis)));
}

QTEST_GUILESS_MAIN(TestMp3Media)
#include "test_mp3_media.moc"
