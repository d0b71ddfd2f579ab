#pragma once
// ControlSite: the place an outside control takes on a window. It is a plain
// widget that never draws and never takes the focus; it carries the control's
// Dispatch, which it does not own (the owner keeps it alive for as long as the
// window exists). GUI thread only.

#include "host/dispatch.h"

#include <QWidget>

namespace corvane::host {

class ControlSite : public QWidget {
  public:
    explicit ControlSite(QWidget* parent = nullptr);

    Dispatch* control() const { return control_; }
    void setControl(Dispatch* control) { control_ = control; }

  private:
    Dispatch* control_ = nullptr;
};

} // namespace corvane::host
