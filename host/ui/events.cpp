#include "host/ui/events.h"

#include "host/ui/runtime.h"

#include <QAbstractButton>
#include <QAction>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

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
            const bool click =
                pressed_ && mouse->button() == Qt::LeftButton && widget->rect().contains(mouse->position().toPoint());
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

// An X reply, freed at the end of its scope.
template <typename Reply> using XReply = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie)
{
    const XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The window (EWMH's _NET_SUPPORTING_WM_CHECK) that a running window manager
// names on `on`, or XCB_WINDOW_NONE.
xcb_window_t checkWindow(xcb_connection_t* c, xcb_window_t on, xcb_atom_t check)
{
    const XReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, false, on, check, XCB_ATOM_WINDOW, 0, 1), nullptr), &std::free);
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4)
        return XCB_WINDOW_NONE;
    xcb_window_t window = XCB_WINDOW_NONE;
    std::memcpy(&window, xcb_get_property_value(reply.get()), sizeof window);
    return window;
}

// Whether an EWMH window manager runs (its check window names itself; one
// that has ended leaves a name that no longer does) and says it answers
// _NET_REQUEST_FRAME_EXTENTS.
bool answersFrameRequests(xcb_connection_t* c, xcb_window_t root, xcb_atom_t check, xcb_atom_t supported,
                          xcb_atom_t request)
{
    const xcb_window_t wm = checkWindow(c, root, check);
    if (wm == XCB_WINDOW_NONE || checkWindow(c, wm, check) != wm)
        return false;
    const XReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, false, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr),
        &std::free);
    if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(atoms, atoms + count, request) != atoms + count;
}

// The frame (left, top, right, bottom) that the window manager will put
// around `window`, which is created and not yet mapped, in the window's own
// coordinates; none where no window manager says it (none runs, one that
// does not answer within 200 ms, not X11).
//
// On X11, an EWMH window manager answers _NET_REQUEST_FRAME_EXTENTS for an
// unmapped window by setting its _NET_FRAME_EXTENTS (left, right, top,
// bottom) from the decorations it will draw for the window's hints as they
// are now.
QMargins announcedFrame(QWidget* window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return {};
    xcb_connection_t* c = x11->connection();
    const auto w = xcb_window_t(window->winId());
    const XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr),
                                                    &std::free);
    if (!geometry)
        return {};
    const xcb_window_t root = geometry->root;
    auto intern = [c](const char* name) { return xcb_intern_atom(c, false, std::strlen(name), name); };
    const auto checkCookie = intern("_NET_SUPPORTING_WM_CHECK");
    const auto supportedCookie = intern("_NET_SUPPORTED");
    const auto requestCookie = intern("_NET_REQUEST_FRAME_EXTENTS");
    const auto extentsCookie = intern("_NET_FRAME_EXTENTS");
    const xcb_atom_t check = atom(c, checkCookie), supported = atom(c, supportedCookie);
    const xcb_atom_t request = atom(c, requestCookie), extents = atom(c, extentsCookie);
    if (!check || !supported || !request || !extents || !answersFrameRequests(c, root, check, supported, request))
        return {};

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = request;
    xcb_send_event(c, false, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);

    // The answer is a property change on the window; Qt's own event queue
    // takes that event, so the property is read until it is there.
    QElapsedTimer waited;
    waited.start();
    do {
        const XReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c, xcb_get_property(c, false, w, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr),
            &std::free);
        if (reply && reply->type == XCB_ATOM_CARDINAL && reply->format == 32 &&
            xcb_get_property_value_length(reply.get()) == 16) {
            const auto* v = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
            // Native pixels to the window's own (Qt's scale factor, if any).
            const qreal ratio = window->devicePixelRatioF();
            auto logical = [ratio](quint32 pixels) { return qRound(pixels / ratio); };
            return QMargins(logical(v[0]), logical(v[2]), logical(v[1]), logical(v[3]));
        }
        QThread::msleep(2);
    } while (waited.elapsed() < 200);
    return {};
}

// Places the window, created and not yet mapped, so that its frame is
// centred on its screen's available area (the title bar kept on it).
//
// setGeometry() places the client area. On X11, Qt then asks the window
// manager for static gravity (WM_NORMAL_HINTS): the client is mapped where it
// was put, and the frame is drawn around it. (A move() before the native
// window exists would instead ask for north-west gravity, the frame's corner
// where the client was put; a move() after it, with the frame not yet
// known, places the client too.) So the client goes to the centred frame's
// top left corner plus the frame's left and top.
void placeCentred(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QMargins frame = announcedFrame(window);
    QRect outer(QPoint(), window->size().grownBy(frame));
    outer.moveCenter(area.center());
    outer.moveTopLeft(QPoint(std::max(outer.left(), area.left()), std::max(outer.top(), area.top())));
    window->setGeometry(QRect(outer.topLeft() + QPoint(frame.left(), frame.top()), window->size()));
}

// Places the window when it is first shown, after its layout has given it
// its size and before it is mapped; asks for the keyboard once it is first
// exposed (where no window manager activates new windows); then goes away.
class StartPlacement final : public QObject {
  public:
    explicit StartPlacement(QWidget* window) : QObject(window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == window_ && event->type() == QEvent::Show && !placed_) {
            placed_ = true;
            placeCentred(window_);
            if (QWindow* handle = window_->windowHandle())
                handle->installEventFilter(this);
        } else if (watched != window_ && event->type() == QEvent::Expose && window_ && window_->isVisible()) {
            QPointer<QWidget> window = window_;
            QTimer::singleShot(0, window, [window] {
                if (window)
                    window->activateWindow();
            });
            deleteLater();
        }
        return false;
    }

  private:
    QPointer<QWidget> window_;
    bool placed_ = false;
};

// Waits for the window's first paint, then runs its work once the paint
// pass has ended and goes away.
class FirstPaint final : public QObject {
  public:
    FirstPaint(QWidget* window, std::function<void()> then) : QObject(window), then_(std::move(then)) {}

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, this, [this] {
                then_();
                deleteLater();
            });
        }
        return false;
    }

  private:
    std::function<void()> then_;
    bool seen_ = false;
};

} // namespace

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
    window->installEventFilter(new StartPlacement(window));
}

void afterFirstPaint(QWidget* window, std::function<void()> then)
{
    window->installEventFilter(new FirstPaint(window, std::move(then)));
}

} // namespace corvane::host
