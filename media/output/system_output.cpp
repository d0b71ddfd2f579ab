/*
 * Stands in front of three outputs and passes the calls of one Output on to whichever was chosen.
 * start() makes the choice, from the environment or by asking what answers, and startServers()
 * covers PulseAudio and the fallback to ALSA. use() publishes the result in active_, which the
 * playback calls read; with none chosen they do nothing or answer false or 0. Events, volume and
 * close() go to the three alike, since a later start() may switch between them.
 */
#include "media/output/system_output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::media {

SystemOutput::SystemOutput()
{
    // Another value, or none, leaves Choice::Any and so the normal order.
    if (const char* forced = std::getenv("CORVANE_OUTPUT")) {
        if (std::strcmp(forced, "pipewire") == 0)
            choice_ = Choice::PipeWire;
        else if (std::strcmp(forced, "pulse") == 0)
            choice_ = Choice::Pulse;
        else if (std::strcmp(forced, "alsa") == 0)
            choice_ = Choice::Alsa;
    }
}

void SystemOutput::setEvents(OutputEvents* events)
{
    Output::setEvents(events);
    pipewire_.setEvents(events);
    pulse_.setEvents(events);
    alsa_.setEvents(events);
}

void SystemOutput::prepare()
{
    // Same order as start(), but active_ is left alone. A forced PipeWire is not asked first
    // whether it answers.
    if (choice_ == Choice::PipeWire || (choice_ == Choice::Any && PipeWireOutput::answers())) {
        pipewire_.prepare();
        return;
    }
    if (choice_ != Choice::Alsa) {
        pulse_.prepare();
        if (choice_ == Choice::Pulse || !pulse_.unreachable())
            return;
    }
    alsa_.prepare();
}

bool SystemOutput::start(const OutputStream& stream, Feed& feed, std::string& why)
{
    nothingAnswered_ = false;
    Output* now = active();
    // ALSA is left out on purpose: a start() while it is in use goes on to look for a server
    // again.
    if ((now == &pipewire_ || now == &pulse_) && now->isOpen())
        return now->start(stream, feed, why);
    if (choice_ == Choice::PipeWire || (choice_ == Choice::Any && PipeWireOutput::answers())) {
        // A PipeWire start that fails ends the attempt: PulseAudio and ALSA are closed, not tried
        // in its place.
        const bool ok = pipewire_.start(stream, feed, why);
        pulse_.dropSpare(); // prepared before a PipeWire daemon answered
        pulse_.close();
        alsa_.close();
        use(ok ? &pipewire_ : nullptr);
        return ok;
    }
    return startServers(stream, feed, why);
}

bool SystemOutput::startServers(const OutputStream& stream, Feed& feed, std::string& why)
{
    if (choice_ != Choice::Alsa) {
        // From nothing, or from the ALSA fallback: a server may have come.
        std::string pulseWhy;
        // An ALSA output still open from before is closed only once PulseAudio has started or
        // turns out to be reachable; otherwise it is started again below.
        if (pulse_.start(stream, feed, pulseWhy)) {
            alsa_.close();
            use(&pulse_);
            return true;
        }
        why = pulseWhy;
        // A server that is there but refuses the stream is a failure to report, not a reason to go
        // to ALSA. It did answer, so nothingAnswered_ becomes true here only for a forced
        // PulseAudio that is unreachable.
        if (choice_ == Choice::Pulse || !pulse_.unreachable()) {
            nothingAnswered_ = choice_ == Choice::Pulse && pulse_.unreachable();
            alsa_.close();
            use(nullptr);
            return false;
        }
    }
    std::string alsaWhy;
    if (alsa_.start(stream, feed, alsaWhy)) {
        use(&alsa_);
        return true;
    }
    why = why.empty() ? alsaWhy : why + "; " + alsaWhy;
    nothingAnswered_ = true;
    use(nullptr);
    return false;
}

void SystemOutput::use(Output* output)
{
    active_.store(output, std::memory_order_release);
    // A null output leaves said_ as it was, so PipeWire, then a failed start, then PipeWire again
    // is named once.
    if (!output || output == said_)
        return;
    said_ = output;
    const char* name = output == &pipewire_ ? "PipeWire" : output == &pulse_ ? "PulseAudio" : "ALSA";
    std::fprintf(stderr, "corvane: sound through %s\n", name);
}

void SystemOutput::halt(Halt how)
{
    if (Output* now = active())
        now->halt(how);
}

void SystemOutput::close()
{
    pipewire_.close();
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
    pipewire_.setVolume(volume);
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
    return std::max({pipewire_.heldSeconds(), pulse_.heldSeconds(), alsa_.heldSeconds()});
}

int SystemOutput::nativeRate()
{
    if (Output* now = active(); now && now->isOpen())
        return now->nativeRate();
    if (choice_ == Choice::PipeWire || (choice_ == Choice::Any && PipeWireOutput::answers()))
        return pipewire_.nativeRate();
    if (choice_ == Choice::Alsa)
        return alsa_.nativeRate();
    const int rate = pulse_.nativeRate();
    // unreachable() is asked after nativeRate() has tried the server. One that is reachable but
    // gives no rate has its 0 or less returned as it is, without asking ALSA, whose device start()
    // would not use either.
    if (rate > 0 || choice_ == Choice::Pulse || !pulse_.unreachable())
        return rate;
    return alsa_.nativeRate();
}

} // namespace corvane::media
