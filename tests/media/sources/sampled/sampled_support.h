#pragma once
// The sampled-decoder tests open a file the way the engine does: an fd
// handed to openSampled.

#include "media/sources/sampled.h"
#include "media/sources/source_support.h"

namespace corvane::media::testing {

inline OpenResult openPath(const QString& path)
{
    const int fd = openFd(path);
    return fd < 0 ? OpenResult::failed(OpenError::NotFound) : openSampled(fd);
}

} // namespace corvane::media::testing
