/*
 * Declares what QtDBus shows on the bus for the two interfaces. The Q_PROPERTY and public slot
 * names are the names clients use, so renaming one changes the protocol. Fixed answers are given
 * here and the rest is asked of the player, which holds the state; in the other direction, the
 * player's seeked signal leaves as Seeked.
 */
#pragma once
// The two D-Bus interfaces of MprisPlayer, as QtDBus adaptors: each method
// and property forwards to the player. Made and owned by MprisPlayer.

#include "app/mpris.h"

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

namespace corvane {

// Its properties stay the same while the program runs, so no PropertiesChanged is sent for this
// interface.
class MprisRootAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)

  public:
    explicit MprisRootAdaptor(MprisPlayer* player);

    bool canQuit() const { return true; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QString identity() const;
    QString desktopEntry() const;
    // Matches MprisPlayer::openUri(), which refuses anything but file URIs.
    QStringList supportedUriSchemes() const { return {QStringLiteral("file")}; }
    QStringList supportedMimeTypes() const;

  public slots:
    void Raise() { player_->raise(); }
    void Quit() { player_->quit(); }

  private:
    MprisPlayer* player_;
};

// MprisPlayer announces changes by writing these property names as strings, so the two must stay
// in step. Position is never announced that way; a client learns of a jump from Seeked.
class MprisPlayerAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate WRITE setRate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(bool CanGoNext READ no)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ fileOpen)
    Q_PROPERTY(bool CanPause READ fileOpen)
    Q_PROPERTY(bool CanSeek READ fileOpen)
    Q_PROPERTY(bool CanControl READ yes)

  public:
    explicit MprisPlayerAdaptor(MprisPlayer* player);

    QString playbackStatus() const { return player_->status(); }
    // Serves Rate, MinimumRate and MaximumRate alike, so the range offered is 1.0 to 1.0.
    double rate() const { return 1.0; }
    void setRate(double) {} // one speed only
    QVariantMap metadata() const { return player_->metadata(); }
    double volume() const { return player_->volume(); }
    void setVolume(double volume) { player_->setVolume(volume); }
    qlonglong position() const { return player_->position(); }
    // One answer for CanPlay, CanPause and CanSeek; MprisPlayer::deviceEvent() likewise announces
    // the three together.
    bool fileOpen() const { return player_->fileOpen(); }
    bool no() const { return false; }
    bool yes() const { return true; }

  public slots:
    // Next and Previous stay as empty slots so that a call gets a normal reply instead of an
    // unknown-method error.
    void Next() {}
    void Previous() {}
    void Pause() { player_->transport(TransportCall::Pause); }
    void PlayPause() { player_->transport(TransportCall::PlayPause); }
    void Stop() { player_->transport(TransportCall::Stop); }
    void Play() { player_->transport(TransportCall::Play); }
    void Seek(qlonglong offset) { player_->seekBy(offset); }
    // Unwrapped to a string because the player keeps its track id as a QString.
    void SetPosition(const QDBusObjectPath& track, qlonglong position) { player_->setPosition(track.path(), position); }
    void OpenUri(const QString& uri) { player_->openUriCall(uri); }

  signals:
    void Seeked(qlonglong Position);

  private:
    MprisPlayer* player_;
};

} // namespace corvane
