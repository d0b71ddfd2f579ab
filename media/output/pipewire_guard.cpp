// PipeWireOutput's stall guard: while the stream plays, a timer on the
// loop thread looks at the heard frame the data thread last published; a
// frame that stands still past what the graph's delay explains
// (stall_guard.h) has the engine start the stream again, from the frame
// last heard, ramped in, on a stream of its own (serve()).

#include "media/output/pipewire_output.h"

#include "media/feed.h"

#include <pipewire/pipewire.h>

#include <cstdio>

namespace corvane::media {

namespace {

// How often the guard looks while the stream plays.
constexpr std::int64_t kGuardNs = 200000000;

} // namespace

void PipeWireOutput::armGuard(bool on)
{
    // Loop lock held. Only while the stream is active: no wake-ups else.
    if (!guardTimer_)
        return;
    timespec value{}, interval{};
    if (on) {
        value.tv_nsec = interval.tv_nsec = kGuardNs;
        stallWatch_.restarted(stallguard::steadySeconds());
    }
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), guardTimer_, on ? &value : nullptr, on ? &interval : nullptr,
                         false);
}

void PipeWireOutput::onGuard()
{
    std::int64_t heard = 0, lag = 0;
    int rate = 0;
    bool playing = false;
    {
        std::lock_guard lock(mutex_);
        playing = live_ && mode_ == Mode::Play;
        heard = heardStream_;
        lag = heardLag_;
        rate = rate_;
    }
    const double now = stallguard::steadySeconds();
    // A halt's fade, or the end draining: not the graph's to keep going.
    if (!playing) {
        stallWatch_.excused(heard, now);
        return;
    }
    if (!stallWatch_.look(heard, now, static_cast<double>(lag) / rate, rate))
        return;
    stall_.store(true, std::memory_order_release);
    changed();
}

void PipeWireOutput::serve()
{
    if (!stall_.exchange(false, std::memory_order_acq_rel) || !loop_)
        return;
    Feed* feed = nullptr;
    std::int64_t from = 0;
    pw_thread_loop_lock(loop_);
    {
        std::lock_guard hold(mutex_);
        if (mode_ == Mode::Play) {
            feed = feed_;
            from = feedAt(heardStream_);
        }
    }
    if (feed)
        dropStream(); // nothing reads the feed from here on
    pw_thread_loop_unlock(loop_);
    if (!feed)
        return;
    if (!toldStall_)
        std::fprintf(stderr, "corvane: the sound server stopped playing the stream; starting it again\n");
    toldStall_ = true;
    feed->seek(std::max(from, feed->kept()));
    feed->rampIn(true);
    std::string why;
    if (!start({format_, name_}, *feed, why))
        failed();
}

} // namespace corvane::media
