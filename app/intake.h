#pragma once
// The one way in for a file from outside the window: the command line, a
// drop, another launch handing its file over, or the desktop's media
// controls. Each ends in the window's own Load sequence
// (Form1::loadSequence) with the file named, in place of the dialog's
// choice; the path also becomes the dialog's choice, so the next Load
// starts in its folder.
//
// A file the device cannot play is reported by the device (a stderr line and
// its OpenFailed event, which brings up the window's notice); what never
// names a local file is refused here, before the device, with the same two.
// GUI thread only.

#include <QString>

namespace corvane {

class Form1;

namespace host {
class FileDialogControl;
class RunTime;
} // namespace host

// What an argument or URI from outside names.
struct LocalFile {
    QString path;    // absolute, when refusal is empty
    QString refusal; // why it names no local file, in plain words
};

// A command-line argument: a path (relative ones against `workingDir`) or a
// file URI.
LocalFile fileFromArgument(const QString& argument, const QString& workingDir);
// A URI from another program (drop, media controls): a file URI that names an
// absolute path on this computer, nothing else.
LocalFile fileFromUri(const QString& uri);

// The stderr line for a file that will not play, in the device's own form:
// `corvane: cannot play "<what>": <reason>` with control bytes escaped.
void reportCannotPlay(const QString& what, const QString& reason);

class FileIntake {
  public:
    // `dialog` may be null (no dialog to tell). The window, the dialog and the
    // run time must outlive the intake.
    FileIntake(Form1& window, host::FileDialogControl* dialog, host::RunTime& runTime);

    // Plays `path` as Load would once its dialog has closed. A failing write
    // goes to the run time's error report, as it does from a click handler.
    void open(const QString& path);

  private:
    Form1& window_;
    host::FileDialogControl* dialog_;
    host::RunTime& runTime_;
};

} // namespace corvane
