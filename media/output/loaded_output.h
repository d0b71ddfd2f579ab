#pragma once
// LoadedOutput: the program's sound output (SystemOutput: PulseAudio, then
// ALSA) from the output module, lib/corvane/modules/corvane-output.so,
// loaded the first time a file is opened. libpulse and libasound, with
// everything they pull in (libsndfile and its codecs among them), are then
// not mapped while the window only starts up.
//
// What it promises at the speaker is SystemOutput's. Without the module
// start() fails with the reason, like an output with no device.

#include "media/output/output.h"

#include <atomic>
#include <memory>

namespace corvane::media {

class LoadedOutput final : public Output {
public:
    LoadedOutput();
    ~LoadedOutput() override;

    void setEvents(OutputEvents* events) override;
    bool start(const OutputStream& stream, Feed& feed, std::string& why) override;
    void halt(Halt how) override;
    void close() override;
    bool isOpen() const override;
    void fed() override;
    bool ended() const override;
    bool lost() const override;
    std::int64_t heardFrame() const override;
    void setVolume(float volume) override;
    double heldSeconds() const override;

private:
    // The module's output, made on the first call; null while the module
    // cannot be loaded (tried again on the next call). Engine thread.
    Output* load() const;
    Output* loaded() const { return inner_.load(std::memory_order_acquire); }

    OutputEvents* events_ = nullptr;
    float volume_ = 1.0f;
    bool volumeSet_ = false;
    mutable std::unique_ptr<Output> owned_;
    mutable std::atomic<Output*> inner_{nullptr};  // read by heardFrame() from any thread
};

}  // namespace corvane::media
