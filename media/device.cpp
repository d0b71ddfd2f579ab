#include "media/device.h"

#include "media/engine.h"
#include "media/transport.h"

#include <QFile>

#include <cstdlib>
#include <mutex>
#include <set>

namespace corvane::media {

namespace {

// The devices alive now: a program that ends through std::quick_exit (the
// run time's end of program) runs no destructors, so the sound is faded out
// at the speaker from here first.
std::mutex liveMutex;
std::set<Engine*>& live()
{
    static auto* engines = new std::set<Engine*>; // never destroyed: used at quick_exit
    return *engines;
}

void fadeOutAtExit()
{
    std::lock_guard lock(liveMutex);
    for (Engine* engine : live())
        engine->shutdown(std::chrono::seconds(1));
}

void enlist(Engine* engine)
{
    static const bool registered = std::at_quick_exit(&fadeOutAtExit) == 0;
    (void)registered;
    std::lock_guard lock(liveMutex);
    live().insert(engine);
}

void delist(Engine* engine)
{
    std::lock_guard lock(liveMutex);
    live().erase(engine);
}

} // namespace

Device::Device(std::unique_ptr<Output> output) : engine_(std::make_unique<Engine>(std::move(output)))
{
    enlist(engine_.get());
}

Device::~Device()
{
    delist(engine_.get());
    // A sound server that hangs must not hang the program's end: after a
    // second the engine is left to the process exit instead of joined.
    if (!engine_->shutdown(std::chrono::seconds(1)))
        (void)engine_.release();
}

Status Device::put(DispId id, const Variant& value)
{
    if (id != kPathId && id != kCommandId)
        return Status::UnknownMember;
    if (!value.isText())
        return Status::WrongType;
    if (id == kPathId) {
        setPath(QFile::encodeName(value.text()).toStdString());
        return Status::Ok;
    }
    const auto command = parseCommand(value.text().toStdString());
    if (!command)
        return Status::InvalidValue;
    if (*command != Command::Open) {
        engine_->post(*command);
        return Status::Ok;
    }
    std::unique_ptr<Source> offered = std::move(offered_);
    if (offeredPath_ != path_)
        offered.reset();
    engine_->post(*command, path_, std::move(offered));
    return Status::Ok;
}

Status Device::call(DispId, std::span<const Variant>, Variant*)
{
    return Status::UnknownMember;
}

Status Device::get(DispId id, Variant*)
{
    return id == kPathId || id == kCommandId ? Status::NotReadable : Status::UnknownMember;
}

void Device::seek(std::int64_t frame)
{
    engine_->seek(frame);
}

void Device::setListener(DeviceListener listener)
{
    engine_->setListener(std::move(listener));
}

void Device::setReportsFailures(bool reports)
{
    engine_->setReportsFailures(reports);
}

void Device::offer(std::string path, std::unique_ptr<Source> opened)
{
    offeredPath_ = std::move(path);
    offered_ = std::move(opened);
}

void Device::prepare()
{
    engine_->prepare();
}

void Device::setVolume(double volume)
{
    engine_->setVolume(volume);
}

double Device::volume() const
{
    return engine_->volume();
}

std::int64_t Device::heardFrame() const
{
    return engine_->heardFrame();
}

State Device::state() const
{
    return engine_->state();
}

void Device::waitIdle()
{
    engine_->waitIdle();
}

} // namespace corvane::media
