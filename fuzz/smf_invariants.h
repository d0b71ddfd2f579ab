#pragma once
// What every parse result must satisfy, whatever the input: shared by the
// SMF fuzzer and the test that replays its regression inputs.

#include "media/sources/smf.h"

#include <string>

namespace corvane::fuzz {

// "" when `song` is consistent, else what is wrong with it.
inline std::string checkSong(const media::smf::Song& song)
{
    if (song.soundEnd < 0 || song.end < song.soundEnd)
        return "end before soundEnd";
    if (song.notes == 0 && song.soundEnd != 0)
        return "a song without a sounding note does not end at once";
    std::int64_t last = 0;
    for (const media::smf::Event& e : song.events) {
        if (e.frame < last)
            return "events out of order";
        if (e.frame > song.soundEnd)
            return "an event after soundEnd";
        last = e.frame;
        if (e.status < 0x80 || (e.status >= 0xF0 && e.status != 0xF0))
            return "an event that is not a channel message or SysEx";
        if (e.status < 0xF0 && (e.data1 > 0x7F || e.data2 > 0x7F))
            return "a data byte above 0x7F";
        if (e.status == 0xF0 &&
            (std::uint64_t{e.sysexOffset} + e.sysexLength > song.sysex.size() || e.sysexLength > media::smf::kMaxSysex))
            return "a SysEx outside its store";
    }
    return {};
}

} // namespace corvane::fuzz
