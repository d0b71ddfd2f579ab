/*
 * Lets a second launch pass its file to the Corvane already on the session bus. The launching side
 * checks for the bus name and calls handOver(), which blocks for each reply; on the running side
 * LaunchService::Open() sends the file to the intake and replies when the outcome is known. The
 * objects must be on the bus before the name is claimed, or a caller could find the name without
 * them.
 */
#include "app/instance.h"

#include "app/intake.h"
#include "app/mpris.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusError>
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
    // No connection was made under this name, so Qt returns one that is not connected, and the
    // isConnected() tests here then fail.
    return QDBusConnection(QStringLiteral("corvane-no-session-bus"));
}

bool anotherInstanceRuns(const QDBusConnection& bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(QString::fromLatin1(kMprisService));
    // A failed query counts as no other instance.
    return owned.isValid() && owned.value();
}

bool handOver(const QDBusConnection& bus, const QString& fileUri, int timeoutMs, QString* why, QString* cannotPlay)
{
    auto ask = [&](const char* path, const char* interface, const char* method, const QVariantList& args) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(QString::fromLatin1(kMprisService), QString::fromLatin1(path),
                                           QString::fromLatin1(interface), QString::fromLatin1(method));
        call.setArguments(args);
        return bus.call(call, QDBus::Block, timeoutMs);
    };
    auto took = [&](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        if (why)
            *why = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        return false;
    };
    // Cleared first, so a caller's old text cannot pass for an answer when no file is sent or
    // OpenUri is used.
    if (cannotPlay)
        cannotPlay->clear();
    if (!fileUri.isEmpty()) {
        const QDBusMessage reply = ask(kLaunchPath, kLaunchInterface, "Open", {fileUri});
        const QDBusError::ErrorType error = QDBusError(reply).type();
        // Only these errors show that the Launch object or its method is absent. Others, such as a
        // timeout, are not retried through OpenUri, since the file may already have been taken and
        // would then be opened twice.
        if (error == QDBusError::UnknownObject || error == QDBusError::UnknownInterface ||
            error == QDBusError::UnknownMethod) {
            if (!took(ask(kMprisPath, kMprisPlayer, "OpenUri", {fileUri})))
                return false;
        } else if (!took(reply)) {
            return false;
        } else if (cannotPlay) {
            *cannotPlay = reply.arguments().value(0).toString();
        }
    }
    return took(ask(kMprisPath, kMprisRoot, "Raise", {}));
}

bool LaunchService::exportOn(QDBusConnection bus)
{
    return bus.registerObject(QString::fromLatin1(kLaunchPath), this, QDBusConnection::ExportAllSlots);
}

QString LaunchService::Open(const QString& uri)
{
    const LocalFile file = fileFromUri(uri);
    if (!file.refusal.isEmpty()) {
        intake_.refuse(uri, file.refusal);
        return file.refusal;
    }
    // A direct call in this process has no D-Bus message to answer later, so the outcome is not
    // passed back.
    if (!calledFromDBus()) {
        intake_.open(file.path);
        return {};
    }
    // Tells Qt not to send this slot's return value; the caller gets its one reply from the
    // lambda. The message and connection are copied into it because the D-Bus context lasts only
    // for this call.
    setDelayedReply(true);
    intake_.open(file.path, [reply = message(), bus = connection()](const QString& reason) {
        bus.send(reply.createReply(reason));
    });
    return {};
}

bool claimPlayerName(QDBusConnection& bus)
{
    return bus.isConnected() && bus.registerService(QString::fromLatin1(kMprisService));
}

QString claimInstanceName(QDBusConnection& bus)
{
    // Process 4321 asks for the player's name followed by ".instance4321", so two windows do not
    // compete for it.
    const QString own =
        QStringLiteral("%1.instance%2").arg(QString::fromLatin1(kMprisService)).arg(QCoreApplication::applicationPid());
    return bus.isConnected() && bus.registerService(own) ? own : QString();
}

} // namespace corvane
