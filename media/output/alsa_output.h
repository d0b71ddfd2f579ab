#pragma once
// AlsaOutput: the sound straight to ALSA's "default" device through
// libasound, for a system where no PulseAudio server answers. A worker
// thread keeps a 0.5 s device buffer filled, waking when the device wants
// a period or the engine has news; while halted it sleeps with no timeout.
//
// What it promises at the speaker:
// - halt() rewinds what the device has queued to just past the frame being
//   played (as far as the device allows), writes the 5 ms fade of the frames
//   that would have come next, and drains the device (the worker waits until
//   everything queued, the fade last, has played), then prepares it for the
//   next start: no transport edge drops queued sound. Where the device
//   cannot rewind, the fade follows what is queued: late, never a click.
//   close() stops the device at once (snd_pcm_drop).
// - The end of the feed is drained: ended() turns true once it was played.
// - The device gets the rate it plays without converting (nativeRate()):
//   the engine converts the file to it (media/ratestage.h), so the frame
//   it reports heard is ours and the end of a file is not held back in a
//   resampler of alsa-lib's.
// - The volume is applied to the samples, on the same curve a sound
//   server's stream volume uses.
//
// A device that hangs never hangs the engine:
// - a drain ends at a deadline (what is queued, plus a margin): the device
//   is then stopped, and what it had not played is dropped;
// - halt() waits for the worker's answer at most kHaltWaitMs; the output
//   is then lost(), and the worker, which reads the feed only under the
//   lock and never while it waits on the device, confirms that it has let
//   go of the feed before halt() returns, so the engine may drop it;
// - close() waits for the worker to end at most kJoinWaitMs, as
//   Engine::shutdown() bounds its own join; a worker stuck in the device
//   past that is left to itself: it owns its session (the PCM, its wake-up
//   and its lock) and closes the PCM if the device ever returns, and the
//   next start() opens a session of its own.
//
// Threads: the Output methods run on the engine thread; the worker owns the
// PCM while its session runs and, while playing or halting, reads the feed.
// heardFrame(), ended() and lost() are lock-free, any thread.

#include "media/output/heard_clock.h"
#include "media/output/output.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace corvane::media {

class AlsaOutput final : public Output {
  public:
    // How long halt() waits for the fade to be heard, and close() for the
    // worker to end.
    static constexpr int kHaltWaitMs = 2000;
    static constexpr int kJoinWaitMs = 1000;

    // `device` is an ALSA PCM name.
    explicit AlsaOutput(std::string device = "default");
    ~AlsaOutput() override;

    void setEvents(OutputEvents* events) override;
    // Reads ALSA's configuration, which the first open would.
    void prepare() override;
    bool start(const OutputStream& stream, Feed& feed, std::string& why) override;
    void halt(Halt how) override;
    void close() override;
    bool isOpen() const override { return session_ != nullptr; }
    void fed() override;
    bool ended() const override { return shared_->ended.load(std::memory_order_acquire); }
    bool lost() const override { return shared_->lost.load(std::memory_order_acquire); }
    std::int64_t heardFrame() const override { return shared_->heard.now(); }
    void setVolume(float volume) override;
    double heldSeconds() const override { return 0.75; }
    // The rate the device takes without converting (opens it briefly when
    // closed); 0 when it takes any rate, or cannot be opened.
    int nativeRate() override;

    // What the worker shares with the output for as long as either lives.
    struct Shared {
        std::atomic<float> gain{1.0f};
        std::atomic<bool> ended{false};
        std::atomic<bool> lost{false};
        std::atomic<bool> toldStall{false}; // the stall guard's line was said
        HeardClock heard;
    };
    struct Session; // one open PCM and its worker's state (alsa_output.cpp)

  private:
    const std::string device_;
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    OutputEvents* events_ = nullptr; // set before the first start()

    // Engine thread only.
    std::shared_ptr<Session> session_; // shared with its worker while it runs
    std::thread worker_;
};

} // namespace corvane::media
