#include "host/ui/runtime.h"

#include "host/ui/messagebox.h"

#include <QApplication>
#include <QIcon>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace corvane::host {

namespace {

bool haveWidgets()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

// Ends the process without unwinding: the media engine's threads may still be
// playing, and nothing they own needs to be torn down for the process to go.
// What registered with std::at_quick_exit runs first (the media device fades
// out what sounds, at the speaker).
[[noreturn]] void quitProcess(int exitStatus)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(exitStatus);
}

} // namespace

QString errorText(Status status)
{
    return QStringLiteral("Corvane error %1: %2")
        .arg(static_cast<std::int32_t>(status))
        .arg(QString::fromUtf8(describe(status)));
}

Status windowPicture(QObject* window, QPixmap* picture)
{
    if (!window || !picture)
        return Status::NoObject;
    auto* widget = qobject_cast<QWidget*>(window);
    if (!widget || !widget->isWindow())
        return Status::WrongType;
    const QIcon icon = widget->windowIcon();
    if (icon.isNull())
        return Status::PictureFailed;
    QPixmap pixmap = icon.pixmap(QSize(32, 32), 1.0);
    if (pixmap.isNull())
        return Status::PictureFailed;
    *picture = pixmap;
    return Status::Ok;
}

Status DesktopRunTime::messageBox(const QString& prompt, std::int32_t style, const QString& title, std::int32_t* button)
{
    if (!button)
        return Status::NoObject;
    if (!haveWidgets())
        return Status::Internal;
    *button = showMessageBox(prompt, style, title);
    return Status::Ok;
}

void DesktopRunTime::endProgram()
{
    quitProcess(0);
}

void DesktopRunTime::reportError(Status status)
{
    const QString text = errorText(status);
    std::fprintf(stderr, "corvane: %s\n", text.toLocal8Bit().constData());
    if (haveWidgets())
        showMessageBox(text, 16, QStringLiteral("Corvane"));
    quitProcess(1);
}

Status DesktopRunTime::loadPicture(QObject* window, QPixmap* picture)
{
    return windowPicture(window, picture);
}

} // namespace corvane::host
