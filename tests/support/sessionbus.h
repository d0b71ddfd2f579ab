#pragma once
// PrivateBus: a D-Bus session bus (dbus-daemon) of the test's own, never the
// machine's, so that runs at once never meet. connection() gives this
// process a connection of its own to it; environment() gives a child
// process (playerctl, the program) the bus as its session bus.

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

class PrivateBus {
  public:
    ~PrivateBus() { stop(); }

    bool start()
    {
        daemon_.setProgram("dbus-daemon");
        daemon_.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
        daemon_.start();
        if (!daemon_.waitForReadyRead(10000))
            return false;
        address_ = QString::fromLatin1(daemon_.readLine()).trimmed();
        return !address_.isEmpty();
    }

    void stop()
    {
        if (!name_.isEmpty())
            QDBusConnection::disconnectFromBus(name_);
        name_.clear();
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            if (!daemon_.waitForFinished(3000))
                daemon_.kill();
            daemon_.waitForFinished(3000);
        }
    }

    const QString& address() const { return address_; }

    // This process's connection to the bus (one per bus, made on first use).
    QDBusConnection connection()
    {
        if (name_.isEmpty())
            name_ = QStringLiteral("corvane-test-%1").arg(quintptr(this), 0, 16);
        return QDBusConnection::connectToBus(address_, name_);
    }
    // A further connection, as another program on the bus would have.
    QDBusConnection another(const QString& name) { return QDBusConnection::connectToBus(address_, name); }

    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const
    {
        env.insert("DBUS_SESSION_BUS_ADDRESS", address_);
        return env;
    }

    // Runs a client (playerctl, dbus-send) on this bus and returns its
    // standard output. Events are processed meanwhile, so a player in this
    // process answers it.
    QString run(const QString& program, const QStringList& args, int* exitCode = nullptr,
                QString* errors = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(program, args);
        const bool done = QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, 20000);
        if (!done) {
            p.kill();
            p.waitForFinished(3000);
        }
        if (exitCode)
            *exitCode = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        if (errors)
            *errors = QString::fromLocal8Bit(p.readAllStandardError());
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

  private:
    QProcess daemon_;
    QString address_;
    QString name_;
};
