/*
 * Relays device events through a queued call, which copies each event and emits it later on the
 * thread where attach() created the object.
 */
#include "app/deviceevents.h"

namespace corvane {

std::shared_ptr<DeviceEvents> DeviceEvents::attach(media::Device& device)
{
    std::shared_ptr<DeviceEvents> events(new DeviceEvents);
    device.setListener([events](const media::DeviceEvent& event) {
        DeviceEvents* target = events.get();
        QMetaObject::invokeMethod(
            target, [target, event] { emit target->happened(event); }, Qt::QueuedConnection);
    });
    return events;
}

} // namespace corvane
