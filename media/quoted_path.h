#pragma once
// quotedPath(): a path as the "cannot play" messages on stderr spell it
// between their double quotes. Control bytes (below 0x20, and 0x7f), the
// double quote and the backslash become \xHH (two lower-case hex digits);
// every other byte is kept as it is, so the message stays on its one line
// whatever the name holds. Pure; any thread. Used by the device's engine
// and by the window's intake, whose messages read alike.

#include <string>
#include <string_view>

namespace corvane::media {

inline std::string quotedPath(std::string_view path)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string quoted;
    quoted.reserve(path.size());
    for (const char byte : path) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            quoted += "\\x";
            quoted += kHex[c >> 4];
            quoted += kHex[c & 0xf];
        } else {
            quoted += byte;
        }
    }
    return quoted;
}

} // namespace corvane::media
