#pragma once
// XProbe: a connection of the test's own to the X server, that presses
// buttons and keys through XTest and watches the screen for popups (menus)
// being mapped. It measures how long a window takes to answer a click
// without any helper process in the way: the time runs from the moment the
// server has the click to the moment it maps the popup.
//
// It also keeps, from its opening on, the places of the top-level windows
// (the window manager's frames; a window it does not frame) while they are
// mapped, from the server's own notices: framePlaces() tells whether a
// window moved after it was first mapped, however soon.
//
// One thread uses it; it needs the XTEST extension (Xvfb has it).

#include <QElapsedTimer>
#include <QRect>
#include <QString>
#include <QStringList>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <map>
#include <vector>

class XProbe {
  public:
    XProbe() = default;
    ~XProbe()
    {
        if (dpy_)
            XCloseDisplay(dpy_);
    }
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    // Connects to `display` (":N"); false when there is no such server or
    // it has no XTEST.
    bool open(const QString& display)
    {
        dpy_ = XOpenDisplay(display.toLocal8Bit().constData());
        if (!dpy_)
            return false;
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); // windows come and go
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(dpy_, &event, &error, &major, &minor))
            return false;
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
        XSync(dpy_, False);
        return true;
    }

    // Moves the pointer to (x, y) on the screen and clicks the left button.
    // Then waits up to `timeoutMs` for a popup (an override-redirect window)
    // to be mapped, and returns the milliseconds from the click to that map,
    // or -1 when none came.
    //
    // A popup that is still open from before (a file name completer that
    // came up late, say) holds the pointer: the click would only close it.
    // It is closed first, with Escape, and said in the log.
    //
    // With `ownerClass`, only a popup of that program counts: one of
    // another (the window manager's window menu, had the click met its
    // title bar) is not what was asked for; it is closed with Escape, said
    // in the log, and -1 is returned.
    double clickForPopup(int x, int y, int timeoutMs = 15000, const char* ownerClass = nullptr)
    {
        for (int tries = 0; tries < 3; ++tries) {
            const std::vector<Window> open = openPopups();
            if (open.empty())
                break;
            qInfo("a popup was open before the click (%s): Escape", qPrintable(describe(open)));
            popup_ = open.front();
            key("Escape");
            waitPopupGone(2000);
        }
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, 0);
        XSync(dpy_, False);
        drain();
        XTestFakeButtonEvent(dpy_, 1, True, 0);
        XTestFakeButtonEvent(dpy_, 1, False, 0);
        XSync(dpy_, False); // the server has the click from here on
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                record(e);
                if (e.type == MapNotify && e.xmap.override_redirect) {
                    const double took = double(t.nsecsElapsed()) / 1e6;
                    popup_ = e.xmap.window;
                    if (ownerClass && className(popup_) != QLatin1String(ownerClass)) {
                        qInfo("the click at %d,%d opened another program's popup (%s): Escape", x, y,
                              qPrintable(describe({popup_})));
                        key("Escape");
                        waitPopupGone(2000);
                        return -1;
                    }
                    return took;
                }
            }
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        qInfo("no popup came: the pointer at %d,%d over 0x%lx; popups open: %s", rx, ry, child,
              qPrintable(describe(openPopups())));
        return -1;
    }

    // The popups on screen now (menus, completers, tips): override-redirect
    // windows of a client, which names its class (not the window manager's
    // frames, not the 1x1 helper window a toolkit keeps off screen).
    std::vector<Window> openPopups()
    {
        std::vector<Window> open;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n))
            return open;
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(dpy_, children[i], &a) || !a.override_redirect || a.map_state != IsViewable ||
                a.width <= 1 || a.height <= 1)
                continue;
            XClassHint hint{};
            if (!XGetClassHint(dpy_, children[i], &hint))
                continue;
            XFree(hint.res_name);
            XFree(hint.res_class);
            open.push_back(children[i]);
        }
        if (children)
            XFree(children);
        return open;
    }

    // For the log: the popups open now, with their owners.
    QString describeOpenPopups() { return describe(openPopups()); }

    // The places (root coordinates and size) that the top-level window
    // holding `client` has had while mapped since this probe was opened: its
    // place when it was mapped, then each different one it was moved or
    // resized to. Empty when the probe saw no map of it.
    std::vector<QRect> framePlaces(Window client)
    {
        drain();
        Window root = DefaultRootWindow(dpy_), top = client;
        for (;;) {
            Window r = 0, parent = 0;
            Window* children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy_, top, &r, &parent, &children, &n))
                return {};
            if (children)
                XFree(children);
            if (parent == root)
                break;
            top = parent;
        }
        const auto it = topLevels_.find(top);
        return it == topLevels_.end() ? std::vector<QRect>{} : it->second.placesWhileMapped;
    }

    // Presses and releases a key, e.g. "Escape", "e", "Return".
    void key(const char* keysym)
    {
        const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysym));
        XTestFakeKeyEvent(dpy_, code, True, 0);
        XTestFakeKeyEvent(dpy_, code, False, 0);
        XSync(dpy_, False);
    }

    // Waits up to `timeoutMs` until the popup that clickForPopup() saw is
    // unmapped again; true when it is.
    bool waitPopupGone(int timeoutMs = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            XWindowAttributes a{};
            if (!popup_ || !XGetWindowAttributes(dpy_, popup_, &a) || a.map_state != IsViewable)
                return true;
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, 5);
            drain();
        }
        return false;
    }

  private:
    QString className(Window w)
    {
        QString name;
        if (XClassHint hint{}; XGetClassHint(dpy_, w, &hint)) {
            name = QString::fromLatin1(hint.res_class);
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        return name;
    }

    QString describe(const std::vector<Window>& windows)
    {
        QStringList parts;
        for (Window w : windows) {
            XWindowAttributes a{};
            XGetWindowAttributes(dpy_, w, &a);
            QString owner;
            if (XClassHint hint{}; XGetClassHint(dpy_, w, &hint)) {
                owner = QString(" %1/%2").arg(hint.res_name, hint.res_class);
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
            parts
                << QString("0x%1 %2x%3+%4+%5%6").arg(w, 0, 16).arg(a.width).arg(a.height).arg(a.x).arg(a.y).arg(owner);
        }
        return parts.isEmpty() ? QStringLiteral("none") : parts.join(", ");
    }

    void drain()
    {
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
            record(e);
        }
    }

    // Follows the root's children (SubstructureNotify on the root): where
    // each is, whether it is mapped, and its places while mapped.
    struct TopLevel {
        QRect place;
        bool mapped = false;
        std::vector<QRect> placesWhileMapped;
    };
    void record(const XEvent& e)
    {
        const Window root = DefaultRootWindow(dpy_);
        auto moved = [this](Window w, QRect place) {
            TopLevel& t = topLevels_[w];
            t.place = place;
            if (t.mapped && t.placesWhileMapped.back() != place)
                t.placesWhileMapped.push_back(place);
        };
        switch (e.type) {
        case CreateNotify:
            if (e.xcreatewindow.parent == root)
                topLevels_[e.xcreatewindow.window] = {
                    QRect(e.xcreatewindow.x, e.xcreatewindow.y, e.xcreatewindow.width, e.xcreatewindow.height),
                    false,
                    {}};
            break;
        case ReparentNotify:
            if (e.xreparent.parent == root)
                topLevels_[e.xreparent.window] = {QRect(QPoint(e.xreparent.x, e.xreparent.y), QSize()), false, {}};
            else if (e.xreparent.event == root)
                topLevels_.erase(e.xreparent.window); // now inside a frame
            break;
        case ConfigureNotify:
            if (e.xconfigure.event == root && topLevels_.count(e.xconfigure.window))
                moved(e.xconfigure.window,
                      QRect(e.xconfigure.x, e.xconfigure.y, e.xconfigure.width, e.xconfigure.height));
            break;
        case MapNotify:
            if (e.xmap.event == root && topLevels_.count(e.xmap.window)) {
                TopLevel& t = topLevels_[e.xmap.window];
                if (t.placesWhileMapped.empty() || t.placesWhileMapped.back() != t.place)
                    t.placesWhileMapped.push_back(t.place);
                t.mapped = true;
            }
            break;
        case UnmapNotify:
            if (e.xunmap.event == root && topLevels_.count(e.xunmap.window))
                topLevels_[e.xunmap.window].mapped = false;
            break;
        case DestroyNotify:
            if (e.xdestroywindow.event == root)
                topLevels_.erase(e.xdestroywindow.window);
            break;
        }
    }

    Display* dpy_ = nullptr;
    Window popup_ = 0;
    std::map<Window, TopLevel> topLevels_;
};
