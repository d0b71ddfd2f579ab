/*
 * Turns calls from the desktop's media controls into command words and device seeks, and device
 * events into PropertiesChanged signals. Calls are decided on the device's state at that moment,
 * while announcements compare each StateChanged event with state_, which the event before it left,
 * so the two can differ briefly. Opening a file sets rate_, length_, trackId_ and metadata_
 * together; seeking and position reports rely on them until a Closed event resets them. The bus
 * speaks microseconds and the device frames, with rate_ converting between the two.
 */
#include "app/mpris.h"

#include "app/form1.h"
#include "app/intake.h"
#include "app/mprisadaptors.h"
#include "media/commands.h"
#include "resources/version.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane {

using media::State;

namespace {

constexpr qlonglong kMicro = 1'000'000;
const QString kNoTrack = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");

// A command word (commands.h) as the media control takes it.
QString commandWord(const char* w)
{
    return QString::fromLatin1(w);
}

// Also the mark of "nothing open": closed() compares metadata_ with this map to see whether there
// is a change to announce.
QVariantMap noTrack()
{
    return {{QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(kNoTrack))}};
}

} // namespace

QStringList wordsFor(TransportCall call, State state)
{
    // After Stop or at the end the device would carry on from where it
    // halted; the protocol's Play starts the file again, as the window's Play
    // button does.
    const QStringList fromTheTop{commandWord(media::kPrevWord), commandWord(media::kPlayWord)};
    switch (call) {
    case TransportCall::Play:
        if (state == State::Paused)
            return {commandWord(media::kPlayWord)};
        if (state == State::Stopped || state == State::Ended)
            return fromTheTop;
        // Already playing, or no file open: no word to write.
        return {};
    case TransportCall::Pause:
        return state == State::Playing ? QStringList{commandWord(media::kPauseWord)} : QStringList{};
    case TransportCall::PlayPause:
        if (state == State::Playing)
            return {commandWord(media::kPauseWord)};
        // Anything but Playing is handled as Play: Paused resumes, Stopped and Ended start from
        // the top, Closed writes nothing.
        return wordsFor(TransportCall::Play, state);
    case TransportCall::Stop:
        return state == State::Playing || state == State::Paused ? QStringList{commandWord(media::kStopWord)}
                                                                 : QStringList{};
    }
    return {};
}

QString playbackStatus(State state)
{
    switch (state) {
    case State::Playing:
        return QStringLiteral("Playing");
    case State::Paused:
        return QStringLiteral("Paused");
    // Closed and Ended read as Stopped too, so a change between these states alters no
    // PlaybackStatus.
    default:
        return QStringLiteral("Stopped");
    }
}

MprisPlayer::MprisPlayer(Form1& window, media::Device& device, FileIntake& intake, QObject* parent)
    : QObject(parent), window_(window), device_(device), intake_(intake), metadata_(noTrack())
{
    // Both adaptors are children of this object: it deletes them, and QtDBus finds them among its
    // children when exportOn() registers it with ExportAdaptors.
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
}

MprisPlayer::~MprisPlayer()
{
    for (QDBusConnection& bus : buses_)
        bus.unregisterObject(QString::fromLatin1(kMprisPath));
}

bool MprisPlayer::exportOn(const QDBusConnection& bus)
{
    // registerObject() is not const; the copy refers to the same underlying connection.
    QDBusConnection connection = bus;
    if (!connection.registerObject(QString::fromLatin1(kMprisPath), this, QDBusConnection::ExportAdaptors))
        return false;
    // Kept only after a successful registration, since announce() sends on these buses and the
    // destructor unregisters from them.
    buses_ << connection;
    return true;
}

void MprisPlayer::announce(const char* interface, const QVariantMap& changed)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(kMprisPath), QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("PropertiesChanged"));
    // The last argument lists properties invalidated without a value; it is empty because the new
    // values are in `changed`.
    signal << QString::fromLatin1(interface) << changed << QStringList();
    for (QDBusConnection& bus : buses_)
        bus.send(signal);
}

void MprisPlayer::deviceEvent(const media::DeviceEvent& event)
{
    using Kind = media::DeviceEvent::Kind;
    // Leaves state_ alone: only a StateChanged event moves it.
    if (event.kind == Kind::Opened) {
        opened(event);
        return;
    }
    if (event.kind == Kind::VolumeChanged) {
        announce(kMprisPlayer, {{QStringLiteral("Volume"), event.volume}});
        return;
    }
    if (event.kind != Kind::StateChanged)
        return;
    const State before = state_;
    state_ = event.state;
    if (state_ == State::Closed)
        closed();
    QVariantMap changed;
    if (playbackStatus(state_) != playbackStatus(before))
        changed.insert(QStringLiteral("PlaybackStatus"), playbackStatus(state_));
    const bool open = state_ != State::Closed;
    // True only when the file went from closed to open or back. Closed to Stopped sends the three
    // Can flags but no PlaybackStatus, which reads "Stopped" both times; Playing to Paused sends
    // PlaybackStatus alone.
    if (open != (before != State::Closed)) {
        changed.insert(QStringLiteral("CanPlay"), open);
        changed.insert(QStringLiteral("CanPause"), open);
        changed.insert(QStringLiteral("CanSeek"), open);
    }
    if (!changed.isEmpty())
        announce(kMprisPlayer, changed);
}

void MprisPlayer::opened(const media::DeviceEvent& event)
{
    const QString path = QFile::decodeName(QByteArray::fromStdString(event.path));
    rate_ = event.format.rate;
    // The counter gives the same file a new id when it is opened again, so a SetPosition meant for
    // the earlier opening no longer matches.
    trackId_ = QStringLiteral("/corvane/track/%1").arg(++opens_);
    QVariantMap m;
    m.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackId_)));
    m.insert(QStringLiteral("xesam:url"), QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
    const QString title = QString::fromStdString(event.tags.title).trimmed();
    // A title of nothing but spaces is empty after trimming and gives way to the file name.
    m.insert(QStringLiteral("xesam:title"), title.isEmpty() ? QFileInfo(path).fileName() : title);
    const QString artist = QString::fromStdString(event.tags.artist).trimmed();
    if (!artist.isEmpty())
        m.insert(QStringLiteral("xesam:artist"), QStringList{artist});
    // Multiplies before dividing to keep fractions of a second: 441000 frames at 44100 a second
    // give 10,000,000 microseconds. An unknown length or rate gives -1, and mpris:length is then
    // left out.
    length_ = event.length >= 0 && rate_ > 0 ? qlonglong(event.length) * kMicro / rate_ : -1;
    if (length_ >= 0)
        m.insert(QStringLiteral("mpris:length"), length_);
    metadata_ = m;
    announce(kMprisPlayer, {{QStringLiteral("Metadata"), metadata_}});
}

void MprisPlayer::closed()
{
    rate_ = 0;
    length_ = -1;
    trackId_.clear();
    if (metadata_ == noTrack())
        return;
    metadata_ = noTrack();
    announce(kMprisPlayer, {{QStringLiteral("Metadata"), metadata_}});
}

void MprisPlayer::wordWritten(const QString& word)
{
    // Prev takes an open file back to its first frame, whatever it does next.
    // The device's state as it is now, as PlaybackStatus reads it: the event
    // that announces a file just opened may not have reached us yet.
    if (word == QLatin1String(media::kPrevWord) && device_.state() != State::Closed)
        emit seeked(0);
}

void MprisPlayer::raise()
{
    window_.show();
    // Clears the minimized flag alone, so a maximized window comes back maximized.
    window_.setWindowState(window_.windowState() & ~Qt::WindowMinimized);
    window_.raise();
    window_.activateWindow();
    // A box or dialog the window is waiting on stays in front of it.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != &window_) {
        modal->raise();
        modal->activateWindow();
    }
}

void MprisPlayer::quit()
{
    // After the reply has gone: as the close box does, no question.
    QTimer::singleShot(0, &window_, [this] {
        // The window is the timer's context object, so this does not run if the window is
        // destroyed first.
        window_.close();
        QCoreApplication::quit();
    });
}

void MprisPlayer::transport(TransportCall call)
{
    // The words are chosen once, before the first is written, so what Prev does to the state
    // cannot change the Play that follows it.
    for (const QString& word : wordsFor(call, device_.state())) {
        const Status s = lateSet(window_.MMControl1(), media::kCommandId, Variant(word));
        if (failed(s)) {
            std::fprintf(stderr, "corvane: the media control refused \"%s\": %s\n", qPrintable(word), describe(s));
            // Drops the remaining words: after a refused Prev, Play would carry on from where the
            // device halted.
            return;
        }
    }
}

void MprisPlayer::seekBy(qlonglong offset)
{
    // May be out of range: from 3,000,000 an offset of -5,000,000 gives -2,000,000, which seekTo()
    // raises to 0.
    seekTo(position() + offset);
}

void MprisPlayer::setPosition(const QString& track, qlonglong position)
{
    // trackId_ is empty while no file is open, so without the first test an empty id would match
    // it.
    if (track.isEmpty() || track != trackId_)
        return; // stale: another file's, or none
    seekTo(position);
}

void MprisPlayer::seekTo(qlonglong position)
{
    // Stopped or at the end, Play starts from the beginning: no seek there.
    const State now = device_.state();
    // The device can be ahead of its events: until Opened has arrived rate_ is 0 and a time cannot
    // be turned into a frame.
    if ((now != State::Playing && now != State::Paused) || rate_ <= 0)
        return;
    position = std::max<qlonglong>(position, 0);
    // With the length unknown there is no upper limit here.
    if (length_ >= 0)
        position = std::min(position, length_);
    // Rounds to the nearest frame: 1,500,000 microseconds at 44100 a second is frame 66150.
    const auto frame = static_cast<std::int64_t>(std::llround(double(position) * rate_ / kMicro));
    device_.seek(frame);
    // Announces the time of the frame asked for, not the time requested: 10 microseconds at 44100
    // a second rounds to frame 0, so 0 is sent.
    emit seeked(qlonglong(frame) * kMicro / rate_);
}

bool MprisPlayer::openUri(const QString& uri, QString* why)
{
    const LocalFile file = fileFromUri(uri);
    if (!file.refusal.isEmpty()) {
        if (why)
            *why = file.refusal;
        return false;
    }
    // The probe's outcome comes later, so true means the URI was accepted, not that the file
    // plays.
    intake_.open(file.path);
    return true;
}

void MprisPlayer::openUriCall(const QString& uri)
{
    // The context of a call is kept on the adaptors' parent, this object.
    QString why;
    // An error reply needs a bus call to answer; a direct call from within the program has none.
    if (!openUri(uri, &why) && calledFromDBus())
        sendErrorReply(QDBusError::NotSupported, QStringLiteral("Corvane cannot open this: %1").arg(why));
}

qlonglong MprisPlayer::position() const
{
    // The rate test also guards the division below. At 44100 a second, heard frame 22050 is
    // 500,000 microseconds.
    if (state_ == State::Closed || rate_ <= 0)
        return 0;
    return qlonglong(device_.heardFrame()) * kMicro / rate_;
}

double MprisPlayer::volume() const
{
    return device_.volume();
}

void MprisPlayer::setVolume(double volume)
{
    // std::clamp would let NaN through; infinities are ignored as well rather than clamped.
    if (!std::isfinite(volume))
        return;
    const double before = device_.volume();
    device_.setVolume(std::clamp(volume, 0.0, 1.0));
    // Compares what the device reports before and after, so a request that leaves the volume as it
    // was is not announced.
    if (device_.volume() != before)
        announce(kMprisPlayer, {{QStringLiteral("Volume"), device_.volume()}});
}

// The adaptors.

MprisRootAdaptor::MprisRootAdaptor(MprisPlayer* player) : QDBusAbstractAdaptor(player), player_(player) {}

QString MprisRootAdaptor::identity() const
{
    return QString::fromLatin1(kProgramName);
}

QString MprisRootAdaptor::desktopEntry() const
{
    return QString::fromLatin1(kDesktopId);
}

QStringList MprisRootAdaptor::supportedMimeTypes() const
{
    QStringList types;
    for (const char* type : kMimeTypes)
        types << QString::fromLatin1(type);
    return types;
}

MprisPlayerAdaptor::MprisPlayerAdaptor(MprisPlayer* player) : QDBusAbstractAdaptor(player), player_(player)
{
    // QtDBus relays the signals of adaptors, so the player's own signal is passed on through this
    // one to reach the bus.
    connect(player, &MprisPlayer::seeked, this, &MprisPlayerAdaptor::Seeked);
}

} // namespace corvane
