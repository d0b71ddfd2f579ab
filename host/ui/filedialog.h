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

#include "host/dispatch.h"

#include <QString>
#include <QStringList>

class QFileDialog;

namespace corvane::host {

class FileDialogControl final : public Dispatch {
public:
    static constexpr DispId kFileNameId = 1;
    static constexpr DispId kShowOpenId = 30;

    FileDialogControl();

    Status put(DispId id, const Variant& value) override;
    Status call(DispId id, std::span<const Variant> args, Variant* result) override;
    Status get(DispId id, Variant* out) override;

    const QString& title() const { return title_; }
    const QString& patternList() const { return patterns_; }

    // The dialog's name filter made from the pattern list:
    // "*.mp3; *.wav; *.mid" -> "*.mp3; *.wav; *.mid (*.mp3 *.wav *.mid)".
    static QString nameFilter(const QString& patternList);

private:
    Status showOpen();

    QString title_;
    QString patterns_;
    QString fileName_;
};

}  // namespace corvane::host
