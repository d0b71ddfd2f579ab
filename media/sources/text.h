#pragma once
// Tag text as UTF-8: the strings files carry come as UTF-8, as Latin-1 (ID3v1,
// RIFF INFO, MIDI meta events in practice) or padded with spaces and NULs.

#include <string>
#include <string_view>

namespace corvane::media {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
inline bool isUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        int more = 0;
        unsigned min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            more = 1;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(more) >= s.size())
            return false;
        unsigned code = c & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (b & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

// `raw` cut at its first NUL, stripped of surrounding white space and
// control characters, as UTF-8: kept when it already is, else read as Latin-1.
inline std::string tagText(std::string_view raw)
{
    raw = raw.substr(0, raw.find('\0'));
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!raw.empty() && blank(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && blank(raw.back()))
        raw.remove_suffix(1);
    std::string out;
    if (isUtf8(raw)) {
        out.assign(raw);
    } else {
        for (char ch : raw) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x80) {
                out += ch;
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    }
    for (char& c : out)
        if (static_cast<unsigned char>(c) < ' ')
            c = ' ';
    return out;
}

} // namespace corvane::media
