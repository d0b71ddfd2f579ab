// The Ogg decoder on every Ogg Vorbis and Opus file of the test media. What
// each should do comes from MANIFEST.md at run time: where the format's
// reference decoder (oggdec, opusdec) was run, its length within 1 %;
// elsewhere, the length the other decoders agree on. Then the fixtures made
// for it (tests/data/corvane/): both through the decoder and through
// media-render (the device's offline path, exit status 0), the length
// within 1 % of the reference decoder's, each link at its pitch (the
// spectrum's peak), no step at a link's boundary (nor where pages were lost)
// above the signal's own, the tags, and the length known before playing.

#include "ogg_support.h"

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

using namespace corvane::media;
using namespace corvane::media::testing;

namespace {

// Half a hundredth, the rounding of the manifest's figures.
constexpr double kRounding = 0.005;

// The length the manifest gives the file: the reference decoder's figure
// where there is one, else the middle of the other decoders', else the
// format column's own; -1 if none.
double manifestSeconds(const QString& format, const QString& decoders, QString& basis)
{
    std::vector<double> others;
    for (const QString& entry : decoders.split(' ', Qt::SkipEmptyParts)) {
        const QString name = entry.section(':', 0, 0);
        const QString value = entry.section(':', 1);
        if (!value.endsWith('s'))
            continue;
        const double seconds = value.chopped(1).toDouble();
        if (name == "ogd" || name == "opd") {
            basis = QString("%1 (the reference decoder): %2 s").arg(name == "ogd" ? "oggdec" : "opusdec").arg(seconds);
            return seconds;
        }
        if (name != "mpg" && name != "flu" && name != "tim")
            others.push_back(seconds);
    }
    if (others.empty()) {
        const auto m = QRegularExpression(R"((\d+\.\d+) s$)").match(format);
        basis = QString("the manifest's parse: %1 s").arg(m.captured(1));
        return m.hasMatch() ? m.captured(1).toDouble() : -1;
    }
    std::sort(others.begin(), others.end());
    basis = QString("%1 other decoders, %2..%3 s").arg(others.size()).arg(others.front()).arg(others.back());
    return others[others.size() / 2];
}

bool within(double got, double want)
{
    return std::abs(got - want) <= 0.01 * want + kRounding;
}

// The manifest's row for `key` (folder/file), or an empty list.
QStringList manifestRow(const QString& key)
{
    std::vector<ManifestRow> rows;
    readManifest(rows);
    for (const auto& [folder, cells] : rows)
        if (folder + '/' + cells[1].trimmed() == key)
            return cells;
    return {};
}

// What media-render made of `path`: exit status, and the frames of its WAV.
struct Rendered {
    int status = -1;
    int rate = 0, channels = 0;
    std::vector<float> data;
};

Rendered render(const QString& path)
{
    Rendered r;
    const QString out = tmpPath(QFileInfo(path).fileName() + ".render.wav");
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral(CORVANE_BINARY_DIR "/media-render"), {path, out});
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = p.exitCode();
    SF_INFO info{};
    SNDFILE* f = sf_open(QFile::encodeName(out).constData(), SFM_READ, &info);
    if (!f)
        return r;
    r.rate = info.samplerate;
    r.channels = info.channels;
    r.data.resize(std::size_t(info.frames * info.channels));
    r.data.resize(std::size_t(sf_readf_float(f, r.data.data(), info.frames) * info.channels));
    sf_close(f);
    return r;
}

// The fixture's sound, decoded (by the decoder or media-render) to `data`
// at `rate`: each link at its pitch, in each channel; across a boundary
// between links no step above the largest within the links; after damage,
// the tone again at its pitch.
void verifyLinksSound(const Fixture& fx, const std::vector<float>& data, int rate, int channels)
{
    QCOMPARE(channels, fx.channels);
    const auto frames = static_cast<std::int64_t>(data.size()) / channels;
    const auto at = [rate](double seconds) { return std::int64_t(seconds * rate); };
    struct Stretch {
        std::int64_t from, to;
        FixtureLink link;
    };
    std::vector<Stretch> stretches;
    std::vector<std::int64_t> boundaries;
    if (fx.damaged) {
        // Before the damage (the first third), and the last good page.
        stretches.push_back({at(0.2), at(2.2), fx.links[0]});
        stretches.push_back({frames - at(0.5), frames - at(0.05), fx.links[0]});
    } else {
        double start = 0;
        for (const FixtureLink& l : fx.links) {
            stretches.push_back({at(start + 0.1), at(start + l.seconds - 0.1), l});
            if (start > 0)
                boundaries.push_back(at(start));
            start += l.seconds;
        }
    }
    for (int c = 0; c < channels; ++c) {
        double own = 0;
        for (const Stretch& s : stretches) {
            const double want = c == 0 ? s.link.leftHz : s.link.rightHz;
            const double hz = peakHz(data, channels, c, rate, s.from, s.to - s.from);
            QVERIFY2(std::abs(hz - want) <= want * 0.005,
                     qPrintable(QString("channel %1 at %2..%3 s: peak at %4 Hz, want %5 Hz")
                                    .arg(c)
                                    .arg(double(s.from) / rate)
                                    .arg(double(s.to) / rate)
                                    .arg(hz)
                                    .arg(want)));
            own = std::max(own, largestStep(data, channels, c, s.from, s.to));
        }
        for (const std::int64_t b : boundaries) {
            const double step = largestStep(data, channels, c, b - at(0.05), b + at(0.05));
            qInfo("channel %d, boundary at %.3f s: largest step %.4f, the links' own %.4f", c, double(b) / rate, step,
                  own);
            QVERIFY2(step <= own, qPrintable(QString("channel %1: a step of %2 at the boundary at %3 s, the links' own "
                                                     "largest is %4")
                                                 .arg(c)
                                                 .arg(step)
                                                 .arg(double(b) / rate)
                                                 .arg(own)));
        }
        if (fx.damaged) {
            // Where pages are lost, the sound goes on without a click.
            const double step = largestStep(data, channels, c, 0, frames);
            qInfo("channel %d: largest step %.4f over the whole stream, the tone's own %.4f", c, step, own);
            QVERIFY2(
                step <= own * 1.05,
                qPrintable(
                    QString("channel %1: a step of %2 where the tone's own largest is %3").arg(c).arg(step).arg(own)));
        }
    }
}

} // namespace

class TestOggMedia : public QObject {
    Q_OBJECT

  private slots:
    void sharedFile_data();
    void sharedFile();
    void fixture_data();
    void fixture();
    void fixtureThroughMediaRender_data() { fixture_data(); }
    void fixtureThroughMediaRender();
};

void TestOggMedia::sharedFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("basis");
    std::vector<ManifestRow> manifest;
    QVERIFY2(readManifest(manifest), "the test media's MANIFEST.md is missing");
    int rows = 0;
    for (const auto& [folder, cells] : manifest) {
        if (!isOggVorbisOrOpus(cells[3].trimmed()))
            continue;
        QString basis;
        const double seconds = manifestSeconds(cells[3].trimmed(), cells[5].trimmed(), basis);
        QVERIFY2(seconds > 0, qPrintable(folder + '/' + cells[1].trimmed() + ": no decoder's figure"));
        const QString path = folder + '/' + cells[1].trimmed();
        QTest::newRow(qPrintable(path)) << path << seconds << basis;
        ++rows;
    }
    QVERIFY2(rows >= 8, "the manifest lists fewer Ogg Vorbis and Opus files than expected");
}

void TestOggMedia::sharedFile()
{
    QFETCH(QString, path);
    QFETCH(double, seconds);
    QFETCH(QString, basis);
    QVERIFY2(QFile::exists(mediaPath(path)), qPrintable(path));
    auto opened = openPath(mediaPath(path));
    QVERIFY2(opened.source, opened.reason.c_str());
    const double played = double(framesOf(decodeAll(*opened.source), *opened.source)) / opened.source->format().rate;
    qInfo().noquote() << "ogg-table |" << path << "| plays" << played << "s | expected:" << basis;
    QVERIFY2(within(played, seconds), qPrintable(QString("plays %1 s, expected %2").arg(played).arg(basis)));
}

void TestOggMedia::fixture_data()
{
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < fixtures().size(); ++i)
        QTest::newRow(fixtures()[i].file) << int(i);
}

void TestOggMedia::fixture()
{
    QFETCH(int, index);
    const Fixture& fx = fixtures()[std::size_t(index)];
    QString basis;
    const QStringList row = manifestRow(fx.file);
    const double reference = manifestSeconds(row.value(3).trimmed(), row.value(5).trimmed(), basis);
    QVERIFY2(basis.startsWith("o"), "the fixture's manifest row has no reference decoder's figure");

    auto opened = openPath(mediaPath(fx.file));
    QVERIFY2(opened.source, opened.reason.c_str());
    Source& source = *opened.source;
    QCOMPARE(source.format(), (AudioFormat{fx.rate, fx.channels}));
    QCOMPARE(source.tags(), (Tags{"Corvane test tone", "Corvane tests"}));
    const std::int64_t length = source.length();
    const auto data = decodeAll(source, 1000);
    const std::int64_t frames = framesOf(data, source);
    const double played = double(frames) / fx.rate;
    qInfo("%s: %lld frames (%.3f s), length() %lld; %s", fx.file, static_cast<long long>(frames), played,
          static_cast<long long>(length), qPrintable(basis));
    QVERIFY2(within(played, reference), qPrintable(QString("plays %1 s, expected %2").arg(played).arg(basis)));

    double fileSeconds = 0;
    for (const FixtureLink& l : fx.links)
        fileSeconds += l.seconds;
    // The links' own lengths: what plays, unless pages are lost.
    QCOMPARE(length, std::int64_t(std::llround(fileSeconds * fx.rate)));
    if (fx.damaged)
        QVERIFY(frames < length);
    else
        QCOMPARE(frames, length);
    verifyLinksSound(fx, data, fx.rate, fx.channels);
}

void TestOggMedia::fixtureThroughMediaRender()
{
    QFETCH(int, index);
    const Fixture& fx = fixtures()[std::size_t(index)];
    QString basis;
    const QStringList row = manifestRow(fx.file);
    const double reference = manifestSeconds(row.value(3).trimmed(), row.value(5).trimmed(), basis);
    const Rendered r = render(mediaPath(fx.file));
    QCOMPARE(r.status, 0);
    QVERIFY2(r.rate > 0, "media-render wrote no readable WAV");
    const double played = double(r.data.size()) / r.channels / r.rate;
    qInfo("%s through media-render: %.3f s at %d Hz; %s", fx.file, played, r.rate, qPrintable(basis));
    QVERIFY2(within(played, reference), qPrintable(QString("renders %1 s, expected %2").arg(played).arg(basis)));
    verifyLinksSound(fx, r.data, r.rate, r.channels);
}

QTEST_GUILESS_MAIN(TestOggMedia)
#include "test_ogg_media.moc"
