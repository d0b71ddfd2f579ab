/*
 * Acts as an X client that finds other programs' windows, hashes their pixels and injects input.
 * start() has to succeed first, since the other methods use the connection it opens. Windows are
 * found by walking the tree from the root, and the id found is then passed to geometry(),
 * pixels(), click() or closeWindow(). A window may vanish between two requests, so failed reads
 * come back as zero, -1 or empty values.
 */
#include "xdesk.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace bench {

namespace {

int ignoreErrors(Display*, XErrorEvent*)
{
    return 0; // windows come and go while we look at them
}

} // namespace

Desktop::~Desktop()
{
    if (dpy_)
        XCloseDisplay(dpy_);
    bench::stop(wm_, 15);
}

bool Desktop::start()
{
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_)
        return false;
    // Xlib's default handler ends the process on a protocol error such as BadWindow; this
    // replacement holds for the whole process, not just this connection.
    XSetErrorHandler(ignoreErrors);
    int ev, err, major, minor;
    if (!XTestQueryExtension(dpy_, &ev, &err, &major, &minor))
        return false;
    wm_ = spawn({"openbox", "--sm-disable"});
    const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    // Up to 200 tries 0.05 s apart, so about 10 s, for the window manager to announce itself on
    // the root; property() gives -1 until then.
    for (int i = 0; i < 200; ++i) {
        if (property(DefaultRootWindow(dpy_), check) > 0)
            return true;
        sleepFor(0.05);
    }
    return false;
}

long Desktop::property(Window w, Atom atom)
{
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long value = -1;
    // Xlib hands format 32 items back as longs, even where a long has 64 bits, hence the cast
    // below.
    if (XGetWindowProperty(dpy_, w, atom, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && format == 32)
        value = *reinterpret_cast<long*>(data);
    if (data)
        XFree(data);
    return value;
}

std::string Desktop::name(Window w)
{
    static const Atom netName = XInternAtom(dpy_, "_NET_WM_NAME", False);
    static const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    // The length is in 32-bit units, so 256 reads at most 1024 bytes of title.
    if (XGetWindowProperty(dpy_, w, netName, 0, 256, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data)
        out.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    if (out.empty()) {
        char* legacy = nullptr;
        if (XFetchName(dpy_, w, &legacy) && legacy) {
            out = legacy;
            XFree(legacy);
        }
    }
    return out;
}

// Depth first, a window before its children, because a window manager may put client windows
// inside frames of its own. A window without the pid property reads as -1 and so matches no real
// pid.
Window Desktop::search(Window w, const std::string& wanted, pid_t pid)
{
    static const Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable && name(w) == wanted &&
        (pid == 0 || property(w, pidAtom) == pid))
        return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(dpy_, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i)
            found = search(children[i], wanted, pid);
        if (children)
            XFree(children);
    }
    return found;
}

Window Desktop::find(const std::string& wanted, pid_t pid)
{
    return search(DefaultRootWindow(dpy_), wanted, pid);
}

Window Desktop::wait(const std::string& wanted, pid_t pid, double timeout)
{
    const auto start = Clock::now();
    for (;;) {
        if (Window w = find(wanted, pid))
            return w;
        // Checked after a search, so even a timeout of 0 looks once.
        if (secondsSince(start) > timeout)
            return 0;
        sleepFor(0.01);
    }
}

Desktop::Geometry Desktop::geometry(Window w)
{
    XWindowAttributes a{};
    Geometry g;
    if (!XGetWindowAttributes(dpy_, w, &a))
        return g;
    Window child;
    // Attribute positions are relative to the parent, which may be a frame, so the window's origin
    // is translated to root coordinates.
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    return g;
}

std::uint64_t Desktop::pixels(Window w)
{
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable)
        return 0;
    XImage* image = XGetImage(dpy_, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!image)
        return 0;
    std::uint64_t h = 1469598103934665603ull;
    const std::size_t bytes = std::size_t(image->bytes_per_line) * std::size_t(image->height);
    for (std::size_t i = 0; i < bytes; ++i)
        h = (h ^ static_cast<unsigned char>(image->data[i])) * 1099511628211ull;
    XDestroyImage(image);
    // 0 is kept for failure, so a hash of 0 becomes 1.
    return h ? h : 1;
}

Clock::time_point Desktop::click(Window w, int x, int y)
{
    const Geometry g = geometry(w);
    // With the window's inside at (100, 50), a click at (10, 20) moves the pointer to (110, 70).
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), g.x + x, g.y + y, 0);
    XSync(dpy_, False);
    sleepFor(0.05); // let the button see the pointer arrive
    XTestFakeButtonEvent(dpy_, 1, True, 0);
    XTestFakeButtonEvent(dpy_, 1, False, 0);
    XFlush(dpy_);
    return Clock::now();
}

Clock::time_point Desktop::key(const char* keysym)
{
    const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysym));
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    XFlush(dpy_);
    return Clock::now();
}

Clock::time_point Desktop::closeWindow(Window w)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2; // a pager or tool, on behalf of the user
    // Sent to the root with these masks, the message reaches the window manager, not the window
    // itself.
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy_);
    return Clock::now();
}

void Desktop::type(const std::string& text)
{
    runToEnd({"xdotool", "type", "--delay", "5", text});
}

} // namespace bench
