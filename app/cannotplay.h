#pragma once
// CannotPlayNotice: tells the user, in the window, that a file will not play
// and why: a message box titled "Corvane" with the warning icon, the file's
// name and the reason, and OK. It is shown without waiting (the program goes
// on underneath, and nothing that reports a failure ever blocks on it); one
// box at a time, showing the latest failure. Nothing is shown for an empty
// path: that is a Load whose dialog was cancelled before any file was chosen.
// GUI thread only.

#include <QMessageBox>
#include <QPointer>
#include <QString>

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

} // namespace corvane
