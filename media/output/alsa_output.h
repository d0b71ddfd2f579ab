#pragma once
// AlsaOutput: the sound straight to ALSA's "default" device through
// libasound, for a system where no PulseAudio server answers. A worker
// thread keeps a 0.5 s device buffer filled, waking when the device wants
// a period or the engine has news; while halted it sleeps with no timeout.
//
// What it promises at the speaker:
// - halt() rewinds what the device has queued to just past the frame being
//   played (as far as the device allows), writes the 5 ms fade of the frames
//   that would have come next, and drains the device (snd_pcm_drain: the
//   worker waits until everything queued, the fade last, has played), then
//   prepares it for the next start: no transport edge drops queued sound.
//   Where the device cannot rewind, the fade follows what is queued: late,
//   never a click. close() stops the device at once (snd_pcm_drop).
// - The end of the feed is drained: ended() turns true once it was played.
// - The volume is applied to the samples, on the same curve a sound
//   server's stream volume uses.
//
// Threads: the Output methods run on the engine thread; the worker owns the
// PCM and, while playing or halting, the feed.

#include "media/output/heard_clock.h"
#include "media/output/output.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace corvane::media {

class AlsaOutput final : public Output {
  public:
    // `device` is an ALSA PCM name.
    explicit AlsaOutput(std::string device = "default") : device_(std::move(device)) {}
    ~AlsaOutput() override;

    // Reads ALSA's configuration, which the first open would.
    void prepare() override;
    bool start(const OutputStream& stream, Feed& feed, std::string& why) override;
    void halt(Halt how) override;
    void close() override;
    bool isOpen() const override { return pcm_ != nullptr; }
    void fed() override { wake(); }
    bool ended() const override { return ended_.load(std::memory_order_acquire); }
    bool lost() const override { return lost_.load(std::memory_order_acquire); }
    std::int64_t heardFrame() const override { return heard_.now(); }
    void setVolume(float volume) override;
    double heldSeconds() const override { return 0.75; }

  private:
    enum class Mode { Idle, Play, Halt, Quit };

    bool openDevice(const AudioFormat& format, std::string& why);
    void run();
    void play();
    void halted();
    bool writeAll(const float* data, long frames);
    void waitDevice(int ms, bool device);
    void wake();
    void publish(bool running);
    void setMode(Mode mode);

    const std::string device_;
    snd_pcm_t* pcm_ = nullptr; // engine thread opens and closes it; the worker uses it in between
    AudioFormat format_{};
    int wakeFd_ = -1; // an eventfd the worker polls beside the PCM
    std::thread worker_;

    std::mutex mutex_; // guards mode_, feed_ and the fields below it
    std::condition_variable acked_;
    Mode mode_ = Mode::Idle;
    bool haltDone_ = true;
    Feed* feed_ = nullptr;

    // Worker thread (or engine thread while the worker is idle).
    long period_ = 0;
    std::int64_t written_ = 0;    // frames written to the device since it was prepared
    std::int64_t sourceBase_ = 0; // the feed frame written at device frame 0
    std::vector<float> block_;

    std::atomic<float> gain_{1.0f};
    std::atomic<bool> ended_{false};
    std::atomic<bool> lost_{false};
    HeardClock heard_;
};

} // namespace corvane::media
