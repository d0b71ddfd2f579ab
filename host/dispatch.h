#pragma once
// Dispatch: an outside control addressed only by numeric identifier, the way
// the window talks to its media device and its dialog control. Implementers
// answer the identifiers they know and return Status::UnknownMember for the
// rest; they never throw. All calls come from the GUI thread unless an
// implementer says otherwise.

#include "host/status.h"
#include "host/variant.h"

#include <cstdint>
#include <span>

namespace corvane {

using DispId = std::int32_t;

class Dispatch {
  public:
    virtual ~Dispatch() = default;

    // Property write: assigns value to the member id.
    virtual Status put(DispId id, const Variant& value) = 0;
    // Operation call: runs member id with args; *result may be left empty.
    virtual Status call(DispId id, std::span<const Variant> args, Variant* result) = 0;
    // Property read.
    virtual Status get(DispId id, Variant* out) = 0;
};

// The late-bound helpers the window's handlers use. A null object gives
// Status::NoObject, so a missing control fails like any other call.
Status lateSet(Dispatch* object, DispId id, const Variant& value);
Status lateCall(Dispatch* object, DispId id, std::span<const Variant> args = {}, Variant* result = nullptr);
Status lateGet(Dispatch* object, DispId id, Variant* out);

} // namespace corvane
