#include "media/output/system_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane::media {

SystemOutput::SystemOutput()
{
    if (const char* forced = std::getenv("CORVANE_OUTPUT")) {
        if (std::strcmp(forced, "pulse") == 0)
            choice_ = Choice::Pulse;
        else if (std::strcmp(forced, "alsa") == 0)
            choice_ = Choice::Alsa;
    }
}

void SystemOutput::setEvents(OutputEvents* events)
{
    Output::setEvents(events);
    pulse_.setEvents(events);
    alsa_.setEvents(events);
}

bool SystemOutput::start(const OutputStream& stream, Feed& feed, std::string& why)
{
    Output* now = active();
    if (now == &pulse_ && pulse_.isOpen())
        return pulse_.start(stream, feed, why);
    if (choice_ != Choice::Alsa) {
        // From nothing, or from the ALSA fallback: a server may have come.
        std::string pulseWhy;
        if (pulse_.start(stream, feed, pulseWhy)) {
            alsa_.close();
            active_.store(&pulse_, std::memory_order_release);
            return true;
        }
        why = pulseWhy;
        if (choice_ == Choice::Pulse || !pulse_.unreachable()) {
            alsa_.close();
            active_.store(nullptr, std::memory_order_release);
            return false;
        }
    }
    std::string alsaWhy;
    if (alsa_.start(stream, feed, alsaWhy)) {
        active_.store(&alsa_, std::memory_order_release);
        return true;
    }
    why = why.empty() ? alsaWhy : why + "; " + alsaWhy;
    active_.store(nullptr, std::memory_order_release);
    return false;
}

void SystemOutput::halt(Halt how)
{
    if (Output* now = active())
        now->halt(how);
}

void SystemOutput::close()
{
    pulse_.close();
    alsa_.close();
    active_.store(nullptr, std::memory_order_release);
}

bool SystemOutput::isOpen() const
{
    const Output* now = active();
    return now && now->isOpen();
}

void SystemOutput::fed()
{
    if (Output* now = active())
        now->fed();
}

bool SystemOutput::ended() const
{
    const Output* now = active();
    return now && now->ended();
}

bool SystemOutput::lost() const
{
    const Output* now = active();
    return now && now->lost();
}

std::int64_t SystemOutput::heardFrame() const
{
    const Output* now = active();
    return now ? now->heardFrame() : 0;
}

void SystemOutput::setVolume(float volume)
{
    pulse_.setVolume(volume);
    alsa_.setVolume(volume);
}

bool SystemOutput::mixerVolume(float* volume)
{
    Output* now = active();
    return now && now->mixerVolume(volume);
}

void SystemOutput::serve()
{
    if (Output* now = active())
        now->serve();
}

double SystemOutput::heldSeconds() const
{
    return std::max(pulse_.heldSeconds(), alsa_.heldSeconds());
}

} // namespace corvane::media
