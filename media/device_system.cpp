#include "media/device.h"
#include "media/output/system_output.h"

namespace corvane::media {

// Apart from device.cpp so that what plays offline (media-render) links
// none of the sound servers' client libraries.
Device::Device() : Device(std::make_unique<SystemOutput>()) {}

} // namespace corvane::media
