// The desktop run time's end of program and error report end the process
// with the right status, flush what was written, and do so while other
// threads are busy. Each case runs in a child process.

#include "host/ui/runtime.h"

#include <QTest>
#include <atomic>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::host;

namespace {

struct Ended {
    int exitStatus = -1; // -1: killed by a signal or did not exit
    QByteArray out, err;
};

QByteArray drain(int fd)
{
    QByteArray all;
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, n);
    close(fd);
    return all;
}

// Runs `body` in a child whose stdout and stderr are pipes (fully buffered,
// so only a flush makes the text arrive).
Ended inChild(const std::function<void()>& body)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(err[0]);
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::setvbuf(stderr, nullptr, _IOFBF, 4096);
        body();
        _exit(77); // the body must not return
    }
    close(out[1]), close(err[1]);
    Ended ended;
    ended.out = drain(out[0]);
    ended.err = drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        ended.exitStatus = WEXITSTATUS(status);
    return ended;
}

} // namespace

class TestEndOfProgram : public QObject {
    Q_OBJECT

  private slots:
    void endsWithStatusZeroAfterFlushing();
    void endsWhileOtherThreadsRun();
    void errorReportEndsNonZero();
};

void TestEndOfProgram::endsWithStatusZeroAfterFlushing()
{
    const Ended ended = inChild([] {
        std::printf("written before the end");
        DesktopRunTime().endProgram();
    });
    QCOMPARE(ended.exitStatus, 0);
    QCOMPARE(ended.out, QByteArray("written before the end"));
}

void TestEndOfProgram::endsWhileOtherThreadsRun()
{
    const Ended ended = inChild([] {
        static std::atomic<bool> running{false};
        // A thread that never finishes, like a sound that plays on.
        std::thread([] {
            running = true;
            for (;;)
                std::this_thread::yield();
        }).detach();
        while (!running)
            std::this_thread::yield();
        DesktopRunTime().endProgram();
    });
    QCOMPARE(ended.exitStatus, 0);
}

void TestEndOfProgram::errorReportEndsNonZero()
{
    // No widget application here, so the report goes to stderr only.
    const Ended ended = inChild([] { DesktopRunTime().reportError(Status::InvalidValue); });
    QCOMPARE(ended.exitStatus, 1);
    QCOMPARE(ended.err, QByteArray("corvane: Corvane error 3: Invalid property value.\n"));
}

QTEST_GUILESS_MAIN(TestEndOfProgram)
#include "test_endofprogram.moc"
