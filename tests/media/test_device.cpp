// The media device end to end through its offline output: the words the
// window writes, what comes out, and the files it refuses.

#include "media/device.h"
#include "media/engine.h"
#include "media/offline.h"
#include "media/output/null_output.h"
#include "support/stderrcapture.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

using namespace corvane;
using namespace corvane::media;

namespace {

constexpr int kRate = 48000;
const int kFade = kRate * Engine::kFadeMs / 1000;

QString tmpPath(const QString& name)
{
    QDir().mkpath(CORVANE_TEST_TMP "/device");
    return QStringLiteral(CORVANE_TEST_TMP "/device/") + name;
}

// A mono 16-bit WAV whose sample i is value(i); returns the samples as the
// decoder gives them back (int16 / 32768).
std::vector<float> writeWav(const QString& path, int frames, const std::function<int(int)>& value)
{
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    std::vector<short> pcm(frames);
    std::vector<float> expect(frames);
    for (int i = 0; i < frames; ++i) {
        pcm[i] = static_cast<short>(value(i));
        expect[i] = pcm[i] / 32768.0f;
    }
    sf_writef_short(f, pcm.data(), frames);
    sf_close(f);
    return expect;
}

// Sample i of a ramp that never repeats within a few seconds: every frame
// can be told apart, so a misplaced frame shows.
int ramp(int i)
{
    return (i % 60000) - 30000;
}

std::vector<float> render(const QString& path, const std::vector<std::pair<const char*, double>>& words)
{
    OfflineRender r(path.toStdString());
    for (auto& [w, s] : words)
        r.schedule(w, s);
    if (!r.open())
        return {};
    return r.renderAll(kRate * 30);
}

std::string join(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& l : lines)
        all += l + "; ";
    return all;
}

float maxStep(const std::vector<float>& s, std::size_t from, std::size_t to)
{
    float m = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, s.size()); ++i)
        m = std::max(m, std::abs(s[i] - s[i - 1]));
    return m;
}

} // namespace

class DeviceTest : public QObject {
    Q_OBJECT
  private slots:
    void refusesWhatItDoesNotTake_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QVariant>("value"); // invalid QVariant: an empty Variant; int: an integer
        QTest::addColumn<int>("status");
        QTest::newRow("unknown id") << 99 << QVariant(QString("Play")) << int(Status::UnknownMember);
        QTest::newRow("id 0") << 0 << QVariant(QString("Play")) << int(Status::UnknownMember);
        QTest::newRow("integer word") << kCommandId << QVariant(1) << int(Status::WrongType);
        QTest::newRow("empty word") << kCommandId << QVariant() << int(Status::WrongType);
        QTest::newRow("integer path") << kPathId << QVariant(7) << int(Status::WrongType);
        QTest::newRow("lower-case word") << kCommandId << QVariant(QString("play")) << int(Status::InvalidValue);
        QTest::newRow("unknown word") << kCommandId << QVariant(QString("Eject")) << int(Status::InvalidValue);
        QTest::newRow("a word") << kCommandId << QVariant(QString("Stop")) << int(Status::Ok);
        QTest::newRow("any path") << kPathId << QVariant(QString("/no/such file")) << int(Status::Ok);
    }
    void refusesWhatItDoesNotTake()
    {
        QFETCH(int, id);
        QFETCH(QVariant, value);
        QFETCH(int, status);
        Device device(std::make_unique<NullOutput>());
        Variant v;
        if (value.typeId() == QMetaType::Int)
            v = Variant(value.toInt());
        else if (value.isValid())
            v = Variant(value.toString());
        QCOMPARE(int(device.put(id, v)), status);
        Variant out;
        QVERIFY(failed(device.get(kCommandId, &out)));
        QVERIFY(failed(device.call(kCommandId, {}, &out)));
    }

    void playsEveryFrameFromTheFirst()
    {
        const QString path = tmpPath("ramp.wav");
        const auto expect = writeWav(path, kRate, ramp);
        const auto out = render(path, {});
        QCOMPARE(out.size(), expect.size());
        QVERIFY(out == expect); // bit-exact, no fade on a start from the beginning
    }

    void pauseFadesOutAndTheSecondPauseResumesWhereItStopped()
    {
        const QString path = tmpPath("ramp-pause.wav");
        const auto expect = writeWav(path, 2 * kRate, ramp);
        const auto out = render(path, {{"Pause", 0.5}, {"Pause", 1.0}});
        const int at = kRate / 2;
        // Before the pause: untouched. During the fade: scaled down. Then silence.
        QVERIFY(std::equal(expect.begin(), expect.begin() + at, out.begin()));
        QVERIFY(std::abs(out[at + kFade / 2]) < std::abs(expect[at + kFade / 2]));
        for (int i = at + kFade; i < kRate; ++i)
            QCOMPARE(out[i], 0.0f);
        // After the resume's fade-in, the frames go on from where the fade ended.
        const int resumed = kRate + kFade;
        QCOMPARE(out[resumed + 100], expect[at + kFade + kFade + 100]);
        QCOMPARE(out.size(), expect.size() + (kRate / 2 - kFade));
    }

    void stopKeepsThePositionAndPrevGoesBackToTheFirstFrame_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("resumeFrom"); // the source frame heard after Play
        QTest::newRow("Stop then Play resumes") << "Stop" << kRate / 2 + kFade;
        QTest::newRow("Stop, Prev, Play restarts") << "Prev" << 0;
    }
    void stopKeepsThePositionAndPrevGoesBackToTheFirstFrame()
    {
        QFETCH(QString, word);
        QFETCH(int, resumeFrom);
        const QString path = tmpPath("ramp-stop.wav");
        const auto expect = writeWav(path, 2 * kRate, ramp);
        std::vector<std::pair<const char*, double>> words{{"Stop", 0.5}};
        if (word == "Prev")
            words.push_back({"Prev", 0.8});
        words.push_back({"Play", 1.0});
        const auto out = render(path, words);
        const int from = kRate + (resumeFrom == 0 ? 0 : kFade); // a resume ramps in, a restart does not
        QCOMPARE(out[from + 10], expect[resumeFrom + (resumeFrom == 0 ? 0 : kFade) + 10]);
        if (resumeFrom == 0)
            QVERIFY(std::equal(expect.begin(), expect.end(), out.begin() + kRate));
    }

    void prevWhilePlayingRestartsFromTheFirstFrameWithoutAClick()
    {
        const QString path = tmpPath("dc.wav");
        const auto expect = writeWav(path, kRate, [](int) { return 16384; });
        const auto out = render(path, {{"Prev", 0.25}, {"Play", 0.25}});
        const int at = kRate / 4;
        // The fade-out ramp, down to its last frame at zero, is the only
        // change in level: no step is larger than one ramp step (plus
        // rounding). What follows is the file's own first frame.
        const float rampStep = 0.5f / kFade;
        QVERIFY(maxStep(out, at - 10, at + kFade) <= rampStep * 1.01f);
        QCOMPARE(out[at + kFade - 1], 0.0f);
        // The restart begins at full level on frame 0, bit-exact, right
        // after the ramp (or after a little silence).
        std::size_t restart = at + kFade;
        while (restart < out.size() && out[restart] == 0.0f)
            ++restart;
        QVERIFY(restart - (at + kFade) < 512);
        QCOMPARE(out.size() - restart, expect.size());
        QVERIFY(std::equal(expect.begin(), expect.end(), out.begin() + restart));
    }

    // A seek while playing: the sound fades out where it is, then the frame
    // asked for fades in, every frame after it in order; the position heard
    // is the new one at once. No step is larger than the fades' own.
    void seekWhilePlayingFadesOutAndSoundsFromTheFrameAskedFor_data()
    {
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("expectFrom"); // the frame sounded after the seek
        QTest::newRow("forward") << kRate * 3 / 2 << kRate * 3 / 2;
        QTest::newRow("back") << kRate / 10 << kRate / 10;
        QTest::newRow("to the first frame, ramping in") << 0 << 0;
        QTest::newRow("before the first frame") << -500 << 0;
    }
    void seekWhilePlayingFadesOutAndSoundsFromTheFrameAskedFor()
    {
        QFETCH(int, target);
        QFETCH(int, expectFrom);
        const QString path = tmpPath("ramp-seek.wav");
        const auto expect = writeWav(path, 2 * kRate, ramp);
        OfflineRender r(path.toStdString());
        QVERIFY(r.open());
        const int at = kRate / 2;
        std::vector<float> out(static_cast<std::size_t>(4 * kRate));
        QCOMPARE(r.render(out.data(), at), std::int64_t{at});
        r.device().seek(target);
        QCOMPARE(r.device().heardFrame(), std::int64_t{expectFrom}); // at once, before it is carried out
        r.device().waitIdle();
        QCOMPARE(r.device().heardFrame(), std::int64_t{expectFrom});
        QCOMPARE(r.state(), State::Playing);
        const std::int64_t rest = r.render(out.data() + at, 4 * kRate - at);
        out.resize(static_cast<std::size_t>(at + rest));

        QVERIFY(std::equal(expect.begin(), expect.begin() + at, out.begin()));
        // The fade out, then the frames from the one asked for, ramping in.
        QCOMPARE(out.size(), std::size_t(at + kFade + 2 * kRate - expectFrom));
        const std::size_t from = at + kFade;
        QVERIFY(std::equal(expect.begin() + expectFrom + kFade, expect.end(), out.begin() + from + kFade));
        QVERIFY(std::abs(out[from + kFade / 2]) < std::abs(expect[expectFrom + kFade / 2]));
        const float peak = std::max(std::abs(expect[at]), std::abs(expect[expectFrom]));
        QVERIFY(maxStep(out, at - 10, from + kFade + 10) <= peak / kFade * 1.01f + 1.0f / 32768);
    }

    // Paused, a seek stays paused at the frame asked for; the second Pause
    // resumes from it. Stopped or at the end, a seek does nothing: Play after
    // Stop goes on from where it stopped.
    void seekWhilePausedMovesThePauseAndWhileStoppedDoesNothing_data()
    {
        QTest::addColumn<QString>("halt");
        QTest::addColumn<int>("resumeFrom");
        QTest::newRow("paused") << "Pause" << kRate;
        QTest::newRow("stopped") << "Stop" << kRate / 4 + kFade;
    }
    void seekWhilePausedMovesThePauseAndWhileStoppedDoesNothing()
    {
        QFETCH(QString, halt);
        QFETCH(int, resumeFrom);
        const QString path = tmpPath("ramp-seek-halted.wav");
        const auto expect = writeWav(path, 2 * kRate, ramp);
        OfflineRender r(path.toStdString());
        r.schedule(halt.toStdString(), 0.25);
        r.schedule(halt == "Pause" ? "Pause" : "Play", 1.0);
        QVERIFY(r.open());
        std::vector<float> out(static_cast<std::size_t>(4 * kRate));
        QCOMPARE(r.render(out.data(), kRate / 2), std::int64_t{kRate / 2});
        const State halted = r.state();
        const std::int64_t before = r.device().heardFrame();
        r.device().seek(kRate);
        r.device().waitIdle();
        QCOMPARE(r.state(), halted);
        QCOMPARE(r.device().heardFrame(), halt == "Pause" ? std::int64_t{kRate} : before);
        const std::int64_t rest = r.render(out.data() + kRate / 2, 4 * kRate - kRate / 2);
        out.resize(static_cast<std::size_t>(kRate / 2 + rest));
        for (int i = kRate / 4 + kFade; i < kRate; ++i)
            QCOMPARE(out[i], 0.0f);
        // The resume ramps in from the frame it goes on from.
        QVERIFY(std::equal(expect.begin() + resumeFrom + kFade, expect.end(), out.begin() + kRate + kFade));
    }

    void closeFadesOutAndEndsTheSound()
    {
        const QString path = tmpPath("dc-close.wav");
        writeWav(path, kRate, [](int) { return 16384; });
        const auto out = render(path, {{"Close", 0.25}, {"Play", 0.5}});
        const float rampStep = 0.5f / kFade;
        QVERIFY(maxStep(out, 0, out.size()) <= rampStep * 1.01f);
        for (std::size_t i = kRate / 4 + kFade; i < out.size(); ++i)
            QCOMPARE(out[i], 0.0f); // Play with nothing open does nothing
    }

    void playsAgainAfterTheEndOnlyAfterPrev()
    {
        const QString path = tmpPath("ramp-end.wav");
        const auto expect = writeWav(path, kRate / 4, ramp);
        const auto out = render(path, {{"Play", 0.5}, {"Prev", 1.0}, {"Play", 1.0}});
        QCOMPARE(out.size(), std::size_t(kRate + kRate / 4));
        for (int i = kRate / 4; i < kRate; ++i)
            QCOMPARE(out[i], 0.0f); // Play at the end does nothing
        QVERIFY(std::equal(expect.begin(), expect.end(), out.begin() + kRate));
    }

    void refusesWhatItCannotPlayAndStaysUsable_data()
    {
        QTest::addColumn<QString>("path");
        QDir().mkpath(tmpPath("a-folder"));
        const QString fifo = tmpPath("fifo");
        ::unlink(fifo.toUtf8().constData());
        ::mkfifo(fifo.toUtf8().constData(), 0600);
        const QString empty = tmpPath("empty.wav");
        QFile(empty).open(QIODevice::WriteOnly);
        const QString garbage = tmpPath("garbage.mp3");
        QFile g(garbage);
        g.open(QIODevice::WriteOnly);
        g.write("0123456789");
        g.close();
        QTest::newRow("missing") << tmpPath("no-such-file.wav");
        QTest::newRow("empty path") << "";
        QTest::newRow("folder") << tmpPath("a-folder");
        QTest::newRow("fifo without writer") << fifo;
        QTest::newRow("device") << "/dev/zero";
        QTest::newRow("empty file") << empty;
        QTest::newRow("ten bytes of garbage") << garbage;
    }
    void refusesWhatItCannotPlayAndStaysUsable()
    {
        QFETCH(QString, path);
        const QString good = tmpPath("good.wav");
        const auto expect = writeWav(good, 1000, ramp);
        Device device(std::make_unique<NullOutput>());
        QCOMPARE(device.put(kPathId, Variant(path)), Status::Ok);
        QCOMPARE(device.put(kCommandId, Variant("Open")), Status::Ok);
        QCOMPARE(device.put(kCommandId, Variant("Play")), Status::Ok);
        device.waitIdle();
        QCOMPARE(stateName(device.engine().state()), "Closed");
        // The next good file opens as if nothing had happened.
        device.put(kPathId, Variant(good));
        device.put(kCommandId, Variant("Open"));
        device.waitIdle();
        QCOMPARE(stateName(device.engine().state()), "Stopped");
    }

    // A file opened beforehand (a probe) is taken by the next Open of its
    // path, once, in place of opening the path again; an Open of another
    // path opens that one. The file itself is gone before the Open, so only
    // the source handed over can open.
    void takesTheSourceOfferedForItsPath_data()
    {
        QTest::addColumn<bool>("samePath");
        QTest::addColumn<QString>("state");
        QTest::newRow("the path offered: taken") << true << "Stopped";
        QTest::newRow("another path: opened itself") << false << "Closed";
    }
    void takesTheSourceOfferedForItsPath()
    {
        QFETCH(bool, samePath);
        QFETCH(QString, state);
        const QString path = tmpPath("offered.wav");
        writeWav(path, 4800, ramp);
        OpenResult opened = openSource(QFile::encodeName(path).toStdString());
        QVERIFY(opened.source);
        QVERIFY(QFile::remove(path));
        Device device(std::make_unique<NullOutput>());
        device.setReportsFailures(false);
        StderrCapture err(tmpPath("stderr.txt"));
        device.offer(QFile::encodeName(path).toStdString(), std::move(opened.source));
        device.put(kPathId, Variant(samePath ? path : tmpPath("other missing.wav")));
        device.put(kCommandId, Variant("Open"));
        device.waitIdle();
        QCOMPARE(QString(stateName(device.state())), state);
        // Once only: the next Open of the path looks for the file.
        device.put(kCommandId, Variant("Close"));
        device.put(kPathId, Variant(path));
        device.put(kCommandId, Variant("Open"));
        device.waitIdle();
        QCOMPARE(QString(stateName(device.state())), QStringLiteral("Closed"));
        QCOMPARE(err.text(), QString()); // the owner says what failed
    }

    void theEngineEndsWithoutWaitingForAFadeNobodyRenders()
    {
        const QString path = tmpPath("short.wav");
        writeWav(path, 1000, ramp);
        OfflineRender r(path.toStdString());
        QVERIFY(r.open());
        QCOMPARE(r.renderAll().size(), std::size_t(1000));
        QCOMPARE(stateName(r.state()), "Ended");
        // An offline output has no one rendering once the driver stops; the
        // engine must still end, without waiting out a fade nobody renders.
        QVERIFY(r.device().engine().shutdown(std::chrono::seconds(5)));
    }

    // The owner hears of every open, refusal and change of state, in order,
    // including the sound running out on its own.
    void tellsItsListenerWhatHappened()
    {
        const QString good = tmpPath("events.wav");
        writeWav(good, 4800, ramp);
        std::mutex m;
        std::vector<std::string> seen;
        Device device(std::make_unique<NullOutput>());
        device.setListener([&](const DeviceEvent& e) {
            std::string line;
            switch (e.kind) {
            case DeviceEvent::Kind::Opened:
                line = "opened " + std::to_string(e.format.rate) + "/" + std::to_string(e.format.channels);
                break;
            case DeviceEvent::Kind::OpenFailed:
                line = "failed: " + e.reason;
                break;
            case DeviceEvent::Kind::StateChanged:
                line = stateName(e.state);
                break;
            case DeviceEvent::Kind::NoOutput:
                line = "no output: " + e.reason;
                break;
            case DeviceEvent::Kind::VolumeChanged:
                line = "volume " + std::to_string(e.volume);
                break;
            }
            std::lock_guard lock(m);
            seen.push_back(line);
        });
        for (const char* w : {"Close", "Open", "Play", "Pause", "Stop"}) {
            if (std::string(w) == "Open")
                device.put(kPathId, Variant(tmpPath("missing.wav")));
            QCOMPARE(device.put(kCommandId, Variant(w)), Status::Ok);
        }
        device.put(kPathId, Variant(good));
        device.put(kCommandId, Variant("Open"));
        device.put(kCommandId, Variant("Play"));
        device.put(kCommandId, Variant("Pause"));
        device.waitIdle();
        QCOMPARE(device.state(), State::Paused);
        device.setVolume(0.5);
        QCOMPARE(device.volume(), 0.5);
        device.setVolume(7.0);
        QCOMPARE(device.volume(), 1.0);
        std::lock_guard lock(m);
        const std::vector<std::string> expect{"failed: the file does not exist", "opened 48000/1", "Stopped", "Playing",
                                              "Paused"};
        QCOMPARE(QString::fromStdString(join(seen)), QString::fromStdString(join(expect)));
    }

    void choosesTheDecoderByContentNotByName()
    {
        const QString path = tmpPath("really-a-wav.mid");
        const auto expect = writeWav(path, 4800, ramp);
        QVERIFY(render(path, {}) == expect);
    }

    void socketIsRefused()
    {
        const QString path = tmpPath("sock");
        ::unlink(path.toUtf8().constData());
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.toUtf8().constData(), sizeof addr.sun_path - 1);
        QCOMPARE(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        OfflineRender r(path.toStdString());
        QVERIFY(!r.open());
        ::close(s);
    }
};

QTEST_GUILESS_MAIN(DeviceTest)
#include "test_device.moc"
