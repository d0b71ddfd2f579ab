#pragma once
// HeardClock: where the listener is, as the output last measured it, read
// from any thread without a lock. The output's thread that owns the timing
// stores a snapshot (the frame heard at a moment, whether the sound is
// running, and the last frame it can reach); now() extrapolates from it at
// the stream's rate. One writer at a time (the output serialises them);
// readers never block the writer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane::media {

class HeardClock {
  public:
    using Clock = std::chrono::steady_clock;

    void store(std::int64_t frame, bool running, std::int64_t limit, int rate, Clock::time_point at = Clock::now())
    {
        // A sequence lock: odd while the fields change. The fields' release
        // stores keep the odd mark before them, and the final even mark after.
        const auto s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        frame_.store(frame, std::memory_order_release);
        limit_.store(limit, std::memory_order_release);
        at_.store(at.time_since_epoch().count(), std::memory_order_release);
        rate_.store(running ? rate : 0, std::memory_order_release);
        seq_.store(s + 2, std::memory_order_release);
    }

    std::int64_t now() const
    {
        for (;;) {
            const auto s = seq_.load(std::memory_order_acquire);
            const std::int64_t frame = frame_.load(std::memory_order_acquire);
            const std::int64_t limit = limit_.load(std::memory_order_acquire);
            const auto at = at_.load(std::memory_order_acquire);
            const int rate = rate_.load(std::memory_order_acquire);
            if (s % 2 != 0 || seq_.load(std::memory_order_relaxed) != s)
                continue;
            if (rate == 0)
                return frame;
            const auto elapsed = Clock::now().time_since_epoch().count() - at;
            const double seconds = std::chrono::duration<double>(Clock::duration(elapsed)).count();
            return std::clamp(frame + static_cast<std::int64_t>(seconds * rate), frame, std::max(frame, limit));
        }
    }

  private:
    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::int64_t> frame_{0};
    std::atomic<std::int64_t> limit_{0};
    std::atomic<Clock::rep> at_{0};
    std::atomic<int> rate_{0};
};

} // namespace corvane::media
