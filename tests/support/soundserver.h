#pragma once
// PrivateSoundServer: a PulseAudio server of the test's own, with one null
// sink, that the test may kill, freeze and restart without disturbing other
// tests. start() points this process's PULSE_SERVER at it.

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/prctl.h>

class PrivateSoundServer {
  public:
    static constexpr const char* kSink = "private_sink";

    PrivateSoundServer()
    {
        QDir(dir_.path()).mkpath("run/pulse");
        QDir(dir_.path()).mkpath("home");
        QFile pa(dir_.path() + "/default.pa");
        pa.open(QIODevice::WriteOnly);
        pa.write(QStringLiteral("load-module module-null-sink sink_name=%1 rate=48000 channels=2\n"
                                "set-default-sink %1\n"
                                "load-module module-native-protocol-unix auth-anonymous=1 socket=%2\n")
                     .arg(kSink, socket())
                     .toUtf8());
    }
    ~PrivateSoundServer() { kill(); }

    QString socket() const { return dir_.path() + "/run/pulse/native"; }
    QString server() const { return "unix:" + socket(); }

    bool start()
    {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", dir_.path() + "/run");
        env.insert("HOME", dir_.path() + "/home");
        env.remove("PULSE_SERVER");
        // PulseAudio claims a fixed name on the session bus, and finds a bus
        // through the display when it has none: with neither, servers of
        // their own never meet another one (the run's, or the user's).
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.remove("DISPLAY");
        proc_.setProcessEnvironment(env);
        // A test that is killed takes its server with it.
        proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        proc_.start("pulseaudio", {"-n", "-F", dir_.path() + "/default.pa", "--daemonize=no", "--exit-idle-time=-1",
                                   "--disallow-exit", "--log-target=stderr"});
        if (!proc_.waitForStarted(5000))
            return false;
        qputenv("PULSE_SERVER", server().toUtf8());
        for (int i = 0; i < 100; ++i) {
            QProcess pactl;
            pactl.setStandardOutputFile(QProcess::nullDevice());
            pactl.setStandardErrorFile(QProcess::nullDevice());
            pactl.start("pactl", {"-s", server(), "info"});
            if (pactl.waitForFinished(5000) && pactl.exitCode() == 0)
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    void kill()
    {
        if (proc_.state() == QProcess::NotRunning)
            return;
        signal(SIGCONT);
        proc_.kill();
        proc_.waitForFinished(5000);
    }
    // (A process id of 0, for a server that has ended, would signal the
    // test's own process group.)
    void freeze() { signal(SIGSTOP); }
    void thaw() { signal(SIGCONT); }

  private:
    void signal(int sig)
    {
        if (const qint64 pid = proc_.processId(); pid > 0)
            ::kill(pid_t(pid), sig);
    }
    QTemporaryDir dir_{QDir::tempPath() + "/corvane-pa.XXXXXX"};
    QProcess proc_;
};
