#include "host/ui/events.h"

#include "host/ui/runtime.h"

#include <QAbstractButton>
#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace corvane::host {

namespace {

void deliver(RunTime& runTime, const Handler& handler)
{
    const Status status = handler();
    if (failed(status))
        runTime.reportError(status);
}

class ClickFilter final : public QObject {
public:
    ClickFilter(QWidget* widget, RunTime& runTime, Handler handler)
        : QObject(widget), runTime_(runTime), handler_(std::move(handler))
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = static_cast<QWidget*>(parent());
        if (watched != widget)
            return false;
        if (event->type() == QEvent::MouseButtonPress) {
            pressed_ = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        } else if (event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const bool click = pressed_ && mouse->button() == Qt::LeftButton &&
                               widget->rect().contains(mouse->position().toPoint());
            pressed_ = false;
            if (click)
                deliver(runTime_, handler_);
        }
        return false;
    }

private:
    RunTime& runTime_;
    Handler handler_;
    bool pressed_ = false;
};

void centre(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

// Re-centres once after the first expose of the window and asks for the
// keyboard (where no window manager activates new windows), then goes away.
class StartPlacement final : public QObject {
public:
    explicit StartPlacement(QWidget* window) : QObject(window), window_(window) {}

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && window_ && window_->isVisible()) {
            QPointer<QWidget> window = window_;
            QTimer::singleShot(0, window, [window] {
                if (!window)
                    return;
                centre(window);
                window->activateWindow();
            });
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> window_;
};

}  // namespace

void onClick(QAbstractButton* button, RunTime& runTime, Handler handler)
{
    QObject::connect(button, &QAbstractButton::clicked, button,
                     [&runTime, handler = std::move(handler)] { deliver(runTime, handler); });
}

void onClick(QAction* action, RunTime& runTime, Handler handler)
{
    QObject::connect(action, &QAction::triggered, action,
                     [&runTime, handler = std::move(handler)] { deliver(runTime, handler); });
}

void onClick(QWidget* widget, RunTime& runTime, Handler handler)
{
    widget->installEventFilter(new ClickFilter(widget, runTime, std::move(handler)));
}

void centreAtStart(QWidget* window)
{
    centre(window);
    window->winId();  // creates the native window so its expose can be watched
    if (QWindow* handle = window->windowHandle())
        handle->installEventFilter(new StartPlacement(window));
}

}  // namespace corvane::host
