/*
 * Passes samples between two threads by three counts, kept_, read_ and head_, none ahead of the
 * next. The writer advances head_ and the reader moves the other two; masking a count gives its
 * place in the buffer. What one side stores with release the other loads with acquire, so samples
 * are in place before they are seen and copied out before they are overwritten.
 */
#include "media/ring.h"

#include <algorithm>
#include <bit>

namespace corvane::media {

void Ring::resize(std::size_t minCapacity)
{
    // A power of two lets a mask stand in for a modulo: 3000 becomes 4096, and 0 becomes 1024.
    const std::size_t cap = std::bit_ceil(std::max<std::size_t>(minCapacity, 1024));
    if (cap != size_) {
        buffer_.reset(); // the old one goes first: the two never add up
        buffer_ = std::make_unique_for_overwrite<float[]>(cap);
        size_ = cap;
    }
    mask_ = cap - 1;
    reset();
}

void Ring::reset()
{
    // Neither side runs now; whatever lets it run again (the output's start,
    // a lock the reader takes) publishes these stores.
    head_.store(0, std::memory_order_release);
    read_.store(0, std::memory_order_release);
    kept_.store(0, std::memory_order_release);
    end_.store(false, std::memory_order_release);
}

std::size_t Ring::Writer::writable() const
{
    const auto head = r_.head_.load(std::memory_order_relaxed);
    const auto kept = r_.kept_.load(std::memory_order_acquire);
    // With a size of 1024, head 1500 and kept 600, 124 places are free.
    return r_.size_ - static_cast<std::size_t>(head - kept);
}

// Can grow without a write, when Reader::seek() steps back.
std::size_t Ring::Writer::unread() const
{
    const auto head = r_.head_.load(std::memory_order_relaxed);
    const auto read = r_.read_.load(std::memory_order_acquire);
    return head > read ? static_cast<std::size_t>(head - read) : 0;
}

std::size_t Ring::Writer::write(const float* data, std::size_t n)
{
    n = std::min(n, writable());
    const auto head = r_.head_.load(std::memory_order_relaxed);
    const std::size_t at = head & r_.mask_;
    // The copy may wrap: 100 samples at place 1000 of 1024 go 24 to the end and 76 to the front.
    const std::size_t first = std::min(n, r_.size_ - at);
    std::copy_n(data, first, r_.buffer_.get() + at);
    std::copy_n(data + first, n - first, r_.buffer_.get());
    r_.head_.store(head + n, std::memory_order_release);
    return n;
}

std::size_t Ring::Reader::readable() const
{
    const auto head = r_.head_.load(std::memory_order_acquire);
    const auto read = r_.read_.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(head - read);
}

// Moves read_ alone, so the writer gains no room until release().
std::size_t Ring::Reader::read(float* out, std::size_t n)
{
    n = std::min(n, readable());
    const auto read = r_.read_.load(std::memory_order_relaxed);
    const std::size_t at = read & r_.mask_;
    const std::size_t first = std::min(n, r_.size_ - at);
    std::copy_n(r_.buffer_.get() + at, first, out);
    std::copy_n(r_.buffer_.get(), n - first, out + first);
    r_.read_.store(read + n, std::memory_order_release);
    return n;
}

bool Ring::Reader::seek(std::uint64_t at)
{
    const auto head = r_.head_.load(std::memory_order_acquire);
    // A position equal to head is allowed and leaves nothing to read.
    if (at < kept() || at > head)
        return false;
    r_.read_.store(at, std::memory_order_release);
    return true;
}

void Ring::Reader::release(std::uint64_t at)
{
    at = std::min(at, position());
    // A lower position is ignored: the writer may already have overwritten those samples.
    if (at > kept())
        r_.kept_.store(at, std::memory_order_release);
}

bool Ring::Reader::drained() const
{
    // The end mark is stored after the last write, so once it is seen a
    // readable() of 0 really is the end.
    return r_.end_.load(std::memory_order_acquire) && readable() == 0;
}

} // namespace corvane::media
