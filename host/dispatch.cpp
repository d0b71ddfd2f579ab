/*
 * Forwards each late-bound request to its object, turning a null object into a status.
 */
#include "host/dispatch.h"

namespace corvane {

Status lateSet(Dispatch* object, DispId id, const Variant& value)
{
    return object ? object->put(id, value) : Status::NoObject;
}

Status lateCall(Dispatch* object, DispId id, std::span<const Variant> args, Variant* result)
{
    // Takes the place of a null result, so call() is handed a valid pointer.
    Variant ignored;
    return object ? object->call(id, args, result ? result : &ignored) : Status::NoObject;
}

Status lateGet(Dispatch* object, DispId id, Variant* out)
{
    return object ? object->get(id, out) : Status::NoObject;
}

} // namespace corvane
