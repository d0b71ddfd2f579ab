#pragma once
// What the tests that listen at a private server's null sink share: the
// servers themselves (a private PulseAudio and a private PipeWire, each
// where it can run here, one test row for each), the 440 Hz tone at 0.5 the
// transport edges are judged on, and the judgements: at an edge no step
// between samples larger than the tone's own plus the fade's slope, then
// silence soon after (or, at a restart, the file's quieter first frames);
// a file that fades out by itself heard to its last sample.

#include "support/pipewireserver.h"
#include "support/signals.h"
#include "support/soundserver.h"
#include "support/timedrecorder.h"
#include "support/tones.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QString>
#include <QTest>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#ifndef CORVANE_TEST_TIMING
#define CORVANE_TEST_TIMING 1
#endif

namespace atsink {

// Whether this build judges what only a machine with time to spare keeps:
// an edge free of clicks (the fade's rewrite reaches the server ahead of
// the sink), silence within kSilentWithinMs, a file's length heard to the
// millisecond, a resume to within 10 ms, a reference client's tone without
// a gap. The release build does, with these tests alone on the machine. A
// sanitizer build runs the same paths several times slower, beside other
// tests, for its own verdicts (memory, races): the sound must still come,
// stop and end, with bounds that only a fault passes there.
inline constexpr bool kJudgesTiming = CORVANE_TEST_TIMING;

// `strict` where timing is judged, else `loose`.
template <typename T> constexpr T strictOr(T strict, T loose)
{
    return kJudgesTiming ? strict : loose;
}

constexpr int kRate = TimedRecorder::kRate;
constexpr int kMs = kRate / 1000;

// The tone: its level and its own largest step.
constexpr double kLevel = 0.5;
inline const double kOwnStep = kLevel * 2 * M_PI * 440.0 / kRate;

// The largest step allowed at an edge: the tone's own, and what a ramp of
// `fadeMs` from its peak adds.
inline double allowedStep(int fadeMs)
{
    return kOwnStep * 1.05 + kLevel / (fadeMs * kMs);
}

// How soon after the word the sound must be gone, and a restart heard. How
// soon it is in fact (20 ms on PulseAudio, a few graph cycles more on
// PipeWire, whose PulseAudio service reads a whole cycle at a time) is the
// bench's to measure ("edges at the sink"): a loaded machine adds tens of
// milliseconds to any figure. The bound here is one that only a fault
// passes: the server's queued second played out, or no fade at the speaker.
inline constexpr double kSilentWithinMs = strictOr(250.0, 2000.0);

// The tone with its first 0.3 s at a quarter of the level, so a restart
// shows where the file begins.
inline std::function<double(std::int64_t)> toneWithQuietStart()
{
    return [](std::int64_t i) { return (i < kRate * 3 / 10 ? 0.25 : 1.0) * sine(440, kLevel, kRate)(i); };
}

// The tone for `ending` frames at `rate`, fading out by itself over its
// last `fadeMs`.
inline std::function<double(std::int64_t)> toneFadingOut(std::int64_t ending, int fadeMs, int rate = kRate)
{
    return [ending, fadeMs, rate](std::int64_t i) {
        const std::int64_t ramp = std::int64_t(fadeMs) * rate / 1000;
        const double gain = i < ending - ramp ? 1.0 : double(ending - 1 - i) / double(ramp);
        return gain * sine(440, kLevel, rate)(i);
    };
}

// The private servers a test's rows play into.
// How much of a reference client's steady tone (paplay, 1.5 s) the server
// at `address` loses in gaps at its sink `sink`, in ms; -1 when it could
// not be measured. A server whose own graph misses its deadlines on this
// machine (a starved or preempted virtual CPU) drops sound whoever plays:
// what its sink records then says nothing about ours.
inline double msLostByAPeer(const QString& address, const QString& sink, QString* why = nullptr)
{
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", address.toUtf8());
    auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", saved); });
    auto fail = [&](const QString& what) {
        if (why)
            *why = what;
        return -1.0;
    };
    const QString tone = writeTone(QStringLiteral(CORVANE_TEST_TMP "/at-sink/peer-tone.wav"), kRate, 2, 1.5, 16000);
    TimedRecorder rec;
    if (!rec.start(sink) || !rec.waitFrames(kRate / 4))
        return fail("the sink's monitor could not be recorded");
    QProcess peer;
    peer.start("paplay", {"--device=" + sink, tone});
    if (!peer.waitForFinished(15000))
        return fail("paplay did not end within 15 s");
    if (peer.exitStatus() != QProcess::NormalExit || peer.exitCode() != 0)
        return fail(QString("paplay failed (exit %1): %2")
                        .arg(peer.exitCode())
                        .arg(QString::fromLocal8Bit(peer.readAllStandardError()).trimmed()));
    const std::int64_t began = rec.waitAbove(0, 0.1f);
    if (began < 0)
        return fail(QString("nothing of it arrived in %1 s recorded").arg(double(rec.frames()) / kRate, 0, 'f', 1));
    const std::int64_t quiet = rec.waitQuiet(began, 200 * kMs);
    if (quiet < 0)
        return fail("it never ended");
    const auto heard = rec.slice(began, quiet);
    std::int64_t lost = 0, run = 0;
    for (float v : heard) {
        run = v == 0.0f ? run + 1 : 0;
        if (run == kMs)
            lost += kMs;
        else if (run > kMs)
            ++lost;
    }
    return double(lost) / kMs;
}

// In a test's init(): points PULSE_SERVER at the row's server, or skips the
// row (that server cannot run here) or fails it (its own sound is faulty).
#define ATSINK_USE(servers, server)                                                                                    \
    do {                                                                                                               \
        bool skip_ = false;                                                                                            \
        const QString why_ = (servers).use((server), &skip_);                                                          \
        if (skip_)                                                                                                     \
            QSKIP(qPrintable(why_));                                                                                   \
        if (!why_.isEmpty())                                                                                           \
            QFAIL(qPrintable(why_));                                                                                   \
    } while (false)

// The rows: "PulseAudio" and "PipeWire" play through our PulseAudio output
// (PipeWire's through pipewire-pulse, its cycle pinned at 1024 frames);
// "PipeWireOutput ..." rows play through our own PipeWire output into a
// private PipeWire whose default cycle is set as a desktop sets it
// (default.clock.quantum, nothing pinned): "PipeWireOutput 1024",
// "PipeWireOutput 2048", and "PipeWireOutput 2048, short-cycle client"
// with pw-play asking for 256 frames while ours plays, as a call does.
class Servers {
  public:
    ~Servers() { stop(); }

    // Starts each server that this machine has and can run, and plays a
    // reference client's tone through it; false when none runs.
    bool start()
    {
        const QStringList wanted = names();
        if (!wanted.contains("PulseAudio")) {
            pulseWhy_ = "not this run's server (CORVANE_ATSINK_SERVER)";
        } else if (QStandardPaths::findExecutable("pulseaudio").isEmpty()) {
            pulseWhy_ = "pulseaudio is not installed";
        } else {
            pulse_ = std::make_unique<PrivateSoundServer>();
            if (!pulse_->start()) {
                pulseWhy_ = "PulseAudio could not start here";
                pulse_.reset();
            } else {
                pulseFault_ = fault("PulseAudio", pulse_->server(), PrivateSoundServer::kSink);
            }
        }
        startPipeWire(wanted.contains("PipeWire"), pipewire_, PrivatePipeWire::kCycleFrames, true, pipewireWhy_,
                      pipewireFault_);
        const bool native = wanted.contains("PipeWireOutput");
        for (int i = 0; i < 2; ++i)
            startPipeWire(native, native_[i], kCycles[i], false, nativeWhy_[i], nativeFault_[i]);
        return pulse_ || pipewire_ || native_[0] || native_[1];
    }

    void stop()
    {
        stopShortCycleClient();
        for (auto& n : native_)
            n.reset();
        pipewire_.reset();
        pulse_.reset();
    }

    // The address of the row's server (a PulseAudio address, pipewire-pulse's
    // for the PipeWire rows), or "" when that one could not run here.
    QString address(const QString& server) const
    {
        if (server == "PulseAudio")
            return pulse_ ? pulse_->server() : QString();
        if (const PrivatePipeWire* n = nativeOf(server))
            return n->server();
        return isNative(server) || !pipewire_ ? QString() : pipewire_->server();
    }
    // The row's private PipeWire, for the rows of our PipeWire output.
    PrivatePipeWire* pipeWire(const QString& server) const
    {
        return isNative(server) ? const_cast<PrivatePipeWire*>(nativeOf(server)) : pipewire_.get();
    }
    static bool isNative(const QString& server) { return server.startsWith("PipeWireOutput"); }
    // The row's graph cycle in frames at 48 kHz (0: not a PipeWire row).
    static int cycleOf(const QString& server)
    {
        if (isNative(server))
            return server.contains("2048") ? 2048 : 1024;
        return server == "PipeWire" ? PrivatePipeWire::kCycleFrames : 0;
    }

    // Points PULSE_SERVER at the row's server (and, on our PipeWire
    // output's rows, PIPEWIRE_REMOTE and CORVANE_OUTPUT=pipewire, with the
    // short-cycle client where the row has one). Else says why not: `skip`
    // when the server cannot run on this machine at all, and otherwise the
    // fault that fails the row (it runs, but a reference client's tone
    // through it was not heard whole).
    QString use(const QString& server, bool* skip)
    {
        stopShortCycleClient();
        const QString a = address(server);
        *skip = a.isEmpty();
        if (*skip)
            return whyNot(server);
        if (const QString& f = faultOf(server); !f.isEmpty())
            return f;
        qputenv("PULSE_SERVER", a.toUtf8());
        const bool native = isNative(server);
        qputenv("CORVANE_OUTPUT", native ? "pipewire" : "pulse");
        TimedRecorder::keepAliveMs = native ? 200 : 10;
        TimedRecorder::recordMs = native ? 43 : 10;
        if (!native) {
            qunsetenv("PIPEWIRE_REMOTE");
            return {};
        }
        qputenv("PIPEWIRE_REMOTE", nativeOf(server)->remote().toUtf8());
        if (server.contains("short-cycle") && !startShortCycleClient(*nativeOf(server)))
            return "pw-play, the short-cycle client, did not start";
        return {};
    }

  private:
    static constexpr int kCycles[2] = {1024, 2048};

    const PrivatePipeWire* nativeOf(const QString& server) const
    {
        return isNative(server) ? native_[cycleOf(server) == 2048 ? 1 : 0].get() : nullptr;
    }
    QString whyNot(const QString& server) const
    {
        if (server == "PulseAudio")
            return pulseWhy_;
        return isNative(server) ? nativeWhy_[cycleOf(server) == 2048 ? 1 : 0] : pipewireWhy_;
    }
    const QString& faultOf(const QString& server) const
    {
        if (server == "PulseAudio")
            return pulseFault_;
        return isNative(server) ? nativeFault_[cycleOf(server) == 2048 ? 1 : 0] : pipewireFault_;
    }

    void startPipeWire(bool wanted, std::unique_ptr<PrivatePipeWire>& server, int cycle, bool pinned, QString& why,
                       QString& faultFound)
    {
        if (!wanted) {
            why = "not this run's server (CORVANE_ATSINK_SERVER)";
        } else if (!PrivatePipeWire::available()) {
            why = "pipewire, pipewire-pulse or wireplumber is not installed";
        } else {
            server = std::make_unique<PrivatePipeWire>(cycle, pinned);
            if (!server->start()) {
                why = "PipeWire could not start here";
                server.reset();
                return;
            }
            // The reference tone at the row's own cycle.
            TimedRecorder::keepAliveMs = pinned ? 10 : 200;
            TimedRecorder::recordMs = pinned ? 10 : 43;
            faultFound = fault("PipeWire", server->server(), PrivatePipeWire::kSink);
            TimedRecorder::keepAliveMs = TimedRecorder::recordMs = 10;
        }
    }

    // pw-play of silence asking for a 256-frame cycle, into the row's graph.
    bool startShortCycleClient(const PrivatePipeWire& server)
    {
        if (QStandardPaths::findExecutable("pw-play").isEmpty())
            return false;
        const QString silence = writeTone(QStringLiteral(CORVANE_TEST_TMP "/at-sink/silence.wav"), 8000, 1, 120, 0);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("PIPEWIRE_REMOTE", server.remote());
        shortCycle_ = std::make_unique<QProcess>();
        shortCycle_->setProcessEnvironment(env);
        shortCycle_->setStandardOutputFile(QProcess::nullDevice());
        shortCycle_->setStandardErrorFile(QProcess::nullDevice());
        shortCycle_->start("pw-play", {"--latency=256/48000", silence});
        return shortCycle_->waitForStarted(5000);
    }
    void stopShortCycleClient()
    {
        if (!shortCycle_)
            return;
        shortCycle_->kill();
        shortCycle_->waitForFinished(3000);
        shortCycle_.reset();
    }

    // What is wrong with a server that a reference client's tone shows, or
    // "" when it is heard whole (or, in a build that does not judge timing,
    // always: what was wrong is only warned of).
    static QString fault(const char* name, const QString& address, const QString& sink)
    {
        QString how;
        const double lost = msLostByAPeer(address, sink, &how);
        if (lost == 0)
            return {};
        const QString why =
            lost < 0 ? QString("%1: a reference client's tone (paplay) was not heard at the sink: %2").arg(name, how)
                     : QString("%1 loses %2 ms of a reference client's 1.5 s tone (paplay): its graph misses "
                               "deadlines on this machine, so what its sink records says nothing of ours")
                           .arg(name)
                           .arg(lost, 0, 'f', 1);
        // A build that does not judge timing runs beside other stages, where
        // a server's first second may be starved: its rows' own verdicts
        // (sound comes, stops and ends) tell a broken server from ours.
        if (kJudgesTiming)
            return why;
        qWarning("%s", qPrintable(why));
        return {};
    }

    QString pulseWhy_, pipewireWhy_, nativeWhy_[2];       // why a server cannot run here
    QString pulseFault_, pipewireFault_, nativeFault_[2]; // what a running server's own sound showed wrong

  public:
    // The servers played into: all, or the one that CORVANE_ATSINK_SERVER
    // names (ctest runs a test once for each, so they can run at once).
    static QStringList names()
    {
        const QString only = qEnvironmentVariable("CORVANE_ATSINK_SERVER");
        if (only == "PulseAudio" || only == "PipeWire" || only == "PipeWireOutput")
            return {only};
        return {"PulseAudio", "PipeWire", "PipeWireOutput"};
    }

    // The rows of a test: one for each server, our PipeWire output's at
    // 1024 frames; with `cycles`, our PipeWire output's at 1024 and 2048
    // frames and with the short-cycle client too.
    static QStringList rows(bool cycles = false)
    {
        QStringList out;
        for (const QString& server : names()) {
            if (server != "PipeWireOutput")
                out << server;
            else if (!cycles)
                out << "PipeWireOutput 1024";
            else
                out << "PipeWireOutput 1024"
                    << "PipeWireOutput 2048"
                    << "PipeWireOutput 2048, short-cycle client";
        }
        return out;
    }

    // A column "server" with a row for each (see rows()).
    static void addRows(bool cycles = false)
    {
        QTest::addColumn<QString>("server");
        for (const QString& server : rows(cycles))
            QTest::newRow(qPrintable(server)) << server;
    }

  private:
    std::unique_ptr<PrivateSoundServer> pulse_;
    std::unique_ptr<PrivatePipeWire> pipewire_;
    std::unique_ptr<PrivatePipeWire> native_[2];
    std::unique_ptr<QProcess> shortCycle_;
};

// Where, in the sound that followed an edge, the first 5 ms of silence
// begin: milliseconds after the edge.
inline double msUntilSilent(const std::vector<float>& after)
{
    std::size_t quiet = 0;
    for (std::size_t run = 0; quiet < after.size() && run < 5 * kMs; ++quiet)
        run = std::fabs(after[quiet]) <= 1e-4f ? run + 1 : 0;
    return double(quiet - 5 * kMs) / kMs;
}

// Where, in the sound that followed a restart of the tone, the file's first
// 0.3 s (peaking at 0.125) are heard: the first frame of five milliseconds
// in a row that peak there (a fade passes it in one).
inline std::size_t restartHeardAt(const std::vector<float>& after)
{
    auto peak = [&](std::size_t from) {
        float m = 0;
        for (int i = 0; i < kMs; ++i)
            m = std::max(m, std::fabs(after[from + i]));
        return m;
    };
    std::size_t restart = 0;
    for (int steady = 0; restart + 6 * kMs < after.size() && steady < 5; restart += kMs)
        steady = peak(restart + 5 * kMs) > 0.1f && peak(restart + 5 * kMs) < 0.15f ? steady + 1 : 0;
    return restart;
}

// Judges the edge `edge` made at `t`: from 50 ms before to 350 ms past
// kSilentWithinMs after it no step above `allowed` (no click; where timing
// is judged); then, at a restart, the file's first frames, else silence,
// within kSilentWithinMs. `moment` names what made the edge, for the log.
inline void verifyEdge(TimedRecorder& rec, TimedRecorder::Clock::time_point t, const QString& edge, bool restart,
                       double allowed, const char* moment)
{
    const std::int64_t at = rec.frameAt(t);
    QVERIFY(at >= 0);
    const auto around = rec.slice(at - 50 * kMs, at + (std::int64_t(kSilentWithinMs) + 350) * kMs);
    const std::vector<float> after(around.begin() + 50 * kMs, around.end());
    const double step = largestStep(around);
    qInfo("%s: largest step %.4f (the tone's own %.4f, allowed %.4f%s)", qPrintable(edge), step, kOwnStep, allowed,
          kJudgesTiming ? "" : ", not judged in this build");
    if (kJudgesTiming && step > allowed) {
        std::size_t where = 1;
        for (std::size_t i = 1; i < around.size(); ++i)
            if (std::fabs(around[i] - around[i - 1]) >= step)
                where = i;
        QString samples;
        for (std::size_t i = where >= 6 ? where - 6 : 0; i < std::min(around.size(), where + 6); ++i)
            samples += QString::number(around[i], 'f', 3) + (i + 1 == where ? " |" : " ");
        QFAIL(qPrintable(QString("a click: a step of %1, %2 ms after %3: %4")
                             .arg(step)
                             .arg(double(std::int64_t(where) - 50 * kMs) / kMs)
                             .arg(moment, samples)));
    }

    if (restart) {
        // No silence to wait out: the fade ends, then the file's quiet
        // first frames follow.
        const std::size_t heard = restartHeardAt(after);
        qInfo("restart: the file's first frames heard %.1f ms after %s", double(heard) / kMs, moment);
        QVERIFY2(heard < std::size_t(kSilentWithinMs * kMs), "the restarted sound came late or not at all");
    } else {
        const double silentMs = msUntilSilent(after);
        qInfo("%s: silent %.1f ms after %s", qPrintable(edge), silentMs, moment);
        QVERIFY2(silentMs <= kSilentWithinMs,
                 qPrintable(QString("still sounding %1 ms after %2").arg(silentMs).arg(moment)));
    }
}

// A file of 2300 ms that fades out by itself, heard from `began`: its sound
// lasts 2300 ms to within 1 ms, with no step above the tone's own (where
// timing is judged; else none of it is lost, and a gap from a late server
// adds at most a second). `quietAt` (when given) gets the first frame of
// the silence after it.
//
// `ownStep` is the file's own largest step at its own rate (a file at
// 44.1 kHz steps further between its samples than the same tone at 48 kHz,
// and a converter renders its first frames so).
inline void verifyHeardWhole(TimedRecorder& rec, std::int64_t began, std::int64_t* quietAt = nullptr,
                             double ownStep = kOwnStep)
{
    const std::int64_t quiet = rec.waitQuiet(began, 200 * kMs);
    if (quietAt)
        *quietAt = quiet;
    QVERIFY(quiet > began);
    const auto heard = rec.slice(began - kMs, quiet + 100 * kMs);
    const double lengthMs = double(soundEnd(heard) - soundStart(heard)) / kMs;
    qInfo("heard %.2f ms of the 2300 ms file; largest step %.4f", lengthMs, largestStep(heard));
    QVERIFY2(lengthMs >= 2299.0 && lengthMs <= 2300.0 + strictOr(1.0, 1000.0),
             qPrintable(QString("heard %1 ms").arg(lengthMs)));
    if (!kJudgesTiming)
        return;
    std::size_t at = 1;
    for (std::size_t i = 1; i < heard.size(); ++i)
        if (std::fabs(heard[i] - heard[i - 1]) > std::fabs(heard[at] - heard[at - 1]))
            at = i;
    QVERIFY2(largestStep(heard) <= ownStep * 1.05,
             qPrintable(QString("a step of %1, %2 ms into the sound, from %3 to %4")
                            .arg(largestStep(heard))
                            .arg(double(at) / kMs)
                            .arg(heard[at - 1])
                            .arg(heard[at])));
}

} // namespace atsink
