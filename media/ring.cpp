#include "media/ring.h"

#include <algorithm>
#include <bit>

namespace corvane::media {

void Ring::resize(std::size_t minCapacity)
{
    const std::size_t cap = std::bit_ceil(std::max<std::size_t>(minCapacity, 1024));
    if (cap != buffer_.size())
        buffer_.assign(cap, 0.0f);
    mask_ = cap - 1;
    reset();
}

void Ring::reset()
{
    // Neither side runs now; whatever lets it run again (the output's start,
    // a mode change the reader acquires) publishes these stores.
    head_.store(0, std::memory_order_release);
    tail_.store(0, std::memory_order_release);
    end_.store(false, std::memory_order_release);
}

std::size_t Ring::Writer::writable() const
{
    const auto head = r_.head_.load(std::memory_order_relaxed);
    const auto tail = r_.tail_.load(std::memory_order_acquire);
    return r_.buffer_.size() - static_cast<std::size_t>(head - tail);
}

std::size_t Ring::Writer::write(const float* data, std::size_t n)
{
    n = std::min(n, writable());
    const auto head = r_.head_.load(std::memory_order_relaxed);
    const std::size_t at = head & r_.mask_;
    const std::size_t first = std::min(n, r_.buffer_.size() - at);
    std::copy_n(data, first, r_.buffer_.data() + at);
    std::copy_n(data + first, n - first, r_.buffer_.data());
    r_.head_.store(head + n, std::memory_order_release);
    return n;
}

std::size_t Ring::Reader::readable() const
{
    const auto head = r_.head_.load(std::memory_order_acquire);
    const auto tail = r_.tail_.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(head - tail);
}

std::size_t Ring::Reader::read(float* out, std::size_t n)
{
    n = std::min(n, readable());
    const auto tail = r_.tail_.load(std::memory_order_relaxed);
    const std::size_t at = tail & r_.mask_;
    const std::size_t first = std::min(n, r_.buffer_.size() - at);
    std::copy_n(r_.buffer_.data() + at, first, out);
    std::copy_n(r_.buffer_.data(), n - first, out + first);
    r_.tail_.store(tail + n, std::memory_order_release);
    return n;
}

bool Ring::Reader::drained() const
{
    // The end mark is stored after the last write, so once it is seen a
    // readable() of 0 really is the end.
    return r_.end_.load(std::memory_order_acquire) && readable() == 0;
}

}  // namespace corvane::media
