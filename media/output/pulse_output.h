#pragma once
// PulseOutput: the sound through a PulseAudio server (PipeWire's
// pipewire-pulse serves the same protocol), on libpulse's asynchronous API
// with its threaded main loop (pulse_connection.h). Where a rewrite starts
// and how long to wait are the plan's (pulse_plan.h); this class takes the
// timing snapshots and carries the plan out.
//
// What it promises at the speaker:
// - While playing, the server holds about 2 s and asks for more in large
//   blocks, so the process wakes a few times a second.
// - halt(Fade) fades out what the listener hears: the queued sound is
//   rewritten from a little past the frame being heard with a 5 ms fade of
//   the frames that would have come next, the short tail plays out (it is
//   never dropped), and only then is the stream corked. On PulseAudio the
//   fade starts a margin past the frame heard that follows the server's
//   measured round trips (pulse_plan.h): silent some 15 ms after the word
//   on an idle machine, later on a busy one, never with a click.
// - On a PipeWire server through its PulseAudio service (when this output
//   is picked there) an edge is slower but never clicks: that service reads
//   a graph cycle at a time and cannot re-render, so the fade starts at a
//   cycle it has not read yet (silent three to four cycles after the word).
// - The frames queued but not heard stay in the feed, so a resume goes on
//   exactly where the fade ended. halt(Restart) writes the fade and lets
//   the restarted sound follow it in the stream.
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
// - The heard frame is the server's read index less its sink's latency, as
//   each timing reply says, and runs on from there only while the read
//   index moves (a sink that wakes from suspension reads before it says it
//   plays); it is right from the first start.
// - Never silent while started: a stream whose heard frame stands still
//   for more than 0.5 s past the server's latency, with sound queued, is
//   started again from the frame last heard (said once on stderr).
// - The end of a file is heard to its last sample: the stream is drained,
//   and ended() turns true once the server has played it out.
// - The stream says who it is (application "Corvane", icon "corvane",
//   role music, media.name the file's name) and goes wherever the server
//   routes it. Its volume is the stream's own in the server: the first
//   stream of a run takes the one the server restores for Corvane, unless
//   a client set one (setVolume()); later streams keep the last one known.
//   A change made in the desktop's mixer is told through mixerVolume().
// - prepare() opens a corked stream ahead of the first file, at the
//   default sink's rate in stereo (the format the engine feeds most files
//   in), with the lead-in silence already queued: the first start() at that
//   format only names it (media.name), writes and uncorks. It has never
//   sounded, so close() keeps it; any other format gets a stream of its
//   own. Until then the mixer lists it, corked, named "Playback", at the
//   volume the server restored for Corvane.
// - Paused, stopped, ended or closed: corked or gone, no wake-ups.
// - A server that is missing, dies, freezes or loses its sink costs a
//   bounded wait at most (about a second) and never a crash; the next
//   start() connects afresh.
//
// Threads: the Output methods run on the engine thread and take the main
// loop's lock; the main loop's thread writes into the stream from its
// callbacks (pulse_stream.cpp). heardFrame() and mixerVolume() are
// lock-free.

#include "media/output/heard_clock.h"
#include "media/output/output.h"
#include "media/output/pulse_connection.h"
#include "media/output/pulse_plan.h"
#include "media/output/stall_guard.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct pa_stream;
struct pa_operation;
struct pa_time_event;
struct pa_mainloop_api;

namespace corvane::media {

class PulseOutput final : public Output {
  public:
    PulseOutput();
    ~PulseOutput() override;

    bool start(const OutputStream& stream, Feed& feed, std::string& why) override;
    void halt(Halt how) override;
    void close() override;
    bool isOpen() const override;
    void fed() override;
    bool ended() const override { return ended_.load(std::memory_order_acquire); }
    bool lost() const override { return lost_.load(std::memory_order_acquire); }
    std::int64_t heardFrame() const override { return heard_.now(); }
    void setVolume(float volume) override;
    bool mixerVolume(float* volume) override;
    void serve() override;
    double heldSeconds() const override;
    // The default sink's rate (connects to the server if need be).
    int nativeRate() override;
    // Connects to the server ahead of the first start() and opens the spare
    // stream (above).
    void prepare() override;

    // Lets go of the spare stream too (close() keeps it), when another
    // output is to play.
    void dropSpare();

    // After a failed start() or prepare(): true when no server answered at its address at
    // all (nothing listening there), so another output may be tried; false
    // when a server is there but could not play (no sink, frozen, refused).
    bool unreachable() const { return link_.unreachable(); }

  private:
    using Clock = std::chrono::steady_clock;
    // PulseAudio starts a stream a little way into its first frames:
    // silence ahead of the sound keeps a file's first frame whole.
    static constexpr double kLeadSeconds = 0.003;

    // All below run with the main loop's lock held.
    // pulse_output.cpp: the engine's side.
    bool startLocked(const OutputStream& stream, Feed& feed, std::string& why);
    bool openStream(const OutputStream& stream, std::string& why, bool corked = false);
    void openSpare();
    bool takeSpare(const OutputStream& stream);
    void dropStream();
    void dropAll();
    pulseplan::Snapshot snapshot(double age = 0) const;
    bool refresh(pulseplan::Snapshot* s);
    void watchCycle(pulseplan::Snapshot* s);
    bool waitHeard(std::int64_t frame, int ms);
    void applyVolume();
    void writeSilence(std::int64_t frames);
    void haltUnanswered();
    std::int64_t frames(double seconds) const;
    std::int64_t toFrames(std::uint64_t usec) const;
    std::int64_t sourceOf(std::int64_t streamFrame) const;
    // pulse_stream.cpp: the main loop's side (also called by the engine).
    void topUp(std::int64_t burst);
    void publish(bool fresh = false);
    void released();
    void startDrain();
    void checkEnd();
    void failed();
    void stopEnding();
    void armGuard();
    void watchStall(const pulseplan::Snapshot& s);
    std::uint64_t playOutUsec() const;
    void askVolume();
    std::int64_t streamHeard() const;

    static void onStreamState(pa_stream* s, void* self);
    static void onWrite(pa_stream* s, std::size_t bytes, void* self);
    static void onLatency(pa_stream* s, void* self);
    static void onMoved(pa_stream* s, void* self);
    static void onTiming(pa_stream* s, int success, void* self);
    static void onSignal(pa_stream* s, int success, void* self);
    static void onDrained(pa_stream* s, int success, void* self);
    static void onEndTiming(pa_stream* s, int success, void* self);
    static void onEndTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
    static void onGuardTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);

    PulseConnection link_; // the engine thread creates the loop; the lock guards the context

    // Guarded by the main loop's lock.
    pa_stream* stream_ = nullptr;
    pa_operation* drain_ = nullptr;
    pa_operation* timing_ = nullptr; // a timing update asked for by a write or the guard
    pa_time_event* endTimer_ = nullptr;
    pa_time_event* guardTimer_ = nullptr;
    Feed* feed_ = nullptr; // the feed being sounded, while started
    bool started_ = false; // the write callback may take frames from feed_
    bool corked_ = false;
    bool spare_ = false;    // stream_ was opened by prepare() and has never sounded
    bool endHeard_ = false; // endTimer_ marks the last frame heard (else it looks again)
    AudioFormat format_{};
    std::size_t frameBytes_ = 0;
    std::int64_t written_ = 0;    // stream frames written (the server's write index)
    std::int64_t contentEnd_ = 0; // one past the last frame of the feed's sound written
    std::int64_t fadeEnd_ = 0;    // one past the last fade written
    std::int64_t seekNext_ = -1;  // where the next write goes, when not after the last
    std::int64_t streamBase_ = 0; // the stream frame where the feed's sourceBase_ sounds
    std::int64_t sourceBase_ = 0;
    bool restarting_ = false;     // a restart's fade is written; start() sounds the feed after it
    std::int64_t cycle_ = 0;      // the server's graph cycle, frames, as last seen (servers that cannot re-render)
    double slowest_ = 0;          // the slowest timing round trip lately, seconds (decays)
    Clock::time_point asked_;     // when timing_ was asked for
    Clock::time_point lastReply_; // when the last timing reply came
    std::int64_t lastRead_ = -1;  // the read index of the last timing reply
    // The stall guard's looks at the heard frame.
    stallguard::StallWatch stallWatch_;
    bool runningSeen_ = false;  // a reply since the start said the stream runs
    bool toldStall_ = false;    // the stall was said on stderr once in this run
    std::string name_;          // the stream's media.name, for a restart
    bool clientVolume_ = false; // a client set the volume in this run: it wins over a restored one
    bool knownVolume_ = false;  // volume_ is the stream's (a client's, or the server's as last told)
    float volume_ = 1.0f;
    std::vector<float> fade_;

    std::atomic<bool> ended_{false}; // main loop thread sets, engine reads
    std::atomic<bool> lost_{false};
    std::atomic<float> mixer_{-1.0f}; // the mixer's volume not yet told, or -1
    std::atomic<bool> stall_{false};  // main loop thread sets, serve() clears
    HeardClock heard_;
};

} // namespace corvane::media
