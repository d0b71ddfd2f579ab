#pragma once
// FileDialogControl: the open-file dialog control the window carries as DC1.
// It is a Dispatch, never drawn, with two members:
//
//   30  operation: shows a modal open-file dialog titled "Open/Save" and
//       returns once the user has closed it (chosen or cancelled). Takes no
//       arguments; fails with DialogFailed when there is no widget application.
//   1   property (read only): the full path chosen last, as text. Empty text
//       before the first choice; a cancel leaves it as it was.
//
// Any other identifier fails with UnknownMember; writing 1 or 30 gives
// NotWritable, reading 30 NotReadable. GUI thread only.
//
// The dialog offers the stored pattern list first (and selected), then every
// kind of file the player plays, then all files. It opens in the folder of
// the last file chosen: in this run, or in an earlier one when settings are
// given (the file name itself stays empty until the first choice of a run).
// It opens wide enough that the Name, Size, Type and Date of ordinary files
// show in full.

#include "host/dispatch.h"

#include <QString>
#include <QStringList>

class QFileDialog;
class QSettings;

namespace corvane::host {

class FileDialogControl final : public Dispatch {
  public:
    static constexpr DispId kFileNameId = 1;
    static constexpr DispId kShowOpenId = 30;

    // The settings, when given, keep the last folder across runs; the caller
    // keeps them alive for as long as the control.
    explicit FileDialogControl(QSettings* settings = nullptr);

    Status put(DispId id, const Variant& value) override;
    Status call(DispId id, std::span<const Variant> args, Variant* result) override;
    Status get(DispId id, Variant* out) override;

    const QString& title() const { return title_; }
    const QString& patternList() const { return patterns_; }

    // A file that reached the program another way (command line, drop,
    // another launch): it becomes the chosen path, as if picked here, so the
    // next dialog opens in its folder.
    void setFileName(const QString& path);

    // True when the last dialog shown closed without a choice (cancelled, or
    // its window destroyed) and no file has been chosen or set since: the
    // file name is then the one kept from before, which the user did not
    // choose this time.
    bool cancelled() const { return cancelled_; }

    // The dialog's name filter made from the pattern list:
    // "*.mp3; *.wav; *.mid" -> "*.mp3; *.wav; *.mid (*.mp3 *.wav *.mid)".
    static QString nameFilter(const QString& patternList);
    // The dialog's filters, in order: the pattern list's, every kind the
    // player plays, all files.
    QStringList nameFilters() const;

    // The settings key of the last folder.
    static constexpr const char* kFolderKey = "LoadDialog/folder";

  private:
    Status showOpen();
    QString startFolder() const;
    void remember(const QString& path);

    QSettings* settings_;
    QString title_;
    QString patterns_;
    QString fileName_;
    bool cancelled_ = false;
};

} // namespace corvane::host
