#pragma once
// Engine: carries out the device's commands, in the order they were posted:
// it opens files, keeps the read-ahead going, and starts and halts the
// output around the sound. The transport's rules are transition()'s; the
// engine only does what they say. A file at another rate than the one the
// output runs at (Output::nativeRate()) is converted on the way into the
// feed (ratestage.h): the feed, its fades and the output then work at the
// output's rate, and heardFrame() still counts the file's frames.
//
// Threads:
//   post(), seek(), waitIdle(), shutdown(), setVolume(), heardFrame(), state() may be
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

    // Queues a command; `path` is used by Open only. `opened`, when given
    // with an Open, is `path` already opened by openSource() off the engine
    // thread: the Open takes it instead of opening the file again.
    void post(Command command, std::string path = {}, std::unique_ptr<Source> opened = {});
    // Queues a Seek to `frame`, a frame of the open file (see Device::seek()).
    // Until it has been carried out, heardFrame() says `frame` while playing
    // or paused.
    void seek(std::int64_t frame);
    // Has the engine thread make the output ready (Output::prepare()) ahead
    // of the next command it takes; only queues, like post().
    void prepare();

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
    // Before the first post(): whether a file that cannot play gets the
    // stderr line here (the default) or only its OpenFailed event.
    void setReportsFailures(bool reports) { reportsFailures_ = reports; }
    // Any thread: stored at once, handed to the output by the engine thread.
    void setVolume(double volume);
    double volume() const { return volume_.load(std::memory_order_relaxed); }
    // Any thread: the frame of the open file last heard (see
    // Device::heardFrame()), in the file's own rate.
    std::int64_t heardFrame() const;

    State state() const { return state_.load(std::memory_order_acquire); }
    // The format the output is fed (valid while state() != Closed): the
    // file's, or at the output's own rate when the engine converts to it
    // (see convert()). The file's own comes with DeviceEvent::Opened.
    AudioFormat format() const;

    Output& output() { return *output_; }

    // Fade length on transport edges.
    static constexpr int kFadeMs = 5;

  private:
    struct Job {
        Command command = Command::Close;
        std::string path;               // Open
        std::unique_ptr<Source> opened; // Open, when already opened
        std::int64_t frame = 0;         // Seek: a frame of the file
    };

    void refill() override;
    void outputChanged() override;

    void run();
    void execute(Job& job);
    void apply(Step step, const Job& job);
    void service();
    void finish();

    void stopOutput();
    void closeSource();
    bool openSource(const std::string& path);
    // The file's source, or a RateStage over it at the output's rate when
    // that differs (output's nativeRate(), see ratestage.h).
    std::unique_ptr<Source> convert(std::unique_ptr<Source> source);
    void prepareFeed();
    // A frame of the feed as the open file's frame, and back.
    std::int64_t fileFrame(std::int64_t frame) const;
    std::int64_t feedFrame(std::int64_t frame) const;
    void rewind();
    void startOutput(bool rampIn = false);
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
    bool prepare_ = false;     // prepare() asked, the engine thread not yet begun it
    bool busy_ = false;        // the engine thread is carrying a job or news out
    std::uint64_t posted_ = 0; // jobs queued (controlling thread)
    std::uint64_t done_ = 0;   // jobs carried out (engine thread)

    std::atomic<State> state_{State::Closed}; // written by the engine thread
    std::atomic<int> formatRate_{0};          // written by the engine thread: the feed's rate
    std::atomic<int> fileRate_{0};            // written by the engine thread: the open file's rate
    std::atomic<int> formatChannels_{0};
    std::atomic<std::int64_t> kept_{0};     // engine thread: the feed's position while not sounding
    std::atomic<std::int64_t> length_{-1};  // engine thread: the open file's length, -1 when unknown
    std::atomic<std::int64_t> seeking_{-1}; // seek() sets, the engine thread clears: the file's frame asked for
    std::atomic<double> volume_{1.0};       // written by setVolume()
    std::atomic<bool> volumeDirty_{false};  // set by setVolume(), cleared by the engine thread
    std::atomic<bool> volumeSet_{false};    // set by setVolume(): a client chose the volume in this run
    std::atomic<bool> moreWanted_{false};   // set by the reading side, cleared by the engine thread

    DeviceListener listener_;     // set before the first job; then engine thread only
    bool reportsFailures_ = true; // set before the first job

    // Engine thread only.
    std::unique_ptr<Output> output_;
    std::unique_ptr<Source> source_;  // the file's, or a RateStage over it
    std::unique_ptr<Source> offered_; // the job's already opened source, while it runs
    AudioFormat format_{};            // the feed's
    std::string name_;                // the open file's name, for the sound server
    std::int64_t ahead_ = 0;          // frames kept decoded ahead of the reading side
    Feed feed_;                       // shared with the reading side, see feed.h
    ReadAhead readAhead_;

    std::thread thread_;
};

} // namespace corvane::media
