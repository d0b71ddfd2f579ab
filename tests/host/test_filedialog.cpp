// The open-file dialog control: its members by identifier, and the real
// dialog under the test display, driven as a user would drive it.

#include "host/ui/filedialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <functional>

using namespace corvane;
using namespace corvane::host;

namespace {

// Runs `drive` on the open-file dialog once it is up and showing its files.
void driveNextDialog(std::function<void(QFileDialog*)> drive)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, drive] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        QPointer<QFileDialog> guard = dialog;
        drive(dialog);
        // A dialog the drive failed to close would hang the test: close it.
        if (!QTest::qWaitFor([guard] { return !guard || !guard->isVisible(); }) && guard) {
            qWarning("the dialog stayed open; rejecting it");
            guard->reject();
        }
    });
    poll->start();
}

// The names of the files the dialog lists in its current folder, once the
// folder has been read.
QStringList offeredFiles(QFileDialog* dialog, int atLeast)
{
    auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
    if (!view)
        return {};
    QStringList names;
    (void)QTest::qWaitFor([&] {
        names.clear();
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
            const QModelIndex index = view->model()->index(row, 0, root);
            if (index.flags().testFlag(Qt::ItemIsEnabled))
                names << index.data().toString();
        }
        return names.size() >= atLeast;
    });
    names.sort();
    return names;
}

// Types `text` into the dialog's name field and presses Return once the
// dialog has found the file. The text arrives as one key event (as a paste
// or an input method would send it): the dialog selects the file it names
// as the field changes, and keystroke by keystroke it would also select each
// folder on the way whenever the field is not focused, which other windows
// on a shared test display can cause.
void typeAndAccept(QFileDialog* dialog, const QString& text)
{
    dialog->activateWindow();
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    edit->setFocus();
    edit->clear();
    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, text, Qt::NoModifier);
    // The completer's list may be up over the field; Return then only closes it.
    if (QCompleter* completer = edit->completer(); completer && completer->popup()->isVisible())
        completer->popup()->hide();
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* open = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    (void)QTest::qWaitFor([open] { return open && open->isEnabled(); });
    QTest::keyClick(edit, Qt::Key_Return);
}

}  // namespace

class TestFileDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void nameFilterFromPatternList_data();
    void nameFilterFromPatternList();
    void membersByIdentifier_data();
    void membersByIdentifier();
    void emptyBeforeFirstChoice();
    void typedPathIsChosenAndCancelKeepsIt();
    void offersSoundFilesOnly();

private:
    QString dir_;
};

void TestFileDialog::initTestCase()
{
    dir_ = QStringLiteral(CORVANE_TEST_TMP "/filedialog");
    QDir(dir_).removeRecursively();
    QVERIFY(QDir().mkpath(dir_));
    for (const char* name : {"FILE.MP3", "a.wav", "b.mid", "c.txt", "mid", "name with blanks é.wav"}) {
        QFile f(dir_ + QLatin1Char('/') + QString::fromUtf8(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
}

void TestFileDialog::nameFilterFromPatternList_data()
{
    QTest::addColumn<QString>("patterns");
    QTest::addColumn<QString>("filter");
    QTest::newRow("stored list") << "*.mp3; *.wav; *.mid" << "*.mp3; *.wav; *.mid (*.mp3 *.wav *.mid)";
    QTest::newRow("no blanks") << "*.a;*.b" << "*.a;*.b (*.a *.b)";
    QTest::newRow("one pattern") << "*.ogg" << "*.ogg (*.ogg)";
    QTest::newRow("empty parts dropped") << "*.a; ; *.b;" << "*.a; ; *.b; (*.a *.b)";
}

void TestFileDialog::nameFilterFromPatternList()
{
    QFETCH(QString, patterns);
    QFETCH(QString, filter);
    QCOMPARE(FileDialogControl::nameFilter(patterns), filter);
}

void TestFileDialog::membersByIdentifier_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("status");
    QTest::newRow("write 1") << "put" << 1 << int(Status::NotWritable);
    QTest::newRow("write 30") << "put" << 30 << int(Status::NotWritable);
    QTest::newRow("read 30") << "get" << 30 << int(Status::NotReadable);
    QTest::newRow("call 1") << "call" << 1 << int(Status::UnknownMember);
    QTest::newRow("call 30 with an argument") << "call1" << 30 << int(Status::WrongArgumentCount);
    QTest::newRow("read 2") << "get" << 2 << int(Status::UnknownMember);
    QTest::newRow("write 22") << "put" << 22 << int(Status::UnknownMember);
    QTest::newRow("call 31") << "call" << 31 << int(Status::UnknownMember);
}

void TestFileDialog::membersByIdentifier()
{
    QFETCH(QString, how);
    QFETCH(int, id);
    QFETCH(int, status);
    FileDialogControl control;
    Variant value;
    const Variant arg(QStringLiteral("x"));
    Status s = Status::Ok;
    if (how == QLatin1String("put"))
        s = control.put(id, arg);
    else if (how == QLatin1String("get"))
        s = control.get(id, &value);
    else if (how == QLatin1String("call"))
        s = control.call(id, {}, &value);
    else
        s = control.call(id, std::span<const Variant>(&arg, 1), &value);
    QCOMPARE(int(s), status);
    QVERIFY(value.isEmpty());
    QVERIFY(!QApplication::activeModalWidget());
}

void TestFileDialog::emptyBeforeFirstChoice()
{
    FileDialogControl control;
    QCOMPARE(control.title(), QStringLiteral("Open/Save"));
    QCOMPARE(control.patternList(), QStringLiteral("*.mp3; *.wav; *.mid"));
    Variant value;
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    QCOMPARE(value, Variant(QString()));
}

void TestFileDialog::typedPathIsChosenAndCancelKeepsIt()
{
    FileDialogControl control;
    const QString chosen = dir_ + QStringLiteral("/name with blanks é.wav");
    QString title;
    Qt::WindowModality modality = Qt::NonModal;
    driveNextDialog([&](QFileDialog* dialog) {
        title = dialog->windowTitle();
        modality = dialog->windowModality();
        typeAndAccept(dialog, chosen);
    });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(title, QStringLiteral("Open/Save"));
    QCOMPARE(modality, Qt::ApplicationModal);
    Variant value;
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    QCOMPARE(value, Variant(chosen));

    driveNextDialog([](QFileDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    QCOMPARE(value, Variant(chosen));

    const QString second = dir_ + QStringLiteral("/b.mid");
    driveNextDialog([&](QFileDialog* dialog) { typeAndAccept(dialog, QStringLiteral("b.mid")); });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    QCOMPARE(value, Variant(second));  // opened in the folder of the last choice
}

void TestFileDialog::offersSoundFilesOnly()
{
    FileDialogControl control;
    QStringList offered;
    QStringList filters;
    driveNextDialog([&](QFileDialog* dialog) {
        filters = dialog->nameFilters();
        dialog->setDirectory(dir_);
        offered = offeredFiles(dialog, 4);
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    QCOMPARE(filters, QStringList{QStringLiteral("*.mp3; *.wav; *.mid (*.mp3 *.wav *.mid)")});
    QCOMPARE(offered, (QStringList{"FILE.MP3", "a.wav", "b.mid", "name with blanks é.wav"}));
}

QTEST_MAIN(TestFileDialog)
#include "test_filedialog.moc"
