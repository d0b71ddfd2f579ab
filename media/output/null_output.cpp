#include "media/output/null_output.h"

#include "media/feed.h"

#include <algorithm>

namespace corvane::media {

bool NullOutput::open(const AudioFormat& format, Feed& feed, std::string&)
{
    feed_ = &feed;
    format_ = format;
    open_.store(true, std::memory_order_release);
    return true;
}

void NullOutput::close()
{
    open_.store(false, std::memory_order_release);
}

void NullOutput::pull(float* out, int frames, int channels)
{
    if (isOpen())
        feed_->render(out, frames);
    else
        std::fill(out, out + static_cast<std::size_t>(frames) * channels, 0.0f);
}

}  // namespace corvane::media
