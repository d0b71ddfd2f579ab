#include "host/ui/filedialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

namespace corvane::host {

FileDialogControl::FileDialogControl()
    : title_(QStringLiteral("Open/Save")), patterns_(QStringLiteral("*.mp3; *.wav; *.mid"))
{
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
    auto* owned = new QFileDialog(QApplication::activeWindow(), title_);
    QFileDialog& dialog = *owned;
    dialog.setObjectName(QStringLiteral("openDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(nameFilter(patterns_));
    dialog.setWindowModality(Qt::ApplicationModal);
    if (!fileName_.isEmpty())
        dialog.setDirectory(QFileInfo(fileName_).absolutePath());
    // Ask for the keyboard once shown, so typing goes to the name field even
    // where no window manager hands the focus over.
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.activateWindow(); });
    if (dialog.exec() == QDialog::Accepted) {
        const QStringList chosen = dialog.selectedFiles();
        if (!chosen.isEmpty())
            fileName_ = chosen.front();
    }
    owned->deleteLater();
    return Status::Ok;
}

}  // namespace corvane::host
