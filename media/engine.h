#pragma once
// Engine: carries out the device's commands, in the order they were posted:
// it opens files, keeps the read-ahead going, and starts and halts the
// output around the sound. The transport's rules are transition()'s; the
// engine only does what they say.
//
// Threads:
//   post(), waitIdle(), shutdown(), setVolume(), heardFrame(), state() may be
//     called from one controlling thread (the GUI thread, or a tool); post()
//     only queues and never waits on the engine's work.
//   Everything else runs on the engine's own thread, which sleeps until a
//     command comes or the output asks for something (more frames, the end
//     heard, the output lost): no polling. Every output is driven so, a
//     sound server's and the offline NullOutput's alike: an offline render
//     waits for each block as a sound server's thread would not.
//   The output's reading thread (a sound server's audio thread, or whoever
//     pulls a NullOutput) touches only the Feed and outputChanged().

#include "media/device.h"
#include "media/feed.h"
#include "media/output/output.h"
#include "media/readahead.h"
#include "media/sources/source.h"
#include "media/transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::media {

class Engine final : private Feed::Refill, private OutputEvents {
  public:
    explicit Engine(std::unique_ptr<Output> output);
    // Stops (see shutdown()); the sound fades out and ends.
    ~Engine();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Queues a command; `path` is used by Open only.
    void post(Command command, std::string path = {});

    // Fades out what sounds, closes everything and ends the thread; waits up
    // to `limit`. Returns false when the thread did not end in time (it is
    // then detached, and the Engine must be leaked, not destroyed).
    bool shutdown(std::chrono::milliseconds limit);

    // Blocks until every posted command, and everything the output has
    // asked for so far (the end heard, more frames), has been carried out.
    void waitIdle();

    // Before the first post(), from the controlling thread; the engine
    // thread calls it (see DeviceListener).
    void setListener(DeviceListener listener) { listener_ = std::move(listener); }
    // Any thread: stored at once, handed to the output by the engine thread.
    void setVolume(double volume);
    double volume() const { return volume_.load(std::memory_order_relaxed); }
    // Any thread: the frame last heard (see Device::heardFrame()).
    std::int64_t heardFrame() const;

    State state() const { return state_.load(std::memory_order_acquire); }
    // The format of the open source (valid while state() != Closed).
    AudioFormat format() const;

    Output& output() { return *output_; }

    // Fade length on transport edges.
    static constexpr int kFadeMs = 5;

  private:
    struct Job {
        Command command;
        std::string path;
    };

    void refill() override;
    void outputChanged() override;

    void run();
    void execute(const Job& job);
    void apply(Step step, const std::string& path);
    void service();
    void finish();

    void stopOutput();
    void closeSource();
    bool openSource(const std::string& path);
    void rewind();
    void startOutput();
    void restart();
    void readAhead();
    void applyVolume();
    void takeMixerVolume();
    void notify(DeviceEvent event) const;
    void notifyIfChanged(State before) const;

    // Shared between the controlling thread, the engine thread and the
    // output's events (guarded by mutex_).
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    bool quit_ = false;
    bool finished_ = false;    // the thread has closed everything and is ending
    bool woken_ = false;       // the output has news
    bool busy_ = false;        // the engine thread is carrying a job or news out
    std::uint64_t posted_ = 0; // jobs queued (controlling thread)
    std::uint64_t done_ = 0;   // jobs carried out (engine thread)

    std::atomic<State> state_{State::Closed}; // written by the engine thread
    std::atomic<int> formatRate_{0};          // written by the engine thread
    std::atomic<int> formatChannels_{0};
    std::atomic<std::int64_t> kept_{0};    // engine thread: the position while not sounding
    std::atomic<double> volume_{1.0};      // written by setVolume()
    std::atomic<bool> volumeDirty_{false}; // set by setVolume(), cleared by the engine thread
    std::atomic<bool> volumeSet_{false};   // set by setVolume(): a client chose the volume in this run
    std::atomic<bool> moreWanted_{false};  // set by the reading side, cleared by the engine thread

    DeviceListener listener_; // set before the first job; then engine thread only

    // Engine thread only.
    std::unique_ptr<Output> output_;
    std::unique_ptr<Source> source_;
    AudioFormat format_{};
    std::string name_;       // the open file's name, for the sound server
    std::int64_t ahead_ = 0; // frames kept decoded ahead of the reading side
    Feed feed_;              // shared with the reading side, see feed.h
    ReadAhead readAhead_;

    std::thread thread_;
};

} // namespace corvane::media
