#pragma once
// XProbe: a connection of the test's own to the X server, that presses
// buttons and keys through XTest and watches the screen for popups (menus)
// being mapped. It measures how long a window takes to answer a click
// without any helper process in the way: the time runs from the moment the
// server has the click to the moment it maps the popup.
//
// One thread uses it; it needs the XTEST extension (Xvfb has it).

#include <QElapsedTimer>
#include <QString>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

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
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go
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
    double clickForPopup(int x, int y, int timeoutMs = 15000)
    {
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, 0);
        XSync(dpy_, False);
        drain();
        XTestFakeButtonEvent(dpy_, 1, True, 0);
        XTestFakeButtonEvent(dpy_, 1, False, 0);
        XSync(dpy_, False);  // the server has the click from here on
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (e.type == MapNotify && e.xmap.override_redirect) {
                    popup_ = e.xmap.window;
                    return double(t.nsecsElapsed()) / 1e6;
                }
            }
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        return -1;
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
    void drain()
    {
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
        }
    }

    Display* dpy_ = nullptr;
    Window popup_ = 0;
};
