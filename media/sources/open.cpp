// Chooses the decoder for a file from its first bytes.

#include "media/sources/midi.h"
#include "media/sources/sampled.h"
#include "media/sources/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane::media {

namespace {

constexpr off_t kMaxMidiBytes = 64 << 20;

OpenResult refuse(std::string why)
{
    return {nullptr, std::move(why)};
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

}  // namespace

OpenResult openSource(const std::string& path)
{
    if (path.empty())
        return refuse("no file was chosen");
    // O_NONBLOCK: opening a FIFO with no writer or a device must not hang.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return refuse(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "it is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (st.st_size == 0) {
        ::close(fd);
        return refuse("the file is empty");
    }

    std::vector<std::uint8_t> head(16);
    readAll(fd, head);
    OpenResult result;
    if (looksLikeMidi(head)) {
        if (st.st_size > kMaxMidiBytes) {
            ::close(fd);
            return refuse("MIDI file too large");
        }
        std::vector<std::uint8_t> file(static_cast<std::size_t>(st.st_size));
        const bool ok = readAll(fd, file);
        ::close(fd);
        if (!ok)
            return refuse(std::strerror(errno ? errno : EIO));
        result = openMidi(file);
    } else {
        result = openSampled(fd, path);
    }
    if (result.source) {
        const AudioFormat f = result.source->format();
        if (f.rate < kMinRate || f.rate > kMaxRate || f.channels < 1 || f.channels > kMaxChannels)
            return refuse("unsupported sample rate or channel count");
    } else if (result.reason.empty()) {
        result.reason = "not a sound file Corvane can play";
    }
    return result;
}

}  // namespace corvane::media
