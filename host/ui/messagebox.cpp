/*
 * Turns a numeric style into a modal Qt box and the user's answer back into a numeric code.
 * showMessageBox decodes the style, builds the box from the result, runs it and reads the code off
 * the clicked button. Each button carries its code as a property, so nothing has to map Qt's
 * standard buttons back to codes.
 */
#include "host/ui/messagebox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <algorithm>

namespace corvane::host {

namespace {

constexpr const char* kCodeProperty = "corvaneCode";

std::vector<std::int32_t> buttonSet(std::int32_t kind)
{
    using namespace button;
    switch (kind) {
    case 1:
        return {Ok, Cancel};
    case 2:
        return {Abort, Retry, Ignore};
    case 3:
        return {Yes, No, Cancel};
    case 4:
        return {Yes, No};
    case 5:
        return {Retry, Cancel};
    default:
        return {Ok};
    }
}

QMessageBox::Icon iconFor(std::int32_t flags)
{
    switch (flags) {
    case 16:
        return QMessageBox::Critical;
    case 32:
        return QMessageBox::Question;
    case 48:
        return QMessageBox::Warning;
    case 64:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

QMessageBox::StandardButton standardButton(std::int32_t code)
{
    switch (code) {
    case button::Cancel:
        return QMessageBox::Cancel;
    case button::Abort:
        return QMessageBox::Abort;
    case button::Retry:
        return QMessageBox::Retry;
    case button::Ignore:
        return QMessageBox::Ignore;
    case button::Yes:
        return QMessageBox::Yes;
    case button::No:
        return QMessageBox::No;
    default:
        return QMessageBox::Ok;
    }
}

// Cancel wins over No, and a lone button serves as its own escape. Abort Retry Ignore has none of
// these and gives 0, which matches no button code, so buildBox then sets no escape button.
std::int32_t escapeCode(const std::vector<std::int32_t>& buttons)
{
    for (std::int32_t wanted : {button::Cancel, button::No})
        if (std::find(buttons.begin(), buttons.end(), wanted) != buttons.end())
            return wanted;
    return buttons.size() == 1 ? buttons.front() : 0;
}

} // namespace

BoxStyle decodeStyle(std::int32_t style)
{
    BoxStyle out;
    // Each mask isolates one group of flags. For example 292 (4 + 32 + 256) gives Yes No, the
    // question icon and index 1, so No is the default.
    out.buttons = buttonSet(style & 0x7);
    out.icon = iconFor(style & 0x70);
    const std::size_t wantedDefault = static_cast<std::size_t>((style & 0x300) >> 8);
    // OK Cancel with 512 asks for index 2 of two buttons, so the default becomes index 0.
    out.defaultIndex = wantedDefault < out.buttons.size() ? wantedDefault : 0;
    out.systemModal = (style & 0x1000) != 0;
    return out;
}

QMessageBox* buildBox(const QString& prompt, const BoxStyle& style, const QString& title, QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setWindowTitle(title);
    box->setText(prompt);
    box->setIcon(style.icon);
    box->setWindowModality(Qt::ApplicationModal);
    if (style.systemModal)
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
    const std::int32_t escape = escapeCode(style.buttons);
    for (std::size_t i = 0; i < style.buttons.size(); ++i) {
        const std::int32_t code = style.buttons[i];
        QPushButton* b = box->addButton(standardButton(code));
        b->setProperty(kCodeProperty, code);
        if (i == style.defaultIndex)
            box->setDefaultButton(b);
        if (code == escape)
            box->setEscapeButton(b);
    }
    return box;
}

std::int32_t showMessageBox(const QString& prompt, std::int32_t style, const QString& title)
{
    const BoxStyle decoded = decodeStyle(style);
    QMessageBox* box = buildBox(prompt, decoded, title, QApplication::activeWindow());
    box->exec();
    QAbstractButton* clicked = box->clickedButton();
    // The clicked button belongs to the box, so its code is read before the box is deleted.
    const std::int32_t code = clicked ? clicked->property(kCodeProperty).toInt() : escapeCode(decoded.buttons);
    delete box;
    return code;
}

} // namespace corvane::host
