#pragma once
// Engine: the worker thread that carries out the device's commands, in the
// order they were posted: it opens files, decodes ahead into the feed's ring,
// and opens and closes the output around the sound.
//
// Threads:
//   post(), waitIdle(), settled(), kick(), state() may be called from any one
//     controlling thread (the GUI thread, or a tool); post() only queues.
//   Everything else runs on the engine's own thread.
//   The output's audio thread touches only the Feed.

#include "media/device.h"
#include "media/feed.h"
#include "media/output/output.h"
#include "media/sources/source.h"
#include "media/transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::media {

class Engine {
public:
    explicit Engine(std::unique_ptr<Output> output);
    // Stops the thread (see shutdown()); the sound ends.
    ~Engine();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Queues a command; `path` is used by Open only. Never blocks on the
    // engine's work.
    void post(Command command, std::string path = {});

    // Asks the thread to close everything and end; waits up to `limit`.
    // Returns false when the thread did not end in time (it is then
    // detached, and the Engine must be leaked, not destroyed).
    bool shutdown(std::chrono::milliseconds limit);

    // Blocks until every posted command has been carried out.
    void waitIdle();
    // True when every posted command has been carried out, or the engine is
    // waiting for the feed to render a fade (offline drivers render then).
    bool settled() const;
    // True while the engine waits for the feed to render a fade.
    bool awaitingFeed() const;
    // Wakes the thread to top up the ring and notice the end of the sound.
    void kick();

    // Before the first post(), from the controlling thread; the engine
    // thread calls it (see DeviceListener).
    void setListener(DeviceListener listener) { listener_ = std::move(listener); }
    // Any thread: stored at once, applied by the engine thread to the output.
    void setVolume(double volume);
    double volume() const { return volume_.load(std::memory_order_relaxed); }
    std::int64_t heardFrame() const;

    State state() const { return state_.load(std::memory_order_acquire); }
    // The format of the open source (valid while state() != Closed).
    AudioFormat format() const;

    Feed& feed() { return feed_; }
    Output& output() { return *output_; }

    // Fade length on transport edges.
    static constexpr int kFadeMs = 5;

private:
    struct Job {
        Command command;
        std::string path;
    };

    void run();
    void execute(const Job& job);
    void apply(Step step, const std::string& path);
    void service();
    void serviceOutput();

    void stopOutput(bool fade = true);
    void closeSource();
    bool openSource(const std::string& path);
    void rewind();
    void startOutput();
    void restart();
    void pump();
    void waitMuted();
    void notify(DeviceEvent event) const;
    void notifyIfChanged(State before) const;

    // Shared between the controlling thread and the engine thread (guarded by mutex_).
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    bool quit_ = false;
    bool finished_ = false;  // the thread has closed everything and is ending
    bool kicked_ = false;
    std::uint64_t posted_ = 0;  // jobs queued (controlling thread)
    std::uint64_t done_ = 0;    // jobs carried out (engine thread)

    std::atomic<State> state_{State::Closed};  // written by the engine thread
    std::atomic<bool> awaitingFeed_{false};    // written by the engine thread
    std::atomic<bool> quitting_{false};        // written by shutdown(): ends a fade wait
    std::atomic<int> formatRate_{0};           // written by the engine thread
    std::atomic<int> formatChannels_{0};
    std::atomic<double> volume_{1.0};       // written by setVolume()
    std::atomic<bool> volumeDirty_{false};  // set by setVolume(), cleared by the engine thread

    DeviceListener listener_;  // set before the thread gets its first job; then engine thread only

    // Engine thread only.
    std::unique_ptr<Output> output_;
    std::unique_ptr<Source> source_;
    AudioFormat format_{};
    std::vector<float> scratch_;
    bool sourceEnded_ = false;
    std::uint64_t rendersAtOpen_ = 0;
    std::optional<std::chrono::steady_clock::time_point> drainedSince_;
    Feed feed_;  // shared with the audio thread, see feed.h

    std::thread thread_;
};

}  // namespace corvane::media
