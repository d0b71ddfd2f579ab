/*
 * Maps each status to a fixed sentence; the strings are literals, so callers may keep the pointer
 * and must not free it.
 */
#include "host/status.h"

namespace corvane {

const char* describe(Status s)
{
    // Without a default case, compilers can warn when a new enumerator has no sentence here.
    switch (s) {
    case Status::Ok:
        return "No error.";
    case Status::UnknownMember:
        return "The object has no property or operation with this identifier.";
    case Status::WrongType:
        return "The value is not of the type this property takes.";
    case Status::InvalidValue:
        return "Invalid property value.";
    case Status::WrongArgumentCount:
        return "Wrong number of arguments.";
    case Status::NotReadable:
        return "This property cannot be read.";
    case Status::NotWritable:
        return "This property cannot be written.";
    case Status::DialogFailed:
        return "The open-file dialog could not be shown.";
    case Status::PictureFailed:
        return "The picture could not be loaded.";
    case Status::NoObject:
        return "The object does not exist.";
    case Status::Internal:
        return "Internal error.";
    }
    // Reached by a number cast to Status that matches no enumerator.
    return "Unknown error.";
}

} // namespace corvane
