#include "media/output/null_output.h"

#include "media/feed.h"

#include <algorithm>

namespace corvane::media {

bool NullOutput::start(const OutputStream& stream, Feed& feed, std::string&)
{
    std::lock_guard lock(mutex_);
    feed_ = &feed;
    format_ = stream.format;
    started_ = true;
    ended_ = false;
    heard_.store(feed.position(), std::memory_order_relaxed);
    return true;
}

void NullOutput::halt(Halt)
{
    {
        std::lock_guard lock(mutex_);
        if (!started_)
            return;
        started_ = false;
        // What follows in pull() is the fade, then silence or (after a
        // restart) the sound from its first frame.
        tailChannels_ = feed_->channels();
        tail_.assign(static_cast<std::size_t>(feed_->fadeFrames()) * static_cast<std::size_t>(tailChannels_), 0.0f);
        const int got = feed_->renderFadeOut(tail_.data(), feed_->fadeFrames());
        tail_.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(tailChannels_));
        tailAt_ = 0;
        feed_->release(feed_->position());
        heard_.store(feed_->position(), std::memory_order_relaxed);
    }
    fed_.notify_all();
}

void NullOutput::close()
{
    {
        std::lock_guard lock(mutex_);
        started_ = false;
        ended_ = false;
        feed_ = nullptr;
    }
    fed_.notify_all();
}

bool NullOutput::isOpen() const
{
    std::lock_guard lock(mutex_);
    return feed_ != nullptr;
}

void NullOutput::fed()
{
    // Taken so that a pull() between its check and its wait cannot miss it.
    {
        std::lock_guard lock(mutex_);
    }
    fed_.notify_all();
}

bool NullOutput::ended() const
{
    std::lock_guard lock(mutex_);
    return ended_;
}

bool NullOutput::sounding() const
{
    std::lock_guard lock(mutex_);
    return started_ || tailAt_ < tail_.size();
}

AudioFormat NullOutput::format() const
{
    std::lock_guard lock(mutex_);
    return format_;
}

int NullOutput::pull(float* out, int frames, int channels)
{
    std::unique_lock lock(mutex_);
    int done = 0;
    auto put = [&](const float* from, int n, int fromChannels) {
        // A later Open may bring another layout: the render keeps its own
        // and plays other layouts as silence.
        float* to = out + static_cast<std::size_t>(done) * channels;
        if (fromChannels == channels)
            std::copy_n(from, static_cast<std::size_t>(n) * channels, to);
        else
            std::fill_n(to, static_cast<std::size_t>(n) * channels, 0.0f);
        done += n;
    };
    if (tailAt_ < tail_.size()) {
        const int left = static_cast<int>((tail_.size() - tailAt_) / tailChannels_);
        const int n = std::min(left, frames);
        put(tail_.data() + tailAt_, n, tailChannels_);
        tailAt_ += static_cast<std::size_t>(n) * tailChannels_;
    }
    bool endedNow = false;
    while (started_ && done < frames) {
        const int ch = feed_->channels();
        if (ch == channels) {
            // The render's own layout goes straight into its block.
            done += feed_->render(out + static_cast<std::size_t>(done) * channels, frames - done);
        } else {
            scratch_.resize(static_cast<std::size_t>(frames - done) * ch);
            put(scratch_.data(), feed_->render(scratch_.data(), frames - done), ch);
        }
        // What is pulled is heard: the feed may reuse it.
        feed_->release(feed_->position());
        heard_.store(feed_->position(), std::memory_order_relaxed);
        if (done < frames && feed_->atEnd()) {
            // The block ends with the sound's last frame.
            started_ = false;
            ended_ = true;
            endedNow = true;
            break;
        }
        if (done < frames) {
            // The engine is decoding the rest (render() asked it to).
            Feed* feed = feed_;
            fed_.wait(lock, [&] { return !started_ || feed_ != feed || feed->unread() > 0 || feed->atEnd(); });
        }
    }
    if (endedNow) {
        lock.unlock();
        changed();
        return done;
    }
    std::fill(out + static_cast<std::size_t>(done) * channels, out + static_cast<std::size_t>(frames) * channels, 0.0f);
    return frames;
}

} // namespace corvane::media
