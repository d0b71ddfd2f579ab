#pragma once
// NullOutput: an output with no device and no thread of its own, driven by
// whoever renders offline (media-render, the tests). While it is open the
// driver calls pull() to take frames from the feed; while it is closed the
// output plays silence.

#include "media/output/output.h"

#include <atomic>

namespace corvane::media {

class NullOutput final : public Output {
public:
    bool open(const AudioFormat& format, Feed& feed, std::string& why) override;
    void close() override;
    bool isOpen() const override { return open_.load(std::memory_order_acquire); }
    bool lost() const override { return false; }
    bool realtime() const override { return false; }

    // Driver thread: `frames` frames from the feed, or silence when closed.
    // Call it only while the engine is idle or waiting on the feed (see
    // Engine::settled()), so open() and close() never race with it.
    void pull(float* out, int frames, int channels);

    AudioFormat format() const { return format_; }

private:
    std::atomic<bool> open_{false};
    Feed* feed_ = nullptr;
    AudioFormat format_{};
};

}  // namespace corvane::media
