#pragma once
// The message box service: a prompt, a style value and a title in, the code
// of the button pressed out. The style value is a sum of flags:
//
//   buttons (0-5)     0 OK, 1 OK Cancel, 2 Abort Retry Ignore,
//                     3 Yes No Cancel, 4 Yes No, 5 Retry Cancel
//   icon (16-64)      16 stop, 32 question, 48 exclamation, 64 information
//   default (256-512) 0 first button, 256 second, 512 third
//   modality          0 application-modal, 4096 system-modal (shown as
//                     application-modal and kept on top)
//
// Button codes: 1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No.
// Unknown button sets fall back to OK alone; a default past the last button
// falls back to the first. GUI thread only.

#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <vector>

namespace corvane::host {

namespace button {
inline constexpr std::int32_t Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7;
}

struct BoxStyle {
    std::vector<std::int32_t> buttons; // codes, in the order shown
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::size_t defaultIndex = 0; // index into buttons
    bool systemModal = false;
};

// Pure decoding of a style value.
BoxStyle decodeStyle(std::int32_t style);

// Builds the box for a decoded style (owned by the caller, not yet shown).
// Each button carries its code in the property "corvaneCode".
QMessageBox* buildBox(const QString& prompt, const BoxStyle& style, const QString& title, QWidget* parent = nullptr);

// Shows the box modally and waits. Returns the code of the button pressed;
// a box closed by Escape or its close button answers with its escape button
// (Cancel, or No when there is no Cancel, or the only button).
std::int32_t showMessageBox(const QString& prompt, std::int32_t style, const QString& title);

} // namespace corvane::host
