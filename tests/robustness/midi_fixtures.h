#pragma once
// Small Standard MIDI Files built byte by byte, for the broken-file rows:
// a scale of four quarter notes at 96 ticks per quarter and the default
// tempo (120 beats per minute), so 2 s of notes, and the ways to spoil it.

#include <QByteArray>

#include <cstdint>

namespace robust::midi {

inline constexpr int kDivision = 96;
inline constexpr double kScaleSeconds = 2.0;     // four quarters at 0.5 s
inline constexpr double kHalfScaleSeconds = 1.0; // the first two

inline QByteArray vlq(std::uint32_t v)
{
    QByteArray out(1, char(v & 0x7f));
    while (v >>= 7)
        out.prepend(char(0x80 | (v & 0x7f)));
    return out;
}

inline QByteArray be(std::uint32_t v, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char((v >> (8 * i)) & 0xff));
    return out;
}

inline QByteArray header(int format, int tracks, int division = kDivision)
{
    return "MThd" + be(6, 4) + be(format, 2) + be(tracks, 2) + be(division, 2);
}

// An MTrk chunk; `claimed` replaces the true length when it is not 0.
inline QByteArray track(const QByteArray& events, std::uint32_t claimed = 0)
{
    return "MTrk" + be(claimed ? claimed : std::uint32_t(events.size()), 4) + events;
}

// Note `index` (0..3) of the scale: on at its quarter, off a quarter later.
inline QByteArray note(int index)
{
    const char key = char(60 + 2 * index);
    return vlq(0) + QByteArray("\x90", 1) + key + char(100) + vlq(kDivision) + QByteArray("\x80", 1) + key + char(0);
}
inline QByteArray notes(int from, int to)
{
    QByteArray out;
    for (int i = from; i < to; ++i)
        out += note(i);
    return out;
}
inline QByteArray endOfTrack(std::uint32_t delta = 0)
{
    return vlq(delta) + QByteArray("\xff\x2f\x00", 3);
}

inline QByteArray scale()
{
    return header(0, 1) + track(notes(0, 4) + endOfTrack());
}

} // namespace robust::midi
