/*
 * Builds the warning box at the first failure and, while it is up, updates and raises that same
 * box.
 */
#include "app/nooutput.h"

#include "host/ui/messagebox.h"

namespace corvane {

namespace {

constexpr std::int32_t kWarningOk = 0 + 48; // OK alone, exclamation icon

} // namespace

QString NoOutputNotice::text(const QString& reason)
{
    return QStringLiteral("Corvane cannot play sound: %1. Press Play to try again.").arg(reason);
}

void NoOutputNotice::show(const QString& reason)
{
    if (box_) {
        box_->setText(text(reason));
        box_->raise();
        box_->activateWindow();
        return;
    }
    QMessageBox* box = host::buildBox(QString(), host::decodeStyle(kWarningOk), QStringLiteral("Corvane"), window_);
    box->setObjectName(QStringLiteral("noOutputBox"));
    // Keeps markup characters in the reason from being read as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setText(text(reason));
    // Closing deletes the box, which clears the guarded pointer box_, so the next failure builds a
    // new one.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box_ = box;
    box->show();
}

} // namespace corvane
