/*
 * Carries an end signal from the handler to the event loop through a non-blocking pipe. The pipe
 * and its notifier are set up before the handlers, so a signal they catch finds somewhere to
 * write.
 */
#include "host/ui/endsignals.h"

#include "host/ui/runtime.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace corvane::host {

namespace {

int wakeFds[2] = {-1, -1}; // read end for the GUI thread, write end for the handler

void onEndSignal(int sig)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const auto n = ::write(wakeFds[1], &byte, 1);
    errno = saved;
}

} // namespace

bool endOnSignals(RunTime& runTime)
{
    if (wakeFds[0] >= 0)
        return true;
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto* notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&runTime, notifier] {
        char bytes[16];
        // Empties the pipe; as it is non-blocking, read() fails once nothing is left and the loop
        // ends.
        while (::read(wakeFds[0], bytes, sizeof bytes) > 0) {
        }
        notifier->setEnabled(false);
        runTime.endProgram();
    });
    struct sigaction action {};
    action.sa_handler = &onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    return true;
}

} // namespace corvane::host
