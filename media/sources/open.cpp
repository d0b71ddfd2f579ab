// Checks the path, then chooses the decoder for a file from its first bytes.

#include "media/modules/module.h"
#include "media/sources/midi.h"
#include "media/sources/mp3.h"
#include "media/sources/ogg.h"
#include "media/sources/sampled.h"
#include "media/sources/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace corvane::media {

namespace {

constexpr off_t kMaxMidiBytes = 64 << 20;

OpenError fromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return OpenError::NotFound;
    case EACCES:
    case EPERM:
        return OpenError::NotAllowed;
    case EISDIR:
        return OpenError::Folder;
    case ENXIO:
    case ENODEV:
    case EWOULDBLOCK:
        return OpenError::NotAFile;
    default:
        return OpenError::Unreadable;
    }
}

bool readAll(int fd, std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return done > 0;
}

// The file behind `fd` (owned) whose first bytes are `head`: Ogg Vorbis and
// Opus, and MPEG audio, by their first bytes; then libsndfile's formats; then
// MPEG audio behind junk, which libmpg123 finds and libsndfile does not.
OpenResult openDecoded(int fd, std::span<const std::uint8_t> head)
{
    if (const OggCodec codec = oggCodecOf(head); codec != OggCodec::None)
        return openOgg(fd, codec);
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

} // namespace

OpenResult openSource(const std::string& path)
{
    if (path.empty())
        return OpenResult::failed(OpenError::NoPath);
    // O_NONBLOCK: opening a FIFO with no writer or a device must not hang.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return OpenResult::failed(fromErrno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return OpenResult::failed(S_ISDIR(st.st_mode) ? OpenError::Folder : OpenError::NotAFile);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (st.st_size == 0) {
        ::close(fd);
        return OpenResult::failed(OpenError::Empty);
    }

    // Enough for the Ogg decoder to see past a multiplexed stream's first pages.
    std::vector<std::uint8_t> head(kOggHeadBytes);
    if (!readAll(fd, head)) {
        const int error = errno;
        ::close(fd);
        return OpenResult::failed(error ? fromErrno(error) : OpenError::Unreadable);
    }
    OpenResult result;
    if (looksLikeMidi(head)) {
        if (st.st_size > kMaxMidiBytes) {
            ::close(fd);
            return OpenResult::failed(OpenError::TooLarge);
        }
        std::vector<std::uint8_t> file(static_cast<std::size_t>(st.st_size));
        const bool ok = readAll(fd, file);
        ::close(fd);
        if (!ok)
            return OpenResult::failed(OpenError::Unreadable);
        result = openWithMidi(file);
    } else {
        result = openDecoded(fd, head);
    }
    if (result.source) {
        if (OpenResult refused = refusalFor(result.source->format()); refused.error != OpenError::None)
            return refused;
    } else if (result.error == OpenError::None) {
        result = OpenResult::failed(OpenError::NotSound);
    }
    return result;
}

} // namespace corvane::media
