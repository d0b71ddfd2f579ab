#include "media/offline.h"

#include "media/engine.h"


#include <algorithm>
#include <cmath>
#include <thread>

namespace corvane::media {

namespace {
std::unique_ptr<NullOutput> makeOutput(NullOutput*& raw)
{
    auto out = std::make_unique<NullOutput>();
    raw = out.get();
    return out;
}
}  // namespace

OfflineRender::OfflineRender(std::string path)
    : path_(std::move(path)), device_(makeOutput(output_))
{
}

bool OfflineRender::open()
{
    device_.setPath(path_);
    device_.put(Device::kCommandId, Variant("Open"));
    device_.put(Device::kCommandId, Variant("Play"));
    device_.waitIdle();
    if (state() == State::Closed)
        return false;
    format_ = device_.engine().format();
    for (Word& w : words_)
        w.frame = std::llround(w.seconds * format_.rate);
    return true;
}

void OfflineRender::schedule(std::string word, double seconds)
{
    Word w{std::move(word), std::llround(seconds * format_.rate), seconds};
    auto at = std::upper_bound(words_.begin() + static_cast<std::ptrdiff_t>(next_), words_.end(), w,
                               [](const Word& a, const Word& b) { return a.seconds < b.seconds; });
    words_.insert(at, std::move(w));
}

State OfflineRender::state()
{
    return device_.engine().state();
}

void OfflineRender::waitSettled()
{
    Engine& engine = device_.engine();
    while (!engine.settled())
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

void OfflineRender::writeDueWords()
{
    while (next_ < words_.size() && words_[next_].frame <= written_) {
        device_.put(Device::kCommandId, Variant(QString::fromStdString(words_[next_].text)));
        ++next_;
    }
}

std::int64_t OfflineRender::render(float* out, std::int64_t frames)
{
    Engine& engine = device_.engine();
    Feed& feed = engine.feed();
    const int channels = format_.channels;
    std::int64_t done = 0;
    while (done < frames) {
        writeDueWords();
        waitSettled();
        // A drained feed while playing: let the engine notice the end. A
        // command that came with the end (a Prev) may instead wait for the
        // feed's fade, which this loop must then render.
        if (state() == State::Playing && feed.drained() && !engine.awaitingFeed()) {
            engine.kick();
            while (state() == State::Playing && !engine.awaitingFeed())
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        if (next_ == words_.size() && state() != State::Playing)
            break;

        std::int64_t block = std::min<std::int64_t>(frames - done, 512);
        if (next_ < words_.size())
            block = std::clamp<std::int64_t>(words_[next_].frame - written_, 1, block);
        // Offline the engine decodes on demand: wait until the frames are
        // there or the source has ended, so nothing underruns.
        const auto need = static_cast<std::size_t>(block) * feed.channels();
        auto reader = feed.ring().reader();
        while (output_->isOpen() && reader.readable() < need && !reader.endMarked()) {
            engine.kick();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        // The sound's last frames end the block, so the render is exactly
        // as long as what was played.
        if (output_->isOpen() && !feed.muted() && reader.endMarked() && reader.readable() < need)
            block = std::max<std::int64_t>(1, static_cast<std::int64_t>(reader.readable() / feed.channels()));
        // A later Open may bring another layout; the render keeps the first.
        if (feed.channels() == channels) {
            output_->pull(out + done * channels, static_cast<int>(block), channels);
        } else {
            std::vector<float> tmp(static_cast<std::size_t>(block) * feed.channels());
            output_->pull(tmp.data(), static_cast<int>(block), feed.channels());
            std::fill(out + done * channels, out + (done + block) * channels, 0.0f);
        }
        done += block;
        written_ += block;
    }
    return done;
}

std::vector<float> OfflineRender::renderAll(std::int64_t maxFrames)
{
    std::vector<float> all;
    std::vector<float> buf(4096 * static_cast<std::size_t>(format_.channels));
    while (written_ < maxFrames) {
        const std::int64_t n = render(buf.data(), std::min<std::int64_t>(4096, maxFrames - written_));
        if (n == 0)
            break;
        all.insert(all.end(), buf.begin(), buf.begin() + n * format_.channels);
    }
    return all;
}

}  // namespace corvane::media
