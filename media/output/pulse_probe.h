#pragma once
// Asks the PulseAudio server (or PipeWire's PulseAudio service) whether it
// is there and has a default sink, within a bounded time. SDL 2.26's
// pulseaudio driver crashes when it starts against a server that has no
// sink at all, so the output asks first and skips that driver then.

#include <chrono>

namespace corvane::media {

enum class PulseProbe { Ready, NoSink, Unreachable };

// Engine thread. Connects, reads the server information and disconnects;
// gives up after `limit` (a frozen server counts as unreachable).
PulseProbe probePulse(std::chrono::milliseconds limit);

}  // namespace corvane::media
