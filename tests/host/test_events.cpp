// Click delivery to handlers (and of their failures to the error report),
// the picture loader, the picture of an image control, start placement.

#include "host/ui/events.h"
#include "host/ui/picture.h"
#include "host/ui/runtime.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <vector>

using namespace corvane;
using namespace corvane::host;

namespace {

// Records error reports; the rest is the desktop's.
class RecordingRunTime final : public RunTime {
  public:
    // Holds the reports in the order they came. Tests compare the whole vector, so an extra report
    // fails as surely as a missing one.
    std::vector<Status> errors;
    // No test here asks for a message box. The answer pointer is left unset, and the error status
    // keeps a stray call from looking like a success.
    Status messageBox(const QString&, std::int32_t, const QString&, std::int32_t*) override { return Status::Internal; }
    // It must not return, so an unexpected call aborts the whole test run.
    [[noreturn]] void endProgram() override { std::abort(); }
    // Recording and returning lets a test go on after a failing handler and click again.
    void reportError(Status s) override { errors.push_back(s); }
    // Goes straight to windowPicture, so windowPictureIsTheWindowIcon can hold its result against
    // the one from DesktopRunTime.
    Status loadPicture(QObject* window, QPixmap* picture) override { return windowPicture(window, picture); }
};

// The side of 32 matters: windowPictureIsTheWindowIcon expects exactly this size back. A QPixmap
// also needs the application object, so call this only from within a test.
QPixmap square(QColor colour)
{
    QPixmap p(32, 32);
    p.fill(colour);
    return p;
}

} // namespace

class TestEvents : public QObject {
    Q_OBJECT

  private slots:
    void buttonClickRunsHandlerAndReportsFailure();
    void actionRunsHandler();
    void pictureClickNeedsPressAndReleaseInside();
    void windowPictureIsTheWindowIcon();
    void windowPictureFailures();
    void setPictureKeepsOldOnFailure();
    void crispEnlargesByWholePixels_data();
    void crispEnlargesByWholePixels();
    void centredAtStart();
};

void TestEvents::buttonClickRunsHandlerAndReportsFailure()
{
    RecordingRunTime rt;
    QWidget window;
    auto* button = new QPushButton("&Go", &window);
    // Captured by reference, so one connected handler can succeed on the first click and fail on
    // the second.
    Status next = Status::Ok;
    int runs = 0;
    onClick(button, rt, [&] {
        ++runs;
        return next;
    });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(runs, 1);
    QVERIFY(rt.errors.empty());

    next = Status::InvalidValue;
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(runs, 2);
    // Exactly one entry after two clicks: the Ok of the first click was not reported.
    QCOMPARE(rt.errors, std::vector<Status>{Status::InvalidValue});
}

void TestEvents::actionRunsHandler()
{
    RecordingRunTime rt;
    QAction action("&Load");
    int runs = 0;
    onClick(&action, rt, [&] {
        ++runs;
        return Status::NoObject;
    });
    // trigger() runs the connected handler before it returns, so no window or event loop is needed
    // here.
    action.trigger();
    QCOMPARE(runs, 1);
    QCOMPARE(rt.errors, std::vector<Status>{Status::NoObject});
}

void TestEvents::pictureClickNeedsPressAndReleaseInside()
{
    RecordingRunTime rt;
    QWidget window;
    window.resize(100, 50);
    auto* picture = new QLabel(&window);
    picture->setGeometry(0, 0, 32, 32);
    int runs = 0;
    // A label has no clicked signal, so it is passed as a plain QWidget and the click has to be
    // made out from its mouse events.
    onClick(static_cast<QWidget*>(picture), rt, [&] {
        ++runs;
        return Status::Ok;
    });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(picture, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(runs, 1);
    QTest::mouseClick(picture, Qt::RightButton, {}, QPoint(5, 5));
    QCOMPARE(runs, 1);
    QTest::mousePress(picture, Qt::LeftButton, {}, QPoint(5, 5));
    // The label is 32 wide, so x = 60 lies outside it but still within the window of 100. The
    // release is sent to the label all the same, as it would be after a drag.
    QTest::mouseRelease(picture, Qt::LeftButton, {}, QPoint(60, 5));
    QCOMPARE(runs, 1);
    QVERIFY(rt.errors.empty());
}

void TestEvents::windowPictureIsTheWindowIcon()
{
    QWidget window;
    QIcon icon;
    icon.addPixmap(square(Qt::red));
    // The two sizes differ in colour, so the red pixel checked below proves that the 32 pixel
    // picture was taken and not the small one scaled up.
    QPixmap small(16, 16);
    small.fill(Qt::blue);
    icon.addPixmap(small);
    window.setWindowIcon(icon);

    RecordingRunTime rt;
    QPixmap got;
    QCOMPARE(rt.loadPicture(&window, &got), Status::Ok);
    QCOMPARE(got.size(), QSize(32, 32));
    QCOMPARE(got.toImage().pixelColor(10, 10), QColor(Qt::red));
    DesktopRunTime desktop;
    QPixmap same;
    QCOMPARE(desktop.loadPicture(&window, &same), Status::Ok);
    QCOMPARE(same.toImage(), got.toImage());
}

void TestEvents::windowPictureFailures()
{
    QPixmap got;
    QCOMPARE(windowPicture(nullptr, &got), Status::NoObject);
    QObject plain;
    QCOMPARE(windowPicture(&plain, &got), Status::WrongType);
    QWidget window;
    auto* child = new QWidget(&window);
    QCOMPARE(windowPicture(child, &got), Status::WrongType);
    // A window without an icon of its own falls back to the application's, so that one is cleared
    // too. The setting is application-wide and stays for the tests that follow.
    QApplication::setWindowIcon(QIcon());
    QCOMPARE(windowPicture(&window, &got), Status::PictureFailed);
    // The same pixmap went through all four failures, so none of them wrote to it.
    QVERIFY(got.isNull());
}

void TestEvents::setPictureKeepsOldOnFailure()
{
    QLabel image;
    QCOMPARE(setPicture(&image, square(Qt::green)), Status::Ok);
    QCOMPARE(image.pixmap().toImage().pixelColor(0, 0), QColor(Qt::green));
    QCOMPARE(setPicture(&image, QPixmap()), Status::PictureFailed);
    QCOMPARE(image.pixmap().toImage().pixelColor(0, 0), QColor(Qt::green));
    QCOMPARE(setPicture(nullptr, square(Qt::green)), Status::NoObject);
}

void TestEvents::crispEnlargesByWholePixels_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<int>("factor");
    QTest::newRow("1") << 1.0 << 1;
    // A fractional ratio drops to the whole factor below it: 1.25 gives 1, which leaves the
    // picture at its own size.
    QTest::newRow("1.25") << 1.25 << 1;
    QTest::newRow("2") << 2.0 << 2;
    QTest::newRow("3") << 3.0 << 3;
}

void TestEvents::crispEnlargesByWholePixels()
{
    QFETCH(qreal, ratio);
    QFETCH(int, factor);
    QImage checker(2, 2, QImage::Format_ARGB32);
    checker.setPixelColor(0, 0, Qt::black), checker.setPixelColor(1, 1, Qt::black);
    // The transparent corner shows whether alpha survives the enlargement.
    checker.setPixelColor(1, 0, Qt::white), checker.setPixelColor(0, 1, Qt::transparent);
    const QPixmap out = crisp(QPixmap::fromImage(checker), ratio);
    // The ratio set on the result is the factor used, not the screen's, so the picture keeps its
    // logical size of 2 by 2.
    QCOMPARE(out.devicePixelRatio(), qreal(factor));
    const QImage big = out.toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(big.size(), QSize(2 * factor, 2 * factor));
    // Each source pixel must become a solid block of factor by factor. With factor 3 the picture
    // is 6 by 6, and pixel (4, 1) must equal source pixel (1, 0), white; any smoothing would give
    // mixed colours.
    for (int y = 0; y < big.height(); ++y)
        for (int x = 0; x < big.width(); ++x)
            QCOMPARE(big.pixel(x, y), checker.pixel(x / factor, y / factor));
}

void TestEvents::centredAtStart()
{
    QWidget window;
    window.setFixedSize(327, 90);
    // Called before show(), while the window is not yet on the screen.
    centreAtStart(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QRect screen = window.screen()->availableGeometry();
    // Retried because the window system may place the window some time after it is exposed. A
    // distance of 1 is allowed for rounding when a size is odd, like the width of 327.
    QTRY_VERIFY((window.frameGeometry().center() - screen.center()).manhattanLength() <= 1);
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

QTEST_MAIN(TestEvents)
#include "test_events.moc"
