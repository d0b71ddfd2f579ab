#pragma once
// One Corvane per session: the first to start holds the media-control bus
// name; a later `corvane FILE` hands FILE to it, raises its window and ends.
// Without a session bus every launch is on its own. GUI thread only.

#include <QDBusConnection>
#include <QString>

namespace corvane {

// The session bus, when the session has one: DBUS_SESSION_BUS_ADDRESS, or
// the bus socket in XDG_RUNTIME_DIR. Otherwise an unconnected connection:
// libdbus would start a bus daemon of its own for the X display (dbus-x11's
// autolaunch), and a player must not leave daemons behind.
QDBusConnection sessionBusIfAny();

// True when another program holds the player's bus name on `bus`.
bool anotherInstanceRuns(const QDBusConnection& bus);

// Asks the Corvane that holds the bus name to play `fileUri` (when not
// empty) and to raise its window. Waits up to `timeoutMs` for each answer;
// false, with *why, when it did not take them.
bool handOver(const QDBusConnection& bus, const QString& fileUri, int timeoutMs, QString* why);

// Takes the player's bus name for this process (once the player's object is
// on the bus); false when another holds it.
bool claimPlayerName(QDBusConnection& bus);
// A name of this process's own (org.mpris.MediaPlayer2.corvane.instance<pid>),
// for a window that runs beside another Corvane that does not answer, so the
// media controls still reach it. Returns the name taken, or "".
QString claimInstanceName(QDBusConnection& bus);

} // namespace corvane
