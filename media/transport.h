#pragma once
// The transport rules: what each command word does in each state, as one pure
// function. The engine carries the actions out; nothing here touches a file,
// a thread or the sound output.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::media {

// The window's six words, then Seek, which is no word: the desktop's media
// controls ask for it through Device::seek(), with the frame to go to.
enum class Command : std::uint8_t { Close, Open, Play, Pause, Stop, Prev, Seek };

// Events the engine reports back into the rules.
enum class Event : std::uint8_t {
    EndOfStream,  // the last frame has been played
    OutputLost,   // the sound output stopped on its own (server died, device gone)
    OpenFailed,   // the file named by the path could not be opened
    OutputFailed, // the sound output could not be opened for Play
    SeekRefused,  // the source cannot go to the frame a Seek asked for
};

// Exact spelling only ("Play", not "play" or " Play"); never Seek.
std::optional<Command> parseCommand(std::string_view word);
// The word, or "Seek" for the command that has none.
const char* commandName(Command c);

enum class State : std::uint8_t {
    Closed,  // no file open
    Stopped, // a file open, not sounding (also right after Open)
    Playing,
    Paused,
    Ended, // played to its last frame; the file stays open at its end
};
const char* stateName(State s);

// What the engine must do, in this order: fade the sound out and close the
// output (or, for a restart, fade it out and keep the output), drop the
// source, open a new one, go back to the first frame or to the frame a Seek
// asked for, start the output (a restart sounds again from where the
// rewind or the seek left it, ramping in after a seek).
enum Action : std::uint8_t {
    kNone = 0,
    kStopOutput = 1 << 0,
    kCloseSource = 1 << 1,
    kOpenSource = 1 << 2,
    kRewind = 1 << 3,
    kStartOutput = 1 << 4,
    kRestart = 1 << 5,
    kSeek = 1 << 6,
};

struct Step {
    State next;
    std::uint8_t actions; // Action bits
    friend bool operator==(const Step&, const Step&) = default;
};

Step transition(State state, Command command);
Step transition(State state, Event event);

} // namespace corvane::media
