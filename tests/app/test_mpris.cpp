// The desktop's media controls on the real window and the real media device,
// over a private session bus, driven by a real client (playerctl) and
// watched by another connection: what each call does, what the properties
// say and which changes are announced.

#include "app/commandtap.h"
#include "app/deviceevents.h"
#include "app/intake.h"
#include "app/mpris.h"
#include "app/standins.h"
#include "media/device.h"
#include "resources/version.h"
#include "support/sessionbus.h"
#include "support/tones.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>

#include <sndfile.h>

using namespace corvane;
using namespace corvane::test;
using media::State;

// Lets the two enums be columns of a test table, as QFETCH takes them out of a QVariant by type.
// The declarations must stand outside any namespace.
Q_DECLARE_METATYPE(TransportCall)
Q_DECLARE_METATYPE(media::State)

namespace {

// initTestCase deletes this directory and makes it anew, so nothing that must last may be kept
// there.
const QString kDir = QStringLiteral(CORVANE_TEST_TMP "/mpris");

// A WAV tone that names its title and artist in its INFO chunk.
QString taggedTone(const QString& path, const char* title, const char* artist, double seconds)
{
    // libsndfile needs the rate, the channel count and the format filled in before it can open a
    // file for writing.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f)
        return {};
    sf_set_string(f, SF_STR_TITLE, title);
    sf_set_string(f, SF_STR_ARTIST, artist);
    // One channel means one sample per frame, so a tone of 2 seconds has 96000 values.
    std::vector<short> pcm(std::size_t(seconds * 48000));
    // A sine of 440 Hz with a peak of 8000, well inside the 16-bit limit of 32767, so no sample
    // can overflow.
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = short(8000 * std::sin(2 * M_PI * 440.0 * double(i) / 48000));
    sf_writef_short(f, pcm.data(), sf_count_t(pcm.size()));
    // The file is complete once it has been closed, so the path is returned after that.
    sf_close(f);
    return path;
}

} // namespace

// What another program on the bus hears from the player.
class Listener : public QObject {
    Q_OBJECT

  public:
    // One PropertiesChanged signal. A single signal may carry several properties, so the whole map
    // is kept.
    struct Change {
        QString interface;
        QVariantMap changed;
    };
    QList<Change> changes;
    // Positions from the Seeked signal, in microseconds.
    QList<qlonglong> seeks;

    // The values announced for `property`, in order.
    QVariantList announced(const QString& property) const
    {
        // Signals without the property are skipped, and repeated values are kept. A change
        // announced twice therefore shows up as two entries.
        QVariantList out;
        for (const Change& c : changes)
            if (c.changed.contains(property))
                out << c.changed.value(property);
        return out;
    }
    QStringList statuses() const
    {
        QStringList out;
        for (const QVariant& v : announced("PlaybackStatus"))
            out << v.toString();
        return out;
    }

  public slots:
    // The third argument, the names of properties that changed without a value, is not recorded.
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&)
    {
        changes << Change{interface, changed};
    }
    void seeked(qlonglong position) { seeks << position; }
};

// Calls from the bus go through MprisPlayer to the form and on to the device. The way back has two
// sources: the tap reports the words written to the device, and DeviceEvents reports what the
// device did. One player serves the whole run, so cleanup must bring it back to the closed state
// after each function and row.
class TestMpris : public QObject {
    Q_OBJECT

    PrivateBus bus_;
    // Must stay declared before dialog_, which is built with a reference to it.
    Log log_;
    ScriptedDialog dialog_{log_};
    StandInRunTime runTime_;
    std::unique_ptr<media::Device> device_;
    std::shared_ptr<DeviceEvents> events_;
    std::unique_ptr<CommandTap> tap_;
    std::unique_ptr<Form1> form_;
    std::unique_ptr<FileIntake> intake_;
    std::unique_ptr<MprisPlayer> mpris_;
    Listener listener_;
    QString tone_;

    // Runs the real playerctl on the private bus and returns its output without the line end. The
    // exit code is handed over just when a caller asks for it.
    QString playerctl(const QStringList& args, int* exitCode = nullptr)
    {
        return bus_.run("playerctl", QStringList{"--player=corvane"} + args, exitCode).trimmed();
    }
    // Asks over the bus as another program would, so it tests what clients see and not the
    // object's own getters. An error or a timeout gives an invalid value, which then fails the
    // caller's comparison.
    QVariant property(const char* interface, const char* name)
    {
        QDBusConnection client = bus_.another("mpris-test-client");
        QDBusMessage get =
            QDBusMessage::createMethodCall(kMprisService, kMprisPath, "org.freedesktop.DBus.Properties", "Get");
        get << QString(interface) << QString(name);
        // The player answers from this same thread, so a blocking call would wait for a reply that
        // can't be sent. The asynchronous call leaves the event loop running inside qWaitFor.
        QDBusPendingCall pending = client.asyncCall(get, 10000);
        // The wait of 15 seconds is longer than the call's own limit of 10, so a call without an
        // answer ends as an error reply first.
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 15000) || pending.isError())
            return {};
        // Get wraps its result in a D-Bus variant, which has to be opened to reach the value
        // itself.
        return pending.reply().arguments().value(0).value<QDBusVariant>().variant();
    }
    // SetPosition as a client that sends its own track id calls it.
    bool setPosition(const QString& track, qlonglong position)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kMprisService, kMprisPath, kMprisPlayer, "SetPosition");
        // The track id must travel as an object path, since a plain string would give the call
        // another signature. A true result means the call was answered without an error, not that
        // the position moved.
        call << QVariant::fromValue(QDBusObjectPath(track)) << position;
        QDBusPendingCall pending = bus_.another("mpris-test-client").asyncCall(call, 10000);
        return QTest::qWaitFor([&] { return pending.isFinished(); }, 15000) && !pending.isError();
    }
    // Turns frames into microseconds, which holds for the 48000 Hz files used here. Multiplying
    // first keeps the fraction of a second: frame 24000 gives 500000, while dividing first would
    // give 0.
    qlonglong heardUs() const { return qlonglong(device_->heardFrame()) * 1000000 / 48000; }
    QVariantMap metadata()
    {
        QVariantMap map;
        // A map nested in a D-Bus reply arrives still packed as a QDBusArgument and has to be read
        // out with the stream operator.
        property(kMprisPlayer, "Metadata").value<QDBusArgument>() >> map;
        return map;
    }
    // Opens `file` through playerctl and waits until it plays.
    bool openAndPlay(const QString& file)
    {
        // The test files have blanks in their names, so the URL is fully encoded: "plain tone.wav"
        // is sent as "plain%20tone.wav".
        playerctl({"open", QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
        // Both sides are awaited, because the device may already be playing while the player's
        // status still lags behind.
        return QTest::qWaitFor([&] { return device_->state() == State::Playing && mpris_->status() == "Playing"; },
                               10000);
    }

  private slots:
    void initTestCase()
    {
        // Without the client hardly anything here could be tested, so its absence is a failure and
        // not a skip.
        if (QStandardPaths::findExecutable("playerctl").isEmpty())
            QFAIL("playerctl is missing (Debian package playerctl, in scripts/deps.txt)");
        QDir(kDir).removeRecursively();
        QVERIFY(QDir().mkpath(kDir));
        // The tone lasts 6 seconds. The seek tests depend on that length, for example when a jump
        // past the end must land on 6 seconds.
        tone_ = writeTone(kDir + "/plain tone.wav", 48000, 1, 6, 8000);
        QVERIFY(bus_.start());
        // From here on the order is fixed, because each object is built from ones made above it.
        // The form gets the tap in place of the bare device, so the words it writes can be passed
        // on to the player.
        device_ = std::make_unique<media::Device>();
        events_ = DeviceEvents::attach(*device_);
        tap_ = std::make_unique<CommandTap>(*device_);
        form_ = std::make_unique<Form1>(runTime_, *tap_, dialog_);
        intake_ = std::make_unique<FileIntake>(*form_, nullptr, runTime_);
        mpris_ = std::make_unique<MprisPlayer>(*form_, *device_, *intake_);
        tap_->onWord = [this](const QString& word) { mpris_->wordWritten(word); };
        connect(events_.get(), &DeviceEvents::happened, mpris_.get(), &MprisPlayer::deviceEvent);
        QDBusConnection connection = bus_.connection();
        // The object is exported before the service name is taken, so a client that sees the name
        // can already call it.
        QVERIFY(mpris_->exportOn(connection));
        QVERIFY(connection.registerService(kMprisService));
        // The listener has a connection of its own, so it hears signals over the bus like any
        // other program. cleanup uses the same connection name for its last call.
        QDBusConnection watcher = bus_.another("mpris-test-watcher");
        QVERIFY(watcher.connect(kMprisService, kMprisPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                &listener_, SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
        QVERIFY(
            watcher.connect(kMprisService, kMprisPath, kMprisPlayer, "Seeked", &listener_, SLOT(seeked(qlonglong))));
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }

    void cleanup()
    {
        // The Close is written to the form's own control, so it passes the tap and the player
        // hears of it. Closing the device directly would miss that step.
        QCOMPARE(lateSet(form_->MMControl1(), media::kCommandId, Variant("Close")), Status::Ok);
        QTRY_COMPARE(mpris_->status(), QStringLiteral("Stopped"));
        QTRY_VERIFY(!mpris_->fileOpen());
        // What the Close announced may still be on its way to the watcher:
        // a call to the player on the watcher's own connection comes back
        // after it (one sender's messages reach one receiver in order).
        QDBusMessage get =
            QDBusMessage::createMethodCall(kMprisService, kMprisPath, "org.freedesktop.DBus.Properties", "Get");
        get << QString(kMprisPlayer) << QStringLiteral("PlaybackStatus");
        QDBusPendingCall flushed = bus_.another("mpris-test-watcher").asyncCall(get);
        QTRY_VERIFY(flushed.isFinished());
        // The signals have reached the connection by now. This runs the listener's slots that are
        // still queued, so they can't add entries after the lists are cleared.
        QCoreApplication::processEvents();
        // The device is shared by all tests, and the properties test expects a volume of 1.0.
        device_->setVolume(1.0);
        listener_.changes.clear();
        listener_.seeks.clear();
    }

    void cleanupTestCase()
    {
        // Taken down in the opposite order to how they were built, so no object outlives one it
        // refers to.
        mpris_.reset();
        intake_.reset();
        form_.reset();
        tap_.reset();
        device_.reset();
    }

    void wordsForEachCallInEachState_data()
    {
        QTest::addColumn<TransportCall>("call");
        QTest::addColumn<State>("state");
        QTest::addColumn<QStringList>("words");
        // Starting from the top takes two words, the same two the window's Play button writes.
        const QStringList top{"Prev", "Play"};
        using C = TransportCall;
        QTest::newRow("Play, nothing open") << C::Play << State::Closed << QStringList{};
        QTest::newRow("Play after Open") << C::Play << State::Stopped << top;
        QTest::newRow("Play while playing") << C::Play << State::Playing << QStringList{};
        // Prev is left out here, as it would lose the paused position.
        QTest::newRow("Play resumes a pause") << C::Play << State::Paused << QStringList{"Play"};
        QTest::newRow("Play at the end: from the top") << C::Play << State::Ended << top;
        QTest::newRow("Pause while playing") << C::Pause << State::Playing << QStringList{"Pause"};
        // The window's Pause button writes its word on each click, but the bus call must leave a
        // paused file alone.
        QTest::newRow("Pause when paused does nothing") << C::Pause << State::Paused << QStringList{};
        QTest::newRow("Pause when stopped") << C::Pause << State::Stopped << QStringList{};
        QTest::newRow("Pause, nothing open") << C::Pause << State::Closed << QStringList{};
        QTest::newRow("PlayPause while playing") << C::PlayPause << State::Playing << QStringList{"Pause"};
        QTest::newRow("PlayPause when paused") << C::PlayPause << State::Paused << QStringList{"Play"};
        QTest::newRow("PlayPause when stopped") << C::PlayPause << State::Stopped << top;
        // At the end of the file PlayPause acts like Play and starts again from the top.
        QTest::newRow("PlayPause at the end") << C::PlayPause << State::Ended << top;
        QTest::newRow("PlayPause, nothing open") << C::PlayPause << State::Closed << QStringList{};
        QTest::newRow("Stop while playing") << C::Stop << State::Playing << QStringList{"Stop"};
        QTest::newRow("Stop when paused") << C::Stop << State::Paused << QStringList{"Stop"};
        QTest::newRow("Stop when stopped") << C::Stop << State::Stopped << QStringList{};
        QTest::newRow("Stop at the end") << C::Stop << State::Ended << QStringList{};
    }
    void wordsForEachCallInEachState()
    {
        QFETCH(TransportCall, call);
        QFETCH(State, state);
        QFETCH(QStringList, words);
        // This checks the mapping alone, with no bus or device, so all states can be covered
        // without bringing a device into them.
        QCOMPARE(wordsFor(call, state), words);
    }

    void rootAndPlayerPropertiesWithNothingOpen_data()
    {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("value");
        const QString root = kMprisRoot, player = kMprisPlayer;
        QTest::newRow("Identity") << root << "Identity" << QVariant("Corvane");
        QTest::newRow("DesktopEntry") << root << "DesktopEntry" << QVariant("corvane");
        QTest::newRow("CanQuit") << root << "CanQuit" << QVariant(true);
        QTest::newRow("CanRaise") << root << "CanRaise" << QVariant(true);
        QTest::newRow("HasTrackList") << root << "HasTrackList" << QVariant(false);
        QTest::newRow("SupportedUriSchemes") << root << "SupportedUriSchemes" << QVariant(QStringList{"file"});
        QStringList types;
        // The expected types come from the program's own list, so this row checks that the
        // property passes the list on whole and in order.
        for (const char* t : kMimeTypes)
            types << t;
        QTest::newRow("SupportedMimeTypes") << root << "SupportedMimeTypes" << QVariant(types);
        QTest::newRow("PlaybackStatus") << player << "PlaybackStatus" << QVariant("Stopped");
        QTest::newRow("Volume") << player << "Volume" << QVariant(1.0);
        QTest::newRow("Rate") << player << "Rate" << QVariant(1.0);
        QTest::newRow("MinimumRate") << player << "MinimumRate" << QVariant(1.0);
        QTest::newRow("MaximumRate") << player << "MaximumRate" << QVariant(1.0);
        QTest::newRow("Position") << player << "Position" << QVariant(qlonglong(0));
        // These stay false until a file is open, so the rows rely on the Close that cleanup sends
        // after each test.
        QTest::newRow("CanPlay") << player << "CanPlay" << QVariant(false);
        QTest::newRow("CanPause") << player << "CanPause" << QVariant(false);
        QTest::newRow("CanSeek") << player << "CanSeek" << QVariant(false);
        QTest::newRow("CanGoNext") << player << "CanGoNext" << QVariant(false);
        QTest::newRow("CanGoPrevious") << player << "CanGoPrevious" << QVariant(false);
        // True even with nothing open, unlike the properties above that depend on a file.
        QTest::newRow("CanControl") << player << "CanControl" << QVariant(true);
    }
    void rootAndPlayerPropertiesWithNothingOpen()
    {
        QFETCH(QString, interface);
        QFETCH(QString, name);
        QFETCH(QVariant, value);
        QCOMPARE(property(interface.toLatin1().constData(), name.toLatin1().constData()), value);
    }

    void noTrackWhenNothingIsOpen()
    {
        const QVariantMap m = metadata();
        // The track id must be the sole entry: a title or length left from an earlier file would
        // show up as an extra key.
        QCOMPARE(m.keys(), QStringList{"mpris:trackid"});
        QCOMPARE(m.value("mpris:trackid").value<QDBusObjectPath>().path(),
                 QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
    }

    // playerctl's commands, one after another, as a user types them.
    void playerctlDrivesTheWindow()
    {
        QVERIFY(openAndPlay(tone_));
        QCOMPARE(playerctl({"status"}), QStringLiteral("Playing"));
        // This file has no tags, so its name serves as the title. The tagged file further down
        // shows the other case.
        QCOMPARE(playerctl({"metadata", "title"}), QStringLiteral("plain tone.wav"));
        QCOMPARE(playerctl({"metadata", "xesam:url"}), QUrl::fromLocalFile(tone_).toString(QUrl::FullyEncoded));
        QCOMPARE(property(kMprisPlayer, "CanPlay"), QVariant(true));
        QCOMPARE(property(kMprisPlayer, "CanPause"), QVariant(true));

        playerctl({"play-pause"});
        QTRY_COMPARE(device_->state(), State::Paused);
        QCOMPARE(playerctl({"status"}), QStringLiteral("Paused"));
        playerctl({"pause"}); // paused already: stays paused
        // There is no change to wait for, so the test waits until the device has worked off its
        // commands before it looks at the state.
        device_->waitIdle();
        QCOMPARE(device_->state(), State::Paused);
        playerctl({"play"}); // resumes
        QTRY_COMPARE(device_->state(), State::Playing);
        QCOMPARE(playerctl({"status"}), QStringLiteral("Playing"));
        playerctl({"play"}); // playing already: nothing
        playerctl({"pause"});
        QTRY_COMPARE(device_->state(), State::Paused);
        playerctl({"play-pause"});
        QTRY_COMPARE(device_->state(), State::Playing);
        playerctl({"stop"});
        QTRY_COMPARE(device_->state(), State::Stopped);
        QCOMPARE(playerctl({"status"}), QStringLiteral("Stopped"));
        playerctl({"play"}); // after Stop: from the beginning
        QTRY_COMPARE(device_->state(), State::Playing);
        // The restart after Stop is announced as a jump to 0. It is the one entry in the list, so
        // resuming from a pause must not be announced as a seek.
        QTRY_COMPARE(listener_.seeks, QList<qlonglong>{0});
        // Seven entries for seven real changes. The pause while paused and the play while playing
        // left no trace.
        QTRY_COMPARE(listener_.statuses(),
                     (QStringList{"Playing", "Paused", "Playing", "Paused", "Playing", "Stopped", "Playing"}));

        // Next and Previous do nothing.
        for (const char* call : {"next", "previous"})
            playerctl({call});
        device_->waitIdle();
        QCOMPARE(device_->state(), State::Playing);
        // The earlier 0 is still the sole entry, so Next and Previous did not move the position.
        QCOMPARE(listener_.seeks, QList<qlonglong>{0});
    }

    // playerctl's seeks while playing, and SetPosition as a client sends it:
    // each moves what is heard, the position reported and the Seeked signal
    // alike; a stale track id changes nothing; past the end is the end.
    void seekingWhilePlaying()
    {
        QVERIFY(openAndPlay(tone_));
        QCOMPARE(property(kMprisPlayer, "CanSeek"), QVariant(true));
        // The announcement may come after playback has started, so it is awaited. The last value
        // counts.
        QTRY_VERIFY(!listener_.announced("CanSeek").isEmpty() && listener_.announced("CanSeek").last() == true);
        // One second in microseconds, the unit of positions on the bus.
        constexpr qlonglong kS = 1000000;
        playerctl({"position", "3"});
        QTRY_COMPARE(listener_.seeks, QList<qlonglong>{3 * kS});
        device_->waitIdle();
        const qlonglong at = property(kMprisPlayer, "Position").toLongLong();
        // The file goes on playing after the jump, so the position may be a little past 3 seconds.
        // A range is checked, not an exact value.
        QVERIFY2(at >= 3 * kS && at < 4 * kS, qPrintable(QString::number(at)));

        playerctl({"position", "1-"});
        QTRY_COMPARE(listener_.seeks.size(), 2);
        // One second back from a point just past 3 seconds gives a value from 2 up to 3 seconds.
        QVERIFY2(listener_.seeks[1] >= 2 * kS && listener_.seeks[1] < 3 * kS,
                 qPrintable(QString::number(listener_.seeks[1])));
        device_->waitIdle();
        QVERIFY(heardUs() >= listener_.seeks[1] && heardUs() < listener_.seeks[1] + kS);
        playerctl({"position", "2+"});
        QTRY_COMPARE(listener_.seeks.size(), 3);
        // Measured from the seek before it. Two seconds forward plus the time played in between
        // must stay under 3 seconds.
        QVERIFY(listener_.seeks[2] >= listener_.seeks[1] + 2 * kS && listener_.seeks[2] < listener_.seeks[1] + 3 * kS);
        device_->waitIdle();
        QVERIFY(heardUs() >= listener_.seeks[2]);

        const QString track = metadata().value("mpris:trackid").value<QDBusObjectPath>().path();
        // The call is answered without an error but must not move anything. If it did, the next
        // entry in the list would be 500000 and not the 0 expected below.
        QVERIFY(setPosition("/corvane/track/0", kS / 2)); // a stale id: ignored
        QVERIFY(setPosition(track, -5 * kS));             // before the start: the start
        QTRY_COMPARE(listener_.seeks.size(), 4);
        QCOMPARE(listener_.seeks[3], qlonglong(0));
        device_->waitIdle();
        QVERIFY(heardUs() < kS);
        QCOMPARE(device_->state(), State::Playing);
        QVERIFY(setPosition(track, 60 * kS)); // past the end: the end
        QTRY_COMPARE(listener_.seeks.size(), 5);
        // The request for 60 seconds is cut to the file's 6, and that is the position announced.
        QCOMPARE(listener_.seeks[4], 6 * kS);
        QTRY_COMPARE(device_->state(), State::Ended);
        // The device is in the state Ended, which clients see as Stopped, with the position still
        // at the end.
        QCOMPARE(playerctl({"status"}), QStringLiteral("Stopped"));
        QCOMPARE(property(kMprisPlayer, "Position").toLongLong(), 6 * kS);
    }

    // Paused, a seek moves the pause and Play goes on from there; stopped,
    // a seek does nothing and is not announced.
    void seekingWhilePausedOrStopped()
    {
        QVERIFY(openAndPlay(tone_));
        playerctl({"pause"});
        QTRY_COMPARE(device_->state(), State::Paused);
        playerctl({"position", "4"});
        QTRY_COMPARE(listener_.seeks, QList<qlonglong>{4000000});
        device_->waitIdle();
        QCOMPARE(device_->state(), State::Paused);
        // Nothing plays while paused, so the position can be compared exactly.
        QCOMPARE(property(kMprisPlayer, "Position").toLongLong(), qlonglong(4000000));
        playerctl({"play"});
        QTRY_COMPARE(device_->state(), State::Playing);
        // Going past 4 seconds shows that Play continued from the moved pause and did not start at
        // the old place.
        QTRY_VERIFY(heardUs() > 4000000);
        playerctl({"stop"});
        QTRY_COMPARE(device_->state(), State::Stopped);
        device_->waitIdle();
        // The position after Stop is taken as it is and has to stay the same through the ignored
        // seek.
        const qlonglong stopped = property(kMprisPlayer, "Position").toLongLong();
        playerctl({"position", "1"});
        device_->waitIdle();
        QCOMPARE(property(kMprisPlayer, "Position").toLongLong(), stopped);
        // One entry still, from the seek made during the pause.
        QCOMPARE(listener_.seeks, QList<qlonglong>{4000000});
    }

    void volumeIsTheDevicesAndIsAnnounced()
    {
        // playerctl prints volumes with six decimals, so the text is compared in that form.
        QCOMPARE(playerctl({"volume"}), QStringLiteral("1.000000"));
        playerctl({"volume", "0.4"});
        QTRY_COMPARE(device_->volume(), 0.4);
        QCOMPARE(playerctl({"volume"}), QStringLiteral("0.400000"));
        QTRY_COMPARE(listener_.announced("Volume"), QVariantList{0.4});
        // 1.7 is cut to 1.0, the loudest setting.
        playerctl({"volume", "1.7"}); // as loud as the file is, no louder
        QTRY_COMPARE(device_->volume(), 1.0);
    }

    void positionIsTheFrameHeard()
    {
        QVERIFY(openAndPlay(tone_));
        // Waits for half a second of sound, so the paused position can't be 0 by chance.
        QTRY_VERIFY(device_->heardFrame() > 48000 / 2);
        playerctl({"pause"});
        QTRY_COMPARE(device_->state(), State::Paused);
        device_->waitIdle();
        const qlonglong heard = device_->heardFrame();
        // The same whole-number arithmetic as in heardUs(). With the device paused and idle, the
        // two values must be equal to the microsecond.
        QCOMPARE(property(kMprisPlayer, "Position").toLongLong(), heard * 1000000 / 48000);
        QVERIFY(heard > 0);
    }

    // Open, play to the end, each change announced once, in order.
    void announcesEveryChangeOfStatusAndMetadataToTheEnd()
    {
        // At 0.6 seconds the tone soon reaches its end without a seek.
        const QString shortTone = writeTone(kDir + "/short tone.wav", 48000, 1, 0.6, 8000);
        QVERIFY(openAndPlay(shortTone));
        QTRY_COMPARE(device_->state(), State::Ended);
        QTRY_COMPARE(listener_.statuses(), (QStringList{"Playing", "Stopped"}));
        QCOMPARE(playerctl({"status"}), QStringLiteral("Stopped"));
        const QVariantList metadata = listener_.announced("Metadata");
        // One announcement for the whole playback: reaching the end must not send the metadata
        // again.
        QCOMPARE(metadata.size(), 1);
        QVariantMap m;
        metadata.front().value<QDBusArgument>() >> m;
        QCOMPARE(m.value("xesam:title").toString(), QStringLiteral("short tone.wav"));
        QCOMPARE(listener_.announced("CanPlay"), QVariantList{true});
        // At the end the file stays open and Play starts it again.
        QCOMPARE(mpris_->fileOpen(), true);
        playerctl({"play"});
        QTRY_COMPARE(device_->state(), State::Playing);
        // Closing it clears the metadata.
        QCOMPARE(lateSet(form_->MMControl1(), media::kCommandId, Variant("Close")), Status::Ok);
        QTRY_COMPARE(listener_.announced("Metadata").size(), 2);
        QCOMPARE(metadata_keys(), QStringList{"mpris:trackid"});
        // Two values over opening, ending, playing again and closing, so neither the end of the
        // file nor the restart changed CanPlay.
        QCOMPARE(listener_.announced("CanPlay"), (QVariantList{true, false}));
        QCOMPARE(listener_.announced("CanSeek"), (QVariantList{true, false}));
    }

    void eachFileOpenedHasATrackIdOfItsOwn()
    {
        QVERIFY(openAndPlay(tone_));
        const QString first = metadata().value("mpris:trackid").value<QDBusObjectPath>().path();
        QVERIFY(openAndPlay(tone_));
        // Polled, because the first opening already left the player in Playing. openAndPlay may
        // therefore return before the second file has taken over.
        QTRY_VERIFY(metadata().value("mpris:trackid").value<QDBusObjectPath>().path() != first);
        // The MPRIS standard reserves paths under /org/mpris, so a real track's id must lie
        // elsewhere.
        QVERIFY(!first.startsWith("/org/mpris"));
    }

    // The window's Play button starts the file again: the position jumps.
    void playButtonRestartIsAnnouncedAsASeek()
    {
        QVERIFY(openAndPlay(tone_));
        // The click goes through the window and not over the bus. The player learns of it from the
        // words that pass the tap.
        form_->findChild<QPushButton*>("cmdPlay")->click();
        QTRY_COMPARE(listener_.seeks, QList<qlonglong>{0});
        QCOMPARE(device_->state(), State::Playing);
    }

    void raiseShowsTheWindow()
    {
        form_->showMinimized();
        QTRY_VERIFY(form_->isMinimized());
        QDBusConnection client = bus_.another("mpris-test-client");
        QDBusPendingCall pending =
            client.asyncCall(QDBusMessage::createMethodCall(kMprisService, kMprisPath, kMprisRoot, "Raise"));
        // Waiting this way keeps the event loop running, which the player needs to answer the
        // call.
        QTRY_VERIFY(pending.isFinished());
        QVERIFY(!pending.isError());
        QTRY_VERIFY(!form_->isMinimized());
        QVERIFY(form_->isVisible());
    }

    void titleAndArtistFromTheFilesTagsAndItsLength()
    {
        const QString tagged = taggedTone(kDir + "/tagged.wav", "Evening Tone", "The Test Band", 2);
        QVERIFY(!tagged.isEmpty());
        QVERIFY(openAndPlay(tagged));
        const QVariantMap m = metadata();
        // The tag is used as the title, in place of the file name "tagged.wav".
        QCOMPARE(m.value("xesam:title").toString(), QStringLiteral("Evening Tone"));
        // Artists are a list in MPRIS even when there is one, while playerctl prints the same
        // entry as plain text.
        QCOMPARE(m.value("xesam:artist").toStringList(), QStringList{"The Test Band"});
        // 2 seconds at 48000 Hz are 96000 frames, or 2000000 microseconds.
        QCOMPARE(m.value("mpris:length").toLongLong(), qlonglong(2000000));
        QCOMPARE(playerctl({"metadata", "artist"}), QStringLiteral("The Test Band"));
    }

  private:
    // Asks over the bus again on each call, so after a Close it gives the current keys and not
    // those of an earlier reply.
    QStringList metadata_keys() { return metadata().keys(); }
};

QTEST_MAIN(TestMpris)
#include "test_mpris.moc"
