/*
 * Sets up a site that neither Tab nor a click focuses.
 */
#include "host/ui/controlsite.h"

namespace corvane::host {

ControlSite::ControlSite(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

} // namespace corvane::host
