#pragma once
// CannotPlayNotice: tells the user, in the window, that a file will not play
// and why: a message box titled "Corvane" with the warning icon, the file's
// name and the reason, and OK. It is shown without waiting (the program goes
// on underneath, and nothing that reports a failure ever blocks on it); one
// box at a time, showing the latest failure. Nothing is shown for an empty
// path: that is a Load whose dialog was cancelled before any file was chosen.
// GUI thread only.

#include "media/device.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>

class QWidget;

namespace corvane {

class CannotPlayNotice {
  public:
    // The box is shown over `window`, which must outlive the notice.
    explicit CannotPlayNotice(QWidget* window) : window_(window) {}

    void show(const QString& path, const QString& reason);

    // The box shown now, or null.
    QMessageBox* box() const { return box_; }

    // The box's text: `Corvane cannot play “<name>”: <reason>.`, with the
    // file's name (not its folder) cut to a readable length and any control
    // characters shown as '?'.
    static QString text(const QString& path, const QString& reason);

  private:
    QWidget* window_;
    QPointer<QMessageBox> box_;
};

// The window's own Load, when the device cannot open its file: the stderr
// line (the device leaves it to us: Device::setReportsFailures(false)) and
// the notice. Nothing for an Open that follows a Load whose dialog was
// cancelled: the user chose nothing, whatever the device then made of the
// file name the dialog kept. GUI thread only.
class LoadFailures {
  public:
    // `cancelled` says whether the dialog's last showing was cancelled (see
    // host::FileDialogControl::cancelled()). The notice must outlive this.
    LoadFailures(CannotPlayNotice& notice, std::function<bool()> cancelled)
        : notice_(notice), cancelled_(std::move(cancelled))
    {
    }

    // In: each command word the device took (CommandTap), and the device's
    // events (DeviceEvents); each "Open" is answered by one Opened or
    // OpenFailed, in order.
    void wordWritten(const QString& word);
    void deviceEvent(const media::DeviceEvent& event);

  private:
    CannotPlayNotice& notice_;
    std::function<bool()> cancelled_;
    std::deque<bool> quiet_; // per Open not yet answered: whether it follows a cancel
};

} // namespace corvane
