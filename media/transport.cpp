/*
 * Turns command words into Command values and works out, from a state and a command or event, the
 * next state and the action bits that go with it. Nothing is remembered between calls, so the
 * caller has to keep Step::next and pass it in as the state next time. Commands answer as if their
 * actions will succeed: Open gives Stopped and Play gives Playing at once, and a failure comes
 * back later as an event that corrects the state. A request that does not apply returns the same
 * state with kNone.
 */
#include "media/transport.h"

#include "media/commands.h"

namespace corvane::media {

namespace {
// Indexed by Command value, so the order must match the enumerators from Close (0) to Prev (5);
// Seek (6) would fall past the end.
constexpr std::string_view kWords[] = {kCloseWord, kOpenWord, kPlayWord, kPauseWord, kStopWord, kPrevWord};
}

std::optional<Command> parseCommand(std::string_view word)
{
    for (std::size_t i = 0; i < std::size(kWords); ++i)
        if (word == kWords[i])
            return static_cast<Command>(i);
    return std::nullopt;
}

const char* commandName(Command c)
{
    return c == Command::Seek ? "Seek" : kWords[static_cast<std::size_t>(c)].data();
}

const char* stateName(State s)
{
    switch (s) {
    case State::Closed:
        return "Closed";
    case State::Stopped:
        return "Stopped";
    case State::Playing:
        return "Playing";
    case State::Paused:
        return "Paused";
    case State::Ended:
        return "Ended";
    }
    return "?";
}

Step transition(State state, Command command)
{
    const bool sounding = state == State::Playing;
    // Pause has already stopped the output, so Close gives kStopOutput | kCloseSource (3) from
    // Playing but only kCloseSource (2) from Paused.
    const std::uint8_t halt = sounding ? kStopOutput : kNone;
    const bool open = state != State::Closed;

    switch (command) {
    case Command::Close:
        return {State::Closed, std::uint8_t(halt | (open ? kCloseSource : kNone))};
    case Command::Open:
        return {State::Stopped, std::uint8_t(halt | (open ? kCloseSource : kNone) | kOpenSource)};
    case Command::Play:
        if (state == State::Stopped || state == State::Paused)
            return {State::Playing, kStartOutput};
        return {state, kNone}; // already playing, at the end, or nothing open
    case Command::Pause:
        if (state == State::Playing)
            return {State::Paused, kStopOutput};
        if (state == State::Paused)
            return {State::Playing, kStartOutput}; // a second Pause resumes
        return {state, kNone};
    case Command::Stop:
        if (state == State::Playing || state == State::Paused)
            return {State::Stopped, halt};
        return {state, kNone};
    case Command::Prev:
        if (state == State::Playing)
            return {State::Playing, kRestart | kRewind};
        // Play is ignored in Ended, so Prev moves to Stopped, where Play works again.
        if (state == State::Ended)
            return {State::Stopped, kRewind};
        return {state, std::uint8_t(open ? kRewind : kNone)};
    case Command::Seek:
        // Stopped or at the end, Play starts from the first frame anyway.
        if (state == State::Playing)
            return {State::Playing, kRestart | kSeek};
        if (state == State::Paused)
            return {State::Paused, kSeek};
        return {state, kNone};
    }
    return {state, kNone};
}

Step transition(State state, Event event)
{
    switch (event) {
    case Event::EndOfStream:
        return state == State::Playing ? Step{State::Ended, kStopOutput} : Step{state, kNone};
    case Event::OutputLost:
        return state == State::Playing ? Step{State::Stopped, kStopOutput} : Step{state, kNone};
    // Unlike OutputLost, no kStopOutput here: the output never opened.
    case Event::OutputFailed:
        return state == State::Playing ? Step{State::Stopped, kNone} : Step{state, kNone};
    case Event::OpenFailed:
        return {State::Closed, kCloseSource};
    case Event::SeekRefused:
        return {state, kNone}; // the sound goes on as it was
    }
    return {state, kNone};
}

} // namespace corvane::media
