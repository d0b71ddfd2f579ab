#pragma once
// FdReader: what the decoder libraries read a file through, by callbacks
// of their own shape. pread keeps the fd's own offset out of it, so one fd
// may serve a probe and a source at once.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane::media {

struct FdReader {
    int fd = -1;
    std::int64_t pos = 0;

    // Bytes read, 0 at the end (errno 0), -1 on an error (errno set).
    long read(void* buffer, std::size_t bytes)
    {
        for (;;) {
            const ssize_t n = ::pread(fd, buffer, bytes, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0)
                pos += n;
            if (n == 0)
                errno = 0;
            return static_cast<long>(n);
        }
    }

    // SEEK_SET, SEEK_CUR or SEEK_END; false (and no move) for one before
    // the start or another `whence`.
    bool seek(std::int64_t offset, int whence)
    {
        std::int64_t base = 0;
        if (whence == SEEK_CUR) {
            base = pos;
        } else if (whence == SEEK_END) {
            struct stat st {};
            if (::fstat(fd, &st) != 0)
                return false;
            base = st.st_size;
        } else if (whence != SEEK_SET) {
            return false;
        }
        if (offset < -base)
            return false;
        pos = base + offset;
        return true;
    }
};

} // namespace corvane::media
