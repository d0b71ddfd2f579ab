#include "media/modules/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace corvane::media {
namespace {

// The executable's folder, symbolic links resolved.
std::string executableDir()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// `relative` (leading "../" steps, then a path) below `dir`.
std::string below(std::string dir, std::string_view relative)
{
    while (relative.starts_with("../")) {
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos)
            break;
        dir.erase(slash);
        relative.remove_prefix(3);
    }
    return dir + "/" + std::string(relative);
}

bool matches(const ModuleEntry* e)
{
    return e && e->abi == kModuleAbi && e->resultSize == sizeof(OpenResult) && e->sourceSize == sizeof(Source) &&
           e->version && std::strcmp(e->version, CORVANE_MODULE_VERSION) == 0;
}

std::mutex loadMutex;
const ModuleEntry* midi = nullptr; // under loadMutex; never unloaded once set

// The MIDI module's table, loading it the first time; null while it cannot
// be loaded.
const ModuleEntry* loadMidi()
{
    std::lock_guard lock(loadMutex);
    if (midi)
        return midi;
    const std::string path = modulePath(kMidiModule);
    if (path.empty())
        return nullptr;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    using Entry = const ModuleEntry* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "corvane_module_entry"));
    const ModuleEntry* table = entry ? entry() : nullptr;
    if (!matches(table) || !table->openMidi) {
        ::dlclose(handle);
        return nullptr;
    }
    midi = table; // never unloaded: its sources hold its code
    return table;
}

} // namespace

std::string moduleDir()
{
    if (const char* dir = std::getenv(kModuleDirVariable); dir && *dir)
        return dir;
    // The installed folder relative to the executable's, not an absolute
    // path: `make install` lays the program out under PREFIX and the Debian
    // package under /usr (CPACK_PACKAGING_INSTALL_PREFIX), and `cmake
    // --install --prefix` picks the prefix after the build. Each puts
    // bin/corvane and lib/corvane/modules/ under the one prefix, so the
    // path from one to the other (CORVANE_MODULES_FROM_BIN, from
    // media/CMakeLists.txt) is right for all of them.
    const std::string exe = executableDir();
    if (exe.empty())
        return {};
    return below(exe, CORVANE_MODULES_FROM_BIN);
}

std::string modulePath(const char* name)
{
    const std::string dir = moduleDir();
    if (dir.empty())
        return {};
    std::string path = dir + "/" + name;
    return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
}

OpenResult openWithMidi(std::span<const std::uint8_t> file)
{
    const ModuleEntry* m = loadMidi();
    if (!m)
        return OpenResult::failed(OpenError::PartMissing);
    return m->openMidi(file);
}

} // namespace corvane::media
