#pragma once
// PrivatePipeWire: Debian 12's desktop sound stack of the test's own:
// PipeWire, WirePlumber and pipewire-pulse (the PulseAudio service), each
// started privately with a session bus of its own (WirePlumber needs one),
// and a null sink loaded through pactl and made the default. Nothing is
// shared with the machine's session or another test. start() points this
// process's PULSE_SERVER at it; kill() stops all of it.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/prctl.h>

class PrivatePipeWire {
  public:
    static constexpr const char* kSink = "private_sink";
    // The graph's cycle, in frames at 48 kHz, for the pipewire-pulse rows
    // (see the constructor).
    static constexpr int kCycleFrames = 1024;

    static bool available()
    {
        for (const char* tool : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                return false;
        return true;
    }

    // `cycle`: the graph's default cycle (default.clock.quantum). `pinned`:
    // also its shortest (min-quantum), so that no client shortens it.
    explicit PrivatePipeWire(int cycle = kCycleFrames, bool pinned = true)
    {
        QDir(dir_.path()).mkpath("run");
        QDir(dir_.path()).mkpath("home");
        // The graph keeps Debian's default cycle of 1024 frames (21 ms)
        // rather than shrinking to the 10 ms that the tests' recorder and
        // keeper ask for: at a cycle that short a virtual CPU misses the
        // deadline now and then, and PipeWire plays a cycle of silence for
        // every client (measured with paplay's tone: 5 to 112 ms of 1.5 s
        // lost, none at 1024). A desktop with a music player alone on it
        // runs at this cycle or longer. Unpinned, the cycle is set as a
        // desktop sets it, and every client may ask for a shorter one.
        QDir(dir_.path()).mkpath("home/.config/pipewire/pipewire.conf.d");
        QFile quantum(dir_.path() + "/home/.config/pipewire/pipewire.conf.d/quantum.conf");
        if (quantum.open(QIODevice::WriteOnly))
            quantum.write(QString("context.properties = {\n"
                                  "    default.clock.quantum = %1\n"
                                  "%2"
                                  "}\n")
                              .arg(cycle)
                              .arg(pinned ? QString("    default.clock.min-quantum = %1\n").arg(cycle) : QString())
                              .toLatin1());
        QFile::setPermissions(dir_.path() + "/run",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ~PrivatePipeWire() { kill(); }

    QString socket() const { return dir_.path() + "/run/pulse/native"; }
    QString server() const { return "unix:" + socket(); }
    // The PipeWire daemon's own socket, for $PIPEWIRE_REMOTE.
    QString remote() const { return dir_.path() + "/run/pipewire-0"; }

    bool start()
    {
        auto env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"PULSE_SERVER", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE",
              "PIPEWIRE_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.remove(name);
        env.insert("XDG_RUNTIME_DIR", dir_.path() + "/run");
        env.insert("HOME", dir_.path() + "/home");
        bus_.setProcessEnvironment(env);
        // A test that is killed takes its servers with it.
        for (QProcess* p : {&bus_, &pipewire_, &wireplumber_, &pulse_})
            p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        bus_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:dir=" + dir_.path() + "/run",
                                   "--print-address=1"});
        if (!bus_.waitForReadyRead(10000))
            return false;
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromLocal8Bit(bus_.readLine()).trimmed());
        for (QProcess* p : {&pipewire_, &wireplumber_, &pulse_}) {
            p->setProcessEnvironment(env);
            p->setStandardOutputFile(QProcess::nullDevice());
            p->setStandardErrorFile(dir_.path() + "/log");
        }
        pipewire_.start("pipewire", {});
        if (!waitFor([&] { return QFile::exists(dir_.path() + "/run/pipewire-0"); }))
            return false;
        wireplumber_.start("wireplumber", {});
        pulse_.start("pipewire-pulse", {});
        if (!waitFor([&] { return pactl({"info"}); }))
            return false;
        if (!pactl({"load-module", "module-null-sink", QString("sink_name=%1").arg(kSink), "rate=48000", "channels=2"}))
            return false;
        // WirePlumber routes to the default sink once it knows of it.
        if (!waitFor([&] {
                pactl({"set-default-sink", kSink});
                return pactlOutput({"get-default-sink"}).trimmed() == kSink;
            }))
            return false;
        qputenv("PULSE_SERVER", server().toUtf8());
        return true;
    }

    // Kills the PipeWire daemon alone (as a crash would), and starts it
    // again; WirePlumber and pipewire-pulse are started afresh after it.
    void killDaemon()
    {
        for (QProcess* p : {&pulse_, &wireplumber_, &pipewire_}) {
            p->kill();
            p->waitForFinished(3000);
        }
    }
    // Stops the PipeWire daemon where it stands (SIGSTOP), and lets it go on.
    void freeze() { ::kill(pid_t(pipewire_.processId()), SIGSTOP); }
    void thaw() { ::kill(pid_t(pipewire_.processId()), SIGCONT); }
    bool restartDaemon()
    {
        QFile::remove(remote());
        QFile::remove(remote() + ".lock");
        pipewire_.start("pipewire", {});
        if (!waitFor([&] { return QFile::exists(remote()); }))
            return false;
        wireplumber_.start("wireplumber", {});
        pulse_.start("pipewire-pulse", {});
        return waitFor([&] { return pactl({"info"}); }) &&
               pactl({"load-module", "module-null-sink", QString("sink_name=%1").arg(kSink), "rate=48000",
                      "channels=2"}) &&
               waitFor([&] {
                   pactl({"set-default-sink", kSink});
                   return pactlOutput({"get-default-sink"}).trimmed() == kSink;
               });
    }

    void kill()
    {
        for (QProcess* p : {&pulse_, &wireplumber_, &pipewire_, &bus_}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(3000))
                p->kill();
            p->waitForFinished(3000);
        }
    }

    // Runs pactl against this server; true when it succeeded.
    bool pactl(const QStringList& args) const
    {
        int rc = -1;
        pactlOutput(args, &rc);
        return rc == 0;
    }
    QString pactlOutput(const QStringList& args, int* rc = nullptr) const
    {
        QProcess p;
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start("pactl", QStringList{"-s", server()} + args);
        const bool done = p.waitForFinished(5000);
        if (rc)
            *rc = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

  private:
    template <typename F> static bool waitFor(F done)
    {
        for (int i = 0; i < 200; ++i) {
            if (done())
                return true;
            QTest::qWait(50);
        }
        return false;
    }

    QTemporaryDir dir_{QDir::tempPath() + "/corvane-pw.XXXXXX"};
    QProcess bus_;
    QProcess pipewire_;
    QProcess wireplumber_;
    QProcess pulse_;
};
