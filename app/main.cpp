// Corvane: a small audio player. Reads the command line, hands a file to a
// Corvane already running in the session when there is one (and says
// whether it plays there: exit status 1 when not), and otherwise
// builds the window with the real media device and the open-file dialog
// control, puts the player on the session bus for the desktop's media
// controls, shows the window and plays the file given; the program ends when
// the window has closed, or earlier through File > Exit (or a signal that
// asks it to end, which ends it the same way).

#include "app/cannotplay.h"
#include "app/commandline.h"
#include "app/commandtap.h"
#include "app/deviceevents.h"
#include "app/dropopen.h"
#include "app/form1.h"
#include "app/instance.h"
#include "app/intake.h"
#include "app/mpris.h"
#include "app/nooutput.h"
#include "host/ui/endsignals.h"
#include "host/ui/events.h"
#include "host/ui/filedialog.h"
#include "host/ui/runtime.h"
#include "media/device.h"
#include "resources/version.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QSettings>
#include <QUrl>

#include <csignal>
#include <cstdio>

namespace {

constexpr int kHandOverTimeoutMs = 5000;
constexpr int kExitCannotPlay = 1;
constexpr int kExitNoDisplay = 1;

} // namespace

int main(int argc, char** argv)
{
    using namespace corvane;
    // Started from a file manager or a launcher, stderr is often a pipe that
    // is gone by the time a line is written: the write then fails instead
    // of ending the program.
    std::signal(SIGPIPE, SIG_IGN);

    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = parseCommandLine(args);
    switch (line.action) {
    case CommandLine::Action::Help:
        std::fputs(usageText().toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Action::Version:
        std::fputs(versionText().toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Action::Error:
        std::fprintf(stderr, "corvane: %s\n%s", line.error.toLocal8Bit().constData(),
                     usageText().toLocal8Bit().constData());
        return kExitUsage;
    case CommandLine::Action::Run:
        break;
    }
    if (displayMissing(args, qEnvironmentVariable("QT_QPA_PLATFORM"), qEnvironmentVariable("DISPLAY"),
                       qEnvironmentVariable("WAYLAND_DISPLAY"))) {
        std::fputs(noDisplayText().toLocal8Bit().constData(), stderr);
        return kExitNoDisplay;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kProgramName));
    QApplication::setApplicationVersion(QString::fromLatin1(kProgramVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));

    const QString given = line.files.value(0);
    if (line.files.size() > 1)
        std::fprintf(stderr, "corvane: Corvane plays one file at a time; playing the first of the %d given\n",
                     int(line.files.size()));
    const LocalFile file = given.isEmpty() ? LocalFile{} : fileFromArgument(given, QDir::currentPath());

    QDBusConnection bus = sessionBusIfAny();
    bool askedAnother = false;
    // The exit status once the other took the file, or -1 when it did not answer.
    auto handOverToAnother = [&] {
        askedAnother = true;
        const QString uri =
            file.path.isEmpty() ? QString() : QUrl::fromLocalFile(file.path).toString(QUrl::FullyEncoded);
        QString why;
        QString cannotPlay;
        if (handOver(bus, uri, kHandOverTimeoutMs, &why, &cannotPlay)) {
            if (cannotPlay.isEmpty())
                return 0;
            reportCannotPlay(given, cannotPlay);
            return kExitCannotPlay;
        }
        std::fprintf(stderr, "corvane: the Corvane already running did not answer (%s); starting another\n",
                     why.toLocal8Bit().constData());
        return -1;
    };
    if (anotherInstanceRuns(bus)) {
        if (!file.refusal.isEmpty()) {
            reportCannotPlay(given, file.refusal);
            return kExitCannotPlay;
        }
        if (const int status = handOverToAnother(); status >= 0)
            return status;
    }

    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QString::fromLatin1(kDesktopId),
                       QString::fromLatin1(kDesktopId));
    host::DesktopRunTime runTime;
    media::Device device;
    device.setReportsFailures(false); // LoadFailures says it, or not after a cancel
    const auto events = DeviceEvents::attach(device);
    host::FileDialogControl dialog(&settings);
    CommandTap mediaControl(device);
    Form1 window(runTime, mediaControl, dialog);
    CannotPlayNotice notice(&window);
    NoOutputNotice noOutput(&window);
    LoadFailures loadFailures(notice, [&dialog] { return dialog.cancelled(); });
    FileIntake intake(window, &dialog, runTime, &device, &notice);
    acceptDroppedFiles(&window, intake);
    MprisPlayer mpris(window, device, intake);
    LaunchService launches(intake);
    mediaControl.onWord = [&](const QString& word) {
        mpris.wordWritten(word);
        loadFailures.wordWritten(word);
    };
    QObject::connect(events.get(), &DeviceEvents::happened, &window, [&](const media::DeviceEvent& event) {
        mpris.deviceEvent(event);
        loadFailures.deviceEvent(event);
        if (event.kind == media::DeviceEvent::Kind::NoOutput)
            noOutput.show(QString::fromStdString(event.reason));
    });

    if (bus.isConnected() && mpris.exportOn(bus)) {
        launches.exportOn(bus);
        if (!claimPlayerName(bus)) {
            // Another Corvane took the name since we looked.
            if (!askedAnother && file.refusal.isEmpty())
                if (const int status = handOverToAnother(); status >= 0)
                    return status;
            claimInstanceName(bus);
        }
    }

    // A logout's SIGTERM, Ctrl+C or a closed terminal end it as File > Exit does.
    host::endOnSignals(runTime);
    // The sound server is connected once the window is up, not before, and
    // not at the first file: that one then sounds as quickly as a later Play.
    host::afterFirstPaint(&window, [&device] { device.prepare(); });
    QApplication::setWindowIcon(window.windowIcon());
    window.show();
    if (!given.isEmpty()) {
        if (file.refusal.isEmpty())
            intake.open(file.path);
        else
            intake.refuse(given, file.refusal);
    }
    return app.exec();
}
