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

// What --help prints (ends with a newline).
QString usageText();
// What --version prints (ends with a newline).
QString versionText();

// Exit statuses.
inline constexpr int kExitUsage = 2;

} // namespace corvane
