// The PipeWire output's rows: Pause and Stop to silence and a restart heard,
// at a private PipeWire's default cycle of 1024 and of 2048 frames (set as a
// desktop sets it), the first file of a run heard after Load's Return
// against pw-play at 1024 frames, and CPU and wake-ups playing MP3 and WAV
// against pw-play at its default and at --latency=2s. The private daemon runs with
// WirePlumber and pipewire-pulse; the sink's monitor is recorded through
// pipewire-pulse with latencies that do not shorten the cycle.

#include "benchmarks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr int kRate = SinkRecorder::kRate;
constexpr double kMs = 1000.0 / kRate;
constexpr const char* kSink = "pw_bench_sink";
constexpr float kSound = 0.05f; // "not silent" for the tone file, as in benchmarks.cpp

class PrivatePipeWire {
  public:
    explicit PrivatePipeWire(int cycle) : cycle_(cycle) {}
    ~PrivatePipeWire()
    {
        for (pid_t* p : {&pulse_, &wireplumber_, &pipewire_, &bus_})
            stop(*p, 15);
        if (!dir_.empty())
            runToEnd({"rm", "-rf", dir_});
    }

    bool start()
    {
        char tmpl[] = "/tmp/corvane-bench-pw.XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir_ = tmpl;
        const std::string run = dir_ + "/run", conf = dir_ + "/home/.config/pipewire/pipewire.conf.d";
        runToEnd({"mkdir", "-p", run, conf});
        ::chmod(run.c_str(), 0700);
        std::ofstream(conf + "/quantum.conf")
            << "context.properties = {\n    default.clock.quantum = " << cycle_ << "\n}\n";
        // The daemons must not meet the bench's own session or sound server:
        // their environment is set here while they start (spawn's additions
        // would come after the inherited values, which win).
        for (const char* name : {"PULSE_SERVER", "PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                 "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"})
            saved_.emplace_back(name, std::getenv(name) ? std::getenv(name) : "");
        // (PipeWire reads $XDG_CONFIG_HOME before $HOME/.config.)
        for (const char* name :
             {"PULSE_SERVER", "PIPEWIRE_REMOTE", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"})
            ::unsetenv(name);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("HOME", (dir_ + "/home").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + run + "/bus").c_str(), 1);
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + run + "/bus"});
        sleepFor(0.3);
        pipewire_ = spawn({"pipewire"});
        for (int i = 0; i < 100 && ::access((run + "/pipewire-0").c_str(), F_OK) != 0; ++i)
            sleepFor(0.05);
        wireplumber_ = spawn({"wireplumber"});
        pulse_ = spawn({"pipewire-pulse"});
        restoreEnv();
        ::setenv("PULSE_SERVER", ("unix:" + run + "/pulse/native").c_str(), 1);
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = runToEnd({"pactl", "info"}).status == 0;
            if (!up)
                sleepFor(0.05);
        }
        up = up && runToEnd({"pactl", "load-module", "module-null-sink", std::string("sink_name=") + kSink,
                             "rate=48000", "channels=2"})
                           .status == 0;
        for (int i = 0; i < 100 && up; ++i) {
            sleepFor(0.05);
            if (runToEnd({"pactl", "set-default-sink", kSink}).status == 0 && i > 10)
                break;
        }
        restoreEnv();
        return up;
    }

    // Points this process (the recorder, the players it starts) at it, or
    // back at the bench's own server.
    void use()
    {
        ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/run/pulse/native").c_str(), 1);
        ::setenv("PIPEWIRE_REMOTE", (dir_ + "/run/pipewire-0").c_str(), 1);
        ::setenv("CORVANE_OUTPUT", "pipewire", 1);
        ::setenv("CORVANE_SINK", kSink, 1);
    }
    void leave()
    {
        restoreEnv();
        ::unsetenv("CORVANE_OUTPUT");
        ::setenv("CORVANE_SINK", sink_.c_str(), 1);
    }

  private:
    void restoreEnv()
    {
        for (const auto& [name, value] : saved_) {
            if (value.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    int cycle_;
    std::string dir_;
    std::string sink_ = SinkRecorder::sink();
    std::vector<std::pair<std::string, std::string>> saved_;
    pid_t bus_ = -1, pipewire_ = -1, wireplumber_ = -1, pulse_ = -1;
};

// Milliseconds from the start of `s` to just after its last sample above
// `level` before the first 5 ms of silence.
double msToSilence(const std::vector<float>& s, float level = 1e-4f)
{
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        run = std::fabs(s[i]) <= level ? run + 1 : 0;
        if (run == std::size_t(5 * kRate / 1000))
            return double(i + 1 - run) * kMs;
    }
    return NAN;
}

// A restart: the fade's dip (a millisecond whose peak is below 0.1), then
// the tone again from its first frame, at once or after a short silence.
double msToRestart(const std::vector<float>& s)
{
    const std::size_t ms = kRate / 1000;
    std::size_t i = 0;
    for (; i + ms < s.size(); ++i) {
        float peak = 0;
        for (std::size_t j = i; j < i + ms; ++j)
            peak = std::max(peak, std::fabs(s[j]));
        if (peak < 0.1f)
            break;
    }
    while (i < s.size() && std::fabs(s[i]) < 0.1f)
        ++i;
    return i < s.size() ? double(i) * kMs : NAN;
}

// Waits a part of a graph cycle before the word of `row`, a different part
// at every repetition: the word would otherwise come at the same phase of
// the cycle every time (the wait before it ends as a cycle's sound reaches
// the recorder), and the median would be that one phase's, not a
// listener's over all of them.
void spreadOverCycle(const std::string& row, int cycle)
{
    static std::map<std::string, int> calls;
    const double part = std::fmod(0.5 + 0.6180339887 * calls[row]++, 1.0);
    sleepFor(part * cycle / kRate);
}

} // namespace

void Bench::pipewire()
{
    SinkRecorder::keepAliveMs = 200; // ask for 2048 frames or more: the cycle stays the desktop's
    SinkRecorder::recordMs = 43;
    for (const int cycle : {1024, 2048}) {
        PrivatePipeWire server(cycle);
        if (!server.start()) {
            std::fprintf(stderr, "bench: a private PipeWire could not start\n");
            continue;
        }
        server.use();
        SinkRecorder rec;
        if (!rec.start()) {
            std::fprintf(stderr, "bench: cannot record the private PipeWire's sink\n");
            server.leave();
            continue;
        }
        const double goal = cycle == 1024 ? 30 : 1.5 * cycle * 1000.0 / kRate + 5;
        const std::string at = " on PipeWire, " + std::to_string(cycle) + "-frame cycle";
        char goalText[32];
        std::snprintf(goalText, sizeof goalText, "<= %.0f ms", goal);
        // The reference: the server drops the stream of a client that is
        // killed, at its next cycle (the monitor's own lag is in both).
        double killed = NAN;
        {
            const std::int64_t chosen = rec.frames();
            const pid_t pid = spawn({"pw-play", f_.edgeWav});
            const std::int64_t began = rec.firstAbove(chosen, 0.1f, chosen + 5 * kRate);
            if (began >= 0) {
                rec.waitUntil(began + kRate * 3 / 2);
                spreadOverCycle("killed" + at, cycle);
                ::kill(pid, SIGKILL);
                const std::int64_t from = rec.frameAt(Clock::now());
                killed = msToSilence(rec.slice(from, from + kRate / 2));
            }
            stop(pid);
            rec.forget(rec.frames());
            sleepFor(0.3);
        }
        for (const char* edge : {"Pause", "Stop", "restart"}) {
            const bool restart = edge == std::string("restart");
            const bool paused = edge == std::string("Pause");
            Row& row = report_.row(std::string(restart ? "restart heard" : std::string(edge) + " to silence") + at,
                                   "ms", paused ? "pw-play killed, same run" : "-", Goal::AtMostValue,
                                   restart ? 30 : goal, restart ? "<= 30 ms" : goalText);
            if (paused)
                row.theirs.push_back(killed);
            Player p;
            if (!launch(p))
                continue;
            const std::int64_t chosen = rec.frames();
            load(p, f_.edgeWav);
            const std::int64_t began = rec.firstAbove(chosen, 0.1f, chosen + 5 * kRate);
            if (began >= 0) {
                rec.waitUntil(began + kRate * 3 / 2);
                spreadOverCycle(row.metric, cycle);
                const auto t = restart ? play(p) : edge == std::string("Pause") ? pause(p) : stopButton(p);
                const std::int64_t from = rec.frameAt(t);
                const auto after = rec.slice(from, from + kRate / 2);
                row.ours.push_back(restart ? msToRestart(after) : msToSilence(after));
            } else {
                std::fprintf(stderr, "bench: no sound from corvane on PipeWire\n");
            }
            stop(p.pid);
            rec.forget(rec.frames());
            sleepFor(0.3);
        }
        if (cycle == 1024) {
            pipewireFirstSound(rec);
            pipewireCpu(rec);
        }
        rec.stop();
        server.leave();
    }
    SinkRecorder::keepAliveMs = SinkRecorder::recordMs = 10;
}

void Bench::pipewireFirstSound(SinkRecorder& rec)
{
    Row& row = report_.row("time to sound on PipeWire: WAV, Return on Load, first file", "ms", "pw-play, same WAV",
                           Goal::AtMostRatio, 0.8, "<= 0.8x pw-play");
    row.note = "a fresh player each repetition, as on the default PulseAudio row";
    auto heardAfter = [&](Clock::time_point t) {
        const std::int64_t from = rec.frameAt(t);
        const std::int64_t at = rec.firstAbove(from, kSound, from + 5 * kRate);
        return at < 0 ? NAN : double(at - from - toneStart_) * kMs;
    };
    Player p;
    if (launch(p)) {
        sleepFor(0.5);
        row.ours.push_back(heardAfter(load(p, f_.toneWav)));
        stop(p.pid);
        rec.forget(rec.frames());
        sleepFor(0.3);
    }
    const auto t = Clock::now();
    const pid_t pid = spawn({"pw-play", f_.toneWav});
    row.theirs.push_back(heardAfter(t));
    stop(pid);
    rec.forget(rec.frames());
    sleepFor(0.3);
}

void Bench::pipewireCpu(SinkRecorder& rec)
{
    auto measure = [&](const std::vector<std::string>* peer, const std::string& file, double& cpu, double& wake) {
        Player p;
        if (!peer) {
            if (!launch(p))
                return;
            load(p, file);
        } else {
            p.pid = spawn(*peer);
        }
        sleepFor(1.5);
        const std::int64_t frame = rec.frames();
        const double c0 = cpuSeconds(p.pid);
        const auto s0 = switchesByThread(p.pid);
        sleepFor(s_.cpuWindow);
        const double c1 = cpuSeconds(p.pid);
        const auto s1 = switchesByThread(p.pid);
        const bool heard = rec.firstAbove(frame, 0.01f, frame + kRate) >= 0;
        stop(p.pid);
        if (heard) {
            cpu = (c1 - c0) / s_.cpuWindow * 60;
            wake = double(switchesBetween(s0, s1)) / s_.cpuWindow;
        } else {
            std::fprintf(stderr, "bench: no sound from %s on PipeWire\n", peer ? (*peer)[0].c_str() : "corvane");
        }
        rec.forget(rec.frames());
        sleepFor(0.4);
    };
    const std::pair<const char*, std::string> kinds[] = {{"MP3", f_.musicMp3}, {"WAV", f_.musicWav}};
    for (const auto& [kind, file] : kinds) {
        double ourCpu = NAN, ourWake = NAN;
        measure(nullptr, file, ourCpu, ourWake);
        for (const char* latency : {"", "2s"}) {
            const std::string peerName = *latency ? std::string("pw-play --latency=") + latency : "pw-play";
            std::vector<std::string> argv = {"pw-play"};
            if (*latency)
                argv.push_back(std::string("--latency=") + latency);
            argv.push_back(file);
            const std::string suffix = *latency ? " (" + peerName + ")" : "";
            Row& cpu = report_.row(std::string("CPU per minute of audio on PipeWire: ") + kind + suffix, "CPU s",
                                   peerName, Goal::AtMostRatio, 0.8, "<= 0.8x the peer");
            Row& wake = report_.row(std::string("wake-ups on PipeWire: ") + kind + suffix, "per s", peerName,
                                    Goal::AtMostRatio, 0.8, "<= 0.8x the peer");
            double theirCpu = NAN, theirWake = NAN;
            measure(&argv, file, theirCpu, theirWake);
            cpu.ours.push_back(ourCpu);
            cpu.theirs.push_back(theirCpu);
            wake.ours.push_back(ourWake);
            wake.theirs.push_back(theirWake);
        }
    }
}

} // namespace bench
