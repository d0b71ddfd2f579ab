#pragma once
// One Corvane per session: the first to start holds the media-control bus
// name; a later `corvane FILE` hands FILE to it, raises its window and ends,
// having heard whether FILE plays there. Without a session bus every launch
// is on its own. GUI thread only.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

namespace corvane {

class FileIntake;

// The hand-over, beside the media controls on the player's bus name.
inline constexpr char kLaunchPath[] = "/org/mpris/MediaPlayer2/corvane";
inline constexpr char kLaunchInterface[] = "org.mpris.MediaPlayer2.corvane.Launch";

// The object a later launch hands its file to: Open(s uri) -> s, which
// answers once the file has been probed (see FileIntake::open): "" when it
// plays, else why it cannot (it also gets the box and the stderr line here).
// A URI that names no local file is answered at once with why.
class LaunchService final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.corvane.Launch")

  public:
    // The intake must outlive the service.
    explicit LaunchService(FileIntake& intake, QObject* parent = nullptr) : QObject(parent), intake_(intake) {}

    // Puts the object on `bus` (before the name is claimed). False when the
    // path is taken.
    bool exportOn(QDBusConnection bus);

  public slots:
    QString Open(const QString& uri);

  private:
    FileIntake& intake_;
};

// The session bus, when the session has one: DBUS_SESSION_BUS_ADDRESS, or
// the bus socket in XDG_RUNTIME_DIR. Otherwise an unconnected connection:
// libdbus would start a bus daemon of its own for the X display (dbus-x11's
// autolaunch), and a player must not leave daemons behind.
QDBusConnection sessionBusIfAny();

// True when another program holds the player's bus name on `bus`.
bool anotherInstanceRuns(const QDBusConnection& bus);

// Asks the Corvane that holds the bus name to play `fileUri` (when not
// empty) and to raise its window. Waits up to `timeoutMs` for each answer;
// false, with *why, when it did not take them. True when it took them, with
// *cannotPlay set to why the file cannot play there ("" when it plays). A
// Corvane without LaunchService is handed the file by MPRIS OpenUri, which
// says nothing of the outcome.
bool handOver(const QDBusConnection& bus, const QString& fileUri, int timeoutMs, QString* why, QString* cannotPlay);

// Takes the player's bus name for this process (once the player's object is
// on the bus); false when another holds it.
bool claimPlayerName(QDBusConnection& bus);
// A name of this process's own (org.mpris.MediaPlayer2.corvane.instance<pid>),
// for a window that runs beside another Corvane that does not answer, so the
// media controls still reach it. Returns the name taken, or "".
QString claimInstanceName(QDBusConnection& bus);

} // namespace corvane
