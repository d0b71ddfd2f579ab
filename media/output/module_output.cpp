// The output module: SystemOutput with libpulse and libasound behind it.

#include "media/module.h"
#include "media/output/system_output.h"

namespace {

corvane::media::Output* makeOutput()
{
    return new corvane::media::SystemOutput;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const corvane::media::ModuleEntry* corvane_module_entry()
{
    static const corvane::media::ModuleEntry entry = [] {
        corvane::media::ModuleEntry e = corvane::media::makeModuleEntry();
        e.makeOutput = makeOutput;
        return e;
    }();
    return &entry;
}
