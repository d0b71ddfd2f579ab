// Seeking from the desktop's media controls, heard where the listener is:
// the real program on a private desktop, driven by playerctl and by a raw
// SetPosition call, playing into the null sink of a private PulseAudio and
// of a private PipeWire, on a WAV, a FLAC, an MP3 and a MIDI file at
// 44.1 kHz (the sink runs at 48 kHz).
//
// For each seek: the Seeked signal and the position MPRIS reports then; the
// sound after it, found in the file by cross-correlation, starts within
// 10 ms of the frame Seeked named; no step at the seek is above the sound's
// own and the fades'. A stale track id changes nothing; a place past the
// end is the end, where the sound stops.

#include "media/sources/midi.h"
#include "support/atsink.h"
#include "support/desktop.h"
#include "support/player.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

#include <sndfile.h>

using Clock = std::chrono::steady_clock;
using namespace atsink;

namespace {

constexpr int kFileRate = 44100;
constexpr double kSeconds = 40;
constexpr qlonglong kS = 1000000;
constexpr int kFadeMs = 5;

QString tmpPath(const QString& name)
{
    return QStringLiteral(CORVANE_TEST_TMP "/e2e-seek/") + name;
}

// 24 sines at irregular frequencies between 200 and 800 Hz: sound like a
// band of noise, whose every stretch of 100 ms is unlike any other (its
// correlation with itself falls off within 2 ms and never comes back near
// 1), and whose steps stay small, so that a click shows. Peak below 0.6.
double band(std::int64_t i, int rate)
{
    const double t = double(i) / rate;
    double sum = 0;
    for (int k = 0; k < 24; ++k) {
        const double hz = 200 + 600 * std::fmod(k * 0.6180339887, 1.0);
        sum += std::sin(2 * M_PI * std::fmod(hz * t, 1.0) + k * 2.399963);
    }
    return 0.025 * sum;
}

// A note every 20 ticks (at 96 ticks a beat and 120 beats a minute, 104 ms),
// each 18 ticks long, on a pitch that wanders without repeating soon: no two
// stretches sound alike. A woodblock (program 115), without reverb and
// chorus (controllers 91 and 93 at 0), all of which a seek chases: its notes
// die away within a few tens of milliseconds, so what sounds after a seek
// is soon what sounds there from the start.
QByteArray wanderingNotes(int notes)
{
    QByteArray events = QByteArray::fromHex("00b05b0000b05d0000c073");
    for (int i = 0; i < notes; ++i) {
        const char pitch = char(48 + (i * 17) % 37);
        events += QByteArray::fromHex(i == 0 ? "00" : "02") + char(0x90) + pitch + char(100);
        events += char(18) + char(0x80) + pitch + char(64);
    }
    events += QByteArray::fromHex("00ff2f00");
    QByteArray file = QByteArray::fromHex("4d546864000000060000000100604d54726b");
    const auto n = quint32(events.size());
    file += char(n >> 24);
    file += char(n >> 16);
    file += char(n >> 8);
    file += char(n);
    return file + events;
}

// A file's left channel at the sink's 48 kHz (linear interpolation: enough
// to find a stretch by cross-correlation) and, at each of those frames, the
// step between the two frames of the file's own rate around it: the steps
// the sound has of its own, which interpolation would understate.
struct Heard {
    std::vector<float> sound, steps;
};

Heard leftAt48(const std::vector<float>& all, int channels, int rate)
{
    const auto frames = std::int64_t(all.size()) / channels;
    Heard h;
    h.sound.resize(std::size_t(double(frames) * kRate / rate));
    h.steps.resize(h.sound.size());
    for (std::size_t i = 0; i < h.sound.size(); ++i) {
        const double x = double(i) * rate / kRate;
        const auto k = std::int64_t(x);
        const double a = all[std::size_t(k * channels)];
        const double b = k + 1 < frames ? all[std::size_t((k + 1) * channels)] : a;
        h.sound[i] = float(a + (b - a) * (x - double(k)));
        h.steps[i] = float(std::fabs(b - a));
    }
    return h;
}

// What the program plays from `file` from its first frame, through its own
// offline path (media-render), at the sink's rate.
Heard reference(const QString& file)
{
    const QString out = file + ".render.wav";
    QProcess render;
    render.setProcessChannelMode(QProcess::ForwardedChannels);
    render.start(CORVANE_BINARY_DIR "/media-render", {file, out});
    if (!render.waitForFinished(120000) || render.exitCode() != 0)
        return {};
    SF_INFO info{};
    SNDFILE* f = sf_open(QFile::encodeName(out).constData(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<float> all(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    return leftAt48(all, info.channels, info.samplerate);
}

// What a MIDI file sounds like after a seek to `frame` (at kMidiRate): not
// what it sounds like there from the start, since the notes begun before it
// are not played again. `length` frames of the sink's, at their place in
// the file, silence before.
Heard midiFrom(const QString& file, std::int64_t frame, std::size_t length)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    auto opened =
        corvane::media::openMidi({reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())});
    if (!opened.source || !opened.source->seek(frame))
        return {};
    // Long enough to reach past the next seek of the row.
    std::vector<float> pcm(2 * 4 * corvane::media::kMidiRate);
    pcm.resize(2 * std::size_t(opened.source->read(pcm.data(), 4 * corvane::media::kMidiRate)));
    const Heard after = leftAt48(pcm, 2, corvane::media::kMidiRate);
    Heard out{std::vector<float>(length), std::vector<float>(length)};
    const auto at = std::min(length, std::size_t(frame * kRate / corvane::media::kMidiRate));
    const std::size_t n = std::min(after.sound.size(), length - at);
    std::copy_n(after.sound.begin(), n, out.sound.begin() + std::ptrdiff_t(at));
    std::copy_n(after.steps.begin(), n, out.steps.begin() + std::ptrdiff_t(at));
    return out;
}

qlonglong framesOfUs(qlonglong us)
{
    return us * kRate / kS;
}

} // namespace

// What the player announces on the bus: the Seeked signals.
class SeekListener : public QObject {
    Q_OBJECT
  public:
    QList<qlonglong> seeks;
  public slots:
    void seeked(qlonglong position) { seeks << position; }
};

class SeekAtSinkTest : public QObject {
    Q_OBJECT

    PrivateDesktop desktop_;
    PlayerWindow app_{desktop_};
    Servers servers_;
    std::unique_ptr<TimedRecorder> rec_;
    std::int64_t launched_ = 0;
    SeekListener listener_;
    QMap<QString, QString> files_;
    QMap<QString, Heard> references_;
    QString kind_;    // the row's file
    Heard sinceSeek_; // MIDI: what the file sounds like after the row's last seek

    QDBusConnection bus() { return QDBusConnection::connectToBus(desktop_.busAddress(), "seek-test"); }
    QString playerctl(const QStringList& args)
    {
        return desktop_.run("playerctl", QStringList{"--player=corvane"} + args).trimmed();
    }
    QVariant property(const char* name)
    {
        QDBusMessage get = QDBusMessage::createMethodCall("org.mpris.MediaPlayer2.corvane", "/org/mpris/MediaPlayer2",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QString("org.mpris.MediaPlayer2.Player") << QString(name);
        QDBusPendingCall pending = bus().asyncCall(get, 10000);
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 15000) || pending.isError())
            return {};
        return pending.reply().arguments().value(0).value<QDBusVariant>().variant();
    }
    bool setPosition(const QString& track, qlonglong position)
    {
        QDBusMessage call = QDBusMessage::createMethodCall("org.mpris.MediaPlayer2.corvane", "/org/mpris/MediaPlayer2",
                                                           "org.mpris.MediaPlayer2.Player", "SetPosition");
        call << QVariant::fromValue(QDBusObjectPath(track)) << position;
        QDBusPendingCall pending = bus().asyncCall(call, 10000);
        const bool answered = QTest::qWaitFor([&] { return pending.isFinished(); }, 15000);
        if (answered && pending.isError())
            qWarning("SetPosition(%s, %lld): %s", qPrintable(track), position, qPrintable(pending.error().message()));
        return answered && !pending.isError();
    }

    // Where the recording from `from` on lies in the file, as an offset:
    // recording frame r is the file's (48 kHz) frame r + offset. Searched
    // near `guess` (the file's frame at `from`), within `within` frames.
    std::int64_t mapping(const std::vector<float>& ref, std::int64_t from, std::int64_t guess, std::int64_t within)
    {
        const auto heard = rec_->slice(from, from + 100 * kMs);
        const Match m = locate(ref, heard, guess, within);
        float peak = 0;
        for (float v : heard)
            peak = std::max(peak, std::fabs(v));
        qInfo("  the recording at %.3f s (peak %.3f) is the file at %.3f s (score %.3f)", double(from) / kRate,
              double(peak), double(m.offset) / kRate, m.score);
        return m.score > 0.8 ? m.offset - from : INT64_MIN;
    }

    // Judges a seek made at `t` from where the file was heard at `before`
    // (MPRIS's position then, microseconds) to `target` (Seeked's).
    void verifySeekHeard(Clock::time_point t, qlonglong before, qlonglong target)
    {
        // The old sound: for MIDI after a seek, not the file as it plays
        // from the start, which a fresh synth's sound need not match there
        // sample for sample, but the file as after that seek.
        const Heard& ref = sinceSeek_.sound.empty() ? references_[kind_] : sinceSeek_;
        const std::int64_t at = rec_->frameAt(t);
        QVERIFY(at >= 0);
        const auto late = std::int64_t(kSilentWithinMs) * kMs;
        if (!kJudgesTiming) {
            // A sanitizer build, several times slower, has no time to spare
            // for the search while the file plays on: the sound goes on.
            if (rec_->waitAbove(at + late, 1e-3f) < 0)
                QFAIL(qPrintable(QString("no sound after the seek: %1 s recorded past it; the player says %2 at %3 s")
                                     .arg(double(rec_->frames() - at) / kRate, 0, 'f', 2)
                                     .arg(property("PlaybackStatus").toString())
                                     .arg(double(property("Position").toLongLong()) / kS, 0, 'f', 2)));
            return;
        }
        // The file after the seek: for MIDI, without the notes begun before it.
        Heard midi;
        if (kind_ == "MIDI")
            midi = midiFrom(files_[kind_], std::llround(double(target) * corvane::media::kMidiRate / kS),
                            ref.sound.size());
        const Heard& fresh = kind_ == "MIDI" ? midi : ref;
        QVERIFY(fresh.sound.size() == ref.sound.size());
        const std::int64_t old = mapping(ref.sound, at - 120 * kMs, framesOfUs(before) - 120 * kMs, kRate);
        // The new sound, looked for once the seek should sound. Through a
        // PulseAudio service that reads whole cycles (pipewire-pulse) a
        // restart goes to the first cycle it has surely not read, further
        // ahead the slower its replies come: on a busy machine the seek may
        // be heard later, after the fade and silence. While the place looked
        // at is still wholly silent, it is looked at again later, up to
        // twice the bound; sound there that is not the file's fails at once.
        std::int64_t wait = late, now = INT64_MIN;
        for (;; wait += 100 * kMs) {
            now = mapping(fresh.sound, at + wait + 50 * kMs, framesOfUs(target) + wait + 50 * kMs, wait + kRate / 5);
            if (now != INT64_MIN || wait + 100 * kMs > 2 * late)
                break;
            const auto there = rec_->slice(at + wait + 50 * kMs, at + wait + 150 * kMs);
            if (std::any_of(there.begin(), there.end(), [](float v) { return v != 0.0f; }))
                break;
        }
        QVERIFY2(old != INT64_MIN && now != INT64_MIN, "the sound before or after the seek is not the file's");
        // Where the new sound begins: the old one heard fading out over
        // the fade's length and the new one fading in right after, at the
        // place that leaves the least error against the file.
        const std::int64_t first = at - 20 * kMs;
        const auto heard = rec_->slice(first, at + wait + 50 * kMs);
        auto file = [&](std::int64_t r, std::int64_t shift, const Heard& from) {
            const auto i = std::clamp<std::int64_t>(r + shift, 0, std::int64_t(from.sound.size()) - 1);
            return double(from.sound[std::size_t(i)]);
        };
        const std::int64_t fade = kFadeMs * kMs;
        std::vector<double> oldErr(heard.size() + 1), newErr(heard.size() + 1); // prefix sums
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const std::int64_t r = first + std::int64_t(i);
            oldErr[i + 1] = oldErr[i] + std::pow(heard[i] - file(r, old, ref), 2);
            newErr[i + 1] = newErr[i] + std::pow(heard[i] - file(r, now, fresh), 2);
        }
        std::vector<double> costs(heard.size(), HUGE_VAL);
        double best = HUGE_VAL;
        for (std::size_t j = std::size_t(fade); j + std::size_t(fade) <= heard.size(); ++j) {
            double cost = oldErr[j - std::size_t(fade)] + (newErr[heard.size()] - newErr[j + std::size_t(fade)]);
            for (std::int64_t k = -fade; k < fade; ++k) {
                const std::int64_t r = first + std::int64_t(j) + k;
                const double g = double(std::abs(k)) / double(fade);
                const double model = k < 0 ? g * file(r, old, ref) : g * file(r, now, fresh);
                cost += std::pow(heard[j + std::size_t(k)] - model, 2);
            }
            costs[j] = cost;
            best = std::min(best, cost);
        }
        // Where silence meets silence (a MIDI file between notes) the place
        // cannot be heard, and any place there fits as well: the one nearest
        // the frame asked for is taken among those that fit (almost) best.
        std::size_t change = 0;
        std::int64_t nearest = INT64_MAX;
        for (std::size_t j = 0; j < costs.size(); ++j) {
            const std::int64_t off = std::abs(first + std::int64_t(j) + now - framesOfUs(target));
            if (costs[j] <= best * 1.0001 + 1e-6 && off < nearest) {
                nearest = off;
                change = j;
            }
        }
        const std::int64_t junction = first + std::int64_t(change);
        const double offMs = double(junction + now - framesOfUs(target)) / kMs;
        qInfo("  heard %.1f ms after the call; the new sound starts %.1f ms from the frame Seeked named",
              double(junction - at) / kMs, offMs);
        QVERIFY2(std::fabs(offMs) <= 10.0, qPrintable(QString("%1 ms off").arg(offMs)));
        // No click: no step above the file's own steps on either side, and
        // what the fades add.
        const auto around = rec_->slice(junction - 30 * kMs, junction + 30 * kMs);
        const double allowed = std::max(allowedAround(ref, junction + old - 30 * kMs, junction + old + 30 * kMs),
                                        allowedAround(fresh, junction + now - 30 * kMs, junction + now + 30 * kMs));
        qInfo("  largest step %.4f (allowed %.4f)", largestStep(around), allowed);
        if (kJudgesTiming)
            QVERIFY(largestStep(around) <= allowed);
        if (kind_ == "MIDI")
            sinceSeek_ = std::move(midi);
    }

    // The largest step allowed at an edge within the file's frames [begin,
    // end): the file's own steps there (with a fifth more for what the
    // server's resampler overshoots on a woodblock's attack), and what a
    // fade from its peak there adds.
    static double allowedAround(const Heard& ref, std::int64_t begin, std::int64_t end)
    {
        const auto size = std::int64_t(ref.sound.size());
        const auto from = std::size_t(std::clamp<std::int64_t>(begin, 0, size));
        const auto to = std::size_t(std::clamp<std::int64_t>(end, std::int64_t(from), size));
        double peak = 0, own = 0;
        for (std::size_t i = from; i < to; ++i) {
            peak = std::max(peak, double(std::fabs(ref.sound[i])));
            own = std::max(own, double(ref.steps[i]));
        }
        return own * 1.2 + peak / (kFadeMs * kMs);
    }

  private slots:
    void initTestCase()
    {
        for (const char* tool : {"Xvfb", "icewm", "xdotool", "parec", "pacat", "playerctl", "lame"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QFAIL(qPrintable(QString("needs %1 (scripts/deps.txt)").arg(tool)));
        QVERIFY(desktop_.start());
        if (!servers_.start())
            QSKIP("needs pulseaudio or pipewire");
        QVERIFY(bus().connect("org.mpris.MediaPlayer2.corvane", "/org/mpris/MediaPlayer2",
                              "org.mpris.MediaPlayer2.Player", "Seeked", &listener_, SLOT(seeked(qlonglong))));
        // The files: the band of sines at 44.1 kHz in three containers, and
        // notes for MIDI.
        const QString wav = tmpPath("band.wav");
        writeSignal(wav, kFileRate, kSeconds, [](std::int64_t i) { return band(i, kFileRate); });
        files_["WAV"] = wav;
        {
            SF_INFO in{};
            SNDFILE* from = sf_open(QFile::encodeName(wav).constData(), SFM_READ, &in);
            SF_INFO outInfo{};
            outInfo.samplerate = kFileRate;
            outInfo.channels = 1;
            outInfo.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
            SNDFILE* to = sf_open(QFile::encodeName(tmpPath("band.flac")).constData(), SFM_WRITE, &outInfo);
            QVERIFY(from && to);
            std::vector<float> all(std::size_t(in.frames));
            sf_readf_float(from, all.data(), in.frames);
            sf_writef_float(to, all.data(), in.frames);
            sf_close(from);
            sf_close(to);
        }
        files_["FLAC"] = tmpPath("band.flac");
        QProcess lame;
        lame.start("lame", {"--quiet", "-b", "192", wav, tmpPath("band.mp3")});
        QVERIFY(lame.waitForFinished(120000) && lame.exitCode() == 0);
        files_["MP3"] = tmpPath("band.mp3");
        QFile midi(tmpPath("notes.mid"));
        QVERIFY(midi.open(QIODevice::WriteOnly));
        midi.write(wanderingNotes(int(kSeconds / 0.104)));
        midi.close();
        files_["MIDI"] = midi.fileName();
        for (auto it = files_.cbegin(); it != files_.cend(); ++it) {
            references_[it.key()] = reference(it.value());
            QVERIFY2(references_[it.key()].sound.size() > std::size_t(35 * kRate), qPrintable(it.key()));
        }
    }

    void init()
    {
        QFETCH(QString, server);
        ATSINK_USE(servers_, server);
        rec_ = std::make_unique<TimedRecorder>();
        QVERIFY(rec_->start(PrivateSoundServer::kSink));
        QVERIFY(app_.launch(servers_.address(server)));
        launched_ = rec_->frames();
        listener_.seeks.clear();
    }

    void cleanup()
    {
        app_.kill();
        rec_.reset();
    }

    void cleanupTestCase() { servers_.stop(); }

    void seeksAreHeardWhereTheyGo_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("kind");
        for (const QString& server : Servers::rows())
            for (const char* kind : {"WAV", "FLAC", "MP3", "MIDI"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(server, kind))) << server << kind;
    }
    void seeksAreHeardWhereTheyGo()
    {
        QFETCH(QString, kind);
        kind_ = kind;
        sinceSeek_ = {};
        playerctl({"open", QUrl::fromLocalFile(files_[kind]).toString(QUrl::FullyEncoded)});
        const std::int64_t began = rec_->waitAbove(launched_, 0.05f);
        QVERIFY2(began >= 0, "no sound arrived");
        QVERIFY(rec_->waitUntil(began + kRate));
        QCOMPARE(property("CanSeek"), QVariant(true));
        const QString track = playerctl({"metadata", "mpris:trackid"}).remove('\'');
        const qlonglong length = playerctl({"metadata", "mpris:length"}).toLongLong();
        QVERIFY(length > 35 * kS);

        // A stale track id: nothing changes, the sound goes on (from the
        // start, where it is the file's as it plays from there).
        const qlonglong first = property("Position").toLongLong();
        const std::int64_t at = rec_->frameAt(Clock::now());
        QVERIFY(setPosition("/corvane/track/0", 20 * kS));
        QVERIFY(property("Position").toLongLong() >= first);
        const Heard& ref = references_[kind];
        if (kJudgesTiming) {
            const std::int64_t old = mapping(ref.sound, at - 120 * kMs, framesOfUs(first) - 120 * kMs, kRate);
            QVERIFY(rec_->waitUntil(at + kRate / 2));
            const std::int64_t still = mapping(ref.sound, at + kRate / 3, old + at + kRate / 3, kRate / 5);
            QVERIFY2(old != INT64_MIN && std::abs(still - old) <= 10 * kMs, "the sound jumped at a stale SetPosition");
        }

        struct Seek {
            QStringList playerctl;
            qlonglong to; // absolute, else by
            bool absolute;
        };
        const Seek seeks[] = {{{"position", "30"}, 30 * kS, true},
                              {{"position", "5-"}, -5 * kS, false},
                              {{"position", "5+"}, 5 * kS, false}};
        for (const Seek& s : seeks) {
            qInfo("%s", qPrintable(s.playerctl.join(' ')));
            const qlonglong before = property("Position").toLongLong();
            const int seen = int(listener_.seeks.size());
            const Clock::time_point t = Clock::now();
            playerctl(s.playerctl);
            QTRY_COMPARE(int(listener_.seeks.size()), seen + 1);
            const qlonglong target = listener_.seeks.last();
            if (s.absolute)
                QCOMPARE(target, s.to);
            else // from where it was heard when asked: a little later than `before`
                // (Position is right to a few ms: one read a moment later
                // may say a fraction of a millisecond less.)
                QVERIFY2(target >= before + s.to - 5000 && target < before + s.to + strictOr(kS, 3 * kS),
                         qPrintable(QString("from %1 to %2").arg(before).arg(target)));
            const qlonglong reported = property("Position").toLongLong();
            QVERIFY2(reported >= target && reported < target + strictOr(kS, 3 * kS),
                     qPrintable(QString("Position %1 after a seek to %2").arg(reported).arg(target)));
            verifySeekHeard(t, before, target);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(rec_->waitUntil(rec_->frameAt(Clock::now()) + kRate / 4));
        }

        // Past the end: the end, where the sound stops.
        const qlonglong end = property("Position").toLongLong();
        const int seen = int(listener_.seeks.size());
        const Clock::time_point t = Clock::now();
        QVERIFY(setPosition(track, length + 10 * kS));
        QTRY_COMPARE(int(listener_.seeks.size()), seen + 1);
        QCOMPARE(listener_.seeks.last(), length);
        const std::int64_t edge = framesOfUs(end); // about the file's frame heard then
        verifyEdge(*rec_, t, "SetPosition past the end", false,
                   allowedAround(ref, edge - 50 * kMs, edge + std::int64_t(kSilentWithinMs + 350) * kMs), "the call");
        QTRY_COMPARE(playerctl({"status"}), QStringLiteral("Stopped"));
        QCOMPARE(listener_.seeks.size(), seen + 1); // and nothing more
    }
};

QTEST_GUILESS_MAIN(SeekAtSinkTest)
#include "test_seek_at_sink.moc"
