#pragma once
// The one way in for a file from outside the window: the command line, a
// drop, another launch handing its file over, or the desktop's media
// controls. The file is first probed aside (FileProbe, off the GUI thread)
// while what plays goes on. Only a file that can play ends in the window's
// own Load sequence (Form1::loadSequence) with the file named, in place of
// the dialog's choice: what played is closed then, and the device takes the
// probe's opened file. Its path also becomes the dialog's choice, so the next
// Load starts in its folder.
//
// A file that cannot play, or what never names a local file, is refused
// here: the stderr line and the window's notice; the device is not touched.
// GUI thread only.

#include "app/probe.h"

#include <QString>

#include <functional>
#include <string>

namespace corvane {

class CannotPlayNotice;
class Form1;

namespace media {
class Device;
}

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
// The same for a path as bytes, as the file system names it.
void reportCannotPlayBytes(const std::string& path, const std::string& reason);

class FileIntake {
  public:
    // The outcome of an open: "" when the file plays, else why it cannot.
    using Outcome = std::function<void(const QString& reason)>;

    // `dialog` may be null (no dialog to tell), `device` too (the window's
    // media control then opens the file itself), and `notice` (no box). What
    // is given must outlive the intake.
    FileIntake(Form1& window, host::FileDialogControl* dialog, host::RunTime& runTime, media::Device* device = nullptr,
               CannotPlayNotice* notice = nullptr);

    // Probes `path`; once probed, plays it as Load would once its dialog has
    // closed, or refuses it. `done`, when given, then hears the outcome. A
    // failing write goes to the run time's error report, as it does from a
    // click handler.
    void open(const QString& path, Outcome done = {});

    // `what` (a path or an argument as given) will not play: the stderr line
    // and the notice, nothing else.
    void refuse(const QString& what, const QString& reason);

    // For tests: blocks until every open asked for has had its outcome.
    void waitIdle() { probe_.waitIdle(); }

  private:
    void probed(ProbeResult& result, const Outcome& done);

    Form1& window_;
    host::FileDialogControl* dialog_;
    host::RunTime& runTime_;
    media::Device* device_;
    CannotPlayNotice* notice_;
    FileProbe probe_;
};

} // namespace corvane
