#pragma once
// PrivateDesktop: an X server (Xvfb) with a window manager (IceWM, which
// honours the window's decoration hints, with no task bar) and a session bus
// (dbus-daemon) of the test's own, so that end-to-end tests can click, type,
// take screenshots and talk to the program over D-Bus without other tests'
// windows or programs in the way. Tools (xdotool, xwininfo, import,
// playerctl) run against it through run().

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class PrivateDesktop {
  public:
    ~PrivateDesktop() { stop(); }

    bool start()
    {
        xvfb_.setProgram("Xvfb");
        xvfb_.setArguments({"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-ac"});
        xvfb_.start();
        if (!xvfb_.waitForReadyRead(20000))
            return failed("Xvfb gave no display number");
        display_ = ":" + QString::fromLatin1(xvfb_.readAllStandardOutput()).trimmed();
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("DISPLAY", display_);
        // Under AddressSanitizer, the programs started here check memory
        // but not leaks at their end. A program's end is Qt's teardown, which
        // on a busy machine can leave one object of Qt's own (152 bytes,
        // allocated inside libQt6Core) unfreed: a leak check there judges
        // Qt's exit, not our code. Our code's leaks are checked in the tests
        // that build the same window, device and media controls in-process
        // (tests/app, tests/media).
        if (env_.contains("ASAN_OPTIONS"))
            env_.insert("ASAN_OPTIONS", env_.value("ASAN_OPTIONS") + ":detect_leaks=0");
        bus_.setProgram("dbus-daemon");
        bus_.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
        bus_.start();
        if (!bus_.waitForReadyRead(10000))
            return failed("dbus-daemon gave no address");
        busAddress_ = QString::fromLatin1(bus_.readLine()).trimmed();
        env_.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
        QFile prefs(config_.path() + "/preferences");
        prefs.open(QIODevice::WriteOnly);
        prefs.write("ShowTaskBar=0\n");
        prefs.close();
        auto wmEnv = env_;
        wmEnv.insert("ICEWM_PRIVCFG", config_.path());
        wm_.setProcessEnvironment(wmEnv);
        wm_.setStandardOutputFile(QProcess::nullDevice());
        wm_.setStandardErrorFile(config_.path() + "/icewm.log", QIODevice::Append);
        // The window manager is up once it owns the screen's WM selection
        // (a busy machine can take seconds). One that ends first, having
        // said why in its log, is started again.
        QElapsedTimer waited;
        waited.start();
        for (int starts = 0; starts < 3 && waited.elapsed() < 20000; ++starts) {
            wm_.start("icewm", {});
            if (!wm_.waitForStarted(5000))
                return failed("icewm did not start");
            while (waited.elapsed() < 20000) {
                if (run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"))
                    return true;
                if (wm_.state() == QProcess::NotRunning) {
                    QFile log(config_.path() + "/icewm.log");
                    log.open(QIODevice::ReadOnly);
                    qWarning("private desktop: icewm ended (%s)", log.readAll().trimmed().constData());
                    break;
                }
                QTest::qWait(50);
            }
        }
        return failed("icewm did not take the screen");
    }

    void stop()
    {
        for (QProcess* p : {&wm_, &bus_, &xvfb_}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000))
                    p->kill();
                p->waitForFinished(3000);
            }
        }
    }

    // For the log: whether the window manager still runs, and what it said.
    QString windowManager() const
    {
        QFile log(config_.path() + "/icewm.log");
        log.open(QIODevice::ReadOnly);
        return QString("icewm %1; its log: %2")
            .arg(wm_.state() == QProcess::Running ? "runs" : "has ended",
                 QString::fromLocal8Bit(log.readAll().trimmed().right(500)));
    }

    const QString& display() const { return display_; }
    // The desktop's session bus, also in environment().
    const QString& busAddress() const { return busAddress_; }
    QProcessEnvironment environment() const { return env_; }

    // Runs a tool on this display and returns its standard output.
    QString run(const QString& program, const QStringList& args, int* exitCode = nullptr,
                QString* errors = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(env_);
        p.start(program, args);
        p.waitForFinished(20000);
        if (exitCode)
            *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        if (errors)
            *errors = QString::fromLocal8Bit(p.readAllStandardError());
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }
    void xdotool(const QStringList& args) const { run("xdotool", args); }

    // The ids of the visible windows whose name is exactly `name`.
    // xdotool's search walks the window tree with Xlib's default error
    // handler: a window that goes away during the walk (a menu just closed)
    // ends it with BadWindow and no answer. Such a search is asked again.
    QStringList findWindows(const QString& name) const
    {
        const QStringList args{"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(name) + "$"};
        QString found, errors;
        for (int tries = 0; tries < 10; ++tries) {
            found = run("xdotool", args, nullptr, &errors);
            if (!errors.contains(QLatin1String("X Error")))
                break;
        }
        return found.split('\n', Qt::SkipEmptyParts);
    }
    // The id of the first visible window whose name is exactly `name`, or "".
    QString findWindow(const QString& name) const { return findWindows(name).value(0).trimmed(); }
    QString waitWindow(const QString& name, int timeoutMs = 15000) const
    {
        QString id;
        for (int waited = 0; id.isEmpty() && waited < timeoutMs; waited += 100) {
            id = findWindow(name);
            if (id.isEmpty())
                QTest::qWait(100);
        }
        return id;
    }

    // For the log when a window did not come: every window of that name,
    // shown or not, with its map state and window-manager state, and
    // whether the window manager runs.
    QString describeWindows(const QString& name) const
    {
        QStringList lines;
        const QString all = run("xdotool", {"search", "--name", "^" + QRegularExpression::escape(name) + "$"});
        for (const QString& id : all.split('\n', Qt::SkipEmptyParts)) {
            const QString info = run("xwininfo", {"-id", id});
            const auto state = QRegularExpression("Map State: (\\w+)").match(info);
            const QString props = run("xprop", {"-id", id, "WM_STATE", "_NET_WM_STATE", "WM_TRANSIENT_FOR"});
            lines << QString("%1 %2 [%3]").arg(id, state.hasMatch() ? state.captured(1) : "gone", props.simplified());
        }
        QStringList named;
        for (const QString& line : run("xwininfo", {"-root", "-tree"}).split('\n'))
            if (line.contains('"') && !line.contains("(has no name)"))
                named << line.simplified();
        return QString("windows named \"%1\": %2; %3; the window tree: %4")
            .arg(name, lines.isEmpty() ? "none" : lines.join("; "), windowManager(), named.join(" | "));
    }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Geometry&) const = default;
    };
    // The window's inside (without the frame), in root coordinates.
    Geometry geometry(const QString& window) const
    {
        const QString info = run("xwininfo", {"-id", window});
        auto field = [&](const char* label) {
            const auto m = QRegularExpression(QString(label) + ":\\s+(-?\\d+)").match(info);
            return m.hasMatch() ? m.captured(1).toInt() : -1;
        };
        return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
    }

    // Clicks at (x, y) relative to the window's inside.
    void clickAt(const QString& window, int x, int y) const
    {
        const Geometry g = geometry(window);
        xdotool({"mousemove", "--sync", QString::number(g.x + x), QString::number(g.y + y)});
        xdotool({"click", "1"});
    }

    bool screenshot(const QString& file) const
    {
        int rc = -1;
        run("import", {"-window", "root", file}, &rc);
        return rc == 0;
    }

  private:
    static bool failed(const char* why)
    {
        qWarning("private desktop: %s", why);
        return false;
    }
    QTemporaryDir config_;
    QProcess xvfb_;
    QProcess wm_;
    QProcess bus_;
    QString display_;
    QString busAddress_;
    QProcessEnvironment env_;
};
