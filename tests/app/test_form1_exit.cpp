// File > Exit: the question, its box, the answer kept in exitReply, and the
// end of program on Yes.

#include "app/standins.h"

#include <QPushButton>
#include <QTest>

using namespace corvane;
using namespace corvane::test;

namespace {

// Values copied out of the box while it is open, so a test can compare them after the call that
// showed it has returned.
struct BoxSeen {
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QString defaultButton;
    Qt::WindowModality modality = Qt::NonModal;
};

// The returned function keeps a reference to `seen`, so that object must live until the box has
// been answered.
std::function<void(QMessageBox*)> lookInto(BoxSeen& seen)
{
    return [&seen](QMessageBox* box) {
        seen.text = box->text();
        seen.title = box->windowTitle();
        seen.icon = box->icon();
        for (QAbstractButton* b : box->buttons())
            seen.buttons << b->text();
        // A box without a default button gives an empty string, which then fails the comparison
        // with no null pointer followed.
        seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        seen.modality = box->windowModality();
    };
}

} // namespace

// init and cleanup run around each test function, so each starts with a fresh window and an empty
// reply.
class TestForm1Exit : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void cleanup();
    void noKeepsEverythingAndAsksAgain();
    void boxIsTheQuestion();
    void enterAnswersYesAndEnds();
    void failingBoxReachesErrorReport();

  private:
    std::unique_ptr<Fixture> f_;
};

void TestForm1Exit::init()
{
    f_ = std::make_unique<Fixture>();
    QVERIFY(f_->show());
}

void TestForm1Exit::cleanup()
{
    QVERIFY(f_->log.isEmpty()); // the question never writes to the device
    f_.reset();
}

void TestForm1Exit::noKeepsEverythingAndAsksAgain()
{
    QVERIFY(f_->form->lastExitReply().isEmpty());

    answerNextBox(Qt::Key_N);
    QVERIFY(f_->chooseMenu("mnuExit"));
    QTRY_COMPARE(f_->runTime.boxes, 1);
    // The first box must be gone before the next answer is set up, or that answer could meet the
    // old box.
    QTRY_VERIFY(!QApplication::activeModalWidget());
    // Pressing N stores 7, and boxIsTheQuestion shows that Escape stores the same value. Return
    // stores 6.
    QCOMPARE(f_->form->lastExitReply(), Variant(7));
    QCOMPARE(f_->runTime.ends, 0);
    QVERIFY(f_->form->isVisible());

    answerNextBox(Qt::Key_N);
    // Here the handler is called directly, so its status can be checked. Choosing the menu entry
    // doesn't return it.
    QCOMPARE(f_->form->Exits(), Status::Ok);
    QCOMPARE(f_->runTime.boxes, 2);
    QCOMPARE(f_->form->lastExitReply(), Variant(7));
    QVERIFY(f_->runTime.errors.empty());
}

void TestForm1Exit::boxIsTheQuestion()
{
    BoxSeen seen;
    answerNextBox(Qt::Key_Escape, lookInto(seen));
    QCOMPARE(f_->form->Exits(), Status::Ok);

    QCOMPARE(seen.text, QStringLiteral("Do you want to exit?"));
    QCOMPARE(seen.title, QStringLiteral("Quit"));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, (QStringList{"&Yes", "&No"}));
    QCOMPARE(seen.defaultButton, QStringLiteral("&Yes"));
    QCOMPARE(seen.modality, Qt::ApplicationModal);
    QCOMPARE(f_->form->lastExitReply(), Variant(7));
}

void TestForm1Exit::enterAnswersYesAndEnds()
{
    answerNextBox(Qt::Key_Return);
    bool ended = false;
    // On Yes the end of the program arrives as an EndOfProgram exception. If Exits returned
    // normally, `ended` would stay false.
    try {
        (void)f_->form->Exits();
    } catch (const EndOfProgram&) {
        ended = true;
    }
    QVERIFY(ended);
    QCOMPARE(f_->runTime.ends, 1);
    // The reply was stored before the program ended, so it can still be read here.
    QCOMPARE(f_->form->lastExitReply(), Variant(6));
}

void TestForm1Exit::failingBoxReachesErrorReport()
{
    f_->runTime.failBox = true;
    // Called directly, the handler returns the failure and leaves the reply empty.
    QCOMPARE(f_->form->Exits(), Status::Internal);
    QVERIFY(f_->form->lastExitReply().isEmpty());

    QVERIFY(f_->chooseMenu("mnuExit"));
    // Through the menu the same failure lands in the error list. One entry in total shows that the
    // direct call above added none.
    QTRY_COMPARE(f_->runTime.errors, std::vector<Status>{Status::Internal});
    QCOMPARE(f_->runTime.ends, 0);
}

QTEST_MAIN(TestForm1Exit)
#include "test_form1_exit.moc"
