#pragma once
// DeviceEvents: the media device's events, carried from the engine thread to
// the GUI thread and given out there as a Qt signal, in the order they
// happened. The engine thread only posts; it never waits for the GUI thread,
// and the GUI thread never waits for the device.

#include "media/device.h"

#include <QObject>
#include <memory>

namespace corvane {

class DeviceEvents final : public QObject {
    Q_OBJECT

  public:
    // Becomes `device`'s listener (replacing any other); call it on the GUI
    // thread before the first write to the device. The device's listener
    // keeps the returned object alive for as long as the device can call it.
    static std::shared_ptr<DeviceEvents> attach(media::Device& device);

  signals:
    // GUI thread.
    void happened(const corvane::media::DeviceEvent& event);

  private:
    DeviceEvents() = default;
};

} // namespace corvane
