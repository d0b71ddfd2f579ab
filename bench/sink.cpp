/*
 * Records the left channel of a sink's monitor through two child processes and answers questions
 * about it by absolute frame index. The reader thread moves bytes from the pipe into left_ and
 * arrivals_ under the mutex, then publishes the new total in frames_, which waiters poll without
 * the lock. Queries that need frames still to come sleep 2 ms between looks, until the data is in
 * or their time is up. start() has to come first.
 */
#include "sink.h"

#include "sys.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace bench {

std::string SinkRecorder::sink()
{
    // A variable that is set but empty counts as unset.
    const char* s = std::getenv("CORVANE_SINK");
    return s && *s ? s : "corvane_sink";
}

SinkRecorder::~SinkRecorder()
{
    stop();
}

bool SinkRecorder::start()
{
    keepAlive_ = spawn({"pacat", "--raw", "--playback", "--latency-msec=" + std::to_string(keepAliveMs), "-d", sink(),
                        "--format=s16le", "--rate=48000", "--channels=2", "--client-name=keepalive"},
                       {.stdinPath = "/dev/zero"});
    int fds[2];
    // The pipe is made after the keeper is spawned, so the keeper does not inherit its write end
    // and hold it open.
    if (pipe(fds) != 0)
        return false;
    parec_ = spawn({"parec", "--raw", "--latency-msec=" + std::to_string(recordMs), "-d", sink() + ".monitor",
                    "--format=float32le", "--rate=48000", "--channels=2", "--client-name=recorder"},
                   {.stdoutFd = fds[1]});
    // parec has its own copy of the write end. With ours closed, its exit gives readLoop end of
    // file; otherwise the join in stop() would wait forever.
    close(fds[1]);
    pipe_ = fds[0];
    reader_ = std::thread([this] { readLoop(); });
    // Ready means a full second of frames (48000) came within 10 s. On false, whatever was started
    // stays until stop() or the destructor.
    return keepAlive_ > 0 && parec_ > 0 && waitUntil(kRate, 10);
}

// The recorder must end before the join, since that is what ends the reader's blocking read, and
// the pipe is closed only once no thread reads it. A second call finds nothing left to do, so the
// destructor can follow an explicit stop.
void SinkRecorder::stop()
{
    bench::stop(parec_, 15);
    bench::stop(keepAlive_, 15);
    parec_ = keepAlive_ = -1;
    if (reader_.joinable())
        reader_.join();
    if (pipe_ >= 0)
        close(pipe_);
    pipe_ = -1;
}

void SinkRecorder::readLoop()
{
    std::vector<char> buffer(1 << 16);
    std::vector<char> pending;
    for (;;) {
        const ssize_t n = read(pipe_, buffer.data(), buffer.size());
        if (n <= 0)
            return;
        // A read may end inside a frame. Of 20 bytes, 16 make two frames and the last 4 wait here
        // for the next read.
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
        const std::size_t frameBytes = 2 * sizeof(float);
        const std::size_t whole = pending.size() / frameBytes;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < whole; ++i) {
            float l;
            std::copy_n(pending.data() + i * frameBytes, sizeof l, reinterpret_cast<char*>(&l));
            left_.push_back(l);
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(whole * frameBytes));
        const std::int64_t total = base_ + std::int64_t(left_.size());
        arrivals_.push_back({total, Clock::now()});
        // Stored after the samples are in left_, so an index below frames() has already been
        // appended.
        frames_.store(total, std::memory_order_release);
    }
}

bool SinkRecorder::waitUntil(std::int64_t index, double timeout)
{
    const auto start = Clock::now();
    while (frames() < index) {
        if (secondsSince(start) > timeout)
            return false;
        sleepFor(0.002);
    }
    return true;
}

// Each pass resumes where the last one ended. Frames already dropped by forget() are passed over
// without a match.
std::int64_t SinkRecorder::firstAbove(std::int64_t from, float level, std::int64_t to)
{
    std::int64_t next = from;
    const auto start = Clock::now();
    while (next < to) {
        const std::int64_t have = std::min(frames(), to);
        {
            std::lock_guard lock(mutex_);
            for (; next < have; ++next)
                if (next >= base_ && std::fabs(left_[std::size_t(next - base_)]) > level)
                    return next;
        }
        // The time allowed is the length of the range plus 5 s: 96000 frames give 2 + 5 = 7 s.
        if (secondsSince(start) > double(to - from) / kRate + 5)
            return -1;
        sleepFor(0.002);
    }
    return -1;
}

std::vector<float> SinkRecorder::slice(std::int64_t from, std::int64_t to)
{
    // A timeout here is not an error: the range is cut to what is held, so the result may be
    // shorter than asked or empty.
    waitUntil(to);
    std::lock_guard lock(mutex_);
    from = std::max(from, base_);
    to = std::min(to, base_ + std::int64_t(left_.size()));
    if (from >= to)
        return {};
    return {left_.begin() + (from - base_), left_.begin() + (to - base_)};
}

std::int64_t SinkRecorder::frameAt(Clock::time_point t, double timeout)
{
    const auto start = Clock::now();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // The first block that arrived after t: its last frame was
            // rendered at about its arrival, the ones before it 1/rate apart.
            auto after = std::find_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.at >= t; });
            if (after != arrivals_.end()) {
                const double late = std::chrono::duration<double>(after->at - t).count();
                // If the block that brings the total to 96000 arrives 5 ms after t, the answer is
                // 96000 - 240 = 95760.
                return after->frames - std::int64_t(std::lround(late * kRate));
            }
        }
        if (secondsSince(start) > timeout)
            return frames();
        sleepFor(0.002);
    }
}

void SinkRecorder::forget(std::int64_t index)
{
    std::lock_guard lock(mutex_);
    // Limited to what has arrived, so an index in the future empties left_ and base_ stops at the
    // current total.
    const std::int64_t drop = std::min<std::int64_t>(index - base_, std::int64_t(left_.size()));
    if (drop <= 0)
        return;
    left_.erase(left_.begin(), left_.begin() + drop);
    base_ += drop;
    const auto old =
        std::find_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.frames >= base_; });
    arrivals_.erase(arrivals_.begin(), old);
}

} // namespace bench
