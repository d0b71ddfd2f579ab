#pragma once
// NoOutputNotice: tells the user, in the window, that a Play found nothing
// to play to (no sound server and no sound device answered): a message box
// titled "Corvane" with the warning icon, the reason, that Play tries again,
// and OK. Like CannotPlayNotice it is shown without waiting, so the player
// goes on underneath; one box at a time, and a failure while it is up only
// brings it to the front. The device reports each failed Play once, so the
// box comes once per failure, never by itself again. GUI thread only.

#include <QMessageBox>
#include <QPointer>
#include <QString>

class QWidget;

namespace corvane {

class NoOutputNotice {
  public:
    // The box is shown over `window`, which must outlive the notice.
    explicit NoOutputNotice(QWidget* window) : window_(window) {}

    void show(const QString& reason);

    // The box shown now, or null.
    QMessageBox* box() const { return box_; }

    // The box's text: "Corvane cannot play sound: <reason>. Press Play to
    // try again."
    static QString text(const QString& reason);

  private:
    QWidget* window_;
    QPointer<QMessageBox> box_;
};

} // namespace corvane
