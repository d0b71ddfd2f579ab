#pragma once
// Feed: the audio side of playback. The output calls render() from its audio
// thread (or a tool calls it offline); render() copies frames out of the ring
// and applies the short fades that keep transport edges free of clicks. It
// never locks, allocates or does I/O.
//
// The engine thread controls it through start(), fadeOut() and the Writer of
// ring(); it may call prepare() and touch the ring's reset only while the
// output is closed or muted() is true.

#include "media/ring.h"

#include <atomic>
#include <cstdint>

namespace corvane::media {

class Feed {
public:
    // Engine thread, output closed: sets the frame layout and fade length and
    // empties the ring (sized for about `bufferFrames` frames).
    void prepare(int channels, int fadeFrames, std::size_t bufferFrames);
    int channels() const { return channels_; }

    Ring& ring() { return ring_; }

    // Engine thread: sound from the ring, ramping up over the fade length
    // when fadeIn is true (a resume), at full level from the first frame when
    // it is false (a start from the beginning).
    void start(bool fadeIn);
    // Engine thread: ramp down over the fade length, then silence; muted()
    // turns true once the ramp has been rendered.
    void fadeOut();
    // Engine thread, only while the reader is not running (output closed):
    // marks the feed muted at once.
    void muteNow();
    // Engine thread, only while muted(): empties the ring and clears the
    // end-of-stream and frame counters (a rewind or a new source follows).
    void flush();

    bool muted() const { return mode_.load(std::memory_order_acquire) == kMuted; }
    // True once the ring's end mark is reached while sounding.
    bool drained() const { return drained_.load(std::memory_order_acquire); }
    // Frames that came out of the ring since prepare() (audio side counter).
    std::uint64_t framesPlayed() const { return played_.load(std::memory_order_relaxed); }
    // How many times render() has run; lets the engine tell whether an
    // output has called back at all since it was opened.
    std::uint64_t renders() const { return renders_.load(std::memory_order_acquire); }

    // Audio thread (one at a time): fills `frames` frames of `out`.
    void render(float* out, int frames);

private:
    enum Mode : int { kMuted, kSounding, kFadingOut };

    Ring ring_;
    int channels_ = 2;    // engine-owned, fixed while the reader runs
    int fadeFrames_ = 1;  // engine-owned, fixed while the reader runs

    std::atomic<int> mode_{kMuted};      // written by both sides, see above
    std::atomic<bool> fadeInNext_{false};  // engine -> audio: ramp the next start
    std::atomic<bool> drained_{false};     // audio -> engine
    std::atomic<std::uint64_t> played_{0};
    std::atomic<std::uint64_t> renders_{0};

    std::atomic<int> startCount_{0};  // engine bumps it on start(); the audio side compares

    // Audio-thread only.
    int seenStart_ = 0;
    int lastMode_ = kMuted;
    int inPos_ = 0;   // frames into the fade-in; fadeFrames_ when none is running
    int outPos_ = 0;  // frames into the fade-out
};

}  // namespace corvane::media
