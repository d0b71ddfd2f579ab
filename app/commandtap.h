#pragma once
// CommandTap: the media control as the window carries it. Every write goes on
// to the device unchanged and in order; the tap then tells its listener which
// command word was written, so the desktop's media controls hear of a restart
// (the Play button's "Prev") that changes no state. Same thread as the
// device's writes (the GUI thread).

#include "host/dispatch.h"

#include <QString>
#include <functional>

namespace corvane {

class CommandTap final : public Dispatch {
  public:
    explicit CommandTap(Dispatch& device) : device_(device) {}

    // Called after each command word the device took.
    std::function<void(const QString& word)> onWord;

    Status put(DispId id, const Variant& value) override;
    Status call(DispId id, std::span<const Variant> args, Variant* result) override
    {
        return device_.call(id, args, result);
    }
    Status get(DispId id, Variant* out) override { return device_.get(id, out); }

  private:
    Dispatch& device_;
};

} // namespace corvane
