#pragma once
// The transport rules: what each command word does in each state, as one pure
// function. The engine carries the actions out; nothing here touches a file,
// a thread or the sound output.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::media {

enum class Command : std::uint8_t { Close, Open, Play, Pause, Stop, Prev };

// Events the engine reports back into the rules.
enum class Event : std::uint8_t {
    EndOfStream,  // the last frame has been played
    OutputLost,   // the sound output stopped on its own (server died, device gone)
    OpenFailed,   // the file named by the path could not be opened
    OutputFailed, // the sound output could not be opened for Play
};

// Exact spelling only ("Play", not "play" or " Play").
std::optional<Command> parseCommand(std::string_view word);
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
// output, drop the source, open a new one, go back to the first frame, start
// the output. Restart = fade out, back to the first frame, sound again from
// it, without closing the output.
enum Action : std::uint8_t {
    kNone = 0,
    kStopOutput = 1 << 0,
    kCloseSource = 1 << 1,
    kOpenSource = 1 << 2,
    kRewind = 1 << 3,
    kStartOutput = 1 << 4,
    kRestart = 1 << 5,
};

struct Step {
    State next;
    std::uint8_t actions; // Action bits
    friend bool operator==(const Step&, const Step&) = default;
};

Step transition(State state, Command command);
Step transition(State state, Event event);

} // namespace corvane::media
