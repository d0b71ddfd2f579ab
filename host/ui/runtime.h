#pragma once
// RunTime: the services of the host that the window's procedures call. The
// window takes it by reference, so tests can stand in for the parts that end
// the process. Everything here is called on the GUI thread.

#include "host/status.h"

#include <QPixmap>
#include <QString>
#include <cstdint>

class QObject;

namespace corvane::host {

class RunTime {
  public:
    virtual ~RunTime() = default;

    // Shows a modal message box (see host/ui/messagebox.h for the style flags)
    // and waits for the answer; *button receives the code of the button
    // pressed (6 Yes, 7 No, ...). Fails when no box can be shown.
    virtual Status messageBox(const QString& prompt, std::int32_t style, const QString& title,
                              std::int32_t* button) = 0;

    // Ends the program at once. Nothing else runs first: no window closes, no
    // command goes to any control.
    [[noreturn]] virtual void endProgram() = 0;

    // The default error report for a failure that left a click handler:
    // shows the error number and its description, then ends the program with
    // a non-zero exit status. The desktop one never returns; a stand-in may,
    // so callers do nothing after it.
    virtual void reportError(Status status) = 0;

    // The picture loader. Given the window object it gives back the window's
    // own picture (its icon at 32 x 32). Fails with NoObject for null, WrongType
    // for an object that is no window and PictureFailed for a window without one.
    virtual Status loadPicture(QObject* window, QPixmap* picture) = 0;
};

// The run time of the real program, on the desktop.
class DesktopRunTime final : public RunTime {
  public:
    Status messageBox(const QString& prompt, std::int32_t style, const QString& title, std::int32_t* button) override;
    [[noreturn]] void endProgram() override;
    [[noreturn]] void reportError(Status status) override;
    Status loadPicture(QObject* window, QPixmap* picture) override;
};

// The text of the error report: "Corvane error <number>: <description>".
QString errorText(Status status);

// The window's own picture, shared by the desktop loader and tests.
Status windowPicture(QObject* window, QPixmap* picture);

} // namespace corvane::host
