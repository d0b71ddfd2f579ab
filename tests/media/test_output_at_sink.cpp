// The media device through its real output into a real sound server, judged
// where the listener is: a null sink's monitor, recorded by a separate
// process. Every test runs against PulseAudio, against PipeWire (with
// pipewire-pulse and WirePlumber) through the PulseAudio output, and through
// our own PipeWire output into a PipeWire whose cycle is set as a desktop
// sets it; the edges and the end of a file there at 1024 and 2048 frames,
// with a second client that shortens the cycle, and from a 44.1 kHz file
// too (see Servers). Each server is started privately.
//
// At every transport edge the largest step between samples at the sink is
// no larger than the signal's own (plus the fade's slope), and the sound is
// gone soon after the word (see kSilentWithinMs); a pause resumes where it
// halted, to the frame, and the end of a file is heard whole, sample for
// sample, for files at 8, 22.05, 44.1, 48 and 96 kHz and a MIDI file (the
// sink at 48 kHz); the stream shows who it is and its volume in the server,
// follows the server's routing, and costs no wake-ups while nothing sounds.

#include "media/device.h"
#include "media/engine.h"
#include "media/offline.h"
#include "robustness/midi_fixtures.h"
#include "support/atsink.h"
#include "support/stderrcapture.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <pulse/volume.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

using namespace corvane;
using namespace corvane::media;
using namespace atsink;
using Clock = std::chrono::steady_clock;

namespace {

QString tmpPath(const QString& name)
{
    return QStringLiteral(CORVANE_TEST_TMP "/at-sink/") + name;
}

const double kAllowedStep = allowedStep(Engine::kFadeMs);

// The files the rate rows play: WAVs at these rates, and a MIDI file
// (synthesised at 44.1 kHz).
const QStringList kSources{"8000", "22050", "44100", "48000", "96000", "MIDI"};

// A MIDI file of `notes` notes a semitone apart, rising, one every 19 ticks
// (99 ms) legato: no two stretches of it sound alike.
QByteArray risingNotes(int notes)
{
    using namespace robust::midi;
    QByteArray events;
    for (int k = 0; k < notes; ++k) {
        const char key = char(40 + k);
        events += vlq(0) + QByteArray("\x90", 1) + key + char(100) + vlq(19) + QByteArray("\x80", 1) + key + char(0);
    }
    return header(0, 1) + track(events + endOfTrack());
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The left channel of `path` rendered offline at the sink's rate: what the
// sink should hear.
std::vector<float> renderedLeft(const QString& path)
{
    OfflineRender r(path.toStdString(), kRate);
    if (!r.open())
        return {};
    const auto all = r.renderAll(kRate * 20);
    const auto channels = std::size_t(r.format().channels);
    std::vector<float> left(all.size() / channels);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = all[i * channels];
    return left;
}

// Context switches of this process's threads with these names.
std::uint64_t switchesOf(const std::vector<std::string>& names)
{
    std::uint64_t total = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        std::getline(comm, name);
        if (std::find(names.begin(), names.end(), name) == names.end())
            continue;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    if (d)
        closedir(d);
    return total;
}

} // namespace

class OutputAtSinkTest : public QObject {
    Q_OBJECT

    Servers servers_;
    std::vector<float> chirp_;                      // the samples of chirp.wav
    std::vector<float> risingNotes_, scale_;        // rising.mid and scale.mid as the sink should hear them
    std::map<QString, std::vector<float>> endings_; // ending-<rate>.wav as the sink should hear it

    // Each test's own, made afresh for each row: the device under test and,
    // once record() has started it, the recorder at the sink. The device is
    // closed after the test, while the recorder still runs.
    std::unique_ptr<Device> device_;
    std::unique_ptr<TimedRecorder> rec_;
    std::unique_ptr<StderrCapture> stderr_; // what the device says on stderr during the test
    std::mutex endedMutex_;
    Clock::time_point endedAt_{}; // see noteWhenEnded()

    Device& device() { return *device_; }
    TimedRecorder& rec() { return *rec_; }

    // Starts recording the sink (before the sound under test starts).
    bool record()
    {
        rec_ = std::make_unique<TimedRecorder>();
        return rec_->start(sink());
    }

    void write(const char* word) { QCOMPARE(device_->put(kCommandId, Variant(word)), Status::Ok); }

    // Opens the file `name` (written by initTestCase()).
    void open(const QString& name)
    {
        QCOMPARE(device_->put(kPathId, Variant(tmpPath(name))), Status::Ok);
        write("Open");
    }

    // Notes when the device says the sound Ended (set before the first
    // word to the device).
    void noteWhenEnded()
    {
        device_->setListener([this](const DeviceEvent& e) {
            if (e.kind == DeviceEvent::Kind::StateChanged && e.state == State::Ended) {
                std::lock_guard lock(endedMutex_);
                endedAt_ = Clock::now();
            }
        });
    }
    Clock::time_point endedAt()
    {
        std::lock_guard lock(endedMutex_);
        return endedAt_;
    }

    static QString sink() { return PrivateSoundServer::kSink; }

    // The file heard from `began` is `rendered` (the same file rendered
    // offline at the sink's rate), sample for sample to its last one (where
    // timing is judged; else it lasts as long, and a gap from a late server
    // adds at most a second). `quietAt` gets the first frame of the silence
    // after it.
    void verifyHeardAsRendered(std::int64_t began, const std::vector<float>& rendered, std::int64_t* quietAt)
    {
        const std::int64_t quiet = *quietAt = rec().waitQuiet(began, 200 * kMs);
        QVERIFY(quiet > began);
        const auto heard = rec().slice(began - 10 * kMs, quiet + 100 * kMs);
        const double heardMs = double(soundEnd(heard) - soundStart(heard)) / kMs;
        const double renderedMs = double(soundEnd(rendered) - soundStart(rendered)) / kMs;
        qInfo("heard %.2f ms of the %.2f ms rendered; largest step %.4f (rendered %.4f)", heardMs, renderedMs,
              largestStep(heard), largestStep(rendered));
        if (!kJudgesTiming) {
            QVERIFY2(heardMs >= renderedMs - 1 && heardMs <= renderedMs + 1000,
                     qPrintable(QString("heard %1 ms").arg(heardMs)));
            return;
        }
        // Where the render's first sound lies in what was heard.
        const auto first = std::int64_t(soundStart(rendered));
        const std::vector<float> opening(rendered.begin() + first, rendered.begin() + first + 20 * kMs);
        const Match m = locate(heard, opening, std::int64_t(soundStart(heard)), 5 * kMs);
        QVERIFY2(m.score > 0.999, qPrintable(QString("the start matches at %1").arg(m.score)));
        // Every sample, to within the sink's 16 bits, and silence after.
        double worst = 0;
        std::int64_t worstAt = 0;
        for (std::int64_t j = 0; j < std::int64_t(heard.size()); ++j) {
            const std::int64_t i = j - (m.offset - first);
            const double want = i >= 0 && i < std::int64_t(rendered.size()) ? rendered[std::size_t(i)] : 0.0;
            if (std::fabs(heard[std::size_t(j)] - want) > worst) {
                worst = std::fabs(heard[std::size_t(j)] - want);
                worstAt = i;
            }
        }
        qInfo("heard as rendered to within %.6f (worst at the render's frame %lld of %zu)", worst, (long long)worstAt,
              rendered.size());
        QVERIFY2(worst <= 1e-4,
                 qPrintable(
                     QString("off by %1 at the render's frame %2 of %3").arg(worst).arg(worstAt).arg(rendered.size())));
    }

    // pactl against the row's server.
    static QString pactl(const QStringList& args, int* rc = nullptr)
    {
        QProcess p;
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start("pactl", args);
        const bool done = p.waitForFinished(5000);
        if (rc)
            *rc = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

    // The server's description of our stream (pactl list sink-inputs), or
    // "" when it has none.
    static QString ourStream()
    {
        for (const QString& block : pactl({"list", "sink-inputs"}).split("\n\n"))
            if (block.contains("application.name = \"Corvane\""))
                return block;
        return {};
    }

    // Once the program's window is painted it prepares the output (as
    // main() does): through a PulseAudio server that opens a corked stream
    // ahead of the first file. Waits until the server lists it.
    void prepare()
    {
        device().prepare();
        if (QString(QTest::currentDataTag()).startsWith("PipeWireOutput"))
            return; // a stream of its own comes with the first file
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().contains("Corked: yes"), 5000);
        QVERIFY2(ourStream().contains("media.role = \"music\""), qPrintable(ourStream()));
    }

    // Plays the file `name` until its sound is heard and `seconds` more
    // have passed; the frame where it began.
    std::int64_t playUntilHeard(const QString& name, double seconds)
    {
        open(name);
        write("Play");
        const std::int64_t began = rec().waitAbove(rec().frames(), 0.05f);
        if (began >= 0)
            rec().waitUntil(began + std::int64_t(seconds * kRate));
        return began;
    }

  private slots:
    void initTestCase()
    {
        QDir().mkpath(tmpPath(""));
        if (!servers_.start())
            QSKIP("needs pulseaudio or pipewire");
        // The faults must show: no falling back (Servers::use() names the
        // row's output in CORVANE_OUTPUT).
        chirp_ = writeSignal(tmpPath("chirp.wav"), kRate, 6, chirp(kRate));
        writeSignal(tmpPath("ending.wav"), kRate, 2.3, toneFadingOut(kRate * 23 / 10, Engine::kFadeMs));
        // The same at 44.1 kHz, into the 48 kHz graph.
        const int cd = 44100, ending = cd * 23 / 10, ramp = cd * Engine::kFadeMs / 1000;
        writeSignal(tmpPath("ending 44.1 kHz.wav"), cd, 2.3, [=](std::int64_t i) {
            const double gain = i < ending - ramp ? 1.0 : double(ending - 1 - i) / double(ramp);
            return gain * sine(440, kLevel, cd)(i);
        });
        writeSignal(tmpPath("tone.wav"), kRate, 8, toneWithQuietStart());
        for (const QString& source : kSources) {
            if (source == "MIDI")
                continue;
            const int rate = source.toInt();
            writeSignal(tmpPath("chirp-" + source + ".wav"), rate, 2, chirp(rate));
            writeSignal(tmpPath("ending-" + source + ".wav"), rate, 0.5,
                        toneFadingOut(rate / 2, Engine::kFadeMs, rate));
            endings_[source] = renderedLeft(tmpPath("ending-" + source + ".wav"));
        }
        QVERIFY(writeFile(tmpPath("rising.mid"), risingNotes(20)));
        using namespace robust::midi;
        QVERIFY(writeFile(tmpPath("scale.mid"), header(0, 1) + track(notes(0, 2) + endOfTrack())));
        risingNotes_ = renderedLeft(tmpPath("rising.mid"));
        scale_ = renderedLeft(tmpPath("scale.mid"));
        QVERIFY(!risingNotes_.empty() && !scale_.empty());
        // Long enough to outlast every wait of the routing test on a slow
        // machine: their bounds add up to some 110 s.
        writeSignal(tmpPath("long tone.wav"), kRate, 150, sine(440, kLevel, kRate));
    }

    void cleanupTestCase() { servers_.stop(); }

    // Every test has a row for each server: the row's server is the one
    // played into, and a fresh device plays there.
    void init()
    {
        QFETCH(QString, server);
        ATSINK_USE(servers_, server);
        endedAt_ = {};
        stderr_ = std::make_unique<StderrCapture>(tmpPath("stderr.txt"));
        device_ = std::make_unique<Device>();
    }

    // A healthy stream is never taken for a stalled one: no restart of the
    // stall guard's in any test (its edges, the ends of files, a long cycle,
    // a client that shortens it).
    void cleanup()
    {
        if (device_) {
            write("Close");
            device_->waitIdle();
        }
        device_.reset();
        rec_.reset();
        if (!stderr_)
            return;
        const QString said = stderr_->text();
        stderr_.reset();
        std::fputs(qPrintable(said), stderr);
        QVERIFY2(!said.contains("stopped playing the stream"), "the stall guard restarted a healthy stream");
    }

    void edgeIsSilentWithoutAClick_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("edge");
        // At the PipeWire output's other cycles, one edge of each kind: a
        // fade heard out (Stop and Close are Pause's), a restart, and a new
        // stream after the fade.
        for (const QString& server : Servers::rows(true))
            for (const char* edge : {"Pause", "Stop", "Close", "restart", "Load while playing"})
                if (server == "PipeWireOutput 1024" || !server.startsWith("PipeWireOutput") ||
                    (edge != QLatin1String("Stop") && edge != QLatin1String("Close")))
                    QTest::newRow(qPrintable(QString("%1, %2").arg(server, edge))) << server << edge;
    }
    void edgeIsSilentWithoutAClick()
    {
        QFETCH(QString, server);
        QFETCH(QString, edge);
        QVERIFY(record());
        open("tone.wav");
        write("Play");
        const std::int64_t began = rec().waitAbove(0, 0.1f);
        QVERIFY2(began >= 0, "no sound arrived");
        QVERIFY(rec().waitUntil(began + kRate)); // well into the loud part

        const auto t = Clock::now();
        if (edge == "restart") {
            write("Prev");
        } else if (edge == "Load while playing") {
            write("Close");
            open("tone.wav");
            write("Play");
        } else {
            write(qPrintable(edge));
        }
        verifyEdge(rec(), t, edge, edge == "restart", kAllowedStep, "the word");
    }

    void servers_data() { Servers::addRows(); }

    // A file played from its first frame is heard from its first frame: on a
    // new stream, on the stream prepare() opened ahead, and on one that was
    // halted (Stop, Prev, Play).
    void aStartFromTheFirstFrameIsWhole_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("prepared");
        for (const QString& server : Servers::rows()) {
            QTest::newRow(qPrintable(server)) << server << false;
            if (!server.startsWith("PipeWireOutput"))
                QTest::newRow(qPrintable(server + ", prepared")) << server << true;
        }
    }
    void aStartFromTheFirstFrameIsWhole()
    {
        QFETCH(bool, prepared);
        std::size_t first = 0; // the file's first sample above the threshold
        while (std::fabs(chirp_[first]) <= 1e-3f)
            ++first;
        QVERIFY(record());
        if (prepared)
            prepare();
        if (QTest::currentTestFailed())
            return;
        open("chirp.wav");
        for (const char* how : {prepared ? "prepared stream" : "new stream", "after Stop, Prev"}) {
            if (std::string(how) == "after Stop, Prev") {
                write("Stop");
                device().waitIdle();
                QVERIFY(rec().waitQuiet(rec().frames(), 100 * kMs) >= 0);
                write("Prev");
            }
            write("Play");
            const std::int64_t began = rec().waitAbove(rec().frames(), 1e-3f);
            QVERIFY(began >= 0);
            const Match m = locate(chirp_, rec().slice(began, began + 20 * kMs), 0, kRate / 10);
            qInfo("%s: the first sound heard is the file's frame %lld (its first is %zu)", how, (long long)m.offset,
                  first);
            QVERIFY(m.score > 0.999);
            QVERIFY2(std::llabs(m.offset - std::int64_t(first)) <= strictOr(1, 5 * kMs),
                     qPrintable(QString("%1 frames of the start were lost").arg(m.offset - std::int64_t(first))));
            QVERIFY(rec().waitFrames(kRate / 2));
        }
    }

    // A column "server" and a column "source" (kSources): a row for each
    // file on each server; at the PipeWire output's other cycles, the
    // 44.1 kHz file alone.
    void sources_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("source");
        for (const QString& server : Servers::rows(true))
            for (const QString& source : kSources)
                if (!Servers::isNative(server) || server == "PipeWireOutput 1024" || source == "44100")
                    QTest::newRow(qPrintable(QString("%1, %2").arg(server, source == "MIDI" ? source : source + " Hz")))
                        << server << source;
    }

    // The sound halts at a Pause and, at the second Pause, goes on from the
    // frame where it halted: nothing of the queued sound lost or repeated,
    // whatever the file's rate.
    void pauseThenPauseGoesOnWhereItHalted_data() { sources_data(); }
    void pauseThenPauseGoesOnWhereItHalted()
    {
        QFETCH(QString, source);
        const bool midi = source == "MIDI";
        const std::vector<float>& heard = midi ? risingNotes_ : chirp_; // as the sink should hear it
        const int fileRate = midi ? 44100 : source.toInt();
        QVERIFY(record());
        const std::int64_t began = playUntilHeard(midi ? "rising.mid" : "chirp-" + source + ".wav", 0.6);
        QVERIFY2(began >= 0, "no sound arrived");
        write("Pause");
        const std::int64_t gap = rec().waitQuiet(began, 100 * kMs);
        QVERIFY2(gap >= 0, "the sound did not halt");
        QVERIFY(rec().waitUntil(gap + 300 * kMs));
        // In the sink's frames.
        const std::int64_t heardWhilePaused = device().heardFrame() * kRate / fileRate;
        write("Pause");
        const std::int64_t back = rec().waitAbove(gap + 100 * kMs, 1e-3f);
        QVERIFY2(back >= 0, "the second Pause did not resume");

        // The edges to the frame: the fade's last frames are the file's
        // frames F-2 (the last above zero) and F-1 (at zero), the resume's
        // ramp starts on F (above zero).
        const std::int64_t from = gap - 50 * kMs;
        const auto around = rec().slice(from, back + 1);
        std::int64_t silent = 0, run = 0, last = -1, first = -1;
        for (std::int64_t i = 0; i < std::int64_t(around.size()); ++i) {
            run = around[std::size_t(i)] == 0.0f ? run + 1 : 0;
            if (run > silent) {
                silent = run;
                last = from + i - run;
                first = from + i + 1;
            }
        }
        QVERIFY2(silent > 50 * kMs, "no silence between the pause and the resume");
        // Where the last stretch before the fade's end, and the first after
        // the resume's ramp, lie in the file.
        const int piece = 40 * kMs, margin = 8 * kMs;
        const Match a = locate(heard, rec().slice(last - margin - piece, last - margin), heardWhilePaused, kRate / 2);
        const Match b = locate(heard, rec().slice(first + margin, first + margin + piece), heardWhilePaused, kRate / 2);
        QVERIFY2(a.score > 0.99 && b.score > 0.99, qPrintable(QString("matches %1, %2").arg(a.score).arg(b.score)));
        const std::int64_t halted = a.offset + piece + margin + 2; // F, as the fade's end says
        const std::int64_t resumed = b.offset - margin;            // F, as the ramp's start says
        qInfo("halted before frame %lld, resumed at %lld (at the sink's rate), heard frame while paused %lld",
              (long long)halted, (long long)resumed, (long long)heardWhilePaused);
        QVERIFY2(std::llabs(resumed - halted) <= strictOr<std::int64_t>(2, 100 * kMs),
                 qPrintable(QString("resumed %1 frames away from where it halted").arg(resumed - halted)));
        // The heard frame is the file's, to its rate's frame.
        QVERIFY(std::llabs(heardWhilePaused - halted) <= strictOr<std::int64_t>(2 + kRate / fileRate, 100 * kMs));
    }

    // While it plays, heardFrame() is the frame reaching the sink.
    void heardFrameIsWhatTheSinkPlays_data() { servers_data(); }
    void heardFrameIsWhatTheSinkPlays()
    {
        QVERIFY(record());
        QVERIFY(playUntilHeard("chirp.wav", 1.0) >= 0);
        // Six readings while it plays, looked up afterwards; a stretch the
        // recorder itself lost (parec drops what it cannot hand on in time)
        // matches nowhere and is not counted.
        std::vector<std::pair<std::int64_t, std::int64_t>> readings; // heardFrame(), the sink's frame then
        for (int i = 0; i < 6; ++i) {
            const auto t = Clock::now();
            const std::int64_t heard = device().heardFrame();
            readings.push_back({heard, rec().frameAt(t)});
            QVERIFY(rec().waitFrames(kRate / 5));
        }
        // PipeWire moves in whole graph cycles: the latency it reports, and
        // its monitor, are each up to a cycle coarse.
        const std::int64_t slack = strictOr(15, 100) * kMs + 2 * Servers::cycleOf(QTest::currentDataTag());
        int matched = 0;
        for (const auto& [heard, at] : readings) {
            const int half = 20 * kMs;
            const Match m = locate(chirp_, rec().slice(at - half, at + half), heard, kRate / 2);
            if (m.score > 0.99) {
                ++matched;
                const std::int64_t playing = m.offset + half;
                qInfo("heardFrame() %lld, the sink played %lld", (long long)heard, (long long)playing);
                QVERIFY2(std::llabs(heard - playing) <= slack,
                         qPrintable(QString("%1 ms off").arg(double(heard - playing) / kMs)));
            }
        }
        QVERIFY2(matched >= 3, "the heard frame was nowhere near what the sink played");
        write("Close");
        device().waitIdle();
        QCOMPARE(device().heardFrame(), 0);
    }

    // A file that fades out by itself is heard to its last sample, whatever
    // its rate, and the device says it ended only once it has been heard.
    void theEndOfAFileIsHeardWhole_data() { sources_data(); }
    void theEndOfAFileIsHeardWhole()
    {
        QFETCH(QString, source);
        QVERIFY(record());
        noteWhenEnded();
        open(source == "MIDI" ? "scale.mid" : "ending-" + source + ".wav");
        write("Play");
        const std::int64_t began = rec().waitAbove(rec().frames(), 1e-3f);
        QVERIFY(began >= 0);
        // The stream goes at the sink's rate, whatever the file's: the
        // output told the engine what it is.
        QCOMPARE(device().engine().format().rate, kRate);
        // The state turns Ended before its event is told (the engine stops
        // the output in between): the event is what is timed.
        QTRY_VERIFY_WITH_TIMEOUT(endedAt() != Clock::time_point{}, 10000);
        QCOMPARE(device().state(), State::Ended);
        std::int64_t quiet = -1;
        verifyHeardAsRendered(began, source == "MIDI" ? scale_ : endings_[source], &quiet);
        if (QTest::currentTestFailed())
            return;
        const std::int64_t endedFrame = rec().frameAt(endedAt());
        qInfo("Ended reported %.1f ms after the last sample was heard", double(endedFrame - quiet) / kMs);
        QVERIFY2(endedFrame >= quiet - 5 * kMs, "Ended came before the end was heard");
    }

    // The stream tells the desktop's mixer what it is: the one prepare()
    // opened ahead takes the first file's name, a new one the next file's.
    void theStreamSaysWhoItIs_data() { servers_data(); }
    void theStreamSaysWhoItIs()
    {
        prepare();
        if (QTest::currentTestFailed())
            return;
        for (const char* name : {"tone.wav", "chirp.wav"}) {
            open(name);
            write("Play");
            // (Sounding: the name was asked for before the first write.)
            const bool native = QString(QTest::currentDataTag()).startsWith("PipeWireOutput");
            QTRY_VERIFY_WITH_TIMEOUT(ourStream().contains(native ? "media.name" : "Corked: no"), 5000);
            const QString stream = ourStream();
            QVERIFY2(stream.contains("application.icon_name = \"corvane\""), qPrintable(stream));
            QVERIFY2(stream.contains("media.role = \"music\""), qPrintable(stream));
            QVERIFY2(stream.contains(QString("media.name = \"%1\"").arg(name)), qPrintable(stream));
            write("Close");
            device().waitIdle();
            QTRY_VERIFY_WITH_TIMEOUT(ourStream().isEmpty(), 5000); // closed: the stream is gone
        }
    }

    // setVolume() is the stream's volume in the server: the mixer shows it,
    // the sink hears it, and the next file keeps it.
    void theVolumeIsTheStreamsOwn_data() { servers_data(); }
    void theVolumeIsTheStreamsOwn()
    {
        QVERIFY(record());
        auto level = [&] {
            const auto s = rec().slice(rec().frames() - kRate / 4, rec().frames());
            double sum = 0;
            for (float x : s)
                sum += double(x) * x;
            return std::sqrt(sum / double(s.size()));
        };
        QVERIFY(playUntilHeard("tone.wav", 1.0) >= 0);
        const double full = level();
        device().setVolume(0.5);
        QCOMPARE(device().volume(), 0.5);
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().contains(QRegularExpression("Volume: .* 50% ")), 5000);
        QVERIFY(rec().waitFrames(kRate / 2));
        // The mixer's 50% is the server's cubic curve: 0.125 in amplitude.
        const double expected = pa_sw_volume_to_linear(PA_VOLUME_NORM / 2);
        qInfo("level %.4f at full volume, %.4f at 0.5 (expected x%.3f)", full, level(), expected);
        QVERIFY(std::fabs(level() / full - expected) < 0.05 * expected);

        write("Close");
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().isEmpty(), 5000);
        QVERIFY(playUntilHeard("tone.wav", 1.0) >= 0);
        QVERIFY2(ourStream().contains(QRegularExpression("Volume: .* 50% ")), qPrintable(ourStream()));
        QVERIFY(std::fabs(level() / full - expected) < 0.05 * expected);

        // And back: the server may remember 50% for us, the device says 100%.
        device().setVolume(1.0);
        write("Close");
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().isEmpty(), 5000);
        QVERIFY(playUntilHeard("tone.wav", 1.0) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(ourStream().contains(QRegularExpression("Volume: .* 100% ")), 5000);
        QVERIFY(rec().waitFrames(kRate / 2));
        QVERIFY(std::fabs(level() / full - 1.0) < 0.05);
    }

    // No fixed device: a new default sink, or a move in the mixer, takes the
    // playing stream along, and it keeps playing there. (Each recorder is
    // started after the change: its own streams would follow it too.)
    void followsTheServersRouting_data() { servers_data(); }
    void followsTheServersRouting()
    {
        int rc = -1;
        const QString module =
            pactl({"load-module", "module-null-sink", "sink_name=other_sink", "rate=48000", "channels=2"}, &rc)
                .trimmed();
        QCOMPARE(rc, 0);
        auto restore = qScopeGuard([&] {
            pactl({"set-default-sink", sink()});
            pactl({"unload-module", module});
        });
        const QString other = pactl({"list", "short", "sinks"}).section("other_sink", 0, 0).section('\n', -1).trimmed();
        auto ourSink = [] { return ourStream().section("Sink: ", 1).section('\n', 0, 0).trimmed(); };
        auto heardOn = [](const QString& name) {
            TimedRecorder rec;
            return rec.start(name) && rec.waitAbove(0, 0.1f, 15) >= 0;
        };
        open("long tone.wav");
        write("Play");
        QVERIFY2(heardOn(sink()), "no sound on the default sink");

        pactl({"set-default-sink", "other_sink"}, &rc);
        QCOMPARE(rc, 0);
        // The session manager moves it (WirePlumber, on PipeWire): on a busy
        // machine that can take a while.
        QTRY_COMPARE_WITH_TIMEOUT(ourSink(), other, 15000);
        QVERIFY2(heardOn("other_sink"), "the stream did not play on at the new default sink");

        // Back to the first default: the stream follows it again.
        pactl({"set-default-sink", sink()}, &rc);
        QCOMPARE(rc, 0);
        QTRY_VERIFY_WITH_TIMEOUT(ourSink() != other, 15000);
        QVERIFY2(heardOn(sink()), "the stream did not play on back at the first default");

        // A move in the mixer. Where the stream ends up is the server's
        // business: PulseAudio keeps it where it was put, WirePlumber may put
        // it back (it does on a slow machine, still busy with the change of
        // default). Ours is that it plays on wherever it settles.
        const QString index = ourStream().section('#', 1).section('\n', 0, 0).trimmed();
        pactl({"move-sink-input", index, "other_sink"}, &rc);
        QCOMPARE(rc, 0);
        QString settled;
        for (int waited = 0; waited < 15000 && settled.isEmpty(); waited += 1500) {
            const QString now = ourSink();
            QTest::qWait(1500);
            if (!now.isEmpty() && ourSink() == now)
                settled = now;
        }
        QVERIFY2(!settled.isEmpty(), "the stream did not settle on a sink");
        if (QTest::currentDataTag() == QLatin1String("PulseAudio"))
            QCOMPARE(settled, other);
        else if (settled != other)
            qInfo("the session manager put the moved stream back on sink %s", qPrintable(settled));
        QVERIFY2(heardOn(settled == other ? QStringLiteral("other_sink") : sink()), "the moved stream did not play on");
        QCOMPARE(device().state(), State::Playing);
        // Closed before the other sink goes.
        write("Close");
        device().waitIdle();
    }

    // Paused, stopped or at the end, the engine and sound threads sleep.
    void costsNoWakeUpsWhileNothingSounds_data() { servers_data(); }
    void costsNoWakeUpsWhileNothingSounds()
    {
        // PipeWire's data thread, which runs our PipeWire output's cycles,
        // is started from the engine thread and carries its name.
        const std::vector<std::string> threads{"corvane-engine", "corvane-sound"};
        QVERIFY(record());
        // The stream prepare() opened ahead, corked, before any file.
        prepare();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(rec().waitFrames(kRate / 2));
        std::uint64_t before = switchesOf(threads);
        QVERIFY(rec().waitFrames(2 * kRate));
        QCOMPARE(switchesOf(threads) - before, std::uint64_t(0));
        QVERIFY(playUntilHeard("tone.wav", 1.0) >= 0);
        before = switchesOf(threads);
        QVERIFY(rec().waitFrames(2 * kRate));
        qInfo("playing: %.1f wake-ups a second", double(switchesOf(threads) - before) / 2);
        for (const char* word : {"Pause", "Stop"}) {
            write(word);
            device().waitIdle();
            QVERIFY(rec().waitFrames(kRate / 2)); // the stream has settled
            before = switchesOf(threads);
            QVERIFY(rec().waitFrames(2 * kRate));
            QCOMPARE(switchesOf(threads) - before, std::uint64_t(0));
            write("Play");
        }
        open("ending.wav");
        write("Play");
        QTRY_COMPARE_WITH_TIMEOUT(device().state(), State::Ended, 10000);
        QVERIFY(rec().waitFrames(kRate / 2));
        before = switchesOf(threads);
        QVERIFY(rec().waitFrames(2 * kRate));
        QCOMPARE(switchesOf(threads) - before, std::uint64_t(0));
    }
};

QTEST_GUILESS_MAIN(OutputAtSinkTest)
#include "test_output_at_sink.moc"
