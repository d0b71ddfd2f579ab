#pragma once
// The media control's members by dispatch identifier, and the command words
// it takes: what the device answers (device.h), what the window and its ways
// in write to MMControl1, and what the tools and tests write. Constants only;
// any thread.

#include "host/dispatch.h"

namespace corvane::media {

// The file the next "Open" opens: a text property, bytes passed unchanged.
inline constexpr DispId kPathId = 22;
// The command word: a text property, one of the words below.
inline constexpr DispId kCommandId = 23;

// The command words, spelt exactly so (parseCommand() in transport.h takes
// these and nothing else), in the order of the Command enum.
inline constexpr char kCloseWord[] = "Close";
inline constexpr char kOpenWord[] = "Open";
inline constexpr char kPlayWord[] = "Play";
inline constexpr char kPauseWord[] = "Pause";
inline constexpr char kStopWord[] = "Stop";
inline constexpr char kPrevWord[] = "Prev";

} // namespace corvane::media
