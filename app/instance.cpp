#include "app/instance.h"

#include "app/mpris.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>

namespace corvane {

QDBusConnection sessionBusIfAny()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return QDBusConnection::sessionBus();
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists())
        return QDBusConnection::sessionBus();
    return QDBusConnection(QStringLiteral("corvane-no-session-bus"));
}

bool anotherInstanceRuns(const QDBusConnection& bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(QString::fromLatin1(kMprisService));
    return owned.isValid() && owned.value();
}

bool handOver(const QDBusConnection& bus, const QString& fileUri, int timeoutMs, QString* why)
{
    auto ask = [&](const char* interface, const char* method, const QVariantList& args) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(QString::fromLatin1(kMprisService), QString::fromLatin1(kMprisPath),
                                           QString::fromLatin1(interface), QString::fromLatin1(method));
        call.setArguments(args);
        const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        if (why)
            *why = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        return false;
    };
    if (!fileUri.isEmpty() && !ask(kMprisPlayer, "OpenUri", {fileUri}))
        return false;
    return ask(kMprisRoot, "Raise", {});
}

bool claimPlayerName(QDBusConnection& bus)
{
    return bus.isConnected() && bus.registerService(QString::fromLatin1(kMprisService));
}

QString claimInstanceName(QDBusConnection& bus)
{
    const QString own =
        QStringLiteral("%1.instance%2").arg(QString::fromLatin1(kMprisService)).arg(QCoreApplication::applicationPid());
    return bus.isConnected() && bus.registerService(own) ? own : QString();
}

} // namespace corvane
