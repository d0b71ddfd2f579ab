#pragma once
// A lock-free single-producer single-consumer ring of float samples. The
// engine thread holds the Writer, the audio side holds the Reader; each
// handle is used by one thread only. reset() may be called only while no
// thread uses either handle (the output closed, or the reader muted and
// acknowledged).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::media {

class Ring {
public:
    explicit Ring(std::size_t minCapacity = 0) { resize(minCapacity); }

    // Not thread-safe: only while neither side is in use.
    void resize(std::size_t minCapacity);
    void reset();
    std::size_t capacity() const { return buffer_.size(); }

    class Writer {
    public:
        explicit Writer(Ring& r) : r_(r) {}
        std::size_t writable() const;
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
    std::vector<float> buffer_;
    std::size_t mask_ = 0;
    alignas(64) std::atomic<std::uint64_t> head_{0};  // written samples; owner: writer
    alignas(64) std::atomic<std::uint64_t> tail_{0};  // read samples; owner: reader
    std::atomic<bool> end_{false};                     // owner: writer
};

}  // namespace corvane::media
