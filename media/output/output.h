#pragma once
// Output: where the sound goes. The engine opens it when sound starts and
// closes it on Pause, Stop, Close and at the end, so a player that is not
// sounding holds no audio device and gets no callbacks.
//
// Contract: every method is called from the engine thread only. While open,
// the output pulls frames from the Feed it was given (from its own audio
// thread, or from whoever drives an offline output); after close() returns
// it never touches that Feed again.

#include "media/sources/source.h"

#include <string>

namespace corvane::media {

class Feed;

class Output {
public:
    virtual ~Output() = default;

    // Starts pulling `format` frames from `feed`. On failure returns false
    // with a short reason in `why` and stays closed.
    virtual bool open(const AudioFormat& format, Feed& feed, std::string& why) = 0;
    // Stops pulling. Idempotent.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // True when an open output has stopped on its own (sound server gone,
    // device unplugged); the engine then closes it.
    virtual bool lost() const = 0;
    // True when the open output plays nowhere (a silent fallback driver); the
    // engine closes and reopens it at the next start, to find a real one.
    virtual bool degraded() const { return false; }
    // False for an output driven offline by a tool: the engine then waits
    // for its fades without a wall-clock deadline.
    virtual bool realtime() const { return true; }
    // Sets the volume of the sound, 0 to 1, where the sound server keeps it
    // (the stream's volume). Called while open, and again after each open.
    // An output with no volume of its own leaves the sound as it is.
    virtual void setVolume(float /*volume*/) {}
};

}  // namespace corvane::media
