// What each user action on the real window writes to the media device, in
// which order, and what a failing step does to the rest of its handler.

#include "app/standins.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace corvane;
using namespace corvane::test;

namespace {

// A marker for the choices column. userActionWrites turns it into an empty optional, so a plain
// string list can hold a cancelled dialog next to real paths.
const QString kCancel = QStringLiteral("<cancel>");

// Performs one action token on the window:
//   click:<control>   a mouse click at the control's centre
//   at:<x>,<y>        a mouse click at that point of the client area
//   menu:<entry>      File opened with the mouse, the entry chosen
//   menu:-            File opened and left with Escape
//   key:<key>         Space, Tab or Return to the window
//   alt:<letter>      an access key
//   exit:<key>        File > Exit, the box answered with that key (N, Escape)
bool perform(Fixture& f, const QString& action)
{
    // The token is split at its first colon, so the argument may hold colons itself. "at:40,40"
    // gives kind "at" and argument "40,40".
    const QString kind = action.section(QLatin1Char(':'), 0, 0);
    const QString arg = action.section(QLatin1Char(':'), 1);
    if (kind == QLatin1String("click")) {
        f.clickControl(arg.toLatin1().constData());
    } else if (kind == QLatin1String("at")) {
        f.clickClient(QPoint(arg.section(',', 0, 0).toInt(), arg.section(',', 1, 1).toInt()));
    } else if (kind == QLatin1String("menu")) {
        // "-" becomes a null entry name, which stands for opening the menu and leaving it. The
        // result goes back to the caller, so an entry that can't be chosen fails the row.
        return f.chooseMenu(arg == QLatin1String("-") ? nullptr : arg.toLatin1().constData());
    } else if (kind == QLatin1String("key") || kind == QLatin1String("alt")) {
        // The key is sent to the window and Qt passes it on to the focused control, so the window
        // has to be active first.
        if (!f.activate())
            return false;
        // QKeySequence turns the key's name into its code. Just the first key is used, and Alt
        // comes in separately as a modifier, so "alt:S" is parsed as plain "S".
        const QKeySequence seq(arg);
        const Qt::KeyboardModifiers mods = kind == QLatin1String("alt") ? Qt::AltModifier : Qt::NoModifier;
        QTest::keyClick(f.form->windowHandle(), seq[0].key(), mods);
    } else if (kind == QLatin1String("exit")) {
        // The answer is set up before the entry is chosen, because the box waits for one once it
        // is open.
        answerNextBox(QKeySequence(arg)[0].key());
        return f.chooseMenu("mnuExit");
    } else {
        // An unknown kind fails the row, and the caller prints the token. A misspelt token would
        // otherwise pass in the rows that expect an empty log.
        return false;
    }
    return true;
}

} // namespace

// The two tables drive most cases: a row names the action, and the shared log of device writes and
// dialog steps is compared with the expected list. Each test function builds its own Fixture, so
// nothing carries over from one row to the next.
class TestForm1Actions : public QObject {
    Q_OBJECT

  private slots:
    void userActionWrites_data();
    void userActionWrites();
    void failingStepEndsHandler_data();
    void failingStepEndsHandler();
    void image1ClickKeepsProgramPicture();
    void image1PressedThenLeftDoesNothing();
    void failingPictureLoaderReachesErrorReport();
    void closingWindowAsksNothingAndWritesNothing();
};

void TestForm1Actions::userActionWrites_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("choices"); // what the user picks in each dialog
    QTest::addColumn<QStringList>("expected");

    const QStringList loadA = {"Close", "show", "read", "path=/music/a b.mp3", "Open", "Play"};
    QTest::newRow("Load button") << QStringList{"click:cmdLoad"} << QStringList{"/music/a b.mp3"} << loadA;
    QTest::newRow("File > Load") << QStringList{"menu:mnuLoad"} << QStringList{"/music/a b.mp3"} << loadA;
    QTest::newRow("Load, path passed unchanged")
        << QStringList{"click:cmdLoad"} << QStringList{" /tmp/\"Grüße\" ♪.wav "}
        << QStringList{"Close", "show", "read", "path= /tmp/\"Grüße\" ♪.wav ", "Open", "Play"};
    // Cancelling doesn't stop the handler. An empty path is read from the dialog, and Open and
    // Play still follow.
    QTest::newRow("Load cancelled before any choice") << QStringList{"click:cmdLoad"} << QStringList{kCancel}
                                                      << QStringList{"Close", "show", "read", "path=", "Open", "Play"};
    // The second dialog is cancelled, yet the path chosen in the first is read again, so the same
    // file is opened once more.
    QTest::newRow("Load, then Load cancelled reuses the value")
        << QStringList{"click:cmdLoad", "menu:mnuLoad"} << QStringList{"/m/x.mid", kCancel}
        << QStringList{"Close", "show", "read", "path=/m/x.mid", "Open", "Play",
                       "Close", "show", "read", "path=/m/x.mid", "Open", "Play"};
    QTest::newRow("Play") << QStringList{"click:cmdPlay"} << QStringList{} << QStringList{"Prev", "Play"};
    QTest::newRow("Play twice") << QStringList{"click:cmdPlay", "click:cmdPlay"} << QStringList{}
                                << QStringList{"Prev", "Play", "Prev", "Play"};
    QTest::newRow("Pause") << QStringList{"click:cmdPause"} << QStringList{} << QStringList{"Pause"};
    QTest::newRow("Pause twice") << QStringList{"click:cmdPause", "click:cmdPause"} << QStringList{}
                                 << QStringList{"Pause", "Pause"};
    QTest::newRow("Stop") << QStringList{"click:cmdStop"} << QStringList{} << QStringList{"Stop"};
    QTest::newRow("Load, Pause, Play, Stop")
        << QStringList{"click:cmdLoad", "click:cmdPause", "click:cmdPlay", "click:cmdStop"} << QStringList{"/a.wav"}
        << QStringList{"Close", "show", "read", "path=/a.wav", "Open", "Play", "Pause", "Prev", "Play", "Stop"};
    // The label covers y 8 to 40 and the buttons start at y 40, so that one row belongs to both.
    // The click at (40,40) must reach Play.
    QTest::newRow("button row where the label reaches into it")
        << QStringList{"at:40,40"} << QStringList{} << QStringList{"Prev", "Play"};
    // No click comes first, so this row rests on Play having the focus when the window opens.
    QTest::newRow("Space on the focused button")
        << QStringList{"key:Space"} << QStringList{} << QStringList{"Prev", "Play"};
    QTest::newRow("Tab moves to Stop, Space")
        << QStringList{"key:Tab", "key:Space"} << QStringList{} << QStringList{"Stop"};
    QTest::newRow("Alt+S") << QStringList{"alt:S"} << QStringList{} << QStringList{"Stop"};
    QTest::newRow("Alt+L") << QStringList{"alt:L"} << QStringList{"/b.mp3"}
                           << QStringList{"Close", "show", "read", "path=/b.mp3", "Open", "Play"};
    // Two buttons share this access key, so Qt treats it as ambiguous and presses neither. The
    // empty list checks that nothing is written.
    QTest::newRow("Alt+P, shared by Play and Pause, only moves the focus")
        << QStringList{"alt:P"} << QStringList{} << QStringList{};
    // Image2 covers x 288 to 319 from y 0, and the label starts at y 8, so (300,4) hits the
    // picture itself.
    QTest::newRow("Image2") << QStringList{"at:300,4"} << QStringList{} << QStringList{};
    // This click does ask for the program's picture, although it logs nothing. userActionWrites
    // looks for this exact token, so a change here must be made there too.
    QTest::newRow("top strip of Image1") << QStringList{"at:20,4"} << QStringList{} << QStringList{};
    QTest::newRow("label over Image1") << QStringList{"at:20,20"} << QStringList{} << QStringList{};
    QTest::newRow("label text") << QStringList{"at:160,16"} << QStringList{} << QStringList{};
    // The point lies in the gap between Play, which ends at x 80, and Load, which starts at x 88.
    QTest::newRow("empty client area") << QStringList{"at:84,60"} << QStringList{} << QStringList{};
    QTest::newRow("File opened and left") << QStringList{"menu:-"} << QStringList{} << QStringList{};
    // Answering No or pressing Escape leaves the log empty. The "exit:" prefix is also what
    // userActionWrites counts to know how many boxes to expect.
    QTest::newRow("File > Exit answered No") << QStringList{"exit:N"} << QStringList{} << QStringList{};
    QTest::newRow("File > Exit closed with Escape") << QStringList{"exit:Escape"} << QStringList{} << QStringList{};
}

void TestForm1Actions::userActionWrites()
{
    QFETCH(QStringList, actions);
    QFETCH(QStringList, choices);
    QFETCH(QStringList, expected);

    Fixture f;
    // Choices are queued in the order the dialogs will use them, with an empty optional for a
    // cancel.
    for (const QString& c : choices)
        f.dialog.choices.push_back(c == kCancel ? std::nullopt : std::optional<QString>(c));
    QVERIFY(f.show());
    QVERIFY(f.activate());
    for (const QString& action : actions)
        QVERIFY2(perform(f, action), qPrintable(action));

    // The check is repeated while events run, since a handler may still be working when the click
    // returns. The whole list is compared, so a wrong order or a missing step shows up as well.
    QTRY_COMPARE(f.log, expected);
    QVERIFY(f.runTime.errors.empty());
    QCOMPARE(f.runTime.ends, 0);
    // A choice left in the queue would mean that a dialog the row expected was not used.
    QVERIFY(f.dialog.choices.empty());
    QVERIFY(f.form->isVisible());
    // One box is expected for each "exit:" token, and none in the other rows.
    QCOMPARE(f.runTime.boxes, int(actions.filter(QStringLiteral("exit:")).size()));
    const bool strip = actions.contains(QStringLiteral("at:20,4"));
    // The picture request must name the form after a click on the strip, and must be absent after
    // any other action.
    QCOMPARE(f.runTime.pictureAskedFor, strip ? f.form.get() : nullptr);
}

void TestForm1Actions::failingStepEndsHandler_data()
{
    // The failing column must match the log entry's text exactly. In the expected list the failing
    // step has a leading "!" and comes last, which shows that the handler stopped there.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("failing"); // a device entry, or "show" / "read" for the dialog
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("status");

    // The status travels through the table as an int and is compared as an int, so the column
    // needs no type of its own.
    const int invalid = int(Status::InvalidValue);
    QTest::newRow("Prev fails: no Play") << "click:cmdPlay"
                                         << "Prev" << QStringList{"!Prev"} << invalid;
    QTest::newRow("Play after Prev fails") << "click:cmdPlay"
                                           << "Play" << QStringList{"Prev", "!Play"} << invalid;
    QTest::newRow("Pause fails") << "click:cmdPause"
                                 << "Pause" << QStringList{"!Pause"} << invalid;
    QTest::newRow("Stop fails") << "click:cmdStop"
                                << "Stop" << QStringList{"!Stop"} << invalid;
    QTest::newRow("Close fails: no dialog") << "click:cmdLoad"
                                            << "Close" << QStringList{"!Close"} << invalid;
    // A dialog that fails to show has its own status, while the other rows here expect
    // InvalidValue.
    QTest::newRow("dialog fails: nothing read") << "menu:mnuLoad"
                                                << "show" << QStringList{"Close", "!show"} << int(Status::DialogFailed);
    QTest::newRow("read fails: no path") << "click:cmdLoad"
                                         << "read" << QStringList{"Close", "show", "!read"} << invalid;
    // The path in this entry must be the one that failingStepEndsHandler queues as the user's
    // choice. With another path the failure would not be triggered.
    QTest::newRow("path fails: no Open") << "click:cmdLoad"
                                         << "path=/x.mp3" << QStringList{"Close", "show", "read", "!path=/x.mp3"}
                                         << invalid;
    QTest::newRow("Open fails: no Play") << "menu:mnuLoad"
                                         << "Open" << QStringList{"Close", "show", "read", "path=/x.mp3", "!Open"}
                                         << invalid;
}

void TestForm1Actions::failingStepEndsHandler()
{
    QFETCH(QString, action);
    QFETCH(QString, failing);
    QFETCH(QStringList, expected);
    QFETCH(int, status);

    Fixture f;
    // The choice is queued for all rows, including those that stop before the dialog. For that
    // reason the queue is not checked for leftovers here.
    f.dialog.choices.push_back(QStringLiteral("/x.mp3"));
    f.dialog.failShow = failing == QLatin1String("show");
    f.dialog.failRead = failing == QLatin1String("read");
    // "show" and "read" belong to the dialog and are switched on by the flags above. Any other
    // name is a device entry.
    if (!f.dialog.failShow && !f.dialog.failRead)
        f.device.failOn = failing;
    QVERIFY(f.show());
    QVERIFY(perform(f, action));

    // The error is awaited first, so the log below is compared after the handler has failed.
    QTRY_COMPARE(f.runTime.errors.size(), std::size_t(1));
    QCOMPARE(int(f.runTime.errors.front()), status);
    QCOMPARE(f.log, expected);
}

void TestForm1Actions::image1ClickKeepsProgramPicture()
{
    Fixture f;
    QVERIFY(f.show());
    auto* image = f.widget<QLabel>("Image1");
    const QImage before = image->pixmap().toImage();
    image->setPixmap(QPixmap()); // so the click visibly puts a picture back

    f.clickClient(QPoint(20, 4));

    QCOMPARE(f.runTime.pictureAskedFor, f.form.get());
    QVERIFY(f.runTime.errors.empty());
    // QImage treats images of different formats as unequal, so the new picture is converted to the
    // old one's format before the pixels are compared.
    QCOMPARE(image->pixmap().toImage().convertToFormat(before.format()), before);
    QVERIFY(f.log.isEmpty());
}

void TestForm1Actions::image1PressedThenLeftDoesNothing()
{
    Fixture f;
    QVERIFY(f.show());
    QWindow* window = f.form->windowHandle();
    // Mouse events sent to the window need window coordinates. The client area sits below the menu
    // bar, so its point has to be mapped.
    const QPoint strip = f.form->centralWidget()->mapTo(f.form.get(), QPoint(20, 4));
    QTest::mousePress(window, Qt::LeftButton, {}, strip);
    // The release is 60 pixels to the right, at x 80, while Image1 ends at x 39. A press that ends
    // outside the picture must not count as a click.
    QTest::mouseRelease(window, Qt::LeftButton, {}, strip + QPoint(60, 0));
    QCOMPARE(f.runTime.pictureAskedFor, nullptr);
}

void TestForm1Actions::failingPictureLoaderReachesErrorReport()
{
    Fixture f;
    // Set before the window is shown, yet just one error is expected below, so the start-up
    // pictures must not report a failure.
    f.runTime.failPicture = true;
    QVERIFY(f.show());
    auto* image = f.widget<QLabel>("Image1");
    const QImage before = image->pixmap().toImage();

    f.clickClient(QPoint(20, 4));

    QCOMPARE(f.runTime.errors, std::vector<Status>{Status::PictureFailed});
    // The failed load must leave the old picture in place and not blank it.
    QCOMPARE(image->pixmap().toImage(), before);
}

void TestForm1Actions::closingWindowAsksNothingAndWritesNothing()
{
    Fixture f;
    QVERIFY(f.show());
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    // The program's own loop: closing its only window must end it.
    QTimer::singleShot(0, f.form.get(), [&f] { f.form->close(); });
    // If closing the window doesn't end the loop, this timer does so after 30 seconds with code
    // 99, and the comparison with 0 fails where the test would otherwise hang.
    QTimer hangGuard;
    hangGuard.setSingleShot(true);
    connect(&hangGuard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    hangGuard.start(30000);
    QCOMPARE(QApplication::exec(), 0);
    QCOMPARE(lastClosed.count(), 1);
    QVERIFY(!f.form->isVisible());
    // Closing the window by its frame asks no question, unlike File > Exit.
    QCOMPARE(f.runTime.boxes, 0);
    QVERIFY(f.log.isEmpty());
    QVERIFY(f.runTime.errors.empty());
}

QTEST_MAIN(TestForm1Actions)
#include "test_form1_actions.moc"
