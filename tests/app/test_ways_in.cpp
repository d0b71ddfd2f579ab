// Every way a file reaches the program from outside writes what Load writes
// once its dialog has closed, and nothing else: a file given at start (the
// intake), a drop on the window, OpenUri from the desktop's media controls
// and a later launch's hand-over over a real (private) session bus, with
// hostile input of each kind. A file that cannot play writes nothing at all
// (what plays goes on): it gets the box and the stderr line, and the
// hand-over answers why.

#include "app/cannotplay.h"
#include "app/dropopen.h"
#include "app/instance.h"
#include "app/intake.h"
#include "app/mpris.h"
#include "app/standins.h"
#include "host/ui/filedialog.h"
#include "media/device.h"
#include "media/sources/source.h"
#include "support/sessionbus.h"
#include "support/stderrcapture.h"
#include "support/tones.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>

#include <atomic>
#include <thread>

using namespace corvane;
using namespace corvane::test;

namespace {

// Emptied and made again once per run by initTestCase(). Files made by one row stay for the later
// ones, so the tests write what they need again or use names of their own.
const QString kDir = QStringLiteral(CORVANE_TEST_TMP "/ways-in");

// Makes the file, or cuts an existing one to the given bytes, and returns its full path. Without
// bytes the result is a zero-length file, which the tests use as one that cannot play whatever its
// extension.
QString touch(const QString& name, const QByteArray& bytes = {})
{
    QFile f(kDir + '/' + name);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return f.fileName();
}

// A short sound that plays, whatever the name says.
QString playable(const QString& name)
{
    return writeTone(kDir + '/' + name, 44100, 1, 0.1, 8000);
}

// Null when no modal widget is up, when it is not a message box or when it is hidden. It looks
// only once, so a test that expects a box polls it with QTRY_VERIFY or QTRY_COMPARE.
QMessageBox* shownBox()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box && box->isVisible() ? box : nullptr;
}

// What the log must hold after one successful load, in this order. Tests compare the whole list,
// so a write too many, a second load or a swapped step fails as surely as a missing one.
QStringList loadOf(const QString& path)
{
    return {"Close", "path=" + path, "Open", "Play"};
}

// A drag over the window and, when `drop`, its drop; whether the drag cursor
// took it.
bool dragOnto(QWidget* window, QMimeData* data, bool drop)
{
    const QPointF at(150, 60);
    // sendEvent() delivers synchronously, so the window's handlers have run and the accepted flags
    // are final when it returns. A real drag enters before it moves and drops, and the same order
    // is kept here.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton,
                        Qt::NoModifier);
    QApplication::sendEvent(window, &move);
    // Both events have to be accepted: a window that took the enter but refused the move would
    // show the forbidden cursor.
    const bool taken = enter.isAccepted() && move.isAccepted();
    if (drop) {
        // Sent even when the drag was refused, so a refused row also proves that the drop handler
        // by itself writes nothing.
        QDropEvent dropped(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &dropped);
    }
    return taken;
}

} // namespace

// init() builds a fresh window, intake and bus objects for each row and cleanup() takes them down,
// while the device and the private bus last for the whole run. Each test sends a file in by one
// way, waits for the intake to go idle, then compares the fixture's log, the box and any answer on
// the bus.
class TestWaysIn : public QObject {
    Q_OBJECT

    std::unique_ptr<Fixture> f_;
    // Handed to the intake, which leaves the last loaded path in it.
    std::unique_ptr<host::FileDialogControl> dialog_;
    std::unique_ptr<CannotPlayNotice> notice_;
    std::unique_ptr<FileIntake> intake_;
    std::unique_ptr<media::Device> device_;
    std::unique_ptr<MprisPlayer> mpris_;
    std::unique_ptr<LaunchService> launches_;
    // Started once in initTestCase(). The exported objects sit on its connection(), and clients
    // come in through another(), so calls really cross the bus.
    PrivateBus bus_;

    // A call from another program on the bus; the reply's error name (or
    // "") and its first argument.
    std::pair<QString, QString> callOverBus(QDBusMessage call)
    {
        // A connection of its own stands for the other program. The call must be asynchronous,
        // because the objects that answer live on this same thread: a blocking call would stop the
        // event loop that has to serve it.
        QDBusConnection client = bus_.another(QStringLiteral("ways-in-client"));
        QDBusPendingCall pending = client.asyncCall(call, 10000);
        // The wait is longer than the call's own 10 s limit, so a silent service normally shows up
        // as a D-Bus timeout error, and "no answer" is left for a reply that does not finish even
        // then.
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 15000))
            return {"no answer", {}};
        if (pending.isError())
            return {pending.error().name(), {}};
        // value(0) on a reply without arguments gives an invalid variant, whose string is empty,
        // so a method that returns nothing yields two empty strings.
        return {{}, pending.reply().arguments().value(0).toString()};
    }

    // OpenUri from another program on the bus; the reply's error name, or "".
    QString openUri(const QString& uri)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kMprisService, kMprisPath, kMprisPlayer, "OpenUri");
        call << uri;
        return callOverBus(call).first;
    }
    // A later launch's hand-over; what it answers.
    QString launchOpen(const QString& uri)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kMprisService, kLaunchPath, kLaunchInterface, "Open");
        call << uri;
        const auto [error, answer] = callOverBus(call);
        // The prefix keeps a D-Bus failure from passing for an answer: an empty answer means the
        // file was taken, other text is the reason it cannot play.
        return error.isEmpty() ? answer : "error " + error;
    }
    // Reads a property over the bus to show that the service still works after hostile input.
    // Properties.Get wraps its value in a variant, hence the extra unwrapping before the
    // comparison.
    bool stillAnswers()
    {
        QDBusConnection client = bus_.another(QStringLiteral("ways-in-client"));
        QDBusMessage get =
            QDBusMessage::createMethodCall(kMprisService, kMprisPath, "org.freedesktop.DBus.Properties", "Get");
        get << QString(kMprisRoot) << QString("Identity");
        QDBusPendingCall pending = client.asyncCall(get, 10000);
        return QTest::qWaitFor([&] { return pending.isFinished(); }, 15000) && !pending.isError() &&
               pending.reply().arguments().value(0).value<QDBusVariant>().variant().toString() == "Corvane";
    }

  private slots:
    void initTestCase()
    {
        QDir(kDir).removeRecursively();
        QVERIFY(QDir().mkpath(kDir + "/a folder"));
        QVERIFY(bus_.start());
        device_ = std::make_unique<media::Device>();
    }

    void init()
    {
        // Built in order of dependence: the window first, then the dialog and the notice the
        // intake is given, then the two bus objects that feed the intake.
        f_ = std::make_unique<Fixture>();
        QVERIFY(f_->show());
        dialog_ = std::make_unique<host::FileDialogControl>();
        notice_ = std::make_unique<CannotPlayNotice>(f_->form.get());
        intake_ = std::make_unique<FileIntake>(*f_->form, dialog_.get(), f_->runTime, nullptr, notice_.get());
        acceptDroppedFiles(f_->form.get(), *intake_);
        mpris_ = std::make_unique<MprisPlayer>(*f_->form, *device_, *intake_);
        launches_ = std::make_unique<LaunchService>(*intake_);
        QDBusConnection connection = bus_.connection();
        // Both objects are exported before the name is claimed, so a client that finds the name
        // also finds the objects behind it.
        QVERIFY(mpris_->exportOn(connection));
        QVERIFY(launches_->exportOn(connection));
        QVERIFY(connection.registerService(kMprisService));
    }

    void cleanup()
    {
        // The name goes first, so no new call can reach objects that are being taken down. The
        // launch path may already be gone, after a row that plays an older Corvane.
        QDBusConnection connection = bus_.connection();
        connection.unregisterService(kMprisService);
        connection.unregisterObject(kLaunchPath);
        // A box left up would still be the active modal widget in the next row, and shownBox()
        // would report it there.
        if (QMessageBox* box = shownBox())
            box->reject();
        // Reverse of the order in init(): each object goes before those it was given references or
        // pointers to.
        launches_.reset();
        mpris_.reset();
        intake_.reset();
        notice_.reset();
        dialog_.reset();
        f_.reset();
    }

    void aFileFromOutsideIsLoadedAsTheDialogWouldLoadIt()
    {
        const QString path = playable("from outside.mp3");
        intake_->open(path);
        QVERIFY(f_->log.isEmpty()); // the probe is under way off the GUI thread
        // Everything the load writes has to be in the log by the time this returns; the comparison
        // after it does not poll.
        intake_->waitIdle();
        QCOMPARE(f_->log, loadOf(path));
        Variant chosen;
        QCOMPARE(lateGet(dialog_.get(), host::FileDialogControl::kFileNameId, &chosen), Status::Ok);
        QCOMPARE(chosen, Variant(path)); // the next Load starts in its folder
        QVERIFY(f_->runTime.errors.empty());
    }

    void onlyTheWindowTakesDrops()
    {
        // Qt offers a drag to the widget under the pointer that accepts drops, so a child that
        // accepted them would take the file before the window's handler saw it.
        QVERIFY(f_->form->acceptDrops());
        for (QWidget* child : f_->form->findChildren<QWidget*>())
            QVERIFY2(!child->acceptDrops(), qPrintable(child->objectName()));
    }

    void dropTakesLocalFilesOnly_data()
    {
        QTest::addColumn<QStringList>("urls"); // "" entries: none, text only
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("plays"); // "" for nothing written
        const QString a = kDir + "/dropped a.wav";
        const QString b = kDir + "/dropped b.mp3";
        const QString odd = kDir + "/\"quoted\" $(touch gotcha)\nline.mid";
        QTest::newRow("a local file") << QStringList{QUrl::fromLocalFile(a).toString()} << true << a;
        QTest::newRow("two local files: the first")
            << QStringList{QUrl::fromLocalFile(b).toString(), QUrl::fromLocalFile(a).toString()} << true << b;
        // A folder is passed over, not a reason to refuse the drag: the first entry that is a file
        // wins, here the second one.
        QTest::newRow("a folder, then a file")
            << QStringList{QUrl::fromLocalFile(kDir + "/a folder").toString(), QUrl::fromLocalFile(a).toString()}
            << true << a;
        // The name must reach the log character for character. If it ever went through a shell,
        // $(touch gotcha) would leave a file named gotcha, which the test looks for.
        QTest::newRow("quotes, $() and a newline in the name")
            << QStringList{QUrl::fromLocalFile(odd).toString()} << true << odd;
        QTest::newRow("a folder") << QStringList{QUrl::fromLocalFile(kDir + "/a folder").toString()} << false << "";
        QTest::newRow("a web address") << QStringList{"https://example.org/song.mp3"} << false << "";
        QTest::newRow("text only") << QStringList{} << false << "";
    }
    void dropTakesLocalFilesOnly()
    {
        QFETCH(QStringList, urls);
        QFETCH(bool, taken);
        QFETCH(QString, plays);
        for (const char* name : {"dropped a.wav", "dropped b.mp3", "\"quoted\" $(touch gotcha)\nline.mid"})
            playable(QString::fromUtf8(name));
        auto data = std::make_unique<QMimeData>();
        if (urls.isEmpty()) {
            // The text is the path of a file that exists and plays, so a refusal can only come
            // from its being text and not a URL.
            data->setText(kDir + "/dropped a.wav");
        } else {
            QList<QUrl> list;
            for (const QString& u : urls)
                list << QUrl(u);
            data->setUrls(list);
        }
        QCOMPARE(dragOnto(f_->form.get(), data.get(), true), taken);
        // Also needed where nothing should load: without it a late write would slip past the
        // comparison.
        intake_->waitIdle();
        QCOMPARE(f_->log, plays.isEmpty() ? QStringList{} : loadOf(plays));
        // A stray touch would run in the working directory or in the file's folder, so both are
        // checked.
        QVERIFY(!QFile::exists(QDir::current().filePath("gotcha")) && !QFile::exists(kDir + "/gotcha"));
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(f_->runTime.errors.empty());
    }

    // A file that cannot play, by each way in: nothing is written to the
    // window's media control (what plays goes on), the box and the stderr
    // line say why in the device's words, and a later launch hears it.
    void aFileThatCannotPlayLeavesWhatPlaysAlone_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("path");
        // Created here, before the first row runs, and shared by all of them. The text file is 22
        // bytes repeated 20 times, 440 in all, so it fails on its content and not for being empty;
        // missing.wav is never made.
        const QStringList files{touch("empty.mp3"),
                                touch("text.mp3", QByteArray("Shopping list:\n- milk\n").repeated(20)),
                                kDir + "/a folder", kDir + "/missing.wav"};
        // Four ways times four files is 16 rows, less the folder by drop: 15.
        for (const char* way : {"command line", "drop", "OpenUri", "a later launch"})
            for (const QString& file : files)
                if (QLatin1String(way) != "drop" || !file.endsWith("folder")) // the drag cursor refuses a folder
                    QTest::addRow("%s, %s", way, qPrintable(QFileInfo(file).fileName())) << QString(way) << file;
    }
    void aFileThatCannotPlayLeavesWhatPlaysAlone()
    {
        QFETCH(QString, way);
        QFETCH(QString, path);
        // The expected words come from opening the file directly, so the test holds the box, the
        // stderr line and the hand-over to one wording without spelling it out.
        const QString reason = QString::fromStdString(media::openSource(QFile::encodeName(path).toStdString()).reason);
        // An empty reason would match an empty answer from the hand-over, and the row would pass
        // without proving anything.
        QVERIFY(!reason.isEmpty());
        const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
        // Has to start before the file goes in, so that the line is caught whenever it is written.
        StderrCapture err(kDir + "/stderr.txt");
        if (way == "command line") {
            intake_->open(path);
        } else if (way == "drop") {
            auto data = std::make_unique<QMimeData>();
            data->setUrls({QUrl::fromLocalFile(path)});
            QVERIFY(dragOnto(f_->form.get(), data.get(), true));
        } else if (way == "OpenUri") {
            // OpenUri accepts a well-formed local URI whether or not the file plays, so the caller
            // gets no error and the reason shows up only in the box and on stderr.
            QCOMPARE(openUri(uri), QString());
        } else {
            QCOMPARE(launchOpen(uri), reason);
        }
        intake_->waitIdle();
        QCOMPARE(f_->log, QStringList{});
        // The whole captured text is compared, so a second line or a repeat would fail too.
        QCOMPARE(err.text(), "corvane: cannot play \"" + path + "\": " + reason + "\n");
        QTRY_VERIFY(shownBox());
        QCOMPARE(shownBox()->text(), CannotPlayNotice::text(path, reason));
        QVERIFY(f_->runTime.errors.empty());
    }

    // What a later launch's handOver() hears, from this Corvane and from an
    // older one without the hand-over object (OpenUri then, which tells
    // nothing of the outcome); either way the file plays or gets the box.
    void aLaterLaunchHearsTheOutcome_data()
    {
        QTest::addColumn<bool>("older");
        QTest::addColumn<bool>("good");
        QTest::newRow("a file that plays") << false << true;
        QTest::newRow("a file that cannot play") << false << false;
        QTest::newRow("an older Corvane, a file that plays") << true << true;
        QTest::newRow("an older Corvane, a file that cannot play") << true << false;
    }
    void aLaterLaunchHearsTheOutcome()
    {
        QFETCH(bool, older);
        QFETCH(bool, good);
        const QString path = good ? playable("handed over.wav") : touch("handed over.mp3");
        // Without the object at the launch path, this service looks to the launcher like one that
        // knows only OpenUri. The next init() exports it again.
        if (older)
            bus_.connection().unregisterObject(kLaunchPath);
        // The launcher's blocking calls, from a thread of their own: this
        // thread answers them.
        QDBusConnection launcher = bus_.another(QStringLiteral("ways-in-launcher"));
        QString why;
        // A value no outcome gives, so the comparison below also proves that handOver() sets it,
        // to empty when there is nothing to tell.
        QString cannotPlay = "unset";
        // Polled here while the launcher thread runs, hence atomic; -1 means still waiting. The
        // two strings are plain, and are read only after join().
        std::atomic<int> took{-1};
        std::thread launch(
            [&] { took = handOver(launcher, QUrl::fromLocalFile(path).toString(), 10000, &why, &cannotPlay); });
        const bool answered = QTest::qWaitFor([&] { return took >= 0; }, 15000);
        // Joined before any check, because a failing QVERIFY returns at once and destroying a
        // joinable std::thread ends the process.
        launch.join();
        QVERIFY(answered);
        QVERIFY2(took == 1, qPrintable(why));
        intake_->waitIdle();
        const QString reason = QString::fromStdString(media::openSource(QFile::encodeName(path).toStdString()).reason);
        // Only a current Corvane with a bad file gives a reason. An older one gives none even
        // then, yet the box still comes up on its side.
        QCOMPARE(cannotPlay, older || good ? QString() : reason);
        QCOMPARE(f_->log, good ? loadOf(path) : QStringList{});
        QTRY_COMPARE(bool(shownBox()), !good);
    }

    void openUriIsRefusedOrLoadedAndNothingElse_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("error"); // the D-Bus error, "" when taken
        QTest::addColumn<QString>("plays"); // the path written, "" for nothing
        const QString file = kDir + "/opened.flac";
        const QString odd = kDir + "/\"quoted\" it's $(touch gotcha) `x`\nnext line.wav";
        const QString longName = "/" + QString(100000, QLatin1Char('a'));
        const QString notSupported = "org.freedesktop.DBus.Error.NotSupported";
        QTest::newRow("a file") << QUrl::fromLocalFile(file).toString() << "" << file;
        QTest::newRow("quotes, $(), backticks and a newline")
            << QUrl::fromLocalFile(odd).toString(QUrl::FullyEncoded) << "" << odd;
        QTest::newRow("a folder: taken, cannot play") << QUrl::fromLocalFile(kDir + "/a folder").toString() << ""
                                                      << "";
        // A FIFO with no writer blocks a plain open for reading, so a probe that did one would
        // hang and the wait for idle with it.
        QTest::newRow("a FIFO: taken, cannot play") << QUrl::fromLocalFile(kDir + "/fifo").toString() << ""
                                                    << "";
        QTest::newRow("a 100 000-character file URI: taken, cannot play")
            << QUrl::fromLocalFile(longName).toString(QUrl::FullyEncoded) << ""
            << "";
        QTest::newRow("a 100 000-character string") << QString(100000, QLatin1Char('x')) << notSupported << "";
        QTest::newRow("a web address") << "https://example.org/a.mp3" << notSupported << "";
        QTest::newRow("a relative path") << "music/a.mp3" << notSupported << "";
        QTest::newRow("a relative file URI") << "file:music/a.mp3" << notSupported << "";
        // This file exists and plays, as the first row shows, so the refusal is about the form of
        // the argument alone.
        QTest::newRow("a bare absolute path") << file << notSupported << "";
        QTest::newRow("another computer") << "file://elsewhere/srv/a.mp3" << notSupported << "";
        QTest::newRow("empty") << "" << notSupported << "";
    }
    void openUriIsRefusedOrLoadedAndNothingElse()
    {
        QFETCH(QString, uri);
        QFETCH(QString, error);
        QFETCH(QString, plays);
        playable("opened.flac");
        playable("\"quoted\" it's $(touch gotcha) `x`\nnext line.wav");
        ::mkfifo(QFile::encodeName(kDir + "/fifo").constData(), 0600);
        QCOMPARE(openUri(uri), error);
        intake_->waitIdle();
        QCOMPARE(f_->log, plays.isEmpty() ? QStringList{} : loadOf(plays));
        QVERIFY(!QFile::exists(QDir::current().filePath("gotcha")) && !QFile::exists(kDir + "/gotcha"));
        // A box belongs to one case only: the URI was taken and nothing played. A refused URI is
        // answered by the D-Bus error and must not bother the user as well.
        QCOMPARE(bool(shownBox()), error.isEmpty() && plays.isEmpty()); // taken, and cannot play
        QVERIFY(f_->runTime.errors.empty());
        QVERIFY(stillAnswers());
    }
};

// Supplies main() with the application object the widgets need. The moc output is included after
// it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TestWaysIn)
#include "test_ways_in.moc"
