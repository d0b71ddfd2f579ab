/*
 * Passes calls on to an output that makeSystemOutput() builds on demand. Only start() and
 * heldSeconds() trigger the build; until it succeeds, the queries answer false or 0. Events and
 * volume set earlier are kept here and handed over at load.
 */
#include "media/output/loaded_output.h"

#include "media/modules.h"

namespace corvane::media {

LoadedOutput::LoadedOutput() = default;

LoadedOutput::~LoadedOutput()
{
    if (owned_)
        owned_->close();
}

Output* LoadedOutput::load() const
{
    if (Output* o = loaded())
        return o;
    owned_ = makeSystemOutput();
    if (!owned_)
        return nullptr;
    if (events_)
        owned_->setEvents(events_);
    // Without an earlier setVolume() the new output keeps its own starting volume.
    if (volumeSet_)
        owned_->setVolume(volume_);
    // Published last: the release store pairs with the acquire in loaded(), so heardFrame() on
    // another thread sees null or a fully set up output.
    inner_.store(owned_.get(), std::memory_order_release);
    return owned_.get();
}

void LoadedOutput::setEvents(OutputEvents* events)
{
    Output::setEvents(events);
    events_ = events;
    if (Output* o = loaded())
        o->setEvents(events);
}

bool LoadedOutput::start(const OutputStream& stream, Feed& feed, std::string& why)
{
    Output* o = load();
    if (!o) {
        why = std::string("the sound output module ") + kOutputModule + " cannot be loaded";
        return false;
    }
    return o->start(stream, feed, why);
}

void LoadedOutput::halt(Halt how)
{
    if (Output* o = loaded())
        o->halt(how);
}

void LoadedOutput::close()
{
    if (Output* o = loaded())
        o->close();
}

bool LoadedOutput::isOpen() const
{
    const Output* o = loaded();
    return o && o->isOpen();
}

void LoadedOutput::fed()
{
    if (Output* o = loaded())
        o->fed();
}

bool LoadedOutput::ended() const
{
    const Output* o = loaded();
    return o && o->ended();
}

bool LoadedOutput::lost() const
{
    const Output* o = loaded();
    return o && o->lost();
}

std::int64_t LoadedOutput::heardFrame() const
{
    const Output* o = loaded();
    // Must not call load(), which changes owned_ without a lock.
    return o ? o->heardFrame() : 0;
}

void LoadedOutput::setVolume(float volume)
{
    volume_ = volume;
    volumeSet_ = true;
    if (Output* o = loaded())
        o->setVolume(volume);
}

double LoadedOutput::heldSeconds() const
{
    // Asked when a file opens, before the first start: the module loads here.
    const Output* o = load();
    // After a failed load this gives 0.0, and start() tries the load again.
    return o ? o->heldSeconds() : 0.0;
}

}  // namespace corvane::media
