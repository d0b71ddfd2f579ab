// The message box: decoding of the style value, the box it builds, and the
// code of the button that answers it.

#include "host/ui/messagebox.h"
#include "host/ui/runtime.h"
#include "support/messageboxes.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace corvane;
using namespace corvane::host;

// Checks the path from an integer style to an answered dialog in three stages: the decoded fields
// alone, a box built from them but never shown, and a modal box closed by a key press. The last
// stage runs once through showMessageBox and once through DesktopRunTime, which returns a Status
// and hands the button code back through a pointer. Tests that show a box must queue the key with
// answerNextBox first, because the call that shows it returns only after the answer.
Q_DECLARE_METATYPE(QMessageBox::Icon)

class TestMessageBox : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test pairs slots by name: decodesStyle_data fills the table, then decodesStyle runs once
    // for each row.
    void decodesStyle_data();
    void decodesStyle();
    void builtBoxShowsStyle();
    void answers_data();
    void answers();
    void runTimeGivesButtonCode();
};

// A style is a sum of independent parts: the button set in the lowest digits, then the icon in
// steps of 16, the default button in steps of 256, and 4096 for system-modal. For example, 276 is
// 256 + 16 + 4: second button default, stop icon, Yes and No.
void TestMessageBox::decodesStyle_data()
{
    QTest::addColumn<int>("style");
    QTest::addColumn<std::vector<std::int32_t>>("buttons");
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::addColumn<int>("defaultIndex");
    QTest::addColumn<bool>("systemModal");

    using V = std::vector<std::int32_t>;
    QTest::newRow("0: OK") << 0 << V{1} << QMessageBox::NoIcon << 0 << false;
    QTest::newRow("1: OK Cancel") << 1 << V{1, 2} << QMessageBox::NoIcon << 0 << false;
    QTest::newRow("2: Abort Retry Ignore") << 2 << V{3, 4, 5} << QMessageBox::NoIcon << 0 << false;
    QTest::newRow("3: Yes No Cancel") << 3 << V{6, 7, 2} << QMessageBox::NoIcon << 0 << false;
    QTest::newRow("4: Yes No") << 4 << V{6, 7} << QMessageBox::NoIcon << 0 << false;
    QTest::newRow("5: Retry Cancel") << 5 << V{4, 2} << QMessageBox::NoIcon << 0 << false;
    QTest::newRow("6: unknown set gives OK") << 6 << V{1} << QMessageBox::NoIcon << 0 << false;
    QTest::newRow("16: stop icon") << 16 << V{1} << QMessageBox::Critical << 0 << false;
    QTest::newRow("20: Yes No, stop icon, Yes default") << 20 << V{6, 7} << QMessageBox::Critical << 0 << false;
    QTest::newRow("36: question") << 36 << V{6, 7} << QMessageBox::Question << 0 << false;
    QTest::newRow("48: exclamation") << 48 << V{1} << QMessageBox::Warning << 0 << false;
    QTest::newRow("64: information") << 64 << V{1} << QMessageBox::Information << 0 << false;
    QTest::newRow("276: No default") << 20 + 256 << V{6, 7} << QMessageBox::Critical << 1 << false;
    QTest::newRow("515: third default") << 3 + 512 << V{6, 7, 2} << QMessageBox::NoIcon << 2 << false;
    // 512 asks for index 2, but set 4 has only indexes 0 and 1, so the default returns to the
    // first button.
    QTest::newRow("516: third of two falls back") << 4 + 512 << V{6, 7} << QMessageBox::NoIcon << 0 << false;
    QTest::newRow("4116: system-modal") << 20 + 4096 << V{6, 7} << QMessageBox::Critical << 0 << true;
}

void TestMessageBox::decodesStyle()
{
    QFETCH(int, style);
    QFETCH(std::vector<std::int32_t>, buttons);
    QFETCH(QMessageBox::Icon, icon);
    QFETCH(int, defaultIndex);
    QFETCH(bool, systemModal);

    const BoxStyle decoded = decodeStyle(style);
    QCOMPARE(decoded.buttons, buttons);
    QCOMPARE(decoded.icon, icon);
    // QCOMPARE needs both sides to have the same type, hence the cast to the column's int.
    QCOMPARE(int(decoded.defaultIndex), defaultIndex);
    QCOMPARE(decoded.systemModal, systemModal);
}

void TestMessageBox::builtBoxShowsStyle()
{
    // The caller owns the box that buildBox returns. Style 20 is 16 + 4, without 4096, yet the box
    // must still be application-modal.
    std::unique_ptr<QMessageBox> box(buildBox("Do you want to exit?", decodeStyle(20), "Quit"));
    QCOMPARE(box->text(), QStringLiteral("Do you want to exit?"));
    QCOMPARE(box->windowTitle(), QStringLiteral("Quit"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->windowModality(), Qt::ApplicationModal);
    const QList<QAbstractButton*> buttons = box->buttons();
    QCOMPARE(buttons.size(), 2);
    QCOMPARE(box->standardButton(buttons[0]), QMessageBox::Yes);
    QCOMPARE(box->standardButton(buttons[1]), QMessageBox::No);
    QCOMPARE(box->defaultButton(), buttons[0]);
    QCOMPARE(box->escapeButton(), buttons[1]);
}

void TestMessageBox::answers_data()
{
    QTest::addColumn<int>("style");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("code");

    QTest::newRow("Enter on Yes/No answers Yes") << 20 << int(Qt::Key_Return) << 6;
    QTest::newRow("N answers No") << 20 << int(Qt::Key_N) << 7;
    QTest::newRow("Y answers Yes") << 20 << int(Qt::Key_Y) << 6;
    // Set 4 has no Cancel, so Escape has to answer No (7); where Cancel exists, as in sets 1 and
    // 3, it gives 2.
    QTest::newRow("Escape on Yes/No answers No") << 20 << int(Qt::Key_Escape) << 7;
    QTest::newRow("Enter with No the default") << 20 + 256 << int(Qt::Key_Return) << 7;
    QTest::newRow("Enter on OK") << 0 << int(Qt::Key_Return) << 1;
    QTest::newRow("Escape on OK Cancel") << 1 << int(Qt::Key_Escape) << 2;
    QTest::newRow("Escape on Yes No Cancel") << 3 << int(Qt::Key_Escape) << 2;
    QTest::newRow("Enter on Retry Cancel") << 5 << int(Qt::Key_Return) << 4;
}

void TestMessageBox::answers()
{
    QFETCH(int, style);
    QFETCH(int, key);
    QFETCH(int, code);

    answerNextBox(Qt::Key(key));
    QCOMPARE(showMessageBox("Question?", style, "Title"), code);
    // Runs the event loop until no modal widget is left, so that a box still closing can't take
    // the next row's key.
    QTRY_VERIFY(!QApplication::activeModalWidget());
}

void TestMessageBox::runTimeGivesButtonCode()
{
    DesktopRunTime runTime;
    QString seenText;
    // The text is copied inside the callback, while the box still exists.
    answerNextBox(Qt::Key_N, [&seenText](QMessageBox* box) { seenText = box->text(); });
    std::int32_t button = 0;
    QCOMPARE(runTime.messageBox("Do you want to exit?", 20, "Quit", &button), Status::Ok);
    QCOMPARE(button, 7);
    QCOMPARE(seenText, QStringLiteral("Do you want to exit?"));
    // No key is queued here: a null result pointer must be refused before a box opens, or the call
    // would wait for an answer.
    QCOMPARE(runTime.messageBox("x", 20, "y", nullptr), Status::NoObject);
}

// Widgets need a QApplication, so this can't be the guiless variant of the macro.
QTEST_MAIN(TestMessageBox)
#include "test_messagebox.moc"
