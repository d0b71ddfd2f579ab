#pragma once
// NullOutput: an output with no device and no thread of its own, pulled by
// whoever renders offline (media-render, the tests) through pull(). What it
// promises "at the speaker" holds for what pull() returns: a halt renders
// its fade at once, and the next pulls return that fade and then silence (or
// the restarted sound straight after it); the end of the feed ends the
// block, so a render is exactly as long as what was played.
//
// The engine drives it from its own thread, as it drives a sound server's
// output; pull() takes the place of the server's audio thread and waits, as
// that thread would not, for the frames the engine is still decoding. Its
// state is guarded by one mutex, so a halt on the engine thread and a pull
// on the caller's never overlap. One caller pulls at a time.

#include "media/output/output.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace corvane::media {

class NullOutput final : public Output {
  public:
    // `nativeRate` is what nativeRate() says: 0 (any rate is taken as it
    // comes, so a render is the file's frames bit for bit), or a rate that
    // the engine converts to, as for a sound server running at it.
    explicit NullOutput(int nativeRate = 0) : nativeRate_(nativeRate) {}

    bool start(const OutputStream& stream, Feed& feed, std::string& why) override;
    void halt(Halt how) override;
    void close() override;
    bool isOpen() const override;
    void fed() override;
    bool ended() const override;
    bool lost() const override { return false; }
    std::int64_t heardFrame() const override { return heard_.load(std::memory_order_relaxed); }
    int nativeRate() override { return nativeRate_; }

    // `frames` frames of `channels` channels: what is left of a fade, then
    // the feed while started (waiting for frames still being decoded),
    // silence otherwise. Returns the frames written: fewer than asked only
    // when the feed ended inside the block.
    int pull(float* out, int frames, int channels);
    // True while pull() has more than silence to give.
    bool sounding() const;

    AudioFormat format() const;

  private:
    const int nativeRate_;
    mutable std::mutex mutex_;
    std::condition_variable fed_; // the engine decoded more, or the output halted
    Feed* feed_ = nullptr;
    bool started_ = false;
    bool ended_ = false;
    AudioFormat format_{};
    std::vector<float> tail_; // a rendered fade not yet pulled
    std::size_t tailAt_ = 0;
    int tailChannels_ = 1;
    std::vector<float> scratch_; // the caller's, inside pull(): a feed in another layout than the render's
    std::atomic<std::int64_t> heard_{0};
};

} // namespace corvane::media
