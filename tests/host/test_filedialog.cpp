// The open-file dialog control: its members by identifier, and the real
// dialog under the test display, driven as a user would drive it.

#include "host/ui/filedialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <functional>

using namespace corvane;
using namespace corvane::host;

namespace {

// Runs `drive` on the open-file dialog once it is up and showing its files.
void driveNextDialog(std::function<void(QFileDialog*)> drive)
{
    // Call this before the call that opens the dialog: that call blocks until the dialog closes,
    // and the timer ticks from the event loop running meanwhile. If no dialog comes up, the timer
    // keeps polling and would take hold of a later one.
    auto* poll = new QTimer;
    poll->setInterval(10);
    // The drive is copied into the handler, because this function returns long before the first
    // tick. What a drive captures by reference must live until the dialog call has returned.
    QObject::connect(poll, &QTimer::timeout, poll, [poll, drive] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before the drive runs, since the drive waits in nested event loops where another
        // tick would start it a second time. The timer is in the middle of its own signal, so it
        // is deleted later and not at once.
        poll->stop();
        poll->deleteLater();
        // The dialog may be destroyed as soon as the drive closes it. The guarded pointer then
        // turns null, and the wait below counts that as closed.
        QPointer<QFileDialog> guard = dialog;
        drive(dialog);
        // A dialog the drive failed to close would hang the test: close it.
        if (!QTest::qWaitFor([guard] { return !guard || !guard->isVisible(); }) && guard) {
            qWarning("the dialog stayed open; rejecting it");
            // Rejecting lets the blocked dialog call return as after a cancel, so the test can go
            // on to its own checks.
            guard->reject();
        }
    });
    poll->start();
}

// The names of the files the dialog lists in its current folder, once the
// folder has been read.
QStringList offeredFiles(QFileDialog* dialog, int atLeast)
{
    // The name is that of a child widget in Qt's own file dialog. A dialog drawn by the platform
    // would have no such child, and the list would come back empty.
    auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
    if (!view)
        return {};
    QStringList names;
    (void)QTest::qWaitFor([&] {
        // The wait calls this block again and again while the folder is being read, so each pass
        // starts afresh; otherwise names would pile up and reach atLeast with duplicates.
        names.clear();
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
            const QModelIndex index = view->model()->index(row, 0, root);
            // Disabled rows cannot be chosen and so are not offered. An enabled folder row would
            // be listed like a file, so callers that compare exact names need a folder without
            // subfolders.
            if (index.flags().testFlag(Qt::ItemIsEnabled))
                names << index.data().toString();
        }
        // This is only a lower bound for ending the wait. On a timeout the names found so far are
        // returned, and the caller's comparison shows what is missing.
        return names.size() >= atLeast;
    });
    // The sort goes by character code, so capitals come first: "FILE.MP3" stands before "a.wav".
    // Expected lists must follow the same order.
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
    // The key code is one without a meaning of its own, so only the text counts.
    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, text, Qt::NoModifier);
    // The completer's list may be up over the field; Return then only closes it.
    if (QCompleter* completer = edit->completer(); completer && completer->popup()->isVisible())
        completer->popup()->hide();
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    // The button is used as a sign that the typed name was accepted. If it is absent or stays
    // disabled, the wait runs out and Return is pressed anyway.
    QPushButton* open = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    (void)QTest::qWaitFor([open] { return open && open->isEnabled(); });
    QTest::keyClick(edit, Qt::Key_Return);
}

} // namespace

// Qt Test runs the slots in the order declared, and that order matters here. The tests share one
// folder, and later ones add subfolders to it, while offersSoundFilesOnly expects an exact list of
// the folder's entries. A new test that writes directly into the folder belongs after that one, or
// needs a subfolder of its own.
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
    void offersEveryPlayableKindThenAllFiles();
    void showsNameSizeTypeAndDateInFull();
    void opensInTheLastFolderAfterARestart();
    void aFileFromOutsideBecomesTheChoice();

  private:
    // The shared test folder, without a slash at the end. initTestCase sets it and the tests only
    // read it.
    QString dir_;
};

void TestFileDialog::initTestCase()
{
    dir_ = QStringLiteral(CORVANE_TEST_TMP "/filedialog");
    // Clears what an earlier run left, such as subfolders and settings files, which would
    // otherwise show up in the listings or supply a remembered folder.
    QDir(dir_).removeRecursively();
    QVERIFY(QDir().mkpath(dir_));
    // The names probe the filter: a capital extension must match, "c.txt" must not, and "mid" has
    // no dot and so must not match *.mid. The last has blanks and a letter outside ASCII, hence
    // the conversion from UTF-8. Empty files will do, as they are only listed and chosen.
    for (const char* name : {"FILE.MP3", "a.wav", "b.mid", "c.txt", "mid", "name with blanks é.wav"}) {
        QFile f(dir_ + QLatin1Char('/') + QString::fromUtf8(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
}

void TestFileDialog::nameFilterFromPatternList_data()
{
    QTest::addColumn<QString>("patterns");
    QTest::addColumn<QString>("filter");
    // The list is kept as given for the label, and the patterns are repeated in brackets separated
    // by blanks, which is the form QFileDialog reads.
    QTest::newRow("stored list") << "*.mp3; *.wav; *.mid"
                                 << "*.mp3; *.wav; *.mid (*.mp3 *.wav *.mid)";
    QTest::newRow("no blanks") << "*.a;*.b"
                               << "*.a;*.b (*.a *.b)";
    QTest::newRow("one pattern") << "*.ogg"
                                 << "*.ogg (*.ogg)";
    // Splitting at the semicolons gives four parts, of which the second is blank and the last
    // empty. Those two vanish from the brackets, while the label keeps the text untouched.
    QTest::newRow("empty parts dropped") << "*.a; ; *.b;"
                                         << "*.a; ; *.b; (*.a *.b)";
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
    // The status is carried as an int, so the enumeration needs no registration as a meta type for
    // the data table.
    QTest::addColumn<int>("status");
    // The status depends on the kind of access as well as on the identifier: 1 is refused as not
    // writable by put, yet unknown to call. Likewise 30 exists for calls only, while 2, 22 and 31
    // exist for none of the accesses tried.
    QTest::newRow("write 1") << "put" << 1 << int(Status::NotWritable);
    QTest::newRow("write 30") << "put" << 30 << int(Status::NotWritable);
    QTest::newRow("read 30") << "get" << 30 << int(Status::NotReadable);
    QTest::newRow("call 1") << "call" << 1 << int(Status::UnknownMember);
    // The identifier is right here and only the argument is too many, so the count has an error of
    // its own.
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
    // A refused access must leave the result as it was, still empty.
    QVERIFY(value.isEmpty());
    // This matters for the call of 30 with an argument: it has to be refused before any dialog is
    // put up.
    QVERIFY(!QApplication::activeModalWidget());
}

void TestFileDialog::emptyBeforeFirstChoice()
{
    FileDialogControl control;
    QCOMPARE(control.title(), QStringLiteral("Open/Save"));
    QCOMPARE(control.patternList(), QStringLiteral("*.mp3; *.wav; *.mid"));
    Variant value;
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    // Before a choice the member reads as an empty string and succeeds; it is not an error.
    QCOMPARE(value, Variant(QString()));
}

void TestFileDialog::typedPathIsChosenAndCancelKeepsIt()
{
    FileDialogControl control;
    const QString chosen = dir_ + QStringLiteral("/name with blanks é.wav");
    QString title;
    Qt::WindowModality modality = Qt::NonModal;
    // Title and modality are read while the dialog is up, because it is closed by the time the
    // late call returns. Capturing by reference is sound, since that call blocks until the drive
    // has finished.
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

    // A cancelled dialog also returns Ok, so a caller cannot tell a cancel from the status. The
    // file name simply stays what it was.
    driveNextDialog([](QFileDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    QCOMPARE(value, Variant(chosen));

    const QString second = dir_ + QStringLiteral("/b.mid");
    // Only the bare name is typed, so it can be found only if the dialog opened in the folder of
    // the first choice.
    driveNextDialog([&](QFileDialog* dialog) { typeAndAccept(dialog, QStringLiteral("b.mid")); });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    QCOMPARE(value, Variant(second)); // opened in the folder of the last choice
}

void TestFileDialog::offersSoundFilesOnly()
{
    FileDialogControl control;
    QStringList offered;
    QStringList filters;
    driveNextDialog([&](QFileDialog* dialog) {
        filters = dialog->nameFilters();
        // Nothing has been chosen with this control, so the dialog may start anywhere and must be
        // sent to the test folder.
        dialog->setDirectory(dir_);
        offered = offeredFiles(dialog, 4);
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    // value(0) gives an empty string for an empty list, so a dialog without filters fails the
    // comparison instead of crashing the test.
    QCOMPARE(filters.value(0), QStringLiteral("*.mp3; *.wav; *.mid (*.mp3 *.wav *.mid)"));
    // Four of the six files are left: "c.txt" and the bare "mid" are filtered out.
    QCOMPARE(offered, (QStringList{"FILE.MP3", "a.wav", "b.mid", "name with blanks é.wav"}));
}

void TestFileDialog::offersEveryPlayableKindThenAllFiles()
{
    // A folder of its own keeps the counts below exact.
    const QString dir = dir_ + QStringLiteral("/kinds");
    QVERIFY(QDir().mkpath(dir));
    // Thirteen extensions, one for each pattern of the second filter, and "N.FLAC" to check that
    // case is ignored there too: fourteen names.
    const QStringList playable{"a.mp3", "b.wav", "c.mid",  "d.midi", "e.kar",  "f.rmi",  "g.flac",
                               "h.ogg", "i.oga", "j.opus", "k.aif",  "l.aiff", "m.aifc", "N.FLAC"};
    for (const QString& name : playable + QStringList{"notes.txt", "cover.jpg"}) {
        QFile f(dir + QLatin1Char('/') + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    FileDialogControl control;
    QStringList filters, selected, offeredPlayable, offeredAll;
    driveNextDialog([&](QFileDialog* dialog) {
        filters = dialog->nameFilters();
        // Taken before the drive changes the filter, so it shows which one the dialog starts with.
        selected << dialog->selectedNameFilter();
        dialog->setDirectory(dir);
        // The filters are tried from narrow to wide on purpose. The first accepts 3 of these
        // files, the second 14 and the last 16, so the number waited for cannot be met by rows
        // left from the filter before. In the reverse order, a wait for 14 could end at once on
        // the old 16.
        dialog->selectNameFilter(filters.value(1));
        offeredPlayable = offeredFiles(dialog, int(playable.size()));
        dialog->selectNameFilter(filters.value(2));
        offeredAll = offeredFiles(dialog, int(playable.size()) + 2);
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    QCOMPARE(filters, (QStringList{"*.mp3; *.wav; *.mid (*.mp3 *.wav *.mid)",
                                   "All playable files (*.mp3 *.wav *.mid *.midi *.kar *.rmi *.flac *.ogg *.oga "
                                   "*.opus *.aif *.aiff *.aifc)",
                                   "All files (*)"}));
    QCOMPARE(selected, QStringList{filters.value(0)});
    // Sorted by character code like the result of offeredFiles, which puts "N.FLAC" first.
    QStringList sorted = playable;
    sorted.sort();
    QCOMPARE(offeredPlayable, sorted);
    QCOMPARE(offeredAll.size(), playable.size() + 2);
}

// Each visible cell's text fits its column: nothing is elided.
void TestFileDialog::showsNameSizeTypeAndDateInFull()
{
    const QString dir = dir_ + QStringLiteral("/columns");
    QVERIFY(QDir().mkpath(dir));
    // Names and sizes of different lengths, so that the widest entry of a column is not always in
    // the same row.
    const QList<QPair<QString, int>> files{{"music.mp3", 160768},         {"Symphony No. 9 - Finale.flac", 31457280},
                                           {"04-FrereJacques.mid", 2549}, {"bell.oga", 8495},
                                           {"lena-24.wav", 1628524},      {"song.opus", 987654}};
    for (const auto& [name, bytes] : files) {
        QFile f(dir + QLatin1Char('/') + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Sets the length without writing any content, which is all the size column needs.
        QVERIFY(f.resize(bytes));
    }
    FileDialogControl control;
    QStringList cut;
    int rows = 0;
    QSize size;
    driveNextDialog([&](QFileDialog* dialog) {
        dialog->setDirectory(dir);
        dialog->selectNameFilter(dialog->nameFilters().value(1));
        // The detail view with its columns, unlike the plain list that offeredFiles reads. If it
        // is absent the drive gives up, driveNextDialog rejects the dialog, and rows stays 0.
        auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!view)
            return;
        const QModelIndex root = view->rootIndex();
        (void)QTest::qWaitFor([&] { return view->model()->rowCount(root) == int(files.size()); });
        QTest::qWait(200); // the columns are fitted once the folder is read
        size = dialog->size();
        rows = view->model()->rowCount(root);
        // Leaves a picture of the dialog for a person to look at. Whether it was saved is not
        // checked.
        dialog->grab().save(QStringLiteral(CORVANE_TEST_TMP "/filedialog/dialog.png"));
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < 4; ++column) {
                const QModelIndex index = view->model()->index(row, column, root);
                const QRect cell = view->visualRect(index);
                // The option takes font and style from the view, so the size hint measures the
                // text as the view draws it.
                QStyleOptionViewItem option;
                option.initFrom(view);
                const int needed = view->itemDelegateForIndex(index)->sizeHint(option, index).width();
                // A cell is cut off if it is narrower than its text needs, or if it runs past the
                // right edge of the visible area, where one would have to scroll.
                if (cell.width() < needed || cell.right() > view->viewport()->width())
                    cut << QStringLiteral("%1 (%2 < %3)").arg(index.data().toString()).arg(cell.width()).arg(needed);
            }
        }
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    // Checked before the list of cut cells: if no row had been read, that list would be empty and
    // would prove nothing.
    QCOMPARE(rows, int(files.size()));
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1String(", "))));
    QVERIFY(size.width() >= 800);
}

void TestFileDialog::opensInTheLastFolderAfterARestart()
{
    const QString settingsFile = dir_ + QStringLiteral("/settings/corvane.conf");
    QFile::remove(settingsFile);
    const QString chosen = dir_ + QStringLiteral("/b.mid");
    {
        // The block stands for the first run of the program. Leaving it destroys the settings
        // object, which writes its values to the file. The settings are declared before the
        // control, so they outlive the control that was given a pointer to them.
        QSettings settings(settingsFile, QSettings::IniFormat);
        FileDialogControl control(&settings);
        driveNextDialog([&](QFileDialog* dialog) { typeAndAccept(dialog, chosen); });
        QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    }
    // The next run: the name is empty until chosen, the folder is the last one.
    QSettings settings(settingsFile, QSettings::IniFormat);
    // A new control with a new settings object: only the file links it to the first run.
    FileDialogControl control(&settings);
    Variant value;
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    QCOMPARE(value, Variant(QString()));
    QString opened;
    driveNextDialog([&](QFileDialog* dialog) {
        // The folder has to be read inside the drive, before Escape closes the dialog.
        opened = dialog->directory().absolutePath();
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    QCOMPARE(opened, QDir(dir_).absolutePath());
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    QCOMPARE(value, Variant(QString())); // a cancel chooses nothing

    // A folder that has gone since is not offered.
    const QString gone = dir_ + QStringLiteral("/gone");
    settings.setValue(QLatin1String(FileDialogControl::kFolderKey), gone);
    driveNextDialog([&](QFileDialog* dialog) {
        opened = dialog->directory().absolutePath();
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    // Which folder is used instead is left open; it must only exist and not be the missing one.
    QVERIFY(opened != gone);
    QVERIFY(QFileInfo(opened).isDir());
}

void TestFileDialog::aFileFromOutsideBecomesTheChoice()
{
    // A separate settings file, so the folder found below cannot come from the restart test.
    const QString settingsFile = dir_ + QStringLiteral("/settings/outside.conf");
    QFile::remove(settingsFile);
    QSettings settings(settingsFile, QSettings::IniFormat);
    FileDialogControl control(&settings);
    const QString given = dir_ + QStringLiteral("/kinds/g.flac");
    // Makes the folder in case this test is run alone. The file itself is not created here, so the
    // test does not rely on its being there.
    QVERIFY(QDir().mkpath(dir_ + QStringLiteral("/kinds")));
    control.setFileName(given);
    Variant value;
    QCOMPARE(lateGet(&control, FileDialogControl::kFileNameId, &value), Status::Ok);
    QCOMPARE(value, Variant(given));
    // The folder is stored as soon as the name is set, before any dialog has been shown.
    QCOMPARE(settings.value(QLatin1String(FileDialogControl::kFolderKey)).toString(), dir_ + QStringLiteral("/kinds"));
    QString opened;
    driveNextDialog([&](QFileDialog* dialog) {
        opened = dialog->directory().absolutePath();
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QCOMPARE(lateCall(&control, FileDialogControl::kShowOpenId), Status::Ok);
    // The dialog starts in the folder of the file handed in, just as it does after a choice made
    // by the user.
    QCOMPARE(opened, dir_ + QStringLiteral("/kinds"));
}

QTEST_MAIN(TestFileDialog)
#include "test_filedialog.moc"
