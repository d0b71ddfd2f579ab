#pragma once
// Status: the 32-bit result every window procedure and every late-bound call
// returns. Ok (0) is success; every other value is an error number whose
// sentence describe() gives. This is the project's one error-code enum.

#include <cstdint>

namespace corvane {

enum class Status : std::int32_t {
    Ok = 0,
    UnknownMember = 1, // no property or operation with that dispatch identifier
    WrongType = 2,     // the value is not of the type the member takes
    InvalidValue = 3,  // a value of the right type that the member refuses
    WrongArgumentCount = 4,
    NotReadable = 5, // the member can be written or called, not read
    NotWritable = 6,
    DialogFailed = 7,  // the open-file dialog could not be shown
    PictureFailed = 8, // the picture loader produced no picture
    NoObject = 9,      // a control the window should carry is missing
    Internal = 10,
};

inline bool failed(Status s)
{
    return s != Status::Ok;
}

// A sentence for the error report, in English, never null.
const char* describe(Status s);

} // namespace corvane
