// Corvane: a small audio player. Builds the window with the real media device
// and the open-file dialog control, shows it and runs the event loop; the
// program ends when the window has closed, or earlier through File > Exit.

#include "app/form1.h"
#include "host/ui/filedialog.h"
#include "host/ui/runtime.h"
#include "media/device.h"
#include "resources/version.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(corvane::kProgramName));
    QApplication::setApplicationVersion(QString::fromLatin1(corvane::kProgramVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(corvane::kDesktopId));

    corvane::host::DesktopRunTime runTime;
    corvane::media::Device device;
    corvane::host::FileDialogControl dialog;
    corvane::Form1 window(runTime, device, dialog);
    QApplication::setWindowIcon(window.windowIcon());
    window.show();
    return app.exec();
}
