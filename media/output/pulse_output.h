#pragma once
// PulseOutput: the sound through a PulseAudio server (PipeWire's
// pipewire-pulse serves the same protocol), on libpulse's asynchronous API
// with its threaded main loop.
//
// What it promises at the speaker:
// - While playing, the server holds about 2 s and asks for more in large
//   blocks, so the process wakes a few times a second.
// - halt(Fade) fades out what the listener hears: the queued sound is
//   rewritten from a little past the frame being heard with a 5 ms fade of
//   the frames that would have come next, the short tail plays out (it is
//   never dropped), and only then is the stream corked. PulseAudio
//   re-renders what its sink has taken, so the fade starts 20 ms past the
//   frame being heard plus twice the time the server took to answer the
//   timing request halt() sends, at most 100 ms past it: room for the write
//   to reach the server before its sink plays that far (written later, the
//   fade would land behind what is heard and end in a click). Silent about
//   25 ms after the word, later when the server is slow to answer.
//   PipeWire's PulseAudio service cannot; it reads the stream a graph cycle
//   at a time, so the fade starts at the second cycle it has not read, or
//   at the margin above when that is later (silent about four cycles after
//   the word, or about 25 ms when the margin is the later). The frames
//   queued but not heard stay in the feed, so a resume goes on exactly
//   where the fade ended. halt(Restart) writes the fade and lets the
//   restarted sound follow it in the stream.
// - The stream goes at the rate of the server's default sink (nativeRate();
//   through PipeWire's PulseAudio service, the graph's rate): the engine
//   converts the file to it (media/ratestage.h), so the server converts
//   nothing. The server's own resampler is not flushed when a stream
//   drains, and holds back the frame being heard: a file at another rate
//   than the sink's lost its last ~10 frames (ending in a step), and a
//   resume after Pause was off by a few frames or repeated ~3 ms. At the
//   sink's rate the end is heard whole and the heard frame is exact. A
//   stream moved to a sink at another rate is converted by the server.
// - A start is sample-exact at the speaker: PulseAudio starts a stream a
//   little way into its first frames (up to 2.5 ms, measured), so 3 ms of
//   silence go first.
// - The end of a file is heard to its last sample: the stream is drained,
//   and ended() turns true once the server has played it out.
// - A start from the first frame has no ramp (the feed ramps only a resume).
// - The stream says who it is (application "Corvane", icon "corvane",
//   role music, media.name the file's name) and goes wherever the server
//   routes it: no fixed device, so a moved stream or a new default sink
//   keeps playing. Its volume is the stream's own in the server.
// - Paused, stopped, ended or closed: corked or gone, no wake-ups.
// - A server that is missing, dies, freezes or loses its sink costs a
//   bounded wait at most (about a second) and never a crash; the next
//   start() connects afresh.
//
// Threads: the Output methods run on the engine thread and take the main
// loop's lock; the main loop's thread writes into the stream from its
// callbacks. heardFrame() is lock-free.

#include "media/output/heard_clock.h"
#include "media/output/output.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;
struct pa_mainloop_api;

namespace corvane::media {

class PulseOutput final : public Output {
  public:
    PulseOutput();
    ~PulseOutput() override;

    // Starts the main loop and connects to the server.
    void prepare() override;
    bool start(const OutputStream& stream, Feed& feed, std::string& why) override;
    void halt(Halt how) override;
    void close() override;
    bool isOpen() const override;
    void fed() override;
    bool ended() const override { return ended_.load(std::memory_order_acquire); }
    bool lost() const override { return lost_.load(std::memory_order_acquire); }
    std::int64_t heardFrame() const override { return heard_.now(); }
    void setVolume(float volume) override;
    double heldSeconds() const override;
    // The default sink's rate (connects to the server if need be).
    int nativeRate() override;

    // After a failed start() or prepare(): true when no server answered at its address at
    // all (nothing listening there), so another output may be tried; false
    // when a server is there but could not play (no sink, frozen, refused).
    bool unreachable() const { return unreachable_; }

  private:
    // Engine thread, without the lock: the main loop, made and started once.
    bool startLoop(std::string& why);
    // All below run with the main loop's lock held.
    bool connect(std::string& why);
    bool openStream(const OutputStream& stream, std::string& why);
    void dropStream();
    void dropContext();
    bool waitFor(const std::function<bool()>& done, int ms);
    bool finish(pa_operation* op, int ms);
    bool refreshTiming(int ms);
    bool waitHeard(std::int64_t frame, int ms);
    void topUp(std::int64_t burst);
    void publish();
    void released();
    void startDrain();
    void checkEnd();
    void failed();
    void stopEnding();
    void applyVolume();
    void writeSilence(std::int64_t frames);
    std::int64_t readIndex() const;
    std::int64_t nextUnread();
    std::int64_t frames(double seconds) const;
    std::int64_t streamHeard() const;
    std::int64_t toFrames(std::uint64_t usec) const;
    std::int64_t sourceOf(std::int64_t streamFrame) const;

    static void onContextState(pa_context* c, void* self);
    static void onStreamState(pa_stream* s, void* self);
    static void onWrite(pa_stream* s, std::size_t bytes, void* self);
    static void onLatency(pa_stream* s, void* self);
    static void onTiming(pa_stream* s, int success, void* self);
    static void onSignal(pa_stream* s, int success, void* self);
    static void onDrained(pa_stream* s, int success, void* self);
    static void onEndTiming(pa_stream* s, int success, void* self);
    static void onEndTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onTimeout(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);

    pa_threaded_mainloop* loop_ = nullptr; // engine thread creates and frees it
    pa_mainloop_api* api_ = nullptr;

    // Guarded by the main loop's lock.
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_operation* drain_ = nullptr;
    pa_operation* timing_ = nullptr; // a timing update asked for by a write
    pa_time_event* endTimer_ = nullptr;
    Feed* feed_ = nullptr; // the feed being sounded, while started
    bool started_ = false; // the write callback may take frames from feed_
    bool corked_ = false;
    bool rewinds_ = true;   // the server re-renders sound it has already taken (PulseAudio does)
    bool timedOut_ = false; // waitFor()'s deadline passed
    bool endHeard_ = false; // endTimer_ marks the last frame heard (else it looks again)
    AudioFormat format_{};
    std::size_t frameBytes_ = 0;
    std::int64_t written_ = 0;    // stream frames written (the server's write index)
    std::int64_t contentEnd_ = 0; // one past the last frame of the feed's sound written
    std::int64_t fadeEnd_ = 0;    // one past the last fade written
    std::int64_t seekNext_ = -1;  // where the next write goes, when not after the last
    std::int64_t streamBase_ = 0; // the stream frame where the feed's sourceBase_ sounds
    std::int64_t sourceBase_ = 0;
    bool restarting_ = false; // a restart's fade is written; start() sounds the feed after it
    std::int64_t cycle_ = 0;  // the server's graph cycle, frames, as last seen (servers that cannot re-render)
    float volume_ = 1.0f;
    std::vector<float> fade_;

    // Engine thread only.
    bool unreachable_ = false;

    std::atomic<bool> ended_{false}; // main loop thread sets, engine reads
    std::atomic<bool> lost_{false};
    HeardClock heard_;
};

} // namespace corvane::media
