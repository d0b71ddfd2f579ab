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

// Moves the window's frame to the centre of its screen's available area now,
// and once more when the window is first shown and exposed, when a window
// manager has put its frame around it; then asks for the keyboard focus.
void centreAtStart(QWidget* window);

}  // namespace corvane::host
