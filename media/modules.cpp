#include "media/modules.h"

#include "media/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace corvane::media {
namespace {

// How many folders above the executable's own are looked at: enough for the
// deepest test executable of the build tree.
constexpr int kLevels = 8;

std::string executableDir()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

struct Loaded {
    std::mutex mutex;
    const ModuleEntry* entry = nullptr;
};

bool matches(const ModuleEntry* e)
{
    return e && e->abi == kModuleAbi && e->resultSize == sizeof(OpenResult) && e->sourceSize == sizeof(Source) &&
           e->version && std::strcmp(e->version, CORVANE_MODULE_VERSION) == 0;
}

// The module's table, loading it the first time; null while it cannot be
// loaded (tried again on the next call, so a repaired install needs no
// restart).
const ModuleEntry* load(const char* name, Loaded& loaded)
{
    std::lock_guard lock(loaded.mutex);
    if (loaded.entry)
        return loaded.entry;
    const std::string path = modulePath(name);
    if (path.empty())
        return nullptr;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    using Entry = const ModuleEntry* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "corvane_module_entry"));
    const ModuleEntry* table = entry ? entry() : nullptr;
    if (!matches(table)) {
        ::dlclose(handle);
        return nullptr;
    }
    loaded.entry = table;  // never unloaded: its sources hold its code
    return table;
}

Loaded midi;

}  // namespace

std::string modulePath(const char* name)
{
    std::string dir = executableDir();
    for (int level = 0; level < kLevels && !dir.empty(); ++level) {
        const std::string candidate = dir + "/" + kModuleDir + "/" + name;
        if (::access(candidate.c_str(), R_OK) == 0)
            return candidate;
        dir = dir.substr(0, dir.rfind('/'));
    }
    return {};
}

OpenResult openWithMidi(std::span<const std::uint8_t> file)
{
    const ModuleEntry* m = load(kMidiModule, midi);
    if (!m || !m->openMidi)
        return OpenResult::failed(OpenError::PartMissing);
    return m->openMidi(file);
}

}  // namespace corvane::media
