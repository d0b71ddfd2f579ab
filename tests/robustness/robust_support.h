#pragma once
// Helpers for the robustness tests: run media-render (or any program) as a
// child with raw byte arguments, a time limit and its peak memory; read back
// what it rendered; write fixture files.
//
// The child is started with fork/exec rather than QProcess so that argument
// bytes reach it unchanged (QProcess converts arguments through QString) and
// so that wait4() gives the child's peak RSS.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace robust {

// GCC says which sanitizer it builds with by a macro, Clang by
// __has_feature.
#if defined(__has_feature)
#define ROBUST_HAS_FEATURE(x) __has_feature(x)
#else
#define ROBUST_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || ROBUST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__) || ROBUST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

// Either sanitizer makes the code several times slower and bigger.
inline constexpr bool kInstrumented = kSanitized || kThreadSanitized;

// A bound for "it hangs", not a speed requirement: a child still running
// after this long is killed and the row fails. (Under ThreadSanitizer, a
// 150 s MIDI render beside the rest of the suite on a loaded machine took
// more than 30 s.)
inline int hangLimitMs()
{
    return kInstrumented ? 90000 : 30000;
}

struct ChildResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1; // valid when signal == 0
    int signal = 0;    // the signal that ended it, or 0
    QByteArray err;    // everything it wrote to stderr
    long peakKiB = 0;  // ru_maxrss
    double wallMs = 0;

    bool exited(int code) const { return started && !timedOut && signal == 0 && exitCode == code; }
    QString describe() const
    {
        if (!started)
            return "did not start";
        if (timedOut)
            return "hung (killed)";
        if (signal)
            return QString("killed by signal %1").arg(signal);
        return QString("exit %1").arg(exitCode);
    }
};

// Runs argv[0] (a path) with argv, stdin and stdout on /dev/null; stderr is
// captured. Safe to call from several threads at once.
// Files it writes are limited to `maxFileBytes` (a render that never ends
// must not fill the disk; it dies of SIGXFSZ instead).
inline ChildResult runChild(const std::vector<std::string>& argv, int timeoutMs = hangLimitMs(),
                            rlim_t maxFileBytes = rlim_t(512) << 20)
{
    ChildResult r;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0)
        return r;
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit fsize{maxFileBytes, maxFileBytes};
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(pipeFd[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    ::close(devnull);
    if (pid < 0) {
        ::close(pipeFd[0]);
        return r;
    }
    r.started = true;
    const auto deadline = t0 + std::chrono::milliseconds(timeoutMs);
    auto msLeft = [&] {
        return int(std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count()));
    };
    bool open = true;
    while (open && msLeft() > 0) {
        pollfd p{pipeFd[0], POLLIN, 0};
        if (::poll(&p, 1, std::min(msLeft(), 200)) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(pipeFd[0], buf, sizeof buf);
        if (n > 0)
            r.err.append(buf, n);
        else if (n == 0 || errno != EINTR)
            open = false;
    }
    ::close(pipeFd[0]);
    int status = 0;
    rusage ru{};
    pid_t done = 0;
    while ((done = ::wait4(pid, &status, WNOHANG, &ru)) == 0 && msLeft() > 0)
        ::usleep(2000);
    if (done == 0) {
        r.timedOut = true;
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &ru);
    }
    r.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.peakKiB = ru.ru_maxrss;
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    return r;
}

inline std::string mediaRender()
{
    return CORVANE_BINARY_DIR "/media-render";
}

// The lines of a child's stderr that are ours ("corvane: ..."); libmpg123
// writes its own warnings about damaged MP3s, which libsndfile cannot silence.
inline QList<QByteArray> ourLines(const QByteArray& err)
{
    QList<QByteArray> out;
    for (const QByteArray& line : err.split('\n'))
        if (line.startsWith("corvane:") || line.startsWith("media-render:"))
            out.append(line);
    return out;
}
// Lines nobody accounts for: neither ours nor a decoder library's warnings,
// nor a sanitizer's (which make the exit status fail anyway).
inline QList<QByteArray> strayLines(const QByteArray& err)
{
    QList<QByteArray> out;
    for (const QByteArray& line : err.split('\n')) {
        if (line.isEmpty() || line.startsWith("corvane:") || line.startsWith("media-render:") ||
            line.startsWith("[src/libmpg123") || line.startsWith("Warning:") || line.startsWith("Note:") ||
            line.contains("mpg123"))
            continue;
        out.append(line);
    }
    return out;
}

struct Rendered {
    bool ok = false;
    std::int64_t frames = 0;
    int rate = 0;
    int channels = 0;
    double peakHz = 0; // spectrumPeakHz(), for the rows of a steady tone
    double seconds() const { return rate ? double(frames) / rate : 0; }
};

inline Rendered readRendered(const std::string& wav)
{
    Rendered r;
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    if (!f)
        return r;
    r.ok = true;
    r.frames = info.frames;
    r.rate = info.samplerate;
    r.channels = info.channels;
    sf_close(f);
    return r;
}

// The frequency, to 5 Hz, where the spectrum of the first channel of `wav`
// peaks between 20 Hz and 20 kHz (or half its rate), over 50 ms from its
// middle; 0 when it cannot be read.
inline double spectrumPeakHz(const std::string& wav)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    if (!f)
        return 0;
    std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    const auto n = std::min<std::size_t>(std::size_t(got), std::size_t(info.samplerate / 20));
    const std::size_t from = (std::size_t(got) - n) / 2;
    double best = 0, most = -1;
    for (double hz = 20; hz <= std::min(20000.0, info.samplerate / 2.0); hz += 5) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * hz / info.samplerate;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = all[(from + i) * std::size_t(info.channels)];
            re += x * std::cos(w * double(i));
            im += x * std::sin(w * double(i));
        }
        if (re * re + im * im > most) {
            most = re * re + im * im;
            best = hz;
        }
    }
    return best;
}

inline QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A mono 16-bit WAV of a 440 Hz tone, `seconds` long.
inline QByteArray toneWav(double seconds, int rate = 44100)
{
    const int frames = int(seconds * rate);
    QByteArray b;
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.append(char((v >> (8 * i)) & 0xff));
    };
    b.append("RIFF");
    le(36 + frames * 2, 4);
    b.append("WAVEfmt ");
    le(16, 4);
    le(1, 2);        // PCM
    le(1, 2);        // channels
    le(rate, 4);     // rate
    le(rate * 2, 4); // bytes per second
    le(2, 2);        // block align
    le(16, 2);       // bits
    b.append("data");
    le(frames * 2, 4);
    for (int i = 0; i < frames; ++i)
        le(std::uint16_t(std::int16_t(12000 * std::sin(2 * M_PI * 440.0 * i / rate))), 2);
    return b;
}

} // namespace robust
