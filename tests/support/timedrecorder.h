#pragma once
// TimedRecorder: what arrives at a null sink, recorded from its monitor by a
// separate parec process (48 kHz stereo float, left channel kept), while a
// low-latency pacat stream of silence keeps the sink running (an idle null
// sink delivers nothing and starts late; with only slow clients it renders
// in large blocks). A reader thread stamps every block as it arrives, so
// that a moment on the test's clock maps to the frame the sink played then:
// frameAt(). Frame indices count from start().
//
// The sound server is $PULSE_SERVER's. One controlling thread uses it;
// start it a second or so before the sound under test starts.

#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class TimedRecorder {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kRate = 48000;

    // The latencies the keeper and the recorder ask for, in ms. Short ones
    // keep the monitor close to the truth; on PipeWire they also shorten
    // the graph's cycle, so a test of the cycle a desktop sets asks for
    // long ones (a 200 ms keeper and a 43 ms recorder ask for 2048 frames
    // or more, which shortens no desktop's cycle).
    static inline int keepAliveMs = 10;
    static inline int recordMs = 10;

    ~TimedRecorder() { stop(); }

    bool start(const QString& sink)
    {
        const std::string s = sink.toStdString();
        const std::string keep = "--latency-msec=" + std::to_string(keepAliveMs);
        const std::string record = "--latency-msec=" + std::to_string(recordMs);
        keepAlive_ = spawn({"pacat", "--raw", "--playback", keep, "-d", s, "--format=s16le", "--rate=48000",
                            "--channels=2", "--client-name=keepalive"},
                           "/dev/zero", -1);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        parec_ = spawn({"parec", "--raw", record, "-d", s + ".monitor", "--format=float32le", "--rate=48000",
                        "--channels=2", "--client-name=recorder"},
                       "/dev/null", fds[1]);
        ::close(fds[1]);
        pipe_ = fds[0];
        reader_ = std::thread([this] { readLoop(); });
        return keepAlive_ > 0 && parec_ > 0 && waitFrames(kRate / 2);
    }

    void stop()
    {
        for (pid_t* p : {&parec_, &keepAlive_}) {
            if (*p > 0) {
                ::kill(*p, SIGTERM);
                ::waitpid(*p, nullptr, 0);
                *p = -1;
            }
        }
        if (reader_.joinable())
            reader_.join();
        if (pipe_ >= 0)
            ::close(pipe_);
        pipe_ = -1;
    }

    std::int64_t frames() const { return frames_.load(std::memory_order_acquire); }

    // Waits until `more` frames have arrived beyond those there now.
    bool waitFrames(std::int64_t more, double timeoutSeconds = 10)
    {
        return waitUntil(frames() + more, timeoutSeconds);
    }
    bool waitUntil(std::int64_t frame, double timeoutSeconds = 10)
    {
        const auto began = Clock::now();
        while (frames() < frame) {
            if (Clock::now() - began > std::chrono::duration<double>(timeoutSeconds))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The frame the sink played at `t`: each block parec hands over ends with
    // the frame the sink rendered just before it arrived. Waits for the
    // first block after `t`; -1 when none came.
    std::int64_t frameAt(Clock::time_point t, double timeoutSeconds = 5)
    {
        const auto began = Clock::now();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                auto after =
                    std::find_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.at >= t; });
                if (after != arrivals_.end())
                    return after->frames - std::llround(std::chrono::duration<double>(after->at - t).count() * kRate);
            }
            if (Clock::now() - began > std::chrono::duration<double>(timeoutSeconds))
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The left channel over [from, to), waiting for it to arrive.
    std::vector<float> slice(std::int64_t from, std::int64_t to)
    {
        waitUntil(to);
        std::lock_guard lock(mutex_);
        from = std::clamp<std::int64_t>(from, 0, std::int64_t(left_.size()));
        to = std::clamp<std::int64_t>(to, from, std::int64_t(left_.size()));
        return {left_.begin() + from, left_.begin() + to};
    }

    // The first frame at or after `from` above `level`, waiting up to
    // `timeoutSeconds` for it; -1 when none came.
    std::int64_t waitAbove(std::int64_t from, float level, double timeoutSeconds = 10)
    {
        const auto began = Clock::now();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                for (std::int64_t i = from; i < std::int64_t(left_.size()); ++i)
                    if (std::fabs(left_[std::size_t(i)]) > level)
                        return i;
                from = std::max<std::int64_t>(from, std::int64_t(left_.size()));
            }
            if (Clock::now() - began > std::chrono::duration<double>(timeoutSeconds))
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Waits for `run` frames in a row at or below `level` from `from` on;
    // the first of them, or -1 when no such run came in time.
    std::int64_t waitQuiet(std::int64_t from, std::int64_t run, float level = 1e-4f, double timeoutSeconds = 10)
    {
        const auto began = Clock::now();
        std::int64_t start = from, i = from;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                for (; i < std::int64_t(left_.size()); ++i) {
                    if (std::fabs(left_[std::size_t(i)]) > level)
                        start = i + 1;
                    else if (i + 1 - start >= run)
                        return start;
                }
            }
            if (Clock::now() - began > std::chrono::duration<double>(timeoutSeconds))
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

  private:
    struct Arrival {
        std::int64_t frames; // frames received once this block was in
        Clock::time_point at;
    };

    static pid_t spawn(const std::vector<std::string>& argv, const char* in, int outFd)
    {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
        if (outFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    void readLoop()
    {
        std::vector<char> buffer(1 << 16);
        std::vector<char> pending;
        for (;;) {
            const ssize_t n = ::read(pipe_, buffer.data(), buffer.size());
            if (n <= 0)
                return;
            const auto at = Clock::now();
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
            arrivals_.push_back({std::int64_t(left_.size()), at});
            frames_.store(std::int64_t(left_.size()), std::memory_order_release);
        }
    }

    pid_t keepAlive_ = -1;
    pid_t parec_ = -1;
    int pipe_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<float> left_;       // guarded by mutex_
    std::vector<Arrival> arrivals_; // guarded by mutex_
    std::atomic<std::int64_t> frames_{0};
};
