#pragma once
// A lock-free single-producer single-consumer ring of float samples that
// keeps what was read until the reader lets it go: the reader may step back
// over samples it has read but not yet released (the sound an output has
// handed to the server but the listener has not heard), so a transport edge
// can rewrite them and a resume can play them again.
//
// The engine thread holds the Writer; the reading side (the output, one
// thread at a time) holds the Reader. resize() and reset() may be called only
// while neither side is in use.
//
// Positions are sample counts since the last reset().

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvane::media {

class Ring {
  public:
    explicit Ring(std::size_t minCapacity = 0) { resize(minCapacity); }

    // Not thread-safe: only while neither side is in use.
    void resize(std::size_t minCapacity);
    void reset();
    std::size_t capacity() const { return size_; }

    class Writer {
      public:
        explicit Writer(Ring& r) : r_(r) {}
        // Room left: the capacity less everything not yet released.
        std::size_t writable() const;
        // Samples written and not yet read.
        std::size_t unread() const;
        // Copies up to n samples; returns how many were copied.
        std::size_t write(const float* data, std::size_t n);
        // No more samples will follow until the next reset().
        void markEnd() { r_.end_.store(true, std::memory_order_release); }

      private:
        Ring& r_;
    };

    class Reader {
      public:
        explicit Reader(Ring& r) : r_(r) {}
        std::size_t readable() const;
        // Copies up to n samples out; returns how many were copied.
        std::size_t read(float* out, std::size_t n);
        // The position of the next sample read.
        std::uint64_t position() const { return r_.read_.load(std::memory_order_relaxed); }
        // The first sample not yet released.
        std::uint64_t kept() const { return r_.kept_.load(std::memory_order_relaxed); }
        // Moves the next read to `at`, between kept() and the last sample
        // written. False (nothing changes) outside that range.
        bool seek(std::uint64_t at);
        // Lets the writer reuse everything before `at` (clamped to what was read).
        void release(std::uint64_t at);
        // True once the writer marked the end and every sample was read.
        bool drained() const;
        // True once the writer marked the end (samples may still be left).
        bool endMarked() const { return r_.end_.load(std::memory_order_acquire); }

      private:
        Ring& r_;
    };

    Writer writer() { return Writer(*this); }
    Reader reader() { return Reader(*this); }

  private:
    // Not cleared: only written samples are read, and a fresh buffer's pages
    // are then touched as the sound fills it, not all at once at a start.
    std::unique_ptr<float[]> buffer_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    alignas(64) std::atomic<std::uint64_t> head_{0}; // samples written; owner: writer
    alignas(64) std::atomic<std::uint64_t> read_{0}; // next sample to read; owner: reader
    std::atomic<std::uint64_t> kept_{0};             // first sample not released; owner: reader
    std::atomic<bool> end_{false};                   // owner: writer
};

} // namespace corvane::media
