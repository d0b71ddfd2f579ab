#pragma once
// PipeWireOutput: the sound straight into a PipeWire graph through
// libpipewire: a pw_stream whose process callback Corvane fills itself on
// each graph cycle, pulled from the feed, on PipeWire's realtime data
// thread; the connection, the stream's states and its drain run on a
// pw_thread_loop of our own ("corvane-sound").
//
// What it promises at the speaker:
// - The stream asks for the graph's own default cycle (node.latency set to
//   default.clock.quantum at default.clock.rate, as the server reports
//   them; 1024 frames at 48 kHz unless the desktop set another). It never
//   asks for a shorter one, so a music player alone does not make the whole
//   graph wake more often, nor a longer one, which would slow every edge;
//   another client may shorten the cycle (a call, a game) and the stream
//   then simply fills shorter cycles. The cost at an edge: the word waits
//   for the next cycle not yet handed to the graph (up to one cycle), and
//   the sink plays that cycle after the one it holds: silent within one to
//   two cycles and the 5 ms fade (as the bench times it at a null sink's
//   monitor, over the phases of the cycle a word comes at: 15 to 42 ms at
//   1024 frames, median 30, and 14 to 69 ms at 2048, median 43).
//   The stream keeps that one latency. A shorter one asked for at a word
//   (pw_stream_update_properties) does shorten the very next cycle, but the
//   switch is heard: the sound at the sink's monitor jumps where the
//   graph's cycle changes (steps of 0.14 at 1024 frames and 0.75 at 2048
//   in a tone of level 0.4, PipeWire 0.3.65). A longer one while playing
//   steadily would halve the data thread's wake-ups (one per cycle) and
//   cost every edge the longer cycle.
// - halt() renders the feed's 5 ms fade at once, on the engine thread, in
//   place of what the next cycle would have taken; the callback hands it
//   to the graph first, then silence. Nothing already handed is rewritten,
//   so nothing is lost or repeated: the feed's read head stays right after
//   the fade. halt(Fade) returns once the fade has been heard and the
//   stream is inactive (no cycles, no wake-ups); halt(Restart) returns at
//   once and the restarted sound follows the fade in the same cycle when
//   start() comes before the graph's next cycle, as it usually does (the
//   engine's rewind and first refill are far shorter than a cycle). A
//   cycle taken between the two hands the whole fade, then silence, and the
//   new sound comes in the next: a gap after a complete fade, never a cut.
//   (Keeping a cycle's more of the old sound ahead of the fade, so that no
//   such cycle is silent, cost every restart a whole cycle.)
// - A start from the first frame is whole (the feed ramps only a resume).
// - The end of a file is heard to its last sample: the last frames are
//   queued, the stream drains (pw_stream_flush(stream, true)), and once
//   the graph has taken them and its delay has passed ended() turns true
//   and the stream goes inactive.
// - The stream runs at the source's rate (PipeWire converts) unless the
//   engine converts to nativeRate(), the graph's rate, itself.
// - heardFrame() comes from pw_stream_get_time_n(): what was handed to the
//   graph, less what its converter holds and its delay to the device.
// - The stream says who it is (application "Corvane", icon "corvane",
//   media.role Music, media.name the file's name) and is not pinned to a
//   sink: it plays at the default sink, follows a new default, and goes
//   where the mixer moves it (node.dont-reconnect is off). Its volume is
//   the stream's own channel volume in the graph, on the cubic curve the
//   mixers show.
// - A daemon that dies, freezes or loses its sink costs a bounded wait at
//   most (the deadlines below, under a second) and never a crash: lost()
//   turns true and the next start() connects afresh.
//
// Threads and who owns what:
// - Engine thread: every Output method but heardFrame(); it creates and
//   frees the thread loop and takes the loop's lock for every call into
//   libpipewire.
// - Loop thread ("corvane-sound"): the core's and the stream's events,
//   with the loop's lock held.
// - Data thread (PipeWire's realtime thread, started from the engine thread
//   and named as it is): onProcess(); it takes mutex_ for the few stores
//   of a cycle and nothing else. The engine holds mutex_ only as
//   long as a halt's fade takes to render (microseconds).
// - heardFrame(): any thread, lock-free (HeardClock).

#include "media/output/heard_clock.h"
#include "media/output/output.h"
#include "media/output/stall_guard.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_stream_control;
struct pw_thread_loop;
struct spa_hook;
struct spa_source;

namespace corvane::media {

class PipeWireOutput final : public Output {
  public:
    PipeWireOutput();
    ~PipeWireOutput() override;

    bool start(const OutputStream& stream, Feed& feed, std::string& why) override;
    void halt(Halt how) override;
    void close() override;
    bool isOpen() const override { return stream_ != nullptr; }
    bool ended() const override { return ended_.load(std::memory_order_acquire); }
    bool lost() const override { return lost_.load(std::memory_order_acquire); }
    std::int64_t heardFrame() const override { return heard_.now(); }
    void setVolume(float volume) override;
    int nativeRate() override;
    // A stalled stream started again (the guard's finding).
    void serve() override;
    // Frames handed and not yet heard stay in the feed, for a restart.
    double heldSeconds() const override { return 0.25; }
    // The volume the mixer (or the session manager's restored setting) gave
    // the stream, once, when it is not the one setVolume() asked for.
    bool mixerVolume(float* volume) override;

    // Whether a PipeWire daemon answers on its socket ($PIPEWIRE_REMOTE, or
    // pipewire-0 in $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR): a plain
    // connect, without libpipewire. Any thread.
    static bool answers();

    // Callbacks from libpipewire (loop thread, or the data thread for
    // onProcess()); public only for the C event tables.
    void onProcess();
    void onStreamState(int state);
    void onControl(std::uint32_t id, const pw_stream_control* control);
    void onDrained();
    void onCoreInfo(const char* rate, const char* quantum);
    void onCoreDone(int seq);
    void onCoreError(std::uint32_t id, int res);
    void onEndHeard();
    void onGuard();

  private:
    enum class Mode : std::uint8_t {
        Idle,     // nothing to sound: silence
        Play,     // the callback takes frames from feed_
        Halted,   // the fade in fade_ goes out first, then silence
        Draining, // the feed's last frames are queued; the stream drains
    };
    // Where the feed's frames went in the stream: one entry per cycle.
    struct Span {
        std::int64_t stream = 0; // the stream frame where it starts
        std::int64_t feed = 0;   // the feed frame sounding there
        std::int64_t frames = 0; // frames of the feed's sound (the rest, silence)
    };

    // Engine thread, loop lock held.
    bool ensureLoop(std::string& why);
    bool connect(std::string& why);
    bool openStream(const OutputStream& stream, std::string& why);
    void dropStream();
    void dropCore();
    bool waitLoop(int ms, bool (PipeWireOutput::*done)() const);
    bool connected() const;
    bool streamSettled() const;
    void applyVolume();
    void setActive(bool on);
    void armGuard(bool on);
    void failed();

    // Data thread, mutex_ held.
    int fill(float* out, int frames, bool& drain);
    void publish(std::int64_t queuedStart, std::int64_t buffered, std::int64_t delay, std::int64_t atNs);
    std::int64_t feedAt(std::int64_t streamFrame) const;

    int haltWaitMs_ = 0; // engine thread: how long halt() waits for a cycle

    // Engine thread creates and frees them; the loop's lock guards their use.
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    std::unique_ptr<spa_hook> coreHook_;
    std::unique_ptr<spa_hook> streamHook_;
    spa_source* endTimer_ = nullptr; // on the loop: the end has been heard

    // Loop lock.
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    int syncSeq_ = -1; // the core sync asked for
    bool synced_ = false;
    int streamState_ = 0; // pw_stream_state
    bool active_ = false;
    bool drained_ = false;     // the stream has drained: a later start() opens a new one
    bool volumeShown_ = false; // our volume was set again once the stream first streamed
    bool dropping_ = false;    // our own disconnect: its state changes are no loss
    int graphRate_ = 0;        // default.clock.rate
    int graphQuantum_ = 0;     // default.clock.quantum
    AudioFormat format_{};
    float volume_ = 1.0f;    // engine thread writes (loop lock)
    bool volumeSet_ = false; // setVolume() was called: ours holds over a restored one (loop lock)

    // The stall guard (pipewire_guard.cpp).
    spa_source* guardTimer_ = nullptr;  // on the loop, armed while the stream is active (loop lock)
    stallguard::StallWatch stallWatch_; // loop lock: its looks at the heard frame
    std::string name_;                  // engine thread: the stream's media.name, for a restart
    bool toldStall_ = false;            // engine thread: the stall was said on stderr once
    std::atomic<bool> stall_{false};    // loop thread sets, serve() clears

    // mutex_: the engine thread and the data thread.
    std::mutex mutex_;
    std::condition_variable handed_; // the data thread has handed the fade to the graph
    pw_stream* live_ = nullptr;      // stream_, for the data thread
    Mode mode_ = Mode::Idle;
    Feed* feed_ = nullptr;
    std::vector<float> fade_;   // the halt's fade, sized by start()
    int fadeFrames_ = 0;        // frames of fade_ that hold the fade
    int fadeSent_ = 0;          // of those, handed to the graph
    int cycle_ = 0;             // frames the graph took in its last cycle
    std::int64_t fadeEnd_ = -1; // the stream frame after the fade, once handed
    std::int64_t written_ = 0;  // stream frames handed to the graph
    std::int64_t feedBase_ = 0; // the feed frame the next cycle starts at
    std::array<Span, 16> spans_{};
    std::size_t nextSpan_ = 0;
    std::int64_t heardStream_ = 0; // the stream frame heard at heardAtNs_
    std::int64_t heardAtNs_ = 0;   // CLOCK_MONOTONIC
    std::int64_t heardLag_ = 0;    // frames between handed and heard, as the last cycle said
    int channels_ = 2;
    int rate_ = 48000;

    std::atomic<bool> ended_{false};    // loop thread sets, engine reads
    std::atomic<bool> lost_{false};     // loop or engine thread sets, engine reads
    std::atomic<float> mixer_{1.0f};    // loop thread writes: the stream's volume as the mixer shows it
    std::atomic<bool> mixerNew_{false}; // loop thread sets, mixerVolume() clears
    HeardClock heard_;                  // written under mutex_
};

} // namespace corvane::media
