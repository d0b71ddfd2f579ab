/*
 * Runs a private main loop on the calling thread: once the context is ready it requests the
 * server's information, and the reply, a failed connection or the deadline ends the wait. The
 * callbacks report into one Query on the caller's stack, which outlives the context.
 */
#include "media/output/pulse_probe.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace corvane::media {

namespace {

struct Query {
    bool done = false;
    bool failed = false;
    bool hasSink = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data)
{
    auto* q = static_cast<Query*>(data);
    // A failed request arrives as a null info: that still counts as an answer, so the probe ends
    // as NoSink, not Unreachable.
    q->hasSink = info && info->default_sink_name && *info->default_sink_name;
    q->done = true;
}

void onState(pa_context* context, void* data)
{
    auto* q = static_cast<Query*>(data);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        pa_operation_unref(pa_context_get_server_info(context, &onServerInfo, q));
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        q->failed = true;
        break;
    default:
        break;
    }
}

}  // namespace

PulseProbe probePulse(std::chrono::milliseconds limit)
{
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop)
        return PulseProbe::Unreachable;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Corvane probe");
    Query q;
    if (context) {
        pa_context_set_state_callback(context, &onState, &q);
        // Without autospawn, asking does not start a server where none runs.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            q.failed = true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!q.done && !q.failed && std::chrono::steady_clock::now() < deadline) {
            // Wake at least every 10 ms to look at the deadline.
            if (pa_mainloop_prepare(loop, 10000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
        }
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    // Disconnecting a ready context runs onState again and sets failed, so only done tells whether
    // an answer came.
    if (!q.done)
        return PulseProbe::Unreachable;
    return q.hasSink ? PulseProbe::Ready : PulseProbe::NoSink;
}

}  // namespace corvane::media
