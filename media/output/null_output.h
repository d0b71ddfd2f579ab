#pragma once
// NullOutput: an output with no device and no thread of its own, driven by
// whoever renders offline (media-render, the tests) through pull(). What it
// promises "at the speaker" holds for what pull() returns: a halt renders
// its fade at once, and the next pulls return that fade and then silence (or
// the restarted sound straight after it); the end of the feed ends the
// block, so a render is exactly as long as what was played.
//
// The engine that owns it runs on the caller's thread (drivenByCaller()), so
// pull() and the engine never run at the same time.

#include "media/output/output.h"

#include <atomic>
#include <vector>

namespace corvane::media {

class NullOutput final : public Output {
public:
    bool start(const OutputStream& stream, Feed& feed, std::string& why) override;
    void halt(Halt how) override;
    void close() override;
    bool isOpen() const override { return feed_ != nullptr; }
    bool ended() const override { return ended_; }
    bool lost() const override { return false; }
    std::int64_t heardFrame() const override { return heard_.load(std::memory_order_relaxed); }
    bool drivenByCaller() const override { return true; }

    // `frames` frames of `channels` channels: what is left of a fade, then
    // the feed while started, silence otherwise. Returns the frames written:
    // fewer than asked only when the feed ended inside the block.
    int pull(float* out, int frames, int channels);
    // True while pull() has more than silence to give.
    bool sounding() const { return started_ || tailAt_ < tail_.size(); }

    AudioFormat format() const { return format_; }

private:
    Feed* feed_ = nullptr;
    bool started_ = false;
    bool ended_ = false;
    AudioFormat format_{};
    std::vector<float> tail_;  // a rendered fade not yet pulled
    std::size_t tailAt_ = 0;
    int tailChannels_ = 1;
    std::vector<float> scratch_;
    std::atomic<std::int64_t> heard_{0};
};

}  // namespace corvane::media
