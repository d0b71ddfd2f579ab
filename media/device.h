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
// path and the reason; see setReportsFailures) and leaves nothing open; the
// write still succeeds. A Play that finds no sound output is reported on
// stderr too, and, when no server and no device answered at all, as one
// NoOutput event for that Play; the file stays open and the next Play tries
// again.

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
        NoOutput,      // a Play found no sound server and no device to play to: reason says so
        VolumeChanged, // the desktop's mixer (or the server's restored setting) made the volume `volume`
    };
    Kind kind = Kind::StateChanged;
    State state = State::Closed; // the state once the event has happened
    std::string path;            // Opened, OpenFailed: the path as bytes
    std::string reason;          // OpenFailed, NoOutput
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

    // Goes to `frame` of the open file (clamped to 0 and to its length where
    // that is known), beside the command words: for the desktop's media
    // controls; the window has no way to ask for it. While playing, the
    // sound fades out and sounds again from there, fading in; while paused it
    // stays paused there, and a second Pause resumes from there; otherwise
    // (stopped, at the end, nothing open) nothing happens, for Play starts
    // from the first frame. A source that cannot seek changes nothing. At
    // once, heardFrame() says `frame` while playing or paused. Queued like
    // a word, in order with them; same thread as put().
    void seek(std::int64_t frame);

    // The listener for DeviceEvents; set it before the first put(), from the
    // same thread. Empty by default.
    void setListener(DeviceListener listener);
    // Before the first put(): false leaves the stderr line for a file that
    // cannot play to the owner, who hears of it by OpenFailed. True by default.
    void setReportsFailures(bool reports);

    // A file already opened by openSource() off the GUI thread (a probe),
    // whose name as bytes is `path`: the next "Open" of exactly that path
    // takes it instead of opening the file a second time; an "Open" of any
    // other path drops it. Same thread as put().
    void offer(std::string path, std::unique_ptr<Source> opened);

    // Once the window is painted: the output loads what it needs and
    // connects to the sound server in the background (Output::prepare()),
    // so that the first file sounds as quickly as a later Play. Never
    // waits; same thread as put().
    void prepare();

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
    // GUI thread: what offer() gave, until the next "Open".
    std::string offeredPath_;
    std::unique_ptr<Source> offered_;
};

} // namespace corvane::media
