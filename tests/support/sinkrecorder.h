#pragma once
// SinkRecorder: records what arrives at the test sound server's null sink
// (the monitor of $CORVANE_SINK) as 48 kHz stereo float, from a separate
// parec process, while a pacat stream of silence keeps the sink running (an
// idle null sink's monitor delivers nothing, and wakes up late).
//
// Start it a second or two before the sound under test starts.

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <cmath>
#include <vector>

class SinkRecorder {
  public:
    static constexpr int kRate = 48000;

    static QString sink() { return qEnvironmentVariable("CORVANE_SINK", "corvane_sink"); }
    static bool available() { return qEnvironmentVariableIsSet("PULSE_SERVER"); }

    bool start()
    {
        keepAlive_.setStandardInputFile("/dev/zero");
        keepAlive_.start("pacat", {"--raw", "--playback", "--latency-msec=20", "-d", sink(), "--format=s16le",
                                   "--rate=48000", "--channels=2", "--client-name=keepalive", "/dev/zero"});
        rec_.start("parec", {"--raw", "--latency-msec=10", "-d", sink() + ".monitor", "--format=float32le",
                             "--rate=48000", "--channels=2", "--client-name=recorder"});
        QObject::connect(&rec_, &QProcess::readyReadStandardOutput, [this] { take(); });
        return keepAlive_.waitForStarted(5000) && rec_.waitForStarted(5000);
    }

    ~SinkRecorder() { stop(); }

    void stop()
    {
        for (QProcess* p : {&rec_, &keepAlive_}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(2000))
                    p->kill();
                p->waitForFinished(2000);
            }
        }
        take();
    }

    // Frames recorded so far (left channel only is enough for the checks).
    std::size_t frames()
    {
        take();
        return left_.size();
    }
    const std::vector<float>& left()
    {
        take();
        return left_;
    }

    // Waits (processing events) until `frames` more frames have arrived.
    bool waitFrames(std::size_t more, int timeoutMs = 10000)
    {
        const std::size_t target = frames() + more;
        QElapsedTimer t;
        t.start();
        while (frames() < target && t.elapsed() < timeoutMs)
            QTest::qWait(10);
        return frames() >= target;
    }

    // RMS of the left channel over [from, to).
    double rms(std::size_t from, std::size_t to)
    {
        take();
        to = std::min(to, left_.size());
        if (from >= to)
            return 0;
        double sum = 0;
        for (std::size_t i = from; i < to; ++i)
            sum += double(left_[i]) * left_[i];
        return std::sqrt(sum / double(to - from));
    }

    // Index of the first frame at or after `from` whose level exceeds `level`, or -1.
    long firstAbove(std::size_t from, float level)
    {
        take();
        for (std::size_t i = from; i < left_.size(); ++i)
            if (std::abs(left_[i]) > level)
                return long(i);
        return -1;
    }

    // Waits (processing events) for the first frame at or after `from` whose
    // level exceeds `level`; its index, or -1 when none came in time.
    long waitAbove(std::size_t from, float level, int timeoutMs = 10000)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            const long at = firstAbove(from, level);
            if (at >= 0 || t.elapsed() > timeoutMs)
                return at;
            from = std::max(from, left_.size());
            QTest::qWait(10);
        }
    }

    // Waits for `run` frames in a row of exact silence, starting at or after
    // `from`; the index where that silence starts, or -1 when none came.
    long waitSilence(std::size_t from, std::size_t run, int timeoutMs = 10000)
    {
        QElapsedTimer t;
        t.start();
        std::size_t start = from, i = from;
        for (;;) {
            take();
            for (; i < left_.size(); ++i) {
                if (left_[i] != 0.0f)
                    start = i + 1;
                else if (i + 1 - start >= run)
                    return long(start);
            }
            if (t.elapsed() > timeoutMs)
                return -1;
            QTest::qWait(10);
        }
    }

    // Waits until frame `index` has been recorded.
    bool waitUntil(std::size_t index, int timeoutMs = 10000)
    {
        return index <= frames() || waitFrames(index - frames(), timeoutMs);
    }

  private:
    void take()
    {
        pending_ += rec_.readAllStandardOutput();
        const qsizetype frameBytes = 2 * sizeof(float);
        const qsizetype whole = pending_.size() / frameBytes * frameBytes;
        const auto* f = reinterpret_cast<const float*>(pending_.constData());
        for (qsizetype i = 0; i < whole / qsizetype(sizeof(float)); i += 2)
            left_.push_back(f[i]);
        pending_.remove(0, whole);
    }

    QProcess keepAlive_;
    QProcess rec_;
    QByteArray pending_;
    std::vector<float> left_;
};
