/*
 * Forwards writes to the device and reports a command word only once the device has accepted it.
 */
#include "app/commandtap.h"

#include "media/commands.h"

namespace corvane {

Status CommandTap::put(DispId id, const Variant& value)
{
    const Status s = device_.put(id, value);
    if (!failed(s) && id == media::kCommandId && value.isText() && onWord)
        onWord(value.text());
    return s;
}

} // namespace corvane
