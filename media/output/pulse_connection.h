#pragma once
// PulseConnection: libpulse's threaded main loop and one context connected
// to the sound server, as PulseOutput uses them: the connection setup in one
// function (connect()), the server's own description in one place
// (server()), and waits on the main loop that end at a deadline.
//
// Threads: the owner (the engine thread) creates it and calls every method
// with the main loop's lock held (see Locked), except ensureLoop() and the
// destructor, which take it themselves. The main loop's thread runs the
// callbacks: onLost and onSinkInput run there, with the lock held.

#include <cstdint>
#include <functional>
#include <string>

struct pa_context;
struct pa_mainloop_api;
struct pa_operation;
struct pa_threaded_mainloop;

namespace corvane::media {

class PulseConnection {
  public:
    // What the server said of itself when the context connected.
    struct Server {
        std::string name;    // "pulseaudio", or "PulseAudio (on PipeWire ...)"
        bool rewinds = true; // re-renders what its sink has taken (PulseAudio; PipeWire cannot)
        std::string defaultSink;
    };

    // Holds the main loop's lock for a scope.
    class Locked {
      public:
        explicit Locked(pa_threaded_mainloop* loop);
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    PulseConnection() = default;
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Without the lock: starts the main loop's thread the first time.
    bool ensureLoop(std::string& why);
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_mainloop_api* api() const { return api_; }

    // Connects the context (if it is not ready already), learns what the
    // server is and subscribes to its sink inputs' changes. On failure
    // returns false with a short reason; unreachable() then says whether
    // nothing listened at the address at all.
    bool connect(std::string& why);
    void disconnect();
    bool ready() const;
    bool unreachable() const { return unreachable_; }
    pa_context* context() const { return context_; }
    const Server& server() const { return server_; }
    // The default sink's rate (the rate a new stream plays at there); 0
    // when there is none or no answer. Asked of the server once, then kept
    // until the server says its default sink changed.
    int defaultSinkRate();

    // Main loop's thread, lock held: the context failed (the server went away).
    std::function<void()> onLost;
    // Main loop's thread, lock held: the sink input with this index changed.
    std::function<void(std::uint32_t)> onSinkInput;

    // Waits on the main loop until `done` or `ms` passed; true when done.
    bool waitFor(const std::function<bool()>& done, int ms);
    // Waits for `op` to finish (cancels it at the deadline) and unrefs it.
    bool finish(pa_operation* op, int ms);
    // A callback for operations whose end finish() waits for.
    static void signal(void* self);

  private:
    bool queryServer();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    // Guarded by the main loop's lock.
    pa_context* context_ = nullptr;
    Server server_;
    int sinkRate_ = 0; // the default sink's rate as last asked, 0 once a change is told
    bool timedOut_ = false;
    bool unreachable_ = false;
};

} // namespace corvane::media
