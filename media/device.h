#pragma once
// Device: the media device the window carries as MMControl1. It is a Dispatch
// control with two writable text properties (commands.h):
//
//   kPathId     the file the next "Open" opens (bytes passed unchanged)
//   kCommandId  one of "Close", "Open", "Play", "Pause", "Stop", "Prev"
//
// Any other identifier, a non-text value or any other word fails with a
// Status and changes nothing. Reads and calls fail with UnknownMember.
//
// Threads: put() is called from one thread (the GUI thread). It only parses
// the word and queues it for the engine thread; it never waits for file I/O,
// decoding or the sound server. Commands take effect in the order written.
// A file that cannot be played is reported on stderr (one line naming the
// path and the reason) and leaves nothing open; the write still succeeds.

#include "host/dispatch.h"
#include "media/commands.h"
#include "media/sources/source.h"
#include "media/transport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane::media {

class Engine;
class Output;

// What the device tells its owner about the open file and its sound.
struct DeviceEvent {
    enum class Kind : std::uint8_t {
        Opened,        // "Open" opened `path`: format, tags and length are set
        OpenFailed,    // "Open" could not open `path`: reason says why, in plain words
        StateChanged,  // the transport state became `state` (a command, or the sound ending)
        VolumeChanged, // the desktop's mixer (or the server's restored setting) made the volume `volume`
    };
    Kind kind = Kind::StateChanged;
    State state = State::Closed; // the state once the event has happened
    std::string path;            // Opened, OpenFailed: the path as bytes
    std::string reason;          // OpenFailed
    AudioFormat format{};        // Opened
    Tags tags;                   // Opened
    std::int64_t length = -1;    // Opened: frames, -1 when unknown
    double volume = 1.0;         // VolumeChanged
};

// Called on the engine thread, in the order things happen. It must return
// at once and must not call back into the device: post what it needs to the
// thread that owns the window (QMetaObject::invokeMethod, queued).
using DeviceListener = std::function<void(const DeviceEvent&)>;

class Device final : public Dispatch {
  public:
    // Plays through the system's sound output (PulseAudio, else ALSA: see
    // output/system_output.h).
    Device();
    // Plays through `output` (for offline renders and tests).
    explicit Device(std::unique_ptr<Output> output);
    // Stops the engine; the sound fades out at the speaker. A program that
    // ends through std::quick_exit (the run time's end of program) fades
    // out every live device's sound the same way first.
    ~Device() override;

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Status put(DispId id, const Variant& value) override;
    Status call(DispId id, std::span<const Variant> args, Variant* result) override;
    Status get(DispId id, Variant* out) override;

    // The path as bytes, exactly as the file system names the file; the
    // text write to kPathId comes here through QFile::encodeName. Tools that
    // hold raw bytes (a command line) use this, so names that are not valid
    // UTF-8 reach the file too. Same thread as put().
    void setPath(std::string bytes) { path_ = std::move(bytes); }

    // The listener for DeviceEvents; set it before the first put(), from the
    // same thread. Empty by default.
    void setListener(DeviceListener listener);

    // The volume of the sound, 0 (silent) to 1 (as decoded, the default),
    // kept across files. The output applies it in the sound server, so the
    // desktop's volume control shows the same figure; until it is set, a new
    // stream keeps the volume the server restores for the program. A change
    // made in the desktop's mixer comes back as VolumeChanged. Any thread;
    // never blocks.
    void setVolume(double volume);
    double volume() const;

    // Where the listener is in the open file: the frame last heard (0 when
    // nothing is open). Any thread; never blocks.
    std::int64_t heardFrame() const;

    // The transport state as the engine last left it. Any thread.
    State state() const;

    // For tools and tests: blocks until every command written so far has been
    // carried out. Never used by the window.
    void waitIdle();

    Engine& engine() { return *engine_; }

  private:
    std::unique_ptr<Engine> engine_;
    std::string path_; // GUI thread: the path written last
};

} // namespace corvane::media
