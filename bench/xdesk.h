#pragma once
// Desktop: the X server of the bench ($DISPLAY, started by scripts/test-env.sh)
// with a window manager (openbox) the bench starts. Finds windows, reads
// their pixels and presses buttons and keys through XTest, as a user would;
// the press functions return the moment the events left for the server.
//
// One thread uses it.

#include "sys.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

namespace bench {

class Desktop {
  public:
    ~Desktop();
    bool start();

    // The first viewable window named exactly `name` (0 if none); with
    // `pid`, only a window of that process (_NET_WM_PID).
    Window find(const std::string& name, pid_t pid = 0);
    // Polls find() for up to `timeout` s.
    Window wait(const std::string& name, pid_t pid = 0, double timeout = 15);

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry(Window w);
    // A hash of the window's pixels; 0 when they cannot be read.
    std::uint64_t pixels(Window w);

    // Click at (x, y) relative to the window's inside.
    Clock::time_point click(Window w, int x, int y);
    Clock::time_point key(const char* keysym);
    // Asks the window manager to close `w`, as its close box does.
    Clock::time_point closeWindow(Window w);
    // Types text into the focused window (xdotool, untimed).
    void type(const std::string& text);

  private:
    Window search(Window w, const std::string& name, pid_t pid);
    std::string name(Window w);
    long property(Window w, Atom atom);

    Display* dpy_ = nullptr;
    pid_t wm_ = -1;
};

} // namespace bench
