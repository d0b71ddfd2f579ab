/*
 * Runs libpulse on a thread of its own and turns its asynchronous requests into calls that block
 * until an answer or a deadline. ensureLoop() must succeed first; connect() then builds a context,
 * waits for it to settle, asks for the server's description and subscribes to events. The waits go
 * through waitFor(), which gives up the main loop's lock while asleep, so callbacks can run, fill
 * the shared members and signal the sleeper. disconnect() leaves the thread running for another
 * try.
 */
#include "media/output/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

namespace corvane::media {

namespace {

constexpr int kConnectMs = 1500;
constexpr int kReplyMs = 300;

std::string errorText(pa_context* c)
{
    return pa_strerror(c ? pa_context_errno(c) : PA_ERR_UNKNOWN);
}

} // namespace

PulseConnection::Locked::Locked(pa_threaded_mainloop* loop) : loop_(loop)
{
    pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Locked::~Locked()
{
    pa_threaded_mainloop_unlock(loop_);
}

PulseConnection::~PulseConnection()
{
    if (!loop_)
        return;
    {
        Locked lock(loop_);
        disconnect();
    }
    // The lock must be free by now: stopping joins the thread, which needs the lock to finish, so
    // holding it here would deadlock.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::ensureLoop(std::string& why)
{
    if (loop_)
        return true;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
        why = "cannot start the sound thread";
        return false;
    }
    api_ = pa_threaded_mainloop_get_api(loop_);
    pa_threaded_mainloop_set_name(loop_, "corvane-sound");
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        // Null again, so that a later call starts afresh instead of reporting success.
        loop_ = nullptr;
        why = "cannot start the sound thread";
        return false;
    }
    return true;
}

bool PulseConnection::ready() const
{
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseConnection::signal(void* self)
{
    pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
}

// Call it with the lock held and not from the main loop's thread. Any signal wakes the wait, so
// the condition may be asked many times. Waits cannot nest, as they share timedOut_. A condition
// that never holds makes this a sleep during which callbacks still run.
bool PulseConnection::waitFor(const std::function<bool()>& done, int ms)
{
    if (done())
        return true;
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(std::max(ms, 0)) * PA_USEC_PER_MSEC);
    timedOut_ = false;
    auto onTimeout = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* c = static_cast<PulseConnection*>(self);
        c->timedOut_ = true;
        pa_threaded_mainloop_signal(c->loop_, 0);
    };
    pa_time_event* timer = api_->time_new(api_, &tv, onTimeout, this);
    while (!done() && !timedOut_)
        pa_threaded_mainloop_wait(loop_);
    api_->time_free(timer);
    return done();
}

// True says only that the operation ended, not that the server granted it. The operation's
// callback must signal the loop, or the wait can sleep to the deadline even after the reply.
bool PulseConnection::finish(pa_operation* op, int ms)
{
    if (!op)
        return false;
    const bool ok = waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, ms);
    if (!ok)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

bool PulseConnection::connect(std::string& why)
{
    unreachable_ = false;
    if (ready())
        return true;
    // A failed context cannot connect again, so the old one goes first.
    disconnect();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvane");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "corvane");
    context_ = pa_context_new_with_proplist(api_, "Corvane", props);
    pa_proplist_free(props);
    if (!context_) {
        why = "cannot talk to a sound server";
        return false;
    }
    auto onState = [](pa_context* c, void* self) {
        auto* conn = static_cast<PulseConnection*>(self);
        // Also the case when a first attempt fails: onLost can run during connect(), before the
        // context was ever ready.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && conn->onLost)
            conn->onLost();
        pa_threaded_mainloop_signal(conn->loop_, 0);
    };
    pa_context_set_state_callback(context_, onState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        why = "no sound server (" + errorText(context_) + ")";
        unreachable_ = true;
        disconnect();
        return false;
    }
    const bool settled = waitFor(
        [this] {
            const pa_context_state_t s = pa_context_get_state(context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectMs);
    if (!ready()) {
        const int err = pa_context_errno(context_);
        // A refused connection gives true; silence for all 1500 ms leaves settled false, so the
        // server counts as slow, not absent.
        unreachable_ = settled && (err == PA_ERR_CONNECTIONREFUSED || err == PA_ERR_INVALIDSERVER);
        why = settled ? "no sound server (" + errorText(context_) + ")" : "the sound server does not answer";
        disconnect();
        return false;
    }
    if (!queryServer()) {
        why = "the sound server does not answer";
        disconnect();
        return false;
    }
    // A change made in the desktop's mixer reaches the stream's owner; a new
    // default sink makes its rate be asked again. (Sinks' own changes are not
    // followed: their state changes each time a stream starts or stops, and
    // a sink whose rate changes under a stream converts for it.)
    auto onEvent = [](pa_context*, pa_subscription_event_type_t t, std::uint32_t index, void* self) {
        auto* conn = static_cast<PulseConnection*>(self);
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
            conn->sinkRate_ = 0;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
            (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE && conn->onSinkInput)
            conn->onSinkInput(index);
    };
    pa_context_set_subscribe_callback(context_, onEvent, this);
    const auto mask =
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr))
        pa_operation_unref(op);
    return true;
}

bool PulseConnection::queryServer()
{
    // A reply without info still ends the query as a success, with empty names and rewinds left
    // true.
    server_ = {};
    auto onInfo = [](pa_context*, const pa_server_info* info, void* self) {
        auto* conn = static_cast<PulseConnection*>(self);
        if (info) {
            conn->server_.name = info->server_name ? info->server_name : "";
            conn->server_.defaultSink = info->default_sink_name ? info->default_sink_name : "";
            // PipeWire's PulseAudio service says so in its name, and cannot
            // re-render what its graph has read.
            conn->server_.rewinds = !std::strstr(conn->server_.name.c_str(), "PipeWire");
        }
        pa_threaded_mainloop_signal(conn->loop_, 0);
    };
    return finish(pa_context_get_server_info(context_, onInfo, this), kReplyMs);
}

int PulseConnection::defaultSinkRate()
{
    if (sinkRate_ > 0)
        return sinkRate_;
    if (!queryServer() || server_.defaultSink.empty())
        return 0;
    // May live on the stack: finish() returns only once the operation has ended or been cancelled,
    // so the callback cannot reach it later.
    struct Query {
        PulseConnection* conn;
        int rate = 0;
    } query{this};
    auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* q) {
        auto* query = static_cast<Query*>(q);
        // Called once with the sink, then once more to end the list: at 48000 Hz the first call
        // stores 48000 and the second, with eol set, leaves it.
        if (info && eol == 0)
            query->rate = static_cast<int>(info->sample_spec.rate);
        pa_threaded_mainloop_signal(query->conn->loop_, 0);
    };
    if (!finish(pa_context_get_sink_info_by_name(context_, server_.defaultSink.c_str(), onSink, &query), kReplyMs))
        return 0;
    // A rate of 0 does not count as kept: the next call asks the server again.
    sinkRate_ = query.rate;
    return query.rate;
}

void PulseConnection::disconnect()
{
    if (!context_)
        return;
    // Cleared first: disconnecting moves the context to a terminated state, which the state
    // callback would report through onLost as a lost server.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    sinkRate_ = 0;
}

} // namespace corvane::media
