// The window as built from its description: size, frame, placement, the
// controls' places, captions and stacking, fonts, pictures and keyboard order.

#include "app/standins.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <algorithm>

using namespace corvane;
using namespace corvane::test;

// The checks read the built window's properties, its geometry and its rendered pixels. init builds
// a new window for each test function and each table row, so a test may resize it or move the
// focus without affecting the next.
class TestForm1Window : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void cleanup();
    void clientAreaIsFixed();
    void frameHasCloseButNoMinimizeOrMaximize();
    void centredOnScreen();
    void controlsAsDescribed_data();
    void controlsAsDescribed();
    void menuAsDescribed();
    void mediaDeviceNeverSeen();
    void frontMostControlTakesClick_data();
    void frontMostControlTakesClick();
    void labelFontAndTextBetweenPictures();
    void picturesShowWholeBehindLabel();
    void programPictureInBothSizes();
    void focusStartsOnPlay();
    void tabOrderIsPlayStopPauseLoad();

  private:
    std::unique_ptr<Fixture> f_;
};

void TestForm1Window::init()
{
    f_ = std::make_unique<Fixture>();
    QVERIFY(f_->show());
}

void TestForm1Window::cleanup()
{
    QVERIFY(f_->log.isEmpty()); // nothing here sends anything to the device
    f_.reset();
}

void TestForm1Window::clientAreaIsFixed()
{
    Form1& form = *f_->form;
    QWidget* client = form.centralWidget();
    QCOMPARE(client->size(), QSize(327, 71));
    // QRect::bottom() is the last row inside the rectangle, so one is added to reach the first row
    // below the menu bar.
    QCOMPARE(client->y(), form.menuBar()->geometry().bottom() + 1);
    // The menu bar's height depends on the style and font, so the window's height is checked
    // relative to it. Just the 71 rows of client area are fixed.
    QCOMPARE(form.height(), form.menuBar()->height() + 71);
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QCOMPARE(form.windowTitle(), QStringLiteral("Corvane"));

    form.resize(600, 300); // a resize request changes nothing
    QTRY_COMPARE(client->size(), QSize(327, 71));
    QCOMPARE(form.size(), form.minimumSize());
}

void TestForm1Window::frameHasCloseButNoMinimizeOrMaximize()
{
    const Qt::WindowFlags flags = f_->form->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    // The native window must carry the same flags as the widget, since the window system reads
    // them from there.
    QCOMPARE(f_->form->windowHandle()->flags(), flags);
}

void TestForm1Window::centredOnScreen()
{
    const QRect screen = f_->form->screen()->availableGeometry();
    // The position is polled, as the window system may place the window after it is shown. One
    // pixel of difference is allowed because centres are rounded to whole numbers.
    QTRY_VERIFY((f_->form->frameGeometry().center() - screen.center()).manhattanLength() <= 1);
}

void TestForm1Window::controlsAsDescribed_data()
{
    // Places are relative to the client area, as x, y, width and height. The hit tests further
    // down use points worked out from these numbers.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("caption");

    QTest::newRow("cmdLoad") << "cmdLoad" << QRect(88, 40, 73, 25) << "&Load";
    QTest::newRow("cmdPause") << "cmdPause" << QRect(168, 40, 73, 25) << "&Pause";
    QTest::newRow("cmdStop") << "cmdStop" << QRect(248, 40, 73, 25) << "&Stop";
    QTest::newRow("cmdPlay") << "cmdPlay" << QRect(8, 40, 73, 25) << "&Play";
    // y 112 lies below the client area, which is 71 high, so this control exists but is out of
    // sight. mediaDeviceNeverSeen relies on that.
    QTest::newRow("MMControl1") << "MMControl1" << QRect(8, 112, 306, 25) << "";
    QTest::newRow("Image2") << "Image2" << QRect(288, 0, 32, 32) << "";
    QTest::newRow("Image1") << "Image1" << QRect(8, 0, 32, 32) << "";
    // The caption starts with a blank. It shifts the centred text slightly, which is why the ink
    // test measures drawn pixels.
    QTest::newRow("lblLabel") << "lblLabel" << QRect(8, 8, 305, 33) << " Just Load your file, then click Play.";
}

void TestForm1Window::controlsAsDescribed()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, caption);

    // geometry() is relative to the parent, so the control must be a direct child of the client
    // area for the table's numbers to hold.
    QWidget* w = f_->form->centralWidget()->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(w);
    QCOMPARE(w->geometry(), place);
    // The kind of control decides what else is checked. One that is neither a button nor a label
    // is checked for its place alone.
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QCOMPARE(button->text(), caption);
        QVERIFY(button->isEnabled());
        QVERIFY(!button->isDefault());
        QCOMPARE(button->focusPolicy(), Qt::StrongFocus);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        QCOMPARE(label->text(), caption);
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
    }
}

void TestForm1Window::menuAsDescribed()
{
    auto* file = f_->widget<QMenu>("mnuFile");
    QVERIFY(file);
    QCOMPARE(f_->form->menuBar()->actions(), QList<QAction*>{file->menuAction()});
    QCOMPARE(file->title(), QStringLiteral("&File"));
    const QList<QAction*> entries = file->actions();
    // The separator counts as an entry, so Load, s1 and Exit make three.
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries[0]->objectName(), QStringLiteral("mnuLoad"));
    QCOMPARE(entries[0]->text(), QStringLiteral("&Load"));
    QCOMPARE(entries[1]->objectName(), QStringLiteral("s1"));
    QVERIFY(entries[1]->isSeparator());
    QCOMPARE(entries[2]->objectName(), QStringLiteral("mnuExit"));
    QCOMPARE(entries[2]->text(), QStringLiteral("&Exit"));
    for (QAction* a : entries) {
        QVERIFY(a->shortcut().isEmpty());
        QVERIFY(!a->isCheckable());
        QVERIFY(a->isEnabled());
    }
}

void TestForm1Window::mediaDeviceNeverSeen()
{
    QWidget* site = f_->widget("MMControl1");
    // The site covers y 112 to 136 and the client area y 0 to 70, so the two rectangles can't
    // meet.
    QVERIFY(!site->geometry().intersects(f_->form->centralWidget()->rect()));
    QVERIFY(site->visibleRegion().isEmpty());
    QCOMPARE(site->focusPolicy(), Qt::NoFocus);
    // Addresses are compared: the form must use the very objects it was given and not make its
    // own.
    QCOMPARE(f_->form->MMControl1(), &f_->device);
    QCOMPARE(f_->form->DC1(), &f_->dialog);
}

void TestForm1Window::frontMostControlTakesClick_data()
{
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QString>("reached"); // empty: the client area itself

    // Image1 starts at y 0 and the label at y 8, so the picture can be clicked directly in its top
    // eight rows.
    QTest::newRow("top strip of Image1") << QPoint(20, 4) << "Image1";
    QTest::newRow("Image1 under the label") << QPoint(20, 20) << "lblLabel";
    QTest::newRow("label text") << QPoint(160, 16) << "lblLabel";
    QTest::newRow("top strip of Image2") << QPoint(300, 4) << "Image2";
    // The label ends at x 312 and Image2 at x 319. At x 316 the picture is free of the label even
    // at y 20.
    QTest::newRow("Image2 right of the label") << QPoint(316, 20) << "Image2";
    QTest::newRow("Image2 under the label") << QPoint(300, 20) << "lblLabel";
    // y 40 is the last row of the label and the first of the buttons. The button must win here,
    // while y 39 in the next row still belongs to the label.
    QTest::newRow("button row over the label's edge") << QPoint(40, 40) << "cmdPlay";
    QTest::newRow("label just above the buttons") << QPoint(40, 39) << "lblLabel";
    // Play ends at x 80 and Load starts at x 88. At y 50 the label is already past, so no control
    // is hit.
    QTest::newRow("between two buttons") << QPoint(84, 50) << "";
    QTest::newRow("below the buttons") << QPoint(160, 68) << "";
}

void TestForm1Window::frontMostControlTakesClick()
{
    QFETCH(QPoint, at);
    QFETCH(QString, reached);

    // childAt, not QApplication::widgetAt: other programs' windows may lie
    // over ours on a shared test display.
    QWidget* client = f_->form->centralWidget();
    QWidget* child = client->childAt(at);
    // A point with no child gives an empty name, which is what the last two rows of the table
    // expect.
    QCOMPARE(child ? child->objectName() : QString(), reached);
}

void TestForm1Window::labelFontAndTextBetweenPictures()
{
    auto* label = f_->widget<QLabel>("lblLabel");
    const QFont font = label->font();
    // This is the family the label asks for. QFontInfo below gives the one really used, which may
    // be Liberation Sans where Arial isn't installed.
    QCOMPARE(font.family(), QStringLiteral("Arial"));
    QCOMPARE(font.pointSize(), 12);
    QCOMPARE(font.weight(), QFont::Normal);
    QVERIFY(!font.italic() && !font.underline() && !font.strikeOut());
    QVERIFY2(QFontInfo(font).family() == QLatin1String("Liberation Sans") ||
                 QFontInfo(font).family() == QLatin1String("Arial"),
             qPrintable(QFontInfo(font).family()));
    QCOMPARE(label->alignment(), Qt::AlignHCenter | Qt::AlignTop);
    QVERIFY(!label->autoFillBackground());
    QVERIFY(!label->wordWrap());

    // Drawn centred on one line, the ink of the text (after its leading
    // blank) lies in the gap between the pictures, x 40 to 287.
    QImage ink(label->size(), QImage::Format_ARGB32_Premultiplied);
    // On a transparent image, a pixel with any alpha must have been drawn by the label.
    ink.fill(Qt::transparent);
    // The flags leave out the window background. Painting it would fill the image and hide where
    // the text lies.
    label->render(&ink, QPoint(), QRegion(), QWidget::DrawChildren);
    // The limits start reversed so that the first inked pixel sets them. If nothing is drawn,
    // `last` stays -1, below `first`, and the check further down fails.
    int first = ink.width(), last = -1, top = ink.height(), bottom = -1;
    for (int y = 0; y < ink.height(); ++y) {
        for (int x = 0; x < ink.width(); ++x) {
            if (ink.pixelColor(x, y).alpha() != 0) {
                first = std::min(first, x), last = std::max(last, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
        }
    }
    // The scan counted from the label's own left edge. Adding its x of 8 gives client coordinates,
    // so ink at column 32 becomes 40, the first column right of Image1.
    first += label->x(), last += label->x();
    QVERIFY2(first >= 8 + 32 && last < 288 && last > first,
             qPrintable(QStringLiteral("ink %1..%2").arg(first).arg(last)));
    // Two lines of text would spread over more than one line spacing.
    QVERIFY2(bottom - top < QFontMetrics(font).lineSpacing(), "the text takes one line");
}

void TestForm1Window::picturesShowWholeBehindLabel()
{
    const QImage shown = f_->form->centralWidget()->grab().toImage();
    const QImage picture = f_->widget<QLabel>("Image1")->pixmap().toImage();
    // These are the top left corners of Image1 and Image2. Both are compared with the picture
    // taken from Image1.
    for (const QPoint origin : {QPoint(8, 0), QPoint(288, 0)}) {
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const QColor want = picture.pixelColor(x, y);
                // Partly transparent pixels are mixed with the background on screen, so just the
                // fully opaque ones can be compared exactly.
                if (want.alpha() == 255)
                    QCOMPARE(shown.pixelColor(origin + QPoint(x, y)), want);
            }
        }
    }
}

void TestForm1Window::programPictureInBothSizes()
{
    const QIcon icon = f_->form->windowIcon();
    // The order matters too: the 32 pixel picture comes first.
    QCOMPARE(icon.availableSizes(), (QList<QSize>{QSize(32, 32), QSize(16, 16)}));
    for (const int side : {32, 16}) {
        // The ratio of 1.0 asks for real pixels, so the size doesn't depend on the screen's
        // scaling.
        const QImage image = icon.pixmap(QSize(side, side), 1.0).toImage();
        QCOMPARE(image.size(), QSize(side, side));
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // corners are transparent
        // The centre, (16,16) or (8,8), must be solid. Together with the clear corner this rules
        // out an empty or a fully filled picture.
        QCOMPARE(image.pixelColor(side / 2, side / 2).alpha(), 255);
    }
    for (const char* name : {"Image1", "Image2"}) {
        auto* image = f_->widget<QLabel>(name);
        QVERIFY(!image->hasScaledContents());
        QCOMPARE(image->pixmap().size(), QSize(32, 32));
        // Both image controls must show the same pixels as the window icon at 32 by 32.
        QCOMPARE(image->pixmap().toImage(), icon.pixmap(QSize(32, 32), 1.0).toImage());
    }
}

void TestForm1Window::focusStartsOnPlay()
{
    // The form knows its focused child before it is active. QApplication::focusWidget() gives it
    // once the window has the keyboard focus, hence the activation in between.
    QCOMPARE(f_->form->focusWidget(), f_->widget("cmdPlay"));
    QVERIFY(f_->activate());
    QCOMPARE(QApplication::focusWidget(), f_->widget("cmdPlay"));
}

void TestForm1Window::tabOrderIsPlayStopPauseLoad()
{
    QVERIFY(f_->activate());
    QStringList order;
    // Five rounds for four buttons, so the last one shows that Tab wraps round to Play.
    for (int i = 0; i < 5; ++i) {
        // The window is activated again in each round, because QApplication::focusWidget() is null
        // while no window of the program is active, and the next line follows that pointer.
        QVERIFY(f_->activate());
        order << QApplication::focusWidget()->objectName();
        QTest::keyClick(f_->form->windowHandle(), Qt::Key_Tab);
    }
    QCOMPARE(order, (QStringList{"cmdPlay", "cmdStop", "cmdPause", "cmdLoad", "cmdPlay"}));
}

QTEST_MAIN(TestForm1Window)
#include "test_form1_window.moc"
