// The decoders module: libsndfile's formats and MPEG audio (media/module.h).

#include "media/module.h"
#include "media/sources/mp3.h"
#include "media/sources/sampled.h"

#include <fcntl.h>
#include <unistd.h>

namespace corvane::media {
namespace {

// MPEG audio by its first bytes; then libsndfile's formats; then MPEG audio
// behind junk, which libmpg123 finds and libsndfile does not.
OpenResult openFile(int fd, std::span<const std::uint8_t> head)
{
    if (looksLikeMpeg(head))
        return openMp3(fd, true);
    const int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    OpenResult result = openSampled(fd);
    if (result.error != OpenError::NotSound || spare < 0) {
        if (spare >= 0)
            ::close(spare);
        return result;
    }
    return openMp3(spare, false);
}

}  // namespace
}  // namespace corvane::media

extern "C" __attribute__((visibility("default"))) const corvane::media::ModuleEntry* corvane_module_entry()
{
    static const corvane::media::ModuleEntry entry = [] {
        corvane::media::ModuleEntry e = corvane::media::makeModuleEntry();
        e.openFile = corvane::media::openFile;
        return e;
    }();
    return &entry;
}
