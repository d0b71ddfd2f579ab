#pragma once
// Output: where the sound goes, and what it promises at the speaker.
//
// Lifecycle, driven by the engine:
//   start()  sound the feed from its read head: opens the stream or device
//            the first time, resumes a halted one, or goes on right after the
//            fade of a restart;
//   halt()   end the sound at the speaker (see Halt), keep the stream;
//   close()  let go of the stream or device (after halt()); a later start()
//            opens a new one.
// While halted or closed an output costs no wake-ups.
//
// Contract: every method but heardFrame() is called from the engine thread
// only. While started the output takes frames from the Feed it was given
// (from its own audio thread, or from whoever drives an offline output) and
// releases those the listener has heard; after halt() or close() returns it
// does not touch that Feed again until the next start().

#include "media/audioformat.h"

#include <cstdint>
#include <string>

namespace corvane::media {

class Feed;

// What the output tells the engine: called from any thread (the audio
// thread too); it returns at once. The engine then looks at ended(), lost()
// and the feed.
class OutputEvents {
  public:
    virtual void outputChanged() = 0;

  protected:
    ~OutputEvents() = default;
};

// What the stream is about, for the sound server and the desktop's mixer.
struct OutputStream {
    AudioFormat format;
    std::string name; // the file's name, UTF-8
};

enum class Halt : std::uint8_t {
    // Fade what the listener hears over the feed's fade length, then
    // silence; returns once the fade has been heard (or a bounded wait for
    // a stalled server ran out). The feed's read head is left on the first
    // frame after the fade: a resume goes on from there, nothing lost or
    // repeated.
    Fade,
    // Fade as above but return at once: the engine rewinds the feed and the
    // next start() sounds it right after the fade, with no gap to wait out.
    Restart,
};

class Output {
  public:
    virtual ~Output() = default;

    // Before the first start(): who hears of changes.
    virtual void setEvents(OutputEvents* events) { events_ = events; }

    // Once the window is painted, before anything plays: loads what the
    // output needs and connects to its sound server (or reads its device's
    // configuration), so that the first start() is as quick as a later one.
    // A failure here is only a slower first start(): start() tries again.
    // Engine thread; may wait on the server, within the same bounds as
    // start(). Does nothing by default.
    virtual void prepare() {}
    // Sounds `feed` from its read head. On failure returns false with a
    // short reason in `why`; the output is then closed.
    virtual bool start(const OutputStream& stream, Feed& feed, std::string& why) = 0;
    // After a failed start(): true when nothing answered at all (no sound
    // server where one is looked for, no device), as against one that
    // answered and could not play.
    virtual bool nothingAnswered() const { return false; }
    // Ends the sound at the speaker (see Halt). Does nothing unless started.
    virtual void halt(Halt how) = 0;
    // Lets go of the stream or device. Idempotent.
    virtual void close() = 0;
    // True between start() and close().
    virtual bool isOpen() const = 0;
    // The feed has more frames decoded: an output that wanted more than it
    // had takes them now.
    virtual void fed() {}
    // True once every frame of a feed that reached its end has been heard.
    virtual bool ended() const = 0;
    // True when the open output stopped on its own (the server went away,
    // the device was unplugged); the engine then closes it.
    virtual bool lost() const = 0;
    // Any thread, never blocks: the feed frame the listener is hearing now
    // (frames heard since the feed's frame 0), while started or halted.
    virtual std::int64_t heardFrame() const = 0;
    // The volume, 0 to 1, where the sound server keeps it (the stream's
    // volume, as the desktop's mixer shows it); kept for later streams.
    virtual void setVolume(float volume) { (void)volume; }
    // Any thread, never blocks: true once, with the new volume, after the
    // desktop's mixer changed the stream's volume (or the server restored
    // one for a new stream); the output tells the engine through its events.
    virtual bool mixerVolume(float* volume)
    {
        (void)volume;
        return false;
    }
    // Engine thread, each time the engine wakes while started: the output
    // carries out here what its own thread found it must (a stalled stream
    // started again).
    virtual void serve() {}
    // The rate the sound server or device runs at; 0 when it is not known.
    // The engine converts every file to it itself (media/ratestage.h) and
    // feeds the output at that rate, so the server converts nothing: a
    // server's resampler is not flushed when a stream drains (the last
    // frames of a file at another rate were lost, ending in a click) and
    // stands between the frame heard and the frame the stream reports (a
    // resume after Pause was off by frames). Chosen over asking the server
    // to switch its rate to each file's, which only some servers do, and
    // not while other streams play. At 0 the stream goes at the file's rate
    // (up to 384 kHz, else 48 kHz). Engine thread, before start(); may
    // connect to the server.
    virtual int nativeRate() { return 0; }
    // The most sound, in seconds, the output may have taken from the feed
    // and not yet heard: the feed keeps that much behind its read head.
    virtual double heldSeconds() const { return 0.0; }

  protected:
    void changed() const
    {
        if (events_)
            events_->outputChanged();
    }

  private:
    OutputEvents* events_ = nullptr;
};

} // namespace corvane::media
