// A program that forgets what libpulse gave it, as our code could: a
// property list never freed and an operation never unreferenced (the
// operation needs a server; without one only the list is left). Run by
// test_leak_checks under LeakSanitizer with the project's suppressions,
// which must report it.

#include <pulse/pulseaudio.h>

int main()
{
    pa_proplist* forgotten = pa_proplist_new();
    pa_proplist_sets(forgotten, PA_PROP_APPLICATION_NAME, "Corvane");

    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "leaky");
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        for (int i = 0; i < 100 && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
                        pa_context_get_state(context) != PA_CONTEXT_READY;
             ++i)
            pa_mainloop_iterate(loop, 1, nullptr);
        if (pa_context_get_state(context) == PA_CONTEXT_READY) {
            pa_operation* op = pa_context_get_server_info(context, nullptr, nullptr);
            (void)op; // never unreferenced
        }
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return 0;
}
