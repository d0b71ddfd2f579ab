/*
 * Moves decoded frames from a source into the feed's ring, block by block through a scratch
 * buffer. Without a source the operations find nothing to do, and a source's end is remembered so
 * that fill() stops asking until attach(), rewind() or refeed() clears it. A seek is seekSource()
 * and then refeed(), with no fill() between them, which could put frames from the new place behind
 * the old ones.
 */
#include "media/readahead.h"

#include <algorithm>

namespace corvane::media {

namespace {
constexpr std::int64_t kBlockFrames = 4096;
}

void ReadAhead::attach(Source* source, Feed* feed)
{
    source_ = source;
    feed_ = feed;
    ended_ = false;
    scratch_.assign(static_cast<std::size_t>(kBlockFrames) * static_cast<std::size_t>(feed->channels()), 0.0f);
}

void ReadAhead::detach()
{
    source_ = nullptr;
    feed_ = nullptr;
}

std::int64_t ReadAhead::fill(std::int64_t frames)
{
    if (!source_ || ended_)
        return 0;
    const auto channels = static_cast<std::size_t>(feed_->channels());
    auto writer = feed_->ring().writer();
    std::int64_t decoded = 0;
    // The ring counts samples, not frames: 8192 unread in stereo are 4096 frames.
    while (static_cast<std::int64_t>(writer.unread() / channels) < frames) {
        const auto room = static_cast<std::int64_t>(writer.writable() / channels);
        if (room == 0)
            break;
        const std::int64_t want = std::min(room, kBlockFrames);
        const std::int64_t got = source_->read(scratch_.data(), want);
        if (got > 0)
            writer.write(scratch_.data(), static_cast<std::size_t>(got) * channels);
        decoded += std::max<std::int64_t>(got, 0);
        // A short read counts as the end, and so does a negative result, which writes nothing.
        if (got < want) {
            ended_ = true;
            writer.markEnd();
            break;
        }
    }
    return decoded;
}

bool ReadAhead::rewind()
{
    if (!source_)
        return false;
    feed_->reset();
    ended_ = !source_->rewind();
    if (ended_)
        feed_->ring().writer().markEnd();
    return !ended_;
}

bool ReadAhead::seekSource(std::int64_t frame)
{
    if (!source_)
        return false;
    frame = std::max<std::int64_t>(0, frame);
    // A negative length sets no upper bound.
    if (const std::int64_t length = source_->length(); length >= 0)
        frame = std::min(frame, length);
    if (!source_->seek(frame))
        return false;
    sought_ = frame;
    return true;
}

void ReadAhead::refeed()
{
    if (!source_)
        return;
    feed_->reset(sought_);
    ended_ = false;
}

} // namespace corvane::media
