#pragma once
// FileProbe: opens a file from outside the window aside, before anything that
// plays is closed, to learn whether it can play: the device's own open path
// (media::openSource: the file's kind from its content, its format) and its
// first frames decoded. Owned by the intake; the probes run one at a time on
// the probe's own thread, so the GUI thread never waits on file I/O or
// decoding, and each answer comes back on the GUI thread in the order asked.
// The two threads meet only under the probe's mutex; the probe thread wakes
// the GUI thread's event loop through an eventfd.
//
// A file that can play comes back opened and at its first frame, for the
// device to take as it is (media::Device::offer), so that nothing is opened
// twice (a MIDI file's SoundFont is loaded once).

#include "media/sources/source.h"

#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane {

struct ProbeResult {
    QString path;
    std::unique_ptr<media::Source> source; // null when it cannot play
    QString reason;                        // why not, in the device's words
};

// The probe itself, on the calling thread: slow (file I/O, decoding).
ProbeResult probeFile(const QString& path);

class FileProbe final : public QObject {
  public:
    using Answer = std::function<void(ProbeResult& result)>;

    explicit FileProbe(QObject* parent = nullptr);
    // Waits for the probe under way; the answers not yet given are dropped.
    ~FileProbe() override;

    FileProbe(const FileProbe&) = delete;
    FileProbe& operator=(const FileProbe&) = delete;

    // GUI thread. `answer` runs on the GUI thread once `path` is probed.
    void probe(const QString& path, Answer answer);

    // For tests: blocks until every probe asked for has been answered.
    void waitIdle();

  private:
    void run();     // the probe thread
    void deliver(); // GUI thread: gives the answers whose results are in

    // Shared (guarded by mutex_).
    std::mutex mutex_;
    std::condition_variable wake_;  // a path to probe, or quit
    std::condition_variable ready_; // a result is in (for waitIdle)
    std::deque<QString> paths_;
    std::deque<ProbeResult> results_;
    bool quit_ = false;

    std::deque<Answer> answers_; // GUI thread: one per path asked, in order
    int wakeFd_ = -1;            // eventfd: written by the probe thread, read by the GUI thread
    std::thread thread_;
};

} // namespace corvane
