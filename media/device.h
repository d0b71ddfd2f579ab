#pragma once
// Device: the media device the window carries as MMControl1. It is a Dispatch
// control with two writable text properties:
//
//   22  path          the file the next "Open" opens (bytes passed unchanged)
//   23  command word  one of "Close", "Open", "Play", "Pause", "Stop", "Prev"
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

#include <memory>
#include <string>

namespace corvane::media {

class Engine;
class Output;

class Device final : public Dispatch {
public:
    static constexpr DispId kPathId = 22;
    static constexpr DispId kCommandId = 23;

    // Plays through the system's sound output (SDL2 audio).
    Device();
    // Plays through `output` (for offline renders and tests).
    explicit Device(std::unique_ptr<Output> output);
    ~Device() override;  // stops the engine; the sound ends

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Status put(DispId id, const Variant& value) override;
    Status call(DispId id, std::span<const Variant> args, Variant* result) override;
    Status get(DispId id, Variant* out) override;

    // The path as bytes, exactly as the file system names the file; the
    // text write to id 22 comes here through QFile::encodeName. Tools that
    // hold raw bytes (a command line) use this, so names that are not valid
    // UTF-8 reach the file too. Same thread as put().
    void setPath(std::string bytes) { path_ = std::move(bytes); }

    // For tools and tests: blocks until every command written so far has been
    // carried out. Never used by the window.
    void waitIdle();

    Engine& engine() { return *engine_; }

private:
    std::unique_ptr<Engine> engine_;
    std::string path_;  // GUI thread: the path written last
};

}  // namespace corvane::media
