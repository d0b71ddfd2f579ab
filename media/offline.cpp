#include "media/offline.h"

#include "media/commands.h"
#include "media/engine.h"

#include <algorithm>
#include <cmath>

namespace corvane::media {

namespace {
// The most pulled at once; a word due sooner ends the block there. Larger
// blocks cost fewer rounds through the output's lock and change no frame.
constexpr std::int64_t kBlockFrames = 16384;

std::unique_ptr<NullOutput> makeOutput(NullOutput*& raw, int rate)
{
    auto out = std::make_unique<NullOutput>(rate);
    raw = out.get();
    return out;
}
} // namespace

OfflineRender::OfflineRender(std::string path, int outputRate)
    : path_(std::move(path)), device_(makeOutput(output_, outputRate))
{
}

bool OfflineRender::open()
{
    device_.setPath(path_);
    device_.put(kCommandId, Variant(kOpenWord));
    device_.put(kCommandId, Variant(kPlayWord));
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

void OfflineRender::writeDueWords()
{
    bool wrote = false;
    while (next_ < words_.size() && words_[next_].frame <= written_) {
        device_.put(kCommandId, Variant(QString::fromStdString(words_[next_].text)));
        ++next_;
        wrote = true;
    }
    if (wrote)
        device_.waitIdle();
}

std::int64_t OfflineRender::render(float* out, std::int64_t frames)
{
    const int channels = format_.channels;
    std::int64_t done = 0;
    while (done < frames) {
        writeDueWords();
        if (next_ == words_.size() && !output_->sounding())
            break;
        std::int64_t block = std::min<std::int64_t>(frames - done, kBlockFrames);
        if (next_ < words_.size())
            block = std::clamp<std::int64_t>(words_[next_].frame - written_, 1, block);
        // The sound's last frame ends its block, so the render is exactly as
        // long as what was played.
        const int got = output_->pull(out + done * channels, static_cast<int>(block), channels);
        done += got;
        written_ += got;
        if (got < block)
            device_.waitIdle(); // the engine hears of the end before any later word
    }
    return done;
}

std::vector<float> OfflineRender::renderAll(std::int64_t maxFrames)
{
    std::vector<float> all;
    std::vector<float> buf(static_cast<std::size_t>(kBlockFrames) * static_cast<std::size_t>(format_.channels));
    while (written_ < maxFrames) {
        const std::int64_t n = render(buf.data(), std::min<std::int64_t>(kBlockFrames, maxFrames - written_));
        if (n == 0)
            break;
        all.insert(all.end(), buf.begin(), buf.begin() + n * format_.channels);
    }
    return all;
}

} // namespace corvane::media
