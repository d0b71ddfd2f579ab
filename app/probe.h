#pragma once
// FileProbe: opens a file from outside the window aside, before anything that
// plays is closed, to learn whether it can play: the device's own open path
// (media::openSource: the file's kind from its content, its format) and its
// first frames decoded. Owned by the intake; the probes run one at a time on
// the probe's own thread, so the GUI thread never waits on file I/O or
// decoding, and each answer comes back on the GUI thread in the order asked.
//
// A file that can play comes back opened and at its first frame, for the
// device to take as it is (media::Device::offer), so that nothing is opened
// twice (a MIDI file's SoundFont is loaded once).

#include "media/sources/source.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>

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

    // GUI thread. `answer` runs on the GUI thread once `path` is probed.
    void probe(const QString& path, Answer answer);

    // For tests: blocks until every probe asked for has been answered.
    void waitIdle();

  private:
    QThreadPool pool_;
    int pending_ = 0; // GUI thread
};

} // namespace corvane
