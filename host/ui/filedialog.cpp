#include "host/ui/filedialog.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QTreeView>
#include <algorithm>

namespace corvane::host {

namespace {

// Every name the player's decoders are tried on, as the dialog's patterns.
constexpr const char* kPlayable =
    "All playable files (*.mp3 *.wav *.mid *.midi *.kar *.rmi *.flac *.ogg *.oga *.opus *.aif *.aiff *.aifc)";
constexpr const char* kAll = "All files (*)";

// Room for the four columns of ordinary names: Qt's own default leaves Size
// and Type cut short.
constexpr QSize kDialogSize(860, 520);

// Widens Size, Type and Date to their contents each time a folder has been
// read, and gives Name what is left.
void fitColumns(QFileDialog& dialog)
{
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    auto* model = dialog.findChild<QFileSystemModel*>();
    if (!view || !model)
        return;
    QPointer<QTreeView> guard = view;
    auto fit = [guard] {
        if (!guard)
            return;
        QHeaderView* header = guard->header();
        int others = 0;
        for (int column = 0; column < header->count(); ++column) {
            guard->resizeColumnToContents(column);
            if (column > 0)
                others += header->sectionSize(column);
        }
        const int rest = guard->viewport()->width() - others;
        header->resizeSection(0, std::max(rest, header->sectionSize(0)));
    };
    QObject::connect(model, &QFileSystemModel::directoryLoaded, view, [fit] { QTimer::singleShot(0, fit); });
    QObject::connect(model, &QFileSystemModel::layoutChanged, view, fit);
    QTimer::singleShot(0, view, fit);
}

} // namespace

FileDialogControl::FileDialogControl(QSettings* settings)
    : settings_(settings), title_(QStringLiteral("Open/Save")), patterns_(QStringLiteral("*.mp3; *.wav; *.mid"))
{
}

QStringList FileDialogControl::nameFilters() const
{
    return {nameFilter(patterns_), QString::fromLatin1(kPlayable), QString::fromLatin1(kAll)};
}

void FileDialogControl::setFileName(const QString& path)
{
    fileName_ = path;
    cancelled_ = false;
    remember(path);
}

QString FileDialogControl::startFolder() const
{
    if (!fileName_.isEmpty())
        return QFileInfo(fileName_).absolutePath();
    if (!settings_)
        return {};
    const QString folder = settings_->value(QLatin1String(kFolderKey)).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void FileDialogControl::remember(const QString& path)
{
    if (!settings_ || path.isEmpty())
        return;
    // Written to disk from the event loop once the click handler has
    // returned (a change posts the settings' own update), not here: the
    // disk's flush would hold up the Load's words to the device.
    settings_->setValue(QLatin1String(kFolderKey), QFileInfo(path).absolutePath());
}

QString FileDialogControl::nameFilter(const QString& patternList)
{
    // The dialog only reads patterns inside parentheses separated by blanks;
    // the stored list uses "; " between them.
    QStringList patterns;
    for (const QString& part : patternList.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString pattern = part.trimmed();
        if (!pattern.isEmpty())
            patterns << pattern;
    }
    return QStringLiteral("%1 (%2)").arg(patternList.trimmed(), patterns.join(QLatin1Char(' ')));
}

Status FileDialogControl::put(DispId id, const Variant&)
{
    return id == kFileNameId || id == kShowOpenId ? Status::NotWritable : Status::UnknownMember;
}

Status FileDialogControl::call(DispId id, std::span<const Variant> args, Variant*)
{
    if (id != kShowOpenId)
        return Status::UnknownMember;
    if (!args.empty())
        return Status::WrongArgumentCount;
    return showOpen();
}

Status FileDialogControl::get(DispId id, Variant* out)
{
    if (id == kShowOpenId)
        return Status::NotReadable;
    if (id != kFileNameId)
        return Status::UnknownMember;
    if (!out)
        return Status::NoObject;
    *out = Variant(fileName_);
    return Status::Ok;
}

Status FileDialogControl::showOpen()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return Status::DialogFailed;
    // Torn down after the click has been handled, not here: destroying a
    // file dialog takes milliseconds (its folder model's worker thread), and
    // the sound of the file just chosen must not wait for that.
    // Its parent is the active window, but never a window already hidden: the
    // window system tells Qt of the focus's move asynchronously, so right
    // after an earlier dialog closes it may still be the active one, and its
    // deferred deletion would take this dialog with it.
    QWidget* parent = QApplication::activeWindow();
    while (parent && !parent->isVisible())
        parent = parent->parentWidget() ? parent->parentWidget()->window() : nullptr;
    auto* owned = new QFileDialog(parent, title_);
    const QPointer<QFileDialog> alive(owned);
    QFileDialog& dialog = *owned;
    dialog.setObjectName(QStringLiteral("openDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(nameFilters());
    dialog.selectNameFilter(nameFilter(patterns_));
    dialog.setWindowModality(Qt::ApplicationModal);
    if (const QString folder = startFolder(); !folder.isEmpty())
        dialog.setDirectory(folder);
    QSize size = kDialogSize.expandedTo(dialog.sizeHint());
    if (const QScreen* screen = dialog.screen())
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    dialog.resize(size);
    fitColumns(dialog);
    // Ask for the keyboard once shown, so typing goes to the name field even
    // where no window manager hands the focus over.
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.activateWindow(); });
    cancelled_ = true;
    const int result = dialog.exec();
    if (!alive) // its window was destroyed under it: nothing was chosen
        return Status::Ok;
    if (result == QDialog::Accepted) {
        const QStringList chosen = dialog.selectedFiles();
        if (!chosen.isEmpty())
            setFileName(chosen.front());
    }
    owned->deleteLater();
    return Status::Ok;
}

} // namespace corvane::host
