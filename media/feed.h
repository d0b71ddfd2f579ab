#pragma once
// Feed: the reading end of playback. An output takes frames from it, in
// order, and hands them to the listener; the feed adds the short ramps that
// keep transport edges free of clicks. The feed's own reading code takes
// no lock, allocates nothing and does no I/O; what its Refill does is the
// engine's. Once fewer than the low mark of frames are left unread,
// render() calls refill() on the reading thread, once until refilled().
// The engine's refill() takes the engine's mutex (Engine::mutex_) briefly,
// on the reading thread (a sound server's audio thread, or the caller that
// pulls an offline output), to wake the engine thread, which decodes.
//
// The reading side is one thread at a time: the output's audio thread, the
// engine thread while the output holds it off (a transport edge), or the
// caller that drives an offline output. The engine thread writes decoded
// frames through ring().writer() (see ReadAhead) and calls prepare(),
// reset() and rampIn() only while nothing reads.
//
// Frames the output has taken but the listener has not heard stay in the
// ring until the output release()s them: at an edge the output seek()s back
// to the first frame not heard and renders the fade from there, and the
// frames after the fade are still there for the resume.

#include "media/ring.h"

#include <atomic>
#include <cstdint>

namespace corvane::media {

class Feed {
  public:
    // Who decodes more when the ring runs low (the engine).
    class Refill {
      public:
        // Called on the reading side once fewer than the low mark of frames
        // are left unread: asks for more and returns at once. The engine
        // decodes on its own thread and then calls refilled().
        virtual void refill() = 0;

      protected:
        ~Refill() = default;
    };

    // Engine thread, nothing reading: the frame layout, the ramp length, the
    // ring's size and the unread count below which refill() is asked; empties
    // the ring.
    void prepare(int channels, int fadeFrames, std::size_t capacityFrames, std::size_t lowFrames, Refill* refill);
    int channels() const { return channels_; }
    int fadeFrames() const { return fadeFrames_; }

    Ring& ring() { return ring_; }

    // Engine thread, nothing reading: empties the ring; the next frame
    // written is frame `from` of the source (0 for a rewind or a new
    // source, the frame gone to for a seek).
    void reset(std::int64_t from = 0);
    // Engine thread, nothing reading: whether the next frames rendered ramp
    // up over the fade length (a resume) or start at full level (a start
    // from the first frame, sample-exact).
    void rampIn(bool on);
    // Engine thread: it has decoded more; the reading side may ask again.
    void refilled() { asked_.store(false, std::memory_order_release); }

    // Reading side. Copies up to `frames` frames from the read head; fewer
    // when no more are decoded yet or the sound ends.
    int render(float* out, int frames);
    // Reading side. The next frames, ramped down to silence over the fade
    // length (fewer when the sound ends first); the read head ends after them.
    int renderFadeOut(float* out, int frames);

    // The frame the read head is at: reset()'s frame, plus the frames read
    // since, less those stepped back over. Every frame number here counts
    // so, from the source's frame 0. Any thread.
    std::int64_t position() const;
    // Reading side: moves the read head back (or on) to `frame`, which must
    // not be released yet. False (nothing changes) otherwise.
    bool seek(std::int64_t frame);
    // Reading side: the listener has heard everything before `frame`.
    void release(std::int64_t frame);
    // The first frame not released.
    std::int64_t kept() const;
    // Frames decoded and not yet read.
    std::int64_t unread() const;
    // True once the source has ended and every frame was read.
    bool atEnd() const;
    bool endMarked() const;

  private:
    void askRefill();

    mutable Ring ring_;     // its two sides are thread-safe on their own
    int channels_ = 2;      // engine-owned, fixed while anything reads
    int fadeFrames_ = 1;    // engine-owned, fixed while anything reads
    std::int64_t base_ = 0; // engine-owned, fixed while anything reads: the source frame of ring position 0
    std::size_t lowSamples_ = 0;
    Refill* refill_ = nullptr;
    std::atomic<bool> asked_{false}; // reading side sets, engine clears (refilled())

    int rampPos_ = 0; // reading side (set by rampIn() while nothing reads): frames into the ramp-in
};

} // namespace corvane::media
