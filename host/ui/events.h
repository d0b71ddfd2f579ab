#pragma once
// Delivery of clicks to the window's handlers, and the window's placement at
// start. A handler returns a Status; a failing one goes to the run time's
// default error report (which ends the program). All on the GUI thread; each
// handler runs to its end before the next event is taken.

#include "host/status.h"

#include <functional>

class QAbstractButton;
class QAction;
class QWidget;

namespace corvane::host {

class RunTime;

using Handler = std::function<Status()>;

// A click on a push button (mouse, Space, access key).
void onClick(QAbstractButton* button, RunTime& runTime, Handler handler);
// A menu entry chosen.
void onClick(QAction* action, RunTime& runTime, Handler handler);
// A click on a passive widget such as a picture: the left button pressed and
// released over it.
void onClick(QWidget* widget, RunTime& runTime, Handler handler);

// Places the window once, when it is first shown and before it is mapped,
// so that its frame is centred on its screen's available area: the frame
// that the window manager announces for it (on X11, its answer to
// _NET_REQUEST_FRAME_EXTENTS, waited for up to 200 ms), or the client area
// alone where none is known (no window manager, one that does not answer,
// Wayland). It is not moved afterwards. Once it is first exposed, it asks
// for the keyboard focus (where no window manager activates new windows).
void centreAtStart(QWidget* window);

// Calls `then` once, from the event loop, after the window's first paint
// has been handed to the window system: for work that must not delay it.
void afterFirstPaint(QWidget* window, std::function<void()> then);

} // namespace corvane::host
