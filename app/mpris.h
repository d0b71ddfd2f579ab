#pragma once
// The desktop's media controls (MPRIS 2): media keys, the shell's player
// widget, playerctl. One object, /org/mpris/MediaPlayer2, with the
// org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player interfaces, under
// the bus name org.mpris.MediaPlayer2.corvane.
//
// Transport calls write the window's own command words through the window's
// media control, chosen from the state the device last reported, so that
// they mean what the media-control protocol says (Play resumes a pause, Pause
// never resumes, Play after Stop starts from the beginning); OpenUri goes
// through the intake like any file from outside. Status and metadata follow
// the device's events (posted from its engine thread, never waited for), and
// each change is announced with PropertiesChanged. Seek and SetPosition ask
// the device to seek (Device::seek(), no command word): while playing or
// paused, and CanSeek is true while a file is open; each seek carried out is
// announced with Seeked. Next and Previous do nothing: there is one file.
// GUI thread only.

#include "media/device.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace corvane {

class FileIntake;
class Form1;

inline constexpr char kMprisService[] = "org.mpris.MediaPlayer2.corvane";
inline constexpr char kMprisPath[] = "/org/mpris/MediaPlayer2";
inline constexpr char kMprisRoot[] = "org.mpris.MediaPlayer2";
inline constexpr char kMprisPlayer[] = "org.mpris.MediaPlayer2.Player";

// The transport calls of the Player interface.
enum class TransportCall { Play, Pause, PlayPause, Stop };

// The command words a transport call writes when the device is in `state`
// (empty: the call changes nothing there). Pure.
QStringList wordsFor(TransportCall call, media::State state);

// PlaybackStatus for a device state: "Playing", "Paused" or "Stopped".
QString playbackStatus(media::State state);

class MprisPlayer final : public QObject, protected QDBusContext {
    Q_OBJECT

  public:
    // The window, the device and the intake must outlive the player.
    MprisPlayer(Form1& window, media::Device& device, FileIntake& intake, QObject* parent = nullptr);
    ~MprisPlayer() override;

    // Puts the object on `bus` (do it before claiming the name, so that a
    // caller who sees the name finds the object). False when the path is taken.
    bool exportOn(const QDBusConnection& bus);

    // In: the device's events (GUI thread, see DeviceEvents) and the command
    // words written to it (see CommandTap).
    void deviceEvent(const media::DeviceEvent& event);
    void wordWritten(const QString& word);

    // org.mpris.MediaPlayer2
    void raise();
    void quit();

    // org.mpris.MediaPlayer2.Player
    void transport(TransportCall call);
    // Seek: `offset` microseconds on from the position (back when negative),
    // no further back than 0 and no further on than the end.
    void seekBy(qlonglong offset);
    // SetPosition: to `position` microseconds, when `track` is the open
    // file's track id (a stale id is ignored); below 0 is 0, past the end is
    // the end.
    void setPosition(const QString& track, qlonglong position);
    // Refused (false, *why set) unless `uri` is a file URI with an absolute
    // path; a refused URI changes nothing.
    bool openUri(const QString& uri, QString* why);
    // OpenUri as called over the bus: a refusal is the caller's error reply
    // (org.freedesktop.DBus.Error.NotSupported).
    void openUriCall(const QString& uri);

    // What the properties say. Status and whether a file is open are the
    // device's state now (so a client that has just asked for a change reads
    // it back), the metadata is that of the file last opened.
    QString status() const { return playbackStatus(device_.state()); }
    QVariantMap metadata() const { return metadata_; }
    qlonglong position() const; // microseconds, the frame last heard
    double volume() const;
    void setVolume(double volume);
    bool fileOpen() const { return device_.state() != media::State::Closed; }

    // The track id of the open file (a fresh one for each file opened).
    QString trackId() const { return trackId_; }

  signals:
    // The position jumped (a seek, or to 0: the file starts again); the
    // Player interface sends it on as Seeked.
    void seeked(qlonglong position);

  private:
    void announce(const char* interface, const QVariantMap& changed);
    void opened(const media::DeviceEvent& event);
    void closed();
    void seekTo(qlonglong position);

    Form1& window_;
    media::Device& device_;
    FileIntake& intake_;
    QList<QDBusConnection> buses_;

    media::State state_ = media::State::Closed; // as the events last said (for what to announce)
    int rate_ = 0;                              // of the open file
    qlonglong length_ = -1;                     // of the open file, microseconds; -1 when unknown
    quint64 opens_ = 0;
    QString trackId_;
    QVariantMap metadata_;
};

} // namespace corvane
