/*
 * Sorts the arguments into files, the program's own options and Qt's options, and works out
 * beforehand whether Qt would find a display. parseCommandLine makes one pass and stops at the
 * first help, version or faulty option. displayMissing reads the same arguments separately,
 * looking just for the platform and display options. Neither changes the list, so QApplication can
 * still read its own options from it.
 */
#include "app/commandline.h"

#include "resources/version.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane {

namespace {

// The options QGuiApplication and QApplication take out of the command line
// themselves, written with one dash; each is also accepted with two, and
// those with a value also as -name=value.
constexpr std::array<std::string_view, 15> kQtOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowtitle", "qwindowicon",
    "display",  "geometry",           "title",         "name",   "style",           "stylesheet",   "session",
    "icon"};
constexpr std::array<std::string_view, 6> kQtFlags = {"reverse", "widgetcount", "nograb",
                                                      "dograb",  "sync",        "testability"};

bool isOneOf(const QString& name, auto const& list)
{
    // A character outside Latin-1 cannot produce a match: the conversion puts a substitute in its
    // place, and no listed name contains one.
    const QByteArray latin = name.toLatin1();
    return std::find(list.begin(), list.end(), std::string_view(latin.constData(), std::size_t(latin.size()))) !=
           list.end();
}

} // namespace

CommandLine parseCommandLine(const QStringList& args)
{
    CommandLine out;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // A lone "-" counts as a file name, as does whatever follows "--", even "-h".
        if (optionsEnded || arg == QLatin1String("-") || !arg.startsWith(QLatin1Char('-'))) {
            out.files << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        // Returns at once, so an unknown option further on is not reported; one that comes earlier
        // has already ended the parse with Error.
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            out.action = CommandLine::Action::Help;
            return out;
        }
        if (arg == QLatin1String("-v") || arg == QLatin1String("--version")) {
            out.action = CommandLine::Action::Version;
            return out;
        }
        // "--platform=xcb" gives bare "platform=xcb" and name "platform"; "-platform" gives
        // "platform" for both.
        const QString bare = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
        const QString name = bare.section(QLatin1Char('='), 0, 0);
        // A flag takes no value: "-sync" is passed over, but "-sync=1" falls through to the
        // unknown option error.
        if (isOneOf(name, kQtFlags) && !bare.contains(QLatin1Char('=')))
            continue;
        if (isOneOf(name, kQtOptionsWithValue)) {
            if (bare.contains(QLatin1Char('=')))
                continue;
            // The next argument is the value whatever it looks like, so in "-title -h" the "-h" is
            // not a request for help. Without this skip the value would end up among the files.
            if (i + 1 < args.size()) {
                ++i;
                continue;
            }
            out.action = CommandLine::Action::Error;
            out.error = QStringLiteral("option '%1' needs a value").arg(arg);
            return out;
        }
        out.action = CommandLine::Action::Error;
        out.error = QStringLiteral("unknown option '%1'").arg(arg);
        return out;
    }
    return out;
}

bool displayMissing(const QStringList& args, const QString& platform, const QString& display,
                    const QString& waylandDisplay)
{
    // Either variable is enough, whichever platform is chosen.
    if (!display.isEmpty() || !waylandDisplay.isEmpty())
        return false;
    QString chosen = platform;
    // The last platform option wins over earlier ones and over the `platform` parameter. Arguments
    // after "--" are files and are not looked at.
    for (qsizetype i = 0; i < args.size() && args[i] != QLatin1String("--"); ++i) {
        const QString name = args[i].section(QLatin1Char('='), 0, 0);
        const bool hasValue = args[i].contains(QLatin1Char('='));
        // value() gives an empty string past the end of the list, so a trailing "-platform" is
        // harmless here and leaves nothing chosen.
        const QString value = hasValue ? args[i].section(QLatin1Char('='), 1) : args.value(i + 1);
        if (name == QLatin1String("-display") || name == QLatin1String("--display"))
            return false;
        if (name == QLatin1String("-platform") || name == QLatin1String("--platform"))
            chosen = value;
    }
    // "xcb:option", and QT_QPA_PLATFORM's "wayland;xcb" list of fallbacks.
    for (const QString& each : chosen.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // One entry that needs no display settles it: "wayland;offscreen" returns false, while
        // "xcb:option" and "wayland-egl" both count as needing one. With nothing chosen the loop
        // does not run and the answer is true.
        const QString plugin = each.section(QLatin1Char(':'), 0, 0).trimmed();
        if (plugin != QLatin1String("xcb") && !plugin.startsWith(QLatin1String("wayland")))
            return false;
    }
    return true;
}

QString noDisplayText()
{
    return QStringLiteral("corvane: no display to open the window on (DISPLAY or WAYLAND_DISPLAY is not set)\n");
}

QString usageText()
{
    return QStringLiteral("Usage: %1 [OPTION]... [FILE]\n"
                          "Play FILE (MP3, WAV, MIDI, FLAC, Ogg Vorbis, Opus or AIFF) in a small window;\n"
                          "without FILE, open the window and wait for Load.\n"
                          "\n"
                          "  -h, --help     show this help and exit\n"
                          "  -v, --version  show the version and exit\n"
                          "\n"
                          "FILE is a path or a file:// URI; a FILE that starts with '-' goes after '--'.\n"
                          "With %2 already running in this session, FILE plays in that window.\n")
        .arg(QString::fromLatin1(kDesktopId), QString::fromLatin1(kProgramName));
}

QString versionText()
{
    return QStringLiteral("%1 %2\n").arg(QString::fromLatin1(kProgramName), QString::fromLatin1(kProgramVersion));
}

} // namespace corvane
