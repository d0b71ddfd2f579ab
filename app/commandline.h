#pragma once
// The program's command line: `corvane [OPTION]... [FILE]...`. Read before
// the window system is reached, so --help and --version work without a
// display. Qt's own options (-platform, -display, -session, ...) are passed
// over here and left to QApplication.

#include <QString>
#include <QStringList>

namespace corvane {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    QStringList files; // Run: the FILE arguments as given (paths or URIs), in order
    QString error;     // Error: what was wrong, as a short phrase
};

// `args` without the program's name.
CommandLine parseCommandLine(const QStringList& args);

// True when the window cannot open for want of a display: the window system
// that Qt would use (`-platform` in `args`, else `platform`, the value of
// QT_QPA_PLATFORM; X11 or Wayland when neither says) needs one, and neither
// a `-display` option nor `display` (DISPLAY) nor `waylandDisplay`
// (WAYLAND_DISPLAY) names it.
bool displayMissing(const QStringList& args, const QString& platform, const QString& display,
                    const QString& waylandDisplay);
// What the program says then, on stderr (ends with a newline).
QString noDisplayText();

// What --help prints (ends with a newline).
QString usageText();
// What --version prints (ends with a newline).
QString versionText();

// Exit statuses.
inline constexpr int kExitUsage = 2;

} // namespace corvane
