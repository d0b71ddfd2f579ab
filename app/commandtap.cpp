#include "app/commandtap.h"

namespace corvane {

namespace {
constexpr DispId kCommandId = 23;
}

Status CommandTap::put(DispId id, const Variant& value)
{
    const Status s = device_.put(id, value);
    if (!failed(s) && id == kCommandId && value.isText() && onWord)
        onWord(value.text());
    return s;
}

}  // namespace corvane
