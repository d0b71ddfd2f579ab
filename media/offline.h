#pragma once
// OfflineRender: plays a file through the device's own path (Device, Engine,
// read-ahead, decoders, Feed and its fades) into memory instead of a sound
// card, faster than real time and deterministically. The device starts with
// "Open" and "Play" at 0 s; scheduled words are written when the output
// reaches their time. Time in which nothing sounds (paused, stopped, ended)
// renders as silence, so the words' times stay true.
//
// The device's engine runs on its own thread, as in playback, and the caller
// pulls its NullOutput in the place of a sound server's audio thread: a
// word is written once the output has reached its time and is carried out
// before the next frame is pulled, each pull waits for the frames the
// engine is still decoding, and the end of the sound is carried out before
// anything after it. Used by media-render and the tests; one thread at a
// time drives it.

#include "media/device.h"
#include "media/output/null_output.h"
#include "media/sources/source.h"
#include "media/transport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::media {

class OfflineRender {
  public:
    // `path` is the file name as bytes. `outputRate` 0 renders at the file's
    // rate (its frames bit for bit); another renders at that rate, converted
    // as for a sound server that runs at it (see NullOutput).
    explicit OfflineRender(std::string path, int outputRate = 0);

    // Writes the path, "Open" and "Play". False when the file did not open.
    bool open();
    // Valid after a successful open(): the layout of every rendered frame.
    AudioFormat format() const { return format_; }

    // A command word to write once `seconds` of output have been rendered.
    void schedule(std::string word, double seconds);

    // Renders up to `frames` frames into `out`; returns the frames rendered,
    // 0 once the sound has ended and every scheduled word has been written.
    std::int64_t render(float* out, std::int64_t frames);
    // Renders everything (at most maxFrames frames) and returns it.
    std::vector<float> renderAll(std::int64_t maxFrames = INT64_MAX);

    std::int64_t framesRendered() const { return written_; }
    Device& device() { return device_; }
    State state() const { return device_.state(); }

  private:
    struct Word {
        std::string text;
        std::int64_t frame = 0;
        double seconds = 0;
    };
    void writeDueWords();

    std::string path_;
    NullOutput* output_; // owned by device_
    Device device_;
    AudioFormat format_{};
    std::vector<Word> words_; // sorted by time
    std::size_t next_ = 0;
    std::int64_t written_ = 0;
};

} // namespace corvane::media
